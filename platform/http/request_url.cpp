/*
 * Turns a server name, port and object name into the text of a URL. ValidServerName is the gate
 * for host text: it splits a name into labels and hands address-like text to inet_pton.
 * EscapeObjectName prepares the path and query, and RequestUrl then joins the parts without
 * checking them again, so both steps have to come first. Nothing is kept between calls.
 */
#include "platform/http/request_url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string_view>

#include "platform/http/text.h"
#include "platform/winhttp.h"

namespace vantrel::http {
namespace {

bool IsAsciiAlnum(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9');
}

bool IsDigits(std::wstring_view s) {
    if (s.empty()) return false;
    for (wchar_t c : s)
        if (c < L'0' || c > L'9') return false;
    return true;
}

// The range test comes before the narrowing cast, which would otherwise fold a wide character onto
// an ASCII one: U+0131 would become '1'. The 16 bytes hold the larger of the two results, an IPv6
// address.
bool ParsesAs(int family, const std::wstring& text) {
    std::string narrow;
    for (wchar_t c : text) {
        if (c <= 0x20 || c >= 0x7F) return false;
        narrow += static_cast<char>(c);
    }
    unsigned char out[16];
    return inet_pton(family, narrow.c_str(), out) == 1;
}

// A label of letters, digits, '-' and '_' (seen in real names), or of characters beyond
// ASCII (an internationalized name, converted by the resolver's side); not at either end '-'.
bool ValidLabel(std::wstring_view label) {
    if (label.empty() || label.size() > 63 || label.front() == L'-' || label.back() == L'-') return false;
    for (wchar_t c : label) {
        if (IsAsciiAlnum(c) || c == L'-' || c == L'_') continue;
        // Starting at 0xA0 leaves out the control characters 0x80 to 0x9F. Surrogates are refused
        // because ToUtf8 would write them as '?', which starts a query in a URL.
        if (c >= 0xA0 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF)) continue;
        return false;
    }
    return true;
}

}  // namespace

bool ValidServerName(const std::wstring& serverName) {
    if (serverName.empty() || serverName.size() > 253) return false;
    // A colon leaves IPv6 as the only reading, so "host:80" and "[::1]" both fail here.
    if (serverName.find(L':') != std::wstring::npos) return ParsesAs(AF_INET6, serverName);
    std::wstring_view name(serverName);
    // Only one dot is dropped: "example.com.." still ends in an empty label and is refused.
    if (name.back() == L'.') name.remove_suffix(1);  // a fully qualified name
    std::wstring_view last;
    for (size_t start = 0;;) {
        size_t dot = name.find(L'.', start);
        std::wstring_view label = name.substr(start, dot == std::wstring_view::npos ? std::wstring_view::npos : dot - start);
        if (!ValidLabel(label)) return false;
        last = label;
        if (dot == std::wstring_view::npos) break;
        start = dot + 1;
    }
    // An address only as a dotted quad: the shorthand, hexadecimal and octal forms ("127.1",
    // "0x7f", "010.0.0.1") are read as another address than the text shows.
    in_addr any{};
    const std::string narrow = ToUtf8(serverName);
    if (IsDigits(last) || inet_aton(narrow.c_str(), &any) != 0) return ParsesAs(AF_INET, serverName);
    return true;
}

// '%' and '?' pass through, so existing escapes are not doubled and the query survives. "a b"
// becomes "/a%20b"; null or empty gives "/".
std::string EscapeObjectName(const wchar_t* objectName) {
    std::string utf8 = ToUtf8(objectName ? std::wstring_view(objectName) : std::wstring_view());
    if (auto hash = utf8.find('#'); hash != std::string::npos) utf8.erase(hash);
    std::string out;
    if (utf8.empty() || utf8[0] != '/') out.push_back('/');
    static const char kHex[] = "0123456789ABCDEF";
    for (char c : utf8) {
        // Unsigned, since a negative char would index outside kHex.
        auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
            c == '`' || c == '{' || c == '|' || c == '}') {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string RequestUrl(bool secure, const std::string& host, INTERNET_PORT port, const std::string& object) {
    if (port == INTERNET_DEFAULT_PORT) port = secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    std::string hostPart = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return (secure ? "https://" : "http://") + hostPart + ":" + std::to_string(port) + object;
}

}  // namespace vantrel::http
