// Validation of caller-supplied extra header text before anything goes out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::http {

// Splits WinHTTP extra header text (lines ended by CRLF or LF, the last maybe unended) into
// "Name: value" lines. False (ERROR_WINHTTP_INVALID_HEADER) for a CR/LF inside a line, any
// other control character (HasControlChar), a line without a name and colon, or a name with
// characters outside the HTTP token set.
bool ParseExtraHeaders(std::wstring_view text, std::vector<std::string>& lines);

// Whether caller text holds a character no header value may carry: 0x00-0x1F except
// HTAB, and 0x7F. CR and LF would start a header line of the caller's choosing.
bool HasControlChar(std::wstring_view text);

}  // namespace vantrel::http
