// A server's header block as lines: the status line is read within its own text, a
// Location only ever leads to an http(s) URL of bounded length that carries no user
// information, no blank and no control character, and the framing checks take any text.
#include <curl/curl.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/http/header_block.h"
#include "platform/http/limits.h"

namespace {

using namespace vantrel::http;

void CheckTarget(const RedirectTarget& t, const std::string& shown) {
    if (t.url.empty()) return;
    FUZZ_CHECK(!t.unusable, "a target and unusable from %s", shown.c_str());
    FUZZ_CHECK(t.url.size() <= kMaxUrlLength, "a target of %zu bytes", t.url.size());
    FUZZ_CHECK(t.url.rfind("http://", 0) == 0 || t.url.rfind("https://", 0) == 0, "target %s from %s",
               t.url.c_str(), shown.c_str());
    // Bytes past ASCII may stay (an internationalized host name); no blank or control may.
    for (unsigned char c : t.url)
        FUZZ_CHECK(c > 0x20 && c != 0x7F, "byte %02x in the target %s from %s", c, t.url.c_str(), shown.c_str());
    CURLU* u = curl_url();
    if (!u) return;
    char *user = nullptr, *password = nullptr;
    FUZZ_CHECK(curl_url_set(u, CURLUPART_URL, t.url.c_str(), 0) == CURLUE_OK, "curl cannot read back %s",
               t.url.c_str());
    FUZZ_CHECK(curl_url_get(u, CURLUPART_USER, &user, 0) != CURLUE_OK &&
                   curl_url_get(u, CURLUPART_PASSWORD, &password, 0) != CURLUE_OK,
               "user information in %s from %s", t.url.c_str(), shown.c_str());
    curl_free(user);
    curl_free(password);
    curl_url_cleanup(u);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string shown = fuzz::Printable(fuzz::WideFrom(data, size));

    ResponseBlock block;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        AddHeaderLine(block, line);
        at = end + 1;
    }
    FUZZ_CHECK(block.status <= 999, "status %u from %s", static_cast<unsigned>(block.status), shown.c_str());
    if (!block.statusLine.empty()) {
        FUZZ_CHECK(block.statusLine.rfind(block.version, 0) == 0, "version outside the status line");
        const std::string& sl = block.statusLine;
        FUZZ_CHECK(block.statusText.size() <= sl.size() &&
                       sl.compare(sl.size() - block.statusText.size(), std::string::npos, block.statusText) == 0,
                   "status text outside the status line");
    } else {
        FUZZ_CHECK(block.lines.empty(), "header lines before any status line from %s", shown.c_str());
    }
    for (const auto& l : block.lines)
        FUZZ_CHECK(l.find('\n') == std::string::npos && !l.empty(), "a line of a block holds a line end");

    for (const char* base : {"http://a.test:80/dir/page?q", "https://[::1]:8443/"})
        CheckTarget(RedirectTargetOf(base, block.lines), shown);

    // A body that shows its end within a bound shows it within any larger one.
    if (BodyIsDelimited(block.lines, 1024))
        FUZZ_CHECK(BodyIsDelimited(block.lines, 1024 * 1024), "delimited at 1 KiB, not at 1 MiB: %s", shown.c_str());
    if (HasEmptyLength(text)) FUZZ_CHECK(text.find('0') != std::string_view::npos, "an empty length without a 0");
    return 0;
}
