// How a response's own header lines frame its body, judged before any of the body is taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::http {

// The value of one Content-Length line: a decimal number, or a comma-separated list of the
// same number repeated (empty elements ignored). False for anything else — a sign, letters,
// another number in the list — and for a number past 2^63 - 1, which no length can be.
bool ParseContentLength(std::string_view value, std::uint64_t& length);

// The header lines ("Name: value") of one response block: true when the block's
// Content-Length lines, if any, each parse and all name the same length.
bool ContentLengthsAgree(const std::vector<std::string>& lines);

// The Content-Length of a block whose Transfer-Encoding lines name only "identity" (no coding
// at all, in any case, repeated or listed): the body ends there, not at the close. Nothing
// for any other block.
std::optional<std::uint64_t> IdentityFramedLength(const std::vector<std::string>& lines);

}  // namespace vantrel::http
