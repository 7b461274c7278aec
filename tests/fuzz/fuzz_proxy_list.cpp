// The proxy list and bypass list parsers: an accepted proxy list only ever names proxies
// that libcurl reads back as that same host and port; a bypass list matches its own names.
#include <curl/curl.h>

#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/http/proxy_list.h"
#include "platform/http/text.h"

namespace {

using namespace vantrel::http;

// Gives the input to both list parsers and tests what they accept. From an accepted proxy list
// SelectProxy picks a URL for each value of its flag, and CheckProxy has libcurl read it back and
// compares host and port with the written text. An accepted bypass list is asked about its own
// plain names. The input is also used as a host name, where only getting through the call counts.
void CheckProxy(const std::string& proxyUrl, const std::string& shown) {
    // An empty string means that no proxy was selected, so there is nothing to read back.
    if (proxyUrl.empty()) return;
    CURLU* u = curl_url();
    if (!u) return;
    char *host = nullptr, *port = nullptr, *user = nullptr;
    const bool parsed = curl_url_set(u, CURLUPART_URL, proxyUrl.c_str(), 0) == CURLUE_OK &&
                        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
    const bool hasUser = curl_url_get(u, CURLUPART_USER, &user, 0) == CURLUE_OK;
    // Has to come before host and port are used: they may still be null if parsing failed, and the
    // check aborts then.
    FUZZ_CHECK(parsed, "curl cannot read the proxy %s from %s", proxyUrl.c_str(), shown.c_str());
    FUZZ_CHECK(!hasUser, "user information in the proxy %s from %s", proxyUrl.c_str(), shown.c_str());
    // What was parsed from the list, as SelectProxy wrote it: "http://host:port".
    const std::string named = proxyUrl.substr(7);
    // The last colon, since an IPv6 host has its own: "[::1]:8080" splits at index 5 into "[::1]"
    // and "8080".
    const size_t colon = named.rfind(':');
    std::string namedHost = named.substr(0, colon);
    if (namedHost.size() >= 2 && namedHost.front() == '[') namedHost = namedHost.substr(1, namedHost.size() - 2);
    std::string readHost = host;
    if (readHost.size() >= 2 && readHost.front() == '[') readHost = readHost.substr(1, readHost.size() - 2);
    FUZZ_CHECK(proxyUrl.rfind("http://", 0) == 0 && fuzz::SameHost(namedHost, readHost) &&
                   named.substr(colon + 1) == port,
               "proxy %s reads back as %s port %s from %s", proxyUrl.c_str(), host, port, shown.c_str());
    curl_free(host);
    curl_free(port);
    curl_free(user);
    curl_url_cleanup(u);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const std::wstring text = fuzz::WideFrom(data, size);
    const std::string shown = fuzz::Printable(text);

    std::vector<ProxyEntry> entries;
    if (ParseProxyList(text, entries)) {
        for (const auto& e : entries) {
            FUZZ_CHECK(e.scheme.empty() || e.scheme == "http" || e.scheme == "https", "scheme %s from %s",
                       e.scheme.c_str(), shown.c_str());
        }
        CheckProxy(SelectProxy(entries, false), shown);
        CheckProxy(SelectProxy(entries, true), shown);
    }

    ProxyBypass bypass;
    if (ParseBypassList(text, bypass)) {
        for (const auto& pattern : bypass.patterns) {
            // A pattern with a wildcard or brackets is not a plain host name, so it need not match
            // itself.
            if (pattern.empty() || pattern.find_first_of("*[]") != std::string::npos) continue;
            FUZZ_CHECK(BypassMatches(bypass, pattern), "bypass list does not match its own name %s from %s",
                       pattern.c_str(), shown.c_str());
            FUZZ_CHECK(BypassMatches(bypass, AsciiLower(pattern)), "case matters for %s", pattern.c_str());
        }
        // Any host name at all may be asked about.
        BypassMatches(bypass, ToUtf8(text));
    }
    return 0;
}
