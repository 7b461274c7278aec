// The framing rules for a response's Content-Length lines, and the longest URL and object name
// taken from a caller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/limits.h"
#include "platform/http/response_framing.h"
#include "platform/kernel.h"
#include "platform/winhttp.h"

namespace {

using vantrel::http::ContentLengthsAgree;
using vantrel::http::kMaxUrlLength;
using vantrel::http::ParseContentLength;

// One field value and the expected verdict; length is compared only when valid is true, so the 0
// in the refused rows is a filler.
struct LengthCase {
    const char* value;
    bool valid;
    std::uint64_t length;
};

// A list passes when its members are equal numbers: "005" counts as 5, and the empty member in "5,
// ,5" is skipped, but "," alone holds no number and fails. The upper bound is the largest signed
// 64-bit value, so 9223372036854775808 is refused although std::uint64_t could hold it.
const LengthCase kLengths[] = {
    {"0", true, 0},
    {"5", true, 5},
    {"  5\t", true, 5},
    {"005", true, 5},
    {"5, 5", true, 5},
    {"5,5,5", true, 5},
    {"5, ,5", true, 5},
    {"9223372036854775807", true, 9223372036854775807ull},
    {"", false, 0},
    {" ", false, 0},
    {",", false, 0},
    {"5, 6", false, 0},
    {"five", false, 0},
    {"+5", false, 0},
    {"-5", false, 0},
    {"0x5", false, 0},
    {"5abc", false, 0},
    {"6badness", false, 0},
    {"5 5", false, 0},
    {"5.0", false, 0},
    {"9223372036854775808", false, 0},
    {"12345678901234567890", false, 0},
    {"99999999999999999999999", false, 0},
};

TEST(ResponseFraming, ContentLengthValues) {
    for (const auto& c : kLengths) {
        SCOPED_TRACE(c.value);
        // No row expects 77, so finding it afterwards shows that a refused value left the output
        // untouched.
        std::uint64_t length = 77;
        EXPECT_EQ(ParseContentLength(c.value, length), c.valid);
        EXPECT_EQ(length, c.valid ? c.length : 77u);
    }
}

struct BlockCase {
    std::vector<std::string> lines;
    bool agree;
};

// Names match whole and in any case, so X-Content-Length does not count. A block without the field
// agrees, while a single line whose value is out of range does not.
TEST(ResponseFraming, ContentLengthLinesOfABlock) {
    const BlockCase cases[] = {
        {{}, true},
        {{"Content-Type: text/plain"}, true},
        {{"Content-Length: 5"}, true},
        {{"content-length:5", "CONTENT-LENGTH: 5"}, true},
        {{"Content-Length: 5", "X-Other: 6", "Content-Length: 5, 5"}, true},
        {{"Content-Length: 5", "Content-Length: 6"}, false},
        {{"Content-Length: 6", "Content-Length: 5"}, false},
        {{"Content-Length: 5", "Content-Length: 5, 6"}, false},
        {{"Content-Length: 5", "Content-Length: 6badness"}, false},
        {{"Content-Length :5", "Content-Length: 6"}, false},
        {{"Content-Length: 12345678901234567890"}, false},
        {{"X-Content-Length: 6", "Content-Length: 5"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.lines));
        EXPECT_EQ(ContentLengthsAgree(c.lines), c.agree);
    }
}

URL_COMPONENTS Components() {
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof(uc);
    // A non-zero length with a null pointer asks WinHttpCrackUrl to point into the URL itself, so
    // no buffers are needed.
    uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = 1;
    return uc;
}

TEST(UrlLimit, CrackUrlTakesUpToTheLimit) {
    const std::wstring prefix = L"http://127.0.0.1/";
    for (const std::size_t size : {kMaxUrlLength, kMaxUrlLength + 1}) {
        SCOPED_TRACE(size);
        // The limit covers the whole URL, so the 17 characters of the prefix come off the padding.
        const std::wstring url = prefix + std::wstring(size - prefix.size(), L'a');
        URL_COMPONENTS uc = Components();
        // Clears any earlier error, so the code checked below must come from this call.
        SetLastError(0);
        const BOOL ok = WinHttpCrackUrl(url.c_str(), 0, 0, &uc);
        if (size <= kMaxUrlLength) {
            EXPECT_TRUE(ok) << GetLastError();
            // The prefix's last slash belongs to the path, hence the extra 1.
            EXPECT_EQ(uc.dwUrlPathLength, size - prefix.size() + 1);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        }
    }
}

TEST(UrlLimit, OpenRequestTakesAnObjectNameUpToTheLimit) {
    HINTERNET session = WinHttpOpen(L"vantrel-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    // Nothing needs to listen on this port, because no request is ever sent.
    HINTERNET connect = WinHttpConnect(session, L"127.0.0.1", 9, 0);
    ASSERT_NE(connect, nullptr);
    for (const std::size_t size : {kMaxUrlLength, kMaxUrlLength + 1}) {
        SCOPED_TRACE(size);
        // The leading slash counts towards the object name's length.
        const std::wstring object = L"/" + std::wstring(size - 1, L'o');
        SetLastError(0);
        HINTERNET request = WinHttpOpenRequest(connect, L"GET", object.c_str(), nullptr, nullptr, nullptr, 0);
        if (size <= kMaxUrlLength) {
            EXPECT_NE(request, nullptr) << GetLastError();
            WinHttpCloseHandle(request);
        } else {
            EXPECT_EQ(request, nullptr);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        }
    }
    // The request handles were closed in the loop, so the handles go from child to parent.
    WinHttpCloseHandle(connect);
    WinHttpCloseHandle(session);
}

}  // namespace
