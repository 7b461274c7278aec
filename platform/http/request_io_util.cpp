#include "platform/http/request_io_util.h"

#include <curl/curl.h>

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
    if (CURLU* u = curl_url()) {
        char* h = nullptr;
        if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
            host = AsciiLower(h);
        }
        curl_free(h);
        curl_url_cleanup(u);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

std::string UrlOrigin(const std::string& url) {
    std::string origin;
    if (CURLU* u = curl_url()) {
        char *scheme = nullptr, *host = nullptr, *port = nullptr;
        if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && scheme && host && port) {
            origin = AsciiLower(scheme) + "://" + AsciiLower(host) + ":" + port;
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
        curl_url_cleanup(u);
    }
    return origin;
}

std::wstring Wide(const std::string& s) { return FromWire(s); }

}  // namespace io

}  // namespace vantrel::http
