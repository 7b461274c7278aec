/*
 * Turns proxy and bypass lists into lower-case ASCII entries, then answers which proxy a request
 * uses and whether a host goes around it. Both parsers cut the list with ForEachEntry, narrow each
 * piece with ToLowerAscii and check it before keeping it. They fill a local result and move it out
 * only when every entry passed, so a malformed list leaves the caller's old value untouched.
 * SelectProxy knows nothing of the bypass list; the caller has to ask BypassMatches as well.
 */
#include "platform/http/proxy_list.h"

#include <charconv>

#include "platform/http/request_url.h"

namespace vantrel::http {
namespace {

bool IsSeparator(wchar_t c) { return c == L';' || c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The lists are host names and ports: ASCII only. False for anything else, so a wide
// character can never narrow into a different one.
bool ToLowerAscii(std::wstring_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (wchar_t c : in) {
        if (c <= 0x20 || c >= 0x7F) return false;
        out += Lower(static_cast<char>(c));
    }
    return true;
}

// Lower case only: the text has been through ToLowerAscii first, and a capital letter would be
// refused here.
bool IsHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Calls f(entry) for each entry of a ';' / white-space separated list; stops at the first false.
template <typename F>
bool ForEachEntry(std::wstring_view list, F f) {
    size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && IsSeparator(list[i])) ++i;
        size_t start = i;
        while (i < list.size() && !IsSeparator(list[i])) ++i;
        // The test drops the empty piece behind a trailing separator: "a;;b; " calls f with "a"
        // and "b" alone. A list without entries never calls f and counts as well formed.
        if (i > start && !f(list.substr(start, i - start))) return false;
    }
    return true;
}

// "<server>[:<port>]" with an IPv6 literal in brackets; the port defaults to 80, as a
// proxy's does.
bool ParseServer(std::string_view s, std::string& hostPort) {
    std::string_view host;
    std::string_view port;
    if (!s.empty() && s.front() == '[') {
        size_t close = s.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        for (char c : s.substr(1, close - 1)) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.')) return false;
        }
        const std::string inner(s.substr(1, close - 1));
        if (inner.find(':') == std::string::npos || !ValidServerName(std::wstring(inner.begin(), inner.end())))
            return false;  // not an IPv6 address
        host = s.substr(0, close + 1);
        // For "[::1]:8080" close is 4, the host keeps its brackets as "[::1]", and rest is
        // ":8080".
        std::string_view rest = s.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
            if (port.empty()) return false;
        }
    } else {
        // The first colon splits, so an IPv6 address without brackets fails: "::1" leaves an empty
        // host, "fe80::1" leaves the port ":1", which is no number.
        size_t colon = s.find(':');
        host = s.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = s.substr(colon + 1);
            if (port.empty()) return false;
        }
        if (host.empty()) return false;
        for (char c : host) {
            if (!IsHostChar(c)) return false;
        }
        // The name reaches curl inside a URL: no address form it would read differently.
        if (!ValidServerName(std::wstring(host.begin(), host.end()))) return false;
    }
    unsigned value = 80;
    if (!port.empty()) {
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The end check refuses "80x", which from_chars would read as 80; 70000 parses but is out
        // of range. Writing the number back below also makes "080" into "80".
        if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return false;
    }
    hostPort.assign(host);
    hostPort += ':';
    hostPort += std::to_string(value);
    return true;
}

// Case-insensitive '*' glob over already lower-cased text.
bool GlobMatch(std::string_view pattern, std::string_view text) {
    // On a mismatch only the latest '*' is retried, taking one more character each time; starT is
    // where its share of the text ends. With "*.a.b" and "x.a.a.b" the first try fails at the
    // second 'a', and the star grows from "x" to "x.a" before the rest fits.
    size_t p = 0, t = 0, starP = std::string_view::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Lets "[::1]" and "::1" compare equal, whichever form the list or the host uses.
std::string_view StripBrackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

bool ParseProxyList(std::wstring_view list, std::vector<ProxyEntry>& out) {
    std::vector<ProxyEntry> parsed;
    bool ok = ForEachEntry(list, [&](std::wstring_view wentry) {
        std::string entry;
        if (!ToLowerAscii(wentry, entry)) return false;
        ProxyEntry e;
        std::string_view rest = entry;
        if (size_t eq = rest.find('='); eq != std::string_view::npos) {
            e.scheme.assign(rest.substr(0, eq));
            // An empty name before '=' is refused too, so an empty scheme in a kept entry means
            // that none was given.
            if (e.scheme != "http" && e.scheme != "https") return false;
            rest.remove_prefix(eq + 1);
        }
        // Only plain-HTTP proxies are spoken to; "https://" would mean TLS to the proxy itself.
        if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
            if (rest.substr(0, sep) != "http") return false;
            rest.remove_prefix(sep + 3);
        }
        if (!ParseServer(rest, e.hostPort)) return false;
        parsed.push_back(std::move(e));
        return true;
    });
    if (!ok) return false;
    out = std::move(parsed);
    return true;
}

std::string SelectProxy(const std::vector<ProxyEntry>& entries, bool secure) {
    const char* wanted = secure ? "https" : "http";
    const ProxyEntry* any = nullptr;
    for (const auto& e : entries) {
        if (e.scheme == wanted) return "http://" + e.hostPort;
        // The search goes on after this, since a later entry with the right scheme wins:
        // "a:80;https=b:81" gives b:81 for a secure request and a:80 for a plain one.
        if (e.scheme.empty() && any == nullptr) any = &e;
    }
    return any ? "http://" + any->hostPort : std::string();
}

bool ParseBypassList(std::wstring_view list, ProxyBypass& out) {
    ProxyBypass parsed;
    bool ok = ForEachEntry(list, [&](std::wstring_view wentry) {
        std::string entry;
        if (!ToLowerAscii(wentry, entry)) return false;
        // Tested before the character check, which would refuse the angle brackets.
        if (entry == "<local>") {
            parsed.local = true;
            return true;
        }
        for (char c : entry) {
            if (!(IsHostChar(c) || c == '*' || c == ':' || c == '[' || c == ']')) return false;
        }
        parsed.patterns.emplace_back(StripBrackets(entry));
        return true;
    });
    if (!ok) return false;
    out = std::move(parsed);
    return true;
}

bool BypassMatches(const ProxyBypass& bypass, std::string_view host) {
    std::string name;
    name.reserve(host.size());
    for (char c : StripBrackets(host)) name += Lower(c);
    // Without this an empty host would count as a local name and would match the pattern "*".
    if (name.empty()) return false;
    if (bypass.local && name.find('.') == std::string::npos) return true;
    for (const auto& p : bypass.patterns) {
        if (GlobMatch(p, name)) return true;
    }
    return false;
}

}  // namespace vantrel::http
