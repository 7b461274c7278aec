#include "platform/http/header_check.h"

#include <cstdint>
#include <string_view>

namespace vantrel::http {
namespace {

// RFC 9110 tchar.
bool IsTokenChar(wchar_t c) {
    if ((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9')) return true;
    switch (c) {
    case L'!': case L'#': case L'$': case L'%': case L'&': case L'\'': case L'*': case L'+':
    case L'-': case L'.': case L'^': case L'_': case L'`': case L'|': case L'~':
        return true;
    default:
        return false;
    }
}

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// UTF-8 of one code point; values with no UTF-8 form become '?', as the code-page rule does.
void AppendUtf8(std::string& out, wchar_t wc) {
    auto cp = static_cast<std::uint32_t>(wc);
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            out += '?';
            return;
        }
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp <= 0x10FFFF) {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += '?';
    }
}

// One line without its terminator. Empty lines are dropped: they carry no header and,
// sent as they are, would end the header block early.
bool AddLine(std::wstring_view line, std::vector<std::string>& lines) {
    if (line.empty()) return true;
    size_t colon = line.find(L':');
    if (colon == std::wstring_view::npos || colon == 0) return false;
    std::wstring_view name = line.substr(0, colon);
    for (wchar_t c : name) {
        if (!IsTokenChar(c)) return false;  // also refuses "Name : v" and folded lines
    }
    std::wstring_view value = line.substr(colon + 1);
    if (HasControlChar(value)) return false;
    while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);

    std::string out;
    out.reserve(line.size() + 1);
    for (wchar_t c : name) out += static_cast<char>(c);
    out += ':';
    if (!value.empty()) {
        out += ' ';
        for (wchar_t c : value) AppendUtf8(out, c);
    }
    lines.push_back(std::move(out));
    return true;
}

}  // namespace

bool HasControlChar(std::wstring_view text) {
    for (wchar_t c : text) {
        if ((c < 0x20 && c != L'\t') || c == 0x7F) return true;
    }
    return false;
}

bool ParseExtraHeaders(std::wstring_view text, std::vector<std::string>& lines) {
    std::vector<std::string> parsed;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size()) {
            if (!AddLine(text.substr(start), parsed)) return false;
            break;
        }
        wchar_t c = text[i];
        if (c == L'\0') return false;
        if (c == L'\n') {
            if (!AddLine(text.substr(start, i - start), parsed)) return false;
            start = i + 1;
        } else if (c == L'\r') {
            // Only as the first half of CRLF; a lone CR would split the line on the wire.
            if (i + 1 >= text.size() || text[i + 1] != L'\n') return false;
            if (!AddLine(text.substr(start, i - start), parsed)) return false;
            ++i;
            start = i + 1;
        }
    }
    for (auto& l : parsed) lines.push_back(std::move(l));
    return true;
}

}  // namespace vantrel::http
