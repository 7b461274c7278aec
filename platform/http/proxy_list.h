// WinHTTP's proxy list and bypass list formats, turned into what curl takes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::http {

struct ProxyEntry {
    std::string scheme;    // "" any, "http", "https"
    std::string hostPort;  // "host:port"
};

// WinHTTP's list format: entries "[<scheme>=][<scheme>://]<server>[:<port>]" separated by ';' or
// white space. False: malformed.
bool ParseProxyList(std::wstring_view list, std::vector<ProxyEntry>& out);

// Proxy for a request of that scheme: the entry whose scheme matches, else the first entry without
// scheme; "" = direct. Returned as a curl proxy URL "http://host:port".
std::string SelectProxy(const std::vector<ProxyEntry>& entries, bool secure);

struct ProxyBypass {
    std::vector<std::string> patterns;
    bool local = false;  // "<local>": every name without a dot
};

// Names separated by ';' or white space, '*' wildcards, "<local>".
bool ParseBypassList(std::wstring_view list, ProxyBypass& out);
bool BypassMatches(const ProxyBypass& bypass, std::string_view host);

}  // namespace vantrel::http
