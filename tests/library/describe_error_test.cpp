// The error texts: every error number the platform declares or reports has its own text, and
// everything else reads as an unknown error with its value.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "library/Vantrel.h"
#include "platform/http/curl_errors.h"
#include "support/servers.h"

namespace {

using Vantrel::DescribeError;

bool IsUnknown(const std::string& text)
{
    return text.rfind("unknown error", 0) == 0;
}

// Every "constexpr DWORD ERROR_x = n;" (and the file-local kErrorX constants) in the platform's
// sources: the errors that can reach a caller as 0x8007xxxx.
std::map<std::string, DWORD> PlatformErrorNumbers()
{
    const std::regex declaration(R"(constexpr\s+DWORD\s+((?:ERROR_|kError)\w+)\s*=\s*(\d+)\s*;)");
    std::map<std::string, DWORD> numbers;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(vtest::SourceDir() + "/platform")) {
        const auto ext = entry.path().extension();
        if (ext != ".h" && ext != ".cpp") {
            continue;
        }
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string source = text.str();
        for (std::sregex_iterator it(source.begin(), source.end(), declaration), end; it != end; ++it) {
            numbers[(*it)[1].str()] = static_cast<DWORD>(std::stoul((*it)[2].str()));
        }
    }
    return numbers;
}

TEST(DescribeError, EveryPlatformErrorHasItsOwnText)
{
    const auto numbers = PlatformErrorNumbers();
    // The declarations were found at all: the HTTP errors and the kernel's file errors.
    ASSERT_GT(numbers.size(), 50u);
    ASSERT_TRUE(numbers.count("ERROR_WINHTTP_TIMEOUT"));
    ASSERT_TRUE(numbers.count("ERROR_SHARING_VIOLATION"));

    std::map<std::string, DWORD> textOwner;  // text -> the error that has it
    for (const auto& [name, number] : numbers) {
        if (number == ERROR_SUCCESS) {
            EXPECT_EQ(DescribeError(HRESULT_FROM_WIN32(number)), "success") << name;
            continue;
        }
        const std::string text = DescribeError(HRESULT_FROM_WIN32(number));
        EXPECT_FALSE(IsUnknown(text)) << name << " (" << number << ") has no text";
        EXPECT_FALSE(text.empty()) << name;
        EXPECT_LT(text.size(), 80u) << name << ": " << text;
        // Two names of one number share a text; two numbers never do.
        const auto [it, inserted] = textOwner.emplace(text, number);
        EXPECT_TRUE(inserted || it->second == number)
            << name << " has the text of error " << it->second << ": " << text;
    }
}

TEST(DescribeError, EveryErrorTheKernelAndTheHttpEngineReport)
{
    // The errno table and the curl table are where run-time errors come from.
    for (int err = 0; err < 200; ++err) {
        const DWORD number = Win32ErrorFromErrno(err);
        EXPECT_FALSE(IsUnknown(DescribeError(HRESULT_FROM_WIN32(number))))
            << "errno " << err << " -> " << number;
    }
    for (int code = 0; code < 120; ++code) {
        const DWORD number = vantrel::http::WinHttpErrorFromCurl(code);
        EXPECT_FALSE(IsUnknown(DescribeError(HRESULT_FROM_WIN32(number))))
            << "curl " << code << " -> " << number;
    }
}

struct Case {
    HRESULT hr;
    const char* text;
};

TEST(DescribeError, Table)
{
    const Case cases[] = {
        {S_OK, "success"},
        {S_FALSE, "success, nothing further to do"},
        {E_FAIL, "unspecified failure"},
        {E_OUTOFMEMORY, "out of memory"},
        {E_NOTIMPL, "not implemented"},
        {E_UNEXPECTED, "unexpected failure"},
        {E_INVALIDARG, "an argument is not valid"},
        {static_cast<HRESULT>(0x80070002u), "the file was not found"},
        {static_cast<HRESULT>(0x80070020u), "the file is in use without sharing"},
        {static_cast<HRESULT>(0x80072EE7u), "the server name could not be resolved"},
        {static_cast<HRESULT>(0x80072EFDu), "could not connect to the server"},
        {static_cast<HRESULT>(0x80072EEFu), "the login failed (credentials refused or no usable scheme)"},
        {static_cast<HRESULT>(0x80072F79u), "unexpected HTTP status or header"},
        {static_cast<HRESULT>(0x80072EF1u), "the operation was cancelled"},
        // Not in the table: the value in eight upper-case hexadecimal digits.
        {static_cast<HRESULT>(0x80041234u), "unknown error 0x80041234"},
        {static_cast<HRESULT>(0x8007FFFFu), "unknown error 0x8007FFFF"},
        {2, "unknown error 0x00000002"},
        {static_cast<HRESULT>(0xFFFFFFFFu), "unknown error 0xFFFFFFFF"},
        // A Windows error number that was never converted is no HRESULT of the library.
        {static_cast<HRESULT>(12002), "unknown error 0x00002EE2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DescribeError(c.hr), c.text) << std::hex << c.hr;
    }
}

}  // namespace
