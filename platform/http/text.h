// Text conversions of the HTTP layer: wide strings (32-bit units) to and from UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::http {

// A code point without a UTF-8 form (a surrogate, a value past U+10FFFF) becomes '?'.
std::string ToUtf8(std::wstring_view wide);
// Header and URL text from the wire: UTF-8 when it is valid, else each byte as Latin-1.
std::wstring FromWire(std::string_view bytes);
std::string AsciiLower(std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace vantrel::http
