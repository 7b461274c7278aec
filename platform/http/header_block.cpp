#include "platform/http/header_block.h"

#include "platform/http/curl_handles.h"
#include "platform/http/limits.h"
#include "platform/http/response_framing.h"
#include "platform/http/text.h"

namespace vantrel::http {
namespace {

std::string_view TrimmedBlanks(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

bool HasPrefixNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

void AddHeaderLine(ResponseBlock& b, std::string_view line) {
    if (b.statusLine.empty()) {
        if (!HasPrefixNoCase(line, "HTTP/")) return;
        b.statusLine = std::string(line);
        auto sp = line.find(' ');
        b.version = std::string(line.substr(0, sp));
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            DWORD code = 0;
            std::size_t i = 0;
            for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
                code = code * 10 + static_cast<DWORD>(rest[i] - '0');
            b.status = code;
            if (i < rest.size() && rest[i] == ' ') b.statusText = std::string(rest.substr(i + 1));
        }
        return;
    }
    if (line.empty()) return;
    if ((line.front() == ' ' || line.front() == '\t') && !b.lines.empty()) {
        b.lines.back() += ' ';
        std::string_view folded = line;
        while (!folded.empty() && (folded.front() == ' ' || folded.front() == '\t')) folded.remove_prefix(1);
        b.lines.back() += folded;
        return;
    }
    b.lines.emplace_back(line);
}

BlockKind ClassifyBlock(DWORD status, const BlockContext& c) {
    if (c.inConnect) return BlockKind::ConnectAnswer;
    if (status >= 100 && status < 200) return BlockKind::Informational;
    if (c.probeSent && status >= 200 && status < 300) return BlockKind::ProbeAnswer;
    if ((status == 401 && c.serverAuthOn) || (status == 407 && c.proxyAuthOn)) return BlockKind::Provisional;
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect && c.redirectsAllowed && !c.redirectUrl.empty()) {
        const bool downgrade = HasPrefixNoCase(c.url, "https:") && HasPrefixNoCase(c.redirectUrl, "http:");
        if (!downgrade || c.downgradeAllowed) return BlockKind::Redirect;
    }
    return BlockKind::Final;
}

bool BodyIsDelimited(const std::vector<std::string>& lines, std::uint64_t passable) {
    for (const auto& line : lines) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view name = std::string_view(line).substr(0, colon);
        std::string_view value = std::string_view(line).substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        if (EqualsNoCase(name, "Transfer-Encoding")) return true;
        if (EqualsNoCase(name, "Content-Length")) {
            std::uint64_t length = 0;
            return ParseContentLength(value, length) && length <= passable;
        }
    }
    return false;
}

std::string ResolveLocation(const std::string& base, const std::string& location) {
    std::string out;
    const CurlUrl u{curl_url()};
    if (!u) return out;
    CurlText full;
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_USER, nullptr, 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_OPTIONS, nullptr, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, full.Out(), 0) == CURLUE_OK && full) {
        out = full.Get();
    }
    if (!HasPrefixNoCase(out, "http://") && !HasPrefixNoCase(out, "https://")) out.clear();
    if (out.size() > kMaxUrlLength) out.clear();
    return out;
}

RedirectTarget RedirectTargetOf(const std::string& base, const std::vector<std::string>& lines) {
    RedirectTarget target;
    for (const auto& h : lines) {
        if (!HasPrefixNoCase(h, "Location:")) continue;
        const std::string_view v = TrimmedBlanks(std::string_view(h).substr(9));
        if (!v.empty()) target.url = ResolveLocation(base, std::string(v));
        target.unusable = !v.empty() && target.url.empty();
        break;
    }
    return target;
}

bool HasEmptyLength(std::string_view text) {
    for (std::size_t at = text.find("\r\n"); at != std::string_view::npos; at = text.find("\r\n", at + 2)) {
        std::string_view line = text.substr(at + 2);
        line = line.substr(0, line.find("\r\n"));
        if (!HasPrefixNoCase(line, "Content-Length:")) continue;
        return TrimmedBlanks(line.substr(15)) == "0";
    }
    return false;
}

}  // namespace vantrel::http
