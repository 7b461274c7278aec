#include "platform/http/auth_header.h"

#include <string_view>

#include "platform/winhttp.h"

namespace vantrel::http {
namespace {

bool IsTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

DWORD SchemeBit(std::string_view token) {
    struct Known { std::string_view name; DWORD bit; };
    // "Kerberos" is deliberately absent: it is its own scheme, not Negotiate. So is
    // Passport: no credentials can answer it here, and a caller that chose it over a
    // scheme offered beside it would fail where that scheme works.
    static constexpr Known kSchemes[] = {
        {"Basic", WINHTTP_AUTH_SCHEME_BASIC},
        {"NTLM", WINHTTP_AUTH_SCHEME_NTLM},
        {"Digest", WINHTTP_AUTH_SCHEME_DIGEST},
        {"Negotiate", WINHTTP_AUTH_SCHEME_NEGOTIATE},
    };
    for (const auto& k : kSchemes) {
        if (EqualsNoCase(token, k.name)) return k.bit;
    }
    return 0;
}

// Splits a header value at the commas outside quoted strings (a quoted realm or nonce
// may hold commas of its own).
template <typename F>
void ForEachListItem(std::string_view v, F f) {
    size_t start = 0;
    bool quoted = false;
    for (size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        if (quoted) {
            if (c == '\\' && i + 1 < v.size()) ++i;
            else if (c == '"') quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            f(v.substr(start, i - start));
            start = i + 1;
        }
    }
    f(v.substr(start));
}

}  // namespace

// A challenge is "scheme [token68 | param, param ...]" and several of them may share one
// value, so a list item that starts with a token not followed by '=' opens a new challenge
// and any other item is a parameter of the one before.
AuthChallenge ParseAuthChallenges(const std::vector<std::string>& headerValues) {
    AuthChallenge result;
    for (const auto& value : headerValues) {
        ForEachListItem(value, [&](std::string_view item) {
            while (!item.empty() && IsBlank(item.front())) item.remove_prefix(1);
            size_t n = 0;
            while (n < item.size() && IsTokenChar(item[n])) ++n;
            if (n == 0) return;
            size_t after = n;
            while (after < item.size() && IsBlank(item[after])) ++after;
            if (after < item.size() && item[after] == '=') return;  // an auth-param
            if (n < item.size() && !IsBlank(item[n])) return;       // not a bare token
            DWORD bit = SchemeBit(item.substr(0, n));
            if (bit == 0) return;  // unknown schemes are skipped, not errors
            if (result.first == 0) result.first = bit;
            result.supported |= bit;
        });
    }
    return result;
}

}  // namespace vantrel::http
