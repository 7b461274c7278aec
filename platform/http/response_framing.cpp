/*
 * Reads body lengths out of header lines. ParseContentLength does the number work for the two
 * functions that walk a whole block, each splitting a line at its first colon and matching names
 * without regard to case. ContentLengthsAgree compares lengths across lines, while
 * IdentityFramedLength keeps the last one it parsed, so only the former notices two lines that
 * differ.
 */
#include "platform/http/response_framing.h"

#include <optional>

#include "platform/http/text.h"

namespace vantrel::http {
namespace {

constexpr std::uint64_t kLargestLength = 0x7FFFFFFFFFFFFFFFull;

std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Writes value only on success.
bool ParseDigits(std::string_view digits, std::uint64_t& value) {
    if (digits.empty()) return false;
    std::uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so v never passes the limit. At v = 922337203685477580 a
        // final 7 is accepted, as it lands exactly on the limit, and an 8 is refused.
        if (v > (kLargestLength - d) / 10) return false;
        v = v * 10 + d;
    }
    value = v;
    return true;
}

}  // namespace

// "5, 5" gives 5 and "5, 6" fails. A value with no number at all, such as "," or blanks, also
// fails; length is then left untouched.
bool ParseContentLength(std::string_view value, std::uint64_t& length) {
    std::optional<std::uint64_t> found;
    while (true) {
        const auto comma = value.find(',');
        const std::string_view element = Trimmed(value.substr(0, comma));
        if (!element.empty()) {
            std::uint64_t v = 0;
            if (!ParseDigits(element, v) || (found && *found != v)) return false;
            found = v;
        }
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    if (!found) return false;
    length = *found;
    return true;
}

bool ContentLengthsAgree(const std::vector<std::string>& lines) {
    std::optional<std::uint64_t> agreed;
    for (const auto& line : lines) {
        const std::string_view l(line);
        const auto colon = l.find(':');
        // A line without a colon, such as the status line, is skipped rather than counted as an
        // error.
        if (colon == std::string_view::npos || !EqualsNoCase(Trimmed(l.substr(0, colon)), "Content-Length")) continue;
        std::uint64_t v = 0;
        if (!ParseContentLength(l.substr(colon + 1), v) || (agreed && *agreed != v)) return false;
        agreed = v;
    }
    return true;
}

// The headers may come in either order, so the verdict waits until every line is read. One
// unreadable Content-Length or one coding other than "identity" ends it at once with nothing.
std::optional<std::uint64_t> IdentityFramedLength(const std::vector<std::string>& lines) {
    bool identity = false;
    std::optional<std::uint64_t> length;
    for (const auto& line : lines) {
        const std::string_view l(line);
        const auto colon = l.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = Trimmed(l.substr(0, colon));
        std::string_view value = l.substr(colon + 1);
        if (EqualsNoCase(name, "Content-Length")) {
            std::uint64_t v = 0;
            if (!ParseContentLength(value, v)) return std::nullopt;
            length = v;
        } else if (EqualsNoCase(name, "Transfer-Encoding")) {
            while (true) {
                const auto comma = value.find(',');
                const std::string_view coding = Trimmed(value.substr(0, comma));
                if (!coding.empty()) {
                    // "identity, chunked" stops at its second element. Empty elements do not count
                    // as naming identity.
                    if (!EqualsNoCase(coding, "identity")) return std::nullopt;
                    identity = true;
                }
                if (comma == std::string_view::npos) break;
                value.remove_prefix(comma + 1);
            }
        }
    }
    // A length without an identity coding is not reported; identity without a length returns the
    // empty optional.
    if (!identity) return std::nullopt;
    return length;
}

}  // namespace vantrel::http
