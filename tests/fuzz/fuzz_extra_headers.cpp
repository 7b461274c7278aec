// The extra-header check: whatever it accepts comes out as "Name: value" lines that cannot
// break the header block (no CR, LF, NUL or other control character, a token for a name).
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/http/header_check.h"

namespace {

bool IsTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void Check(const std::wstring& text) {
    std::vector<std::string> lines{"Host: kept"};
    const bool ok = vantrel::http::ParseExtraHeaders(text, lines);
    const std::string shown = fuzz::Printable(text);
    FUZZ_CHECK(!lines.empty() && lines[0] == "Host: kept", "the lines before were changed for %s", shown.c_str());
    if (!ok) {
        FUZZ_CHECK(lines.size() == 1, "a refused text added lines: %s", shown.c_str());
        return;
    }
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const size_t colon = line.find(':');
        FUZZ_CHECK(colon != std::string::npos && colon > 0, "no name in \"%s\" from %s", line.c_str(), shown.c_str());
        for (size_t k = 0; k < colon; ++k) {
            FUZZ_CHECK(IsTokenChar(line[k]), "name is no token in \"%s\" from %s", line.c_str(), shown.c_str());
        }
        for (unsigned char c : line) {
            FUZZ_CHECK(c >= 0x20 || c == '\t', "control character 0x%02x in a line from %s", c, shown.c_str());
            FUZZ_CHECK(c != 0x7F, "DEL in a line from %s", shown.c_str());
        }
    }
    // What was accepted has every control character outside line ends refused.
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c == L'\n' || (c == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n')) continue;
        FUZZ_CHECK(!((c < 0x20 && c != L'\t') || c == 0x7F), "accepted control character in %s", shown.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    Check(fuzz::WideFrom(data, size));
    // The same bytes as code units of their own, NUL and lone surrogate values included.
    std::wstring raw;
    for (size_t i = 0; i + 1 < size; i += 2) raw += static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
    Check(raw);
    return 0;
}
