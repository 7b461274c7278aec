// WinHttpCrackUrl: splits an http or https URL into its components, as WinHTTP documents.

#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/limits.h"
#include "platform/http/request_url.h"
#include "platform/kernel.h"
#include "platform/winhttp.h"

namespace {

// Documented flag values of the call; kept here because only the cracker reads them.
constexpr DWORD kIcuDecode = 0x10000000u;       // undo %xx escapes in the copied components
constexpr DWORD kIcuEscape = 0x80000000u;       // escape what cannot travel in a request line
constexpr DWORD kIcuRejectUserPwd = 0x00004000u;  // a URL with user name or password is invalid
constexpr DWORD kKnownFlags = kIcuDecode | kIcuEscape | kIcuRejectUserPwd;

// One component: where it lies in the URL, or that it is absent.
struct Part {
    size_t pos = 0;
    size_t len = 0;
    bool present = false;
};

struct Cracked {
    INTERNET_SCHEME scheme = 0;
    INTERNET_PORT port = 0;
    Part schemeName, user, password, host, path, extra;
};

bool IsAlpha(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        wchar_t x = a[i], y = b[i];
        if (x >= L'A' && x <= L'Z') x = x - L'A' + L'a';
        if (y >= L'A' && y <= L'Z') y = y - L'A' + L'a';
        if (x != y) return false;
    }
    return true;
}

// 0 on success, else the WinHTTP error.
DWORD Crack(std::wstring_view s, DWORD flags, Cracked& c) {
    size_t colon = s.find(L':');
    if (colon == std::wstring_view::npos || colon == 0 || !IsAlpha(s[0])) return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    for (size_t i = 0; i < colon; ++i) {
        wchar_t ch = s[i];
        if (!(IsAlpha(ch) || IsDigit(ch) || ch == L'+' || ch == L'-' || ch == L'.')) return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    }
    std::wstring_view scheme = s.substr(0, colon);
    if (EqualsNoCase(scheme, L"http")) {
        c.scheme = INTERNET_SCHEME_HTTP;
        c.port = INTERNET_DEFAULT_HTTP_PORT;
    } else if (EqualsNoCase(scheme, L"https")) {
        c.scheme = INTERNET_SCHEME_HTTPS;
        c.port = INTERNET_DEFAULT_HTTPS_PORT;
    } else {
        return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    }
    c.schemeName = {0, colon, true};

    // A space or control character anywhere would change the request line or a header.
    for (wchar_t ch : s) {
        if (ch <= 0x20 || ch == 0x7F || (ch >= 0x80 && ch <= 0x9F)) return ERROR_WINHTTP_INVALID_URL;
    }
    if (s.substr(colon + 1, 2) != L"//") return ERROR_WINHTTP_INVALID_URL;

    size_t authStart = colon + 3;
    size_t authEnd = s.find_first_of(L"/?#", authStart);
    if (authEnd == std::wstring_view::npos) authEnd = s.size();

    // A backslash reads as a path separator to some parsers and as host text to others:
    // where this URL would lead could not be told.
    if (s.substr(authStart, authEnd - authStart).find(L'\\') != std::wstring_view::npos) return ERROR_WINHTTP_INVALID_URL;

    size_t hostStart = authStart;
    size_t at = s.rfind(L'@', authEnd == 0 ? 0 : authEnd - 1);
    if (at != std::wstring_view::npos && at >= authStart) {
        if (flags & kIcuRejectUserPwd) return ERROR_WINHTTP_INVALID_URL;
        size_t sep = s.find(L':', authStart);
        if (sep != std::wstring_view::npos && sep < at) {
            c.user = {authStart, sep - authStart, true};
            c.password = {sep + 1, at - sep - 1, true};
        } else {
            c.user = {authStart, at - authStart, true};
        }
        hostStart = at + 1;
    }

    size_t portStart = std::wstring_view::npos;
    if (hostStart < authEnd && s[hostStart] == L'[') {
        size_t close = s.find(L']', hostStart);
        if (close == std::wstring_view::npos || close >= authEnd) return ERROR_WINHTTP_INVALID_URL;
        const std::wstring_view address = s.substr(hostStart + 1, close - hostStart - 1);
        if (address.find(L':') == std::wstring_view::npos ||
            !vantrel::http::ValidServerName(std::wstring(address)))
            return ERROR_WINHTTP_INVALID_URL;  // an IPv6 address, nothing else
        // The address alone, without its brackets.
        c.host = {hostStart + 1, close - hostStart - 1, true};
        if (close + 1 < authEnd) {
            if (s[close + 1] != L':') return ERROR_WINHTTP_INVALID_URL;
            portStart = close + 2;
        }
    } else {
        size_t sep = s.find(L':', hostStart);
        size_t hostEnd = (sep != std::wstring_view::npos && sep < authEnd) ? sep : authEnd;
        if (hostEnd == hostStart) return ERROR_WINHTTP_INVALID_URL;
        // Only what WinHttpConnect takes: a host cracked here is the host connected to.
        if (!vantrel::http::ValidServerName(std::wstring(s.substr(hostStart, hostEnd - hostStart))))
            return ERROR_WINHTTP_INVALID_URL;
        c.host = {hostStart, hostEnd - hostStart, true};
        if (hostEnd < authEnd) portStart = hostEnd + 1;
    }

    // An empty port ("host:/") means the default, as URLs allow.
    if (portStart != std::wstring_view::npos && portStart < authEnd) {
        if (authEnd - portStart > 5) return ERROR_WINHTTP_INVALID_URL;
        unsigned value = 0;
        for (size_t i = portStart; i < authEnd; ++i) {
            if (!IsDigit(s[i])) return ERROR_WINHTTP_INVALID_URL;
            value = value * 10 + static_cast<unsigned>(s[i] - L'0');
        }
        if (value == 0 || value > 65535) return ERROR_WINHTTP_INVALID_URL;
        c.port = static_cast<INTERNET_PORT>(value);
    }

    c.path = {authEnd, s.size() - authEnd, true};
    size_t extra = s.find_first_of(L"?#", authEnd);
    if (extra == std::wstring_view::npos) extra = s.size();
    c.extra = {extra, s.size() - extra, extra < s.size()};
    return 0;
}

int HexValue(wchar_t c) {
    if (IsDigit(c)) return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// %xx becomes the byte it names, taken as a character of its own (as WinHTTP does: no
// UTF-8 decoding); a '%' not followed by two hex digits stays. In a user name or password
// %00, %0A and %0D stay as they are: decoded, they could end a header line when the text
// is handed on as credentials.
std::wstring Decode(std::wstring_view v, bool credential) {
    std::wstring out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == L'%' && i + 2 < v.size() && HexValue(v[i + 1]) >= 0 && HexValue(v[i + 2]) >= 0) {
            const wchar_t decoded = static_cast<wchar_t>(HexValue(v[i + 1]) * 16 + HexValue(v[i + 2]));
            if (credential && (decoded == L'\0' || decoded == L'\n' || decoded == L'\r')) {
                out += v[i];
                continue;
            }
            out += decoded;
            i += 2;
        } else {
            out += v[i];
        }
    }
    return out;
}

// Non-ASCII characters (as their UTF-8 bytes) and the ASCII characters that are unsafe in a
// request line become %xx.
std::wstring Escape(std::wstring_view v) {
    static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
    std::wstring out;
    auto put = [&](unsigned byte) {
        out += L'%';
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    };
    for (wchar_t ch : v) {
        auto cp = static_cast<std::uint32_t>(ch);
        if (cp < 0x80) {
            if (std::wcschr(L"\"<>\\^`{|}", ch) != nullptr) put(cp);
            else out += ch;
        } else if (cp < 0x800) {
            put(0xC0 | (cp >> 6));
            put(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000 && !(cp >= 0xD800 && cp <= 0xDFFF)) {
            put(0xE0 | (cp >> 12));
            put(0x80 | ((cp >> 6) & 0x3F));
            put(0x80 | (cp & 0x3F));
        } else if (cp >= 0x10000 && cp <= 0x10FFFF) {
            put(0xF0 | (cp >> 18));
            put(0x80 | ((cp >> 12) & 0x3F));
            put(0x80 | ((cp >> 6) & 0x3F));
            put(0x80 | (cp & 0x3F));
        } else {
            out += L'?';
        }
    }
    return out;
}

bool Wanted(LPWSTR ptr, DWORD len) { return ptr != nullptr || len != 0; }

}  // namespace

BOOL WinHttpCrackUrl(LPCWSTR url, DWORD urlLength, DWORD flags, LPURL_COMPONENTS uc) {
    if (url == nullptr || uc == nullptr || uc->dwStructSize != sizeof(URL_COMPONENTS) || (flags & ~kKnownFlags) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::wstring_view s(url, urlLength == 0 ? std::wcslen(url) : urlLength);
    if (s.size() > vantrel::http::kMaxUrlLength) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    // The path keeps its query and fragment unless the caller asks for them apart.
    const bool splitExtra = Wanted(uc->lpszExtraInfo, uc->dwExtraInfoLength);
    const bool transform = (flags & (kIcuDecode | kIcuEscape)) != 0;

    // Transforming needs the caller's buffers: a pointer into the URL cannot show the result.
    struct Slot { LPWSTR* ptr; DWORD* len; bool decode; bool escape; };
    const Slot slots[] = {
        {&uc->lpszScheme, &uc->dwSchemeLength, false, false},
        {&uc->lpszHostName, &uc->dwHostNameLength, false, false},
        {&uc->lpszUserName, &uc->dwUserNameLength, true, false},
        {&uc->lpszPassword, &uc->dwPasswordLength, true, false},
        {&uc->lpszUrlPath, &uc->dwUrlPathLength, true, true},
        {&uc->lpszExtraInfo, &uc->dwExtraInfoLength, true, true},
    };
    if (transform) {
        for (const auto& slot : slots) {
            if (*slot.ptr == nullptr && *slot.len != 0 && (slot.decode || slot.escape)) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
        }
    }

    Cracked c;
    if (DWORD err = Crack(s, flags, c); err != 0) {
        SetLastError(err);
        return FALSE;
    }
    Part path = c.path;
    if (splitExtra) path.len = c.extra.pos - path.pos;
    const Part parts[] = {c.schemeName, c.host, c.user, c.password, path, c.extra};

    bool tooSmall = false;
    for (size_t i = 0; i < std::size(slots); ++i) {
        const Slot& slot = slots[i];
        const Part& part = parts[i];
        if (!Wanted(*slot.ptr, *slot.len)) continue;
        std::wstring_view raw = s.substr(part.pos, part.len);
        if (*slot.ptr == nullptr) {
            // Pointers into the URL. Absent credentials come back null; an absent path or
            // extra part is the empty text where it would stand.
            bool credential = i == 2 || i == 3;
            *slot.ptr = (credential && !part.present) ? nullptr : const_cast<LPWSTR>(url) + part.pos;
            *slot.len = static_cast<DWORD>(part.present ? part.len : 0);
            continue;
        }
        std::wstring value(part.present ? raw : std::wstring_view());
        if ((flags & kIcuEscape) && slot.escape) value = Escape(value);
        if ((flags & kIcuDecode) && slot.decode) value = Decode(value, i == 2 || i == 3);
        if (*slot.len < value.size() + 1) {
            *slot.len = static_cast<DWORD>(value.size() + 1);  // the size needed, terminator included
            tooSmall = true;
            continue;
        }
        std::wmemcpy(*slot.ptr, value.data(), value.size());
        (*slot.ptr)[value.size()] = L'\0';
        *slot.len = static_cast<DWORD>(value.size());
    }
    uc->nScheme = c.scheme;
    uc->nPort = c.port;
    if (tooSmall) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    return TRUE;
}
