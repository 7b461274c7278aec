// WinHttpCrackUrl over tables of URLs: pointer mode, buffer mode, and the failures.
#include <gtest/gtest.h>

#include <string>

#include "platform/kernel.h"
#include "platform/winhttp.h"

namespace {

struct Expect {
    const wchar_t* url;
    INTERNET_SCHEME scheme;
    const wchar_t* host;
    INTERNET_PORT port;
    const wchar_t* user;      // nullptr: absent
    const wchar_t* password;  // nullptr: absent
    const wchar_t* path;      // with extra info split off
    const wchar_t* extra;
};

const Expect kGood[] = {
    {L"http://example.com/", INTERNET_SCHEME_HTTP, L"example.com", 80, nullptr, nullptr, L"/", L""},
    {L"https://example.com/a/b.txt", INTERNET_SCHEME_HTTPS, L"example.com", 443, nullptr, nullptr, L"/a/b.txt", L""},
    {L"HTTPS://Example.COM:8443/x?y=1#frag", INTERNET_SCHEME_HTTPS, L"Example.COM", 8443, nullptr, nullptr, L"/x", L"?y=1#frag"},
    {L"http://127.0.0.1:8080", INTERNET_SCHEME_HTTP, L"127.0.0.1", 8080, nullptr, nullptr, L"", L""},
    {L"http://host?q", INTERNET_SCHEME_HTTP, L"host", 80, nullptr, nullptr, L"", L"?q"},
    {L"http://host/p#only-frag", INTERNET_SCHEME_HTTP, L"host", 80, nullptr, nullptr, L"/p", L"#only-frag"},
    {L"http://user:pa:ss@host:81/p", INTERNET_SCHEME_HTTP, L"host", 81, L"user", L"pa:ss", L"/p", L""},
    {L"http://u@p@host/", INTERNET_SCHEME_HTTP, L"host", 80, L"u@p", nullptr, L"/", L""},
    {L"http://user@host/", INTERNET_SCHEME_HTTP, L"host", 80, L"user", nullptr, L"/", L""},
    {L"http://:@host/", INTERNET_SCHEME_HTTP, L"host", 80, L"", L"", L"/", L""},
    {L"http://[::1]:8080/v6", INTERNET_SCHEME_HTTP, L"::1", 8080, nullptr, nullptr, L"/v6", L""},
    {L"https://[2001:db8::7]/", INTERNET_SCHEME_HTTPS, L"2001:db8::7", 443, nullptr, nullptr, L"/", L""},
    {L"http://host:/p", INTERNET_SCHEME_HTTP, L"host", 80, nullptr, nullptr, L"/p", L""},
    {L"http://host:65535/", INTERNET_SCHEME_HTTP, L"host", 65535, nullptr, nullptr, L"/", L""},
    {L"http://h\u00e9te.example/caf\u00e9?x=\u00fc", INTERNET_SCHEME_HTTP, L"h\u00e9te.example", 80, nullptr, nullptr, L"/caf\u00e9", L"?x=\u00fc"},
    {L"http://host/a?b?c#d#e", INTERNET_SCHEME_HTTP, L"host", 80, nullptr, nullptr, L"/a", L"?b?c#d#e"},
};

std::wstring Str(const wchar_t* p, DWORD len) { return p ? std::wstring(p, len) : std::wstring(L"<null>"); }

URL_COMPONENTS Blank() {
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof(uc);
    return uc;
}

TEST(CrackUrl, PointersIntoTheUrlWithExtraInfoSplit) {
    for (const auto& e : kGood) {
        SCOPED_TRACE(testing::Message() << "url " << testing::PrintToString(std::wstring(e.url)));
        URL_COMPONENTS uc = Blank();
        uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUserNameLength = uc.dwPasswordLength = 1;
        uc.dwUrlPathLength = uc.dwExtraInfoLength = 1;
        ASSERT_TRUE(WinHttpCrackUrl(e.url, 0, 0, &uc)) << GetLastError();
        EXPECT_EQ(uc.nScheme, e.scheme);
        EXPECT_EQ(uc.nPort, e.port);
        EXPECT_EQ(Str(uc.lpszHostName, uc.dwHostNameLength), e.host);
        EXPECT_EQ(Str(uc.lpszUserName, uc.dwUserNameLength), e.user ? e.user : L"<null>");
        EXPECT_EQ(Str(uc.lpszPassword, uc.dwPasswordLength), e.password ? e.password : L"<null>");
        EXPECT_EQ(Str(uc.lpszUrlPath, uc.dwUrlPathLength), e.path);
        EXPECT_EQ(Str(uc.lpszExtraInfo, uc.dwExtraInfoLength), e.extra);
        // Pointers point into the caller's URL, not into a copy.
        const wchar_t* end = e.url + std::wcslen(e.url);
        EXPECT_TRUE(uc.lpszScheme == e.url);
        EXPECT_TRUE(uc.lpszHostName > e.url && uc.lpszHostName < end);
        EXPECT_EQ(Str(uc.lpszScheme, uc.dwSchemeLength), e.scheme == INTERNET_SCHEME_HTTP ? std::wstring(e.url, 4) : std::wstring(e.url, 5));
    }
}

TEST(CrackUrl, PathKeepsQueryAndFragmentWhenExtraInfoIsNotAsked) {
    for (const auto& e : kGood) {
        SCOPED_TRACE(testing::Message() << "url " << testing::PrintToString(std::wstring(e.url)));
        URL_COMPONENTS uc = Blank();
        uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = static_cast<DWORD>(-1);
        ASSERT_TRUE(WinHttpCrackUrl(e.url, 0, 0, &uc)) << GetLastError();
        EXPECT_EQ(Str(uc.lpszUrlPath, uc.dwUrlPathLength), std::wstring(e.path) + e.extra);
        EXPECT_EQ(uc.lpszUserName, nullptr);  // not asked, not touched
        EXPECT_EQ(uc.dwUserNameLength, 0u);
    }
}

TEST(CrackUrl, CopiesIntoCallerBuffers) {
    for (const auto& e : kGood) {
        SCOPED_TRACE(testing::Message() << "url " << testing::PrintToString(std::wstring(e.url)));
        wchar_t host[64], user[64], pass[64], path[64], extra[64];
        URL_COMPONENTS uc = Blank();
        uc.lpszHostName = host, uc.dwHostNameLength = 64;
        uc.lpszUserName = user, uc.dwUserNameLength = 64;
        uc.lpszPassword = pass, uc.dwPasswordLength = 64;
        uc.lpszUrlPath = path, uc.dwUrlPathLength = 64;
        uc.lpszExtraInfo = extra, uc.dwExtraInfoLength = 64;
        ASSERT_TRUE(WinHttpCrackUrl(e.url, 0, 0, &uc)) << GetLastError();
        EXPECT_EQ(std::wstring(host), e.host);
        EXPECT_EQ(uc.dwHostNameLength, std::wcslen(e.host));
        EXPECT_EQ(std::wstring(user), e.user ? e.user : L"");
        EXPECT_EQ(std::wstring(pass), e.password ? e.password : L"");
        EXPECT_EQ(std::wstring(path), e.path);
        EXPECT_EQ(uc.dwUrlPathLength, std::wcslen(e.path));
        EXPECT_EQ(std::wstring(extra), e.extra);
    }
}

TEST(CrackUrl, BufferTooSmallReportsTheSizeNeeded) {
    const wchar_t* url = L"http://a-long-host-name.example/p";
    wchar_t host[8];
    URL_COMPONENTS uc = Blank();
    uc.lpszHostName = host;
    uc.dwHostNameLength = 8;
    SetLastError(0);
    EXPECT_FALSE(WinHttpCrackUrl(url, 0, 0, &uc));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(uc.dwHostNameLength, std::wcslen(L"a-long-host-name.example") + 1);
    // Exactly the size asked for is enough.
    wchar_t exact[25];
    uc.lpszHostName = exact;
    ASSERT_TRUE(WinHttpCrackUrl(url, 0, 0, &uc));
    EXPECT_EQ(std::wstring(exact), L"a-long-host-name.example");
    EXPECT_EQ(uc.dwHostNameLength, 24u);
}

TEST(CrackUrl, ExplicitLengthStopsBeforeTheRest) {
    const wchar_t* text = L"http://host/path GARBAGE";
    URL_COMPONENTS uc = Blank();
    uc.dwHostNameLength = uc.dwUrlPathLength = 1;
    ASSERT_TRUE(WinHttpCrackUrl(text, 16, 0, &uc)) << GetLastError();
    EXPECT_EQ(Str(uc.lpszUrlPath, uc.dwUrlPathLength), L"/path");
    // The same text read to its end has a space in it.
    EXPECT_FALSE(WinHttpCrackUrl(text, 0, 0, &uc));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INVALID_URL);
}

struct Bad {
    const wchar_t* url;
    DWORD error;
};

const Bad kBad[] = {
    {L"ftp://example.com/", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
    {L"file:///etc/passwd", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
    {L"www.example.com/path", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
    {L"://host/", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
    {L"localhost:8080/x", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
    {L"", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
    {L"http:/host/", ERROR_WINHTTP_INVALID_URL},
    {L"http:host", ERROR_WINHTTP_INVALID_URL},
    {L"http://", ERROR_WINHTTP_INVALID_URL},
    {L"http:///path", ERROR_WINHTTP_INVALID_URL},
    {L"http://user@/path", ERROR_WINHTTP_INVALID_URL},
    {L"http://:80/", ERROR_WINHTTP_INVALID_URL},
    {L"http://host/a b", ERROR_WINHTTP_INVALID_URL},
    {L"http://ho st/", ERROR_WINHTTP_INVALID_URL},
    {L"http://host/a\tb", ERROR_WINHTTP_INVALID_URL},
    {L"http://host/a\r\nX-Injected: 1", ERROR_WINHTTP_INVALID_URL},
    {L"http://host/\x7f", ERROR_WINHTTP_INVALID_URL},
    {L"http://host/\x85", ERROR_WINHTTP_INVALID_URL},
    {L"http://host:0/", ERROR_WINHTTP_INVALID_URL},
    {L"http://host:65536/", ERROR_WINHTTP_INVALID_URL},
    {L"http://host:123456/", ERROR_WINHTTP_INVALID_URL},
    {L"http://host:8o/", ERROR_WINHTTP_INVALID_URL},
    {L"http://host:-1/", ERROR_WINHTTP_INVALID_URL},
    {L"http://host:80:81/", ERROR_WINHTTP_INVALID_URL},
    {L"http://[::1/", ERROR_WINHTTP_INVALID_URL},
    {L"http://[::1]x/", ERROR_WINHTTP_INVALID_URL},
    {L"http://[not-an-address]/", ERROR_WINHTTP_INVALID_URL},
    {L"http://[]/", ERROR_WINHTTP_INVALID_URL},
    {L"http://[::1]:99999/", ERROR_WINHTTP_INVALID_URL},
    {L"http://ho<st/", ERROR_WINHTTP_INVALID_URL},
    // A backslash in the authority: where the request would go could not be told.
    {L"http://a\\@b/", ERROR_WINHTTP_INVALID_URL},
    {L"http://a\\b/", ERROR_WINHTTP_INVALID_URL},
    {L"http://u:p\\@host/", ERROR_WINHTTP_INVALID_URL},
    {L"http://host\\.evil/", ERROR_WINHTTP_INVALID_URL},
    {L"http://host:80\\/", ERROR_WINHTTP_INVALID_URL},
    // Only hosts WinHttpConnect takes; numeric forms other than a dotted quad name another
    // address than they show.
    {L"http://0x7f/", ERROR_WINHTTP_INVALID_URL},
    {L"http://127.1/", ERROR_WINHTTP_INVALID_URL},
    {L"http://010.0.0.1/", ERROR_WINHTTP_INVALID_URL},
    {L"http://a!b/", ERROR_WINHTTP_INVALID_URL},
    {L"http://-host/", ERROR_WINHTTP_INVALID_URL},
};

TEST(CrackUrl, FailuresSetTheDocumentedError) {
    for (const auto& b : kBad) {
        SCOPED_TRACE(testing::Message() << "url " << testing::PrintToString(std::wstring(b.url)));
        URL_COMPONENTS uc = Blank();
        uc.dwHostNameLength = uc.dwUrlPathLength = 1;
        SetLastError(0);
        EXPECT_FALSE(WinHttpCrackUrl(b.url, 0, 0, &uc));
        EXPECT_EQ(GetLastError(), b.error);
        EXPECT_EQ(uc.lpszHostName, nullptr);  // nothing written on failure
    }
}

TEST(CrackUrl, InvalidParameters) {
    URL_COMPONENTS uc = Blank();
    uc.dwHostNameLength = 1;
    SetLastError(0);
    EXPECT_FALSE(WinHttpCrackUrl(nullptr, 0, 0, &uc));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(0);
    EXPECT_FALSE(WinHttpCrackUrl(L"http://host/", 0, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    for (DWORD size : {0u, static_cast<DWORD>(sizeof(uc) - 1), static_cast<DWORD>(sizeof(uc) + 4)}) {
        uc.dwStructSize = size;
        SetLastError(0);
        EXPECT_FALSE(WinHttpCrackUrl(L"http://host/", 0, 0, &uc));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    uc.dwStructSize = sizeof(uc);
    SetLastError(0);
    EXPECT_FALSE(WinHttpCrackUrl(L"http://host/", 0, 0x1, &uc));  // not a known flag
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Documented flag values, as callers pass them.
constexpr DWORD ICU_DECODE = 0x10000000u;
constexpr DWORD ICU_ESCAPE = 0x80000000u;
constexpr DWORD ICU_REJECT_USERPWD = 0x00004000u;

TEST(CrackUrl, Flags) {
    URL_COMPONENTS uc = Blank();
    uc.dwHostNameLength = 1;
    SetLastError(0);
    EXPECT_FALSE(WinHttpCrackUrl(L"http://u:p@host/", 0, ICU_REJECT_USERPWD, &uc));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INVALID_URL);
    EXPECT_TRUE(WinHttpCrackUrl(L"http://host/", 0, ICU_REJECT_USERPWD, &uc));

    // Decoding and escaping need buffers; pointers into the URL cannot carry them.
    uc = Blank();
    uc.dwUrlPathLength = 1;
    SetLastError(0);
    EXPECT_FALSE(WinHttpCrackUrl(L"http://host/a%20b", 0, ICU_DECODE, &uc));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    struct Case { const wchar_t* url; DWORD flags; const wchar_t* path; const wchar_t* user; };
    const Case cases[] = {
        {L"http://a%40b:x@host/a%20b%2Fc%zz%4", ICU_DECODE, L"/a b/c%zz%4", L"a@b"},
        {L"http://host/caf\u00e9/{x}", ICU_ESCAPE, L"/caf%C3%A9/%7Bx%7D", L""},
        {L"http://host/\u201Cq\u201D?x=\u201C", ICU_ESCAPE, L"/%E2%80%9Cq%E2%80%9D?x=%E2%80%9C", L""},
        {L"http://host/\u201Cq\u201D?x=\u201C", 0, L"/\u201Cq\u201D?x=\u201C", L""},
        {L"http://host/a%20b", 0, L"/a%20b", L""},
        // Decoded, these would end a header line when the user name is handed on.
        {L"http://alice%0D%0AX-Injected%3A%201@host/", ICU_DECODE, L"/", L"alice%0D%0AX-Injected: 1"},
        {L"http://a%00b%0a@host/", ICU_DECODE, L"/", L"a%00b%0a"},
        {L"http://a%09b@host/", ICU_DECODE, L"/", L"a\tb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "url " << testing::PrintToString(std::wstring(c.url)));
        wchar_t path[64], user[64];
        uc = Blank();
        uc.lpszUrlPath = path, uc.dwUrlPathLength = 64;
        uc.lpszUserName = user, uc.dwUserNameLength = 64;
        ASSERT_TRUE(WinHttpCrackUrl(c.url, 0, c.flags, &uc)) << GetLastError();
        EXPECT_EQ(std::wstring(path), c.path);
        EXPECT_EQ(std::wstring(user), c.user);
    }

    // The password is decoded by the same rule; the host is never decoded.
    wchar_t host[64], password[64];
    uc = Blank();
    uc.lpszHostName = host, uc.dwHostNameLength = 64;
    uc.lpszPassword = password, uc.dwPasswordLength = 64;
    ASSERT_TRUE(WinHttpCrackUrl(L"http://u:p%0d%41@host/", 0, ICU_DECODE, &uc)) << GetLastError();
    EXPECT_EQ(std::wstring(password), L"p%0dA");
    EXPECT_EQ(std::wstring(host), L"host");
    SetLastError(0);
    EXPECT_FALSE(WinHttpCrackUrl(L"http://ho%0d%0ast/", 0, ICU_DECODE, &uc));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INVALID_URL);
}

}  // namespace
