// The URL cracker against libcurl's own parser, and against the URL that the platform builds
// from the cracked parts for the transfer: the host and port must agree (or one side refuses
// the text), and the rebuilt URL must lead to the cracked host, port, path and query.
#include <curl/curl.h>

#include <cwchar>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "platform/http/request_url.h"
#include "platform/http/text.h"
#include "platform/winhttp.h"

namespace {

using vantrel::http::AsciiLower;
using vantrel::http::ToUtf8;

// Cracks the input with WinHttpCrackUrl and holds the parts against two readings by libcurl. The
// decoding mode is tried first on its own, for what it writes into the caller's buffers. Then the
// plain mode yields host, port, path and extra text, which are compared with curl's reading of the
// input and, after RequestUrl has rebuilt a URL from them, with curl's reading of that URL.
// CurlParse serves both comparisons, and PercentDecode brings path and query to plain bytes first.
// A text that the plain mode refuses ends the run without a comparison.
struct CurlParts {
    std::string scheme, host, port, path, query;
};

// Returns nothing if curl refuses the URL or cannot name its scheme, host or port. The flags go to
// the parsing step only, so each caller chooses how strict curl is.
std::optional<CurlParts> CurlParse(const std::string& url, unsigned int flags) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<CurlParts> out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), flags) == CURLUE_OK) {
        CurlParts p;
        auto get = [u](CURLUPart part, std::string& into, unsigned int getFlags) {
            char* v = nullptr;
            CURLUcode rc = curl_url_get(u, part, &v, getFlags);
            // Copied because curl allocated the string and it is freed on the next line. On
            // failure v is still null, which curl_free accepts.
            if (rc == CURLUE_OK && v) into = v;
            curl_free(v);
            return rc;
        };
        // CURLU_DEFAULT_PORT fills in a port the text leaves out, 443 for https. Path and query
        // are fetched without looking at the result: a missing query just stays empty.
        if (get(CURLUPART_SCHEME, p.scheme, 0) == CURLUE_OK && get(CURLUPART_HOST, p.host, 0) == CURLUE_OK &&
            get(CURLUPART_PORT, p.port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            get(CURLUPART_PATH, p.path, 0);
            get(CURLUPART_QUERY, p.query, 0);
            // curl returns an IPv6 literal as "[::1]", while SameHost passes the text to
            // inet_pton, which takes "::1".
            if (p.host.size() >= 2 && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
            out = p;
        }
    }
    curl_url_cleanup(u);
    return out;
}

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-encoding differs by design between the two sides; the bytes meant must not.
std::string PercentDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Both digits must be there: "%41" becomes "A", while "%4" at the end and "%zz" are copied
        // as they stand. Hex returns -1 for anything that is not a digit, so zero still counts as
        // one.
        if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
            out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Looks at the mode that copies the parts into buffers. If the call fails there are no parts to
// judge and the check simply returns.
void CheckDecodedCredentials(const std::wstring& url) {
    wchar_t user[512], password[512], host[512], path[2048], extra[2048];
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof(uc);
    uc.lpszUserName = user, uc.dwUserNameLength = 512;
    uc.lpszPassword = password, uc.dwPasswordLength = 512;
    uc.lpszHostName = host, uc.dwHostNameLength = 512;
    uc.lpszUrlPath = path, uc.dwUrlPathLength = 2048;
    uc.lpszExtraInfo = extra, uc.dwExtraInfoLength = 2048;
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0x10000000u | 0x80000000u, &uc)) return;
    // wcspbrk stops at the first NUL, so a line break behind one would go unseen here; for user
    // and password the length comparison below catches that NUL.
    for (const wchar_t* text : {user, password, host}) {
        FUZZ_CHECK(std::wcspbrk(text, L"\r\n") == nullptr, "decoded into a line break: %s",
                   fuzz::Printable(text).c_str());
    }
    // The reported length counts every character, wcslen only those before a NUL: "a", NUL, "b"
    // would give 3 against 1.
    FUZZ_CHECK(std::wcslen(user) == uc.dwUserNameLength && std::wcslen(password) == uc.dwPasswordLength,
               "a NUL decoded into the credentials of %s", fuzz::Printable(url).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // libcurl's global state is set up once, before the first input, and not again for each one.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const std::wstring url = fuzz::WideFrom(data, size);
    if (url.find(L'\0') != std::wstring::npos) return 0;  // the call takes a C string
    CheckDecodedCredentials(url);

    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof(uc);
    // A nonzero length with a null pointer asks for pointers into url instead of copies, so url
    // must stay alive and unchanged until the parts are read. They carry no terminator of their
    // own, which is why the strings below are built with lengths.
    uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &uc)) return 0;
    const std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
    const std::wstring path(uc.lpszUrlPath, uc.dwUrlPathLength);
    const std::wstring extra(uc.lpszExtraInfo, uc.dwExtraInfoLength);
    const bool secure = uc.nScheme == INTERNET_SCHEME_HTTPS;
    const std::string shown = fuzz::Printable(url);

    // 1. libcurl's reading of the same text.
    const std::optional<CurlParts> theirs = CurlParse(ToUtf8(url), CURLU_NON_SUPPORT_SCHEME);
    // Needs no answer from curl, so it also holds for texts that curl refuses.
    FUZZ_CHECK(vantrel::http::ValidServerName(host), "cracked a host WinHttpConnect refuses: %s from %s",
               fuzz::Printable(host).c_str(), shown.c_str());
    // If curl refuses the text, or its host still contains a "%", neither host nor port is
    // compared.
    if (theirs && theirs->host.find('%') == std::string::npos) {
        FUZZ_CHECK(fuzz::SameHost(theirs->host, ToUtf8(host)), "host: ours %s, curl's %s in %s",
                   fuzz::Printable(host).c_str(), theirs->host.c_str(), shown.c_str());
        FUZZ_CHECK(theirs->port == std::to_string(uc.nPort), "port: ours %u, curl's %s in %s",
                   static_cast<unsigned>(uc.nPort), theirs->port.c_str(), shown.c_str());
    }

    // 2. The URL the platform hands to libcurl for a request opened on these parts.
    const std::wstring object = path + extra;
    const std::string escaped = vantrel::http::EscapeObjectName(object.c_str());
    const std::string built = vantrel::http::RequestUrl(secure, AsciiLower(ToUtf8(host)), uc.nPort, escaped);
    // Without CURLU_PATH_AS_IS curl would resolve "/a/../b" to "/b", and the path would no longer
    // equal the cracked one.
    const std::optional<CurlParts> sent = CurlParse(built, CURLU_PATH_AS_IS);
    // A failed check aborts, so sent can be dereferenced from here on.
    FUZZ_CHECK(sent.has_value(), "curl refuses the request URL %s built from %s", built.c_str(), shown.c_str());
    FUZZ_CHECK(fuzz::SameHost(sent->host, ToUtf8(host)), "request goes to %s, cracked %s from %s",
               sent->host.c_str(), fuzz::Printable(host).c_str(), shown.c_str());
    FUZZ_CHECK(sent->port == std::to_string(uc.nPort), "request port %s, cracked %u from %s", sent->port.c_str(),
               static_cast<unsigned>(uc.nPort), shown.c_str());
    FUZZ_CHECK(sent->scheme == (secure ? "https" : "http"), "request scheme %s from %s", sent->scheme.c_str(),
               shown.c_str());

    // Path and query, without the fragment, as bytes.
    std::string crackedPath = ToUtf8(path);
    std::string crackedQuery = ToUtf8(extra);
    // The fragment goes first, then the question mark: "?a=1#top" becomes "?a=1" and then "a=1".
    // With "#top" alone nothing is left.
    if (auto hash = crackedQuery.find('#'); hash != std::string::npos) crackedQuery.erase(hash);
    if (!crackedQuery.empty() && crackedQuery.front() == '?') crackedQuery.erase(0, 1);
    // Asked of extra, because crackedQuery has lost its question mark by now.
    const bool hasQuery = !extra.empty() && extra.front() == L'?';
    // An empty path is requested as "/", so the expected path gets the same leading slash.
    if (crackedPath.empty() || crackedPath.front() != '/') crackedPath.insert(0, "/");
    // Decoding both sides lets a space match "%20", whichever side escaped it.
    FUZZ_CHECK(PercentDecode(sent->path) == PercentDecode(crackedPath), "path %s, cracked %s from %s",
               sent->path.c_str(), crackedPath.c_str(), shown.c_str());
    if (hasQuery) {
        FUZZ_CHECK(PercentDecode(sent->query) == PercentDecode(crackedQuery), "query %s, cracked %s from %s",
                   sent->query.c_str(), crackedQuery.c_str(), shown.c_str());
    } else {
        // With no "?" at the front of extra, a query here could only have come from the escaping
        // or rebuilding of the URL.
        FUZZ_CHECK(sent->query.empty(), "query %s appeared from %s", sent->query.c_str(), shown.c_str());
    }
    return 0;
}
