#include "platform/http/request_io_util.h"

#include <curl/curl.h>

#include "platform/http/curl_handles.h"
#include "platform/http/text.h"

namespace vantrel::http {

namespace io {

bool IsRedirect(DWORD status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// Host of an absolute URL, lower case; "" when it cannot be parsed.
std::string UrlHost(const std::string& url) {
    std::string host;
    if (const CurlUrl u{curl_url()}) {
        CurlText h;
        if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, h.Out(), 0) == CURLUE_OK && h) {
            host = AsciiLower(h.Get());
        }
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

std::string UrlOrigin(const std::string& url) {
    std::string origin;
    if (const CurlUrl u{curl_url()}) {
        CurlText scheme, host, port;
        if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_SCHEME, scheme.Out(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, host.Out(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, port.Out(), CURLU_DEFAULT_PORT) == CURLUE_OK && scheme && host && port) {
            origin = AsciiLower(scheme.Get()) + "://" + AsciiLower(host.Get()) + ":" + port.Get();
        }
    }
    return origin;
}

bool AtOrigin(const std::string& origin, const std::string& url) {
    return !origin.empty() && UrlOrigin(url) == origin;
}

std::wstring Wide(const std::string& s) { return FromWire(s); }

}  // namespace io

}  // namespace vantrel::http
