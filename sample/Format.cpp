/*
 * Converts text between wide strings and the ANSI code page, and expands printf-style templates
 * into narrow text. FormatText walks the template once, pairs each conversion with the next
 * argument in the list and rebuilds it with a length modifier that suits the type FormatArg
 * stores. Append hands that single conversion to snprintf and adds the result to the output.
 */
#include "sample/Format.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/kernel.h"

std::string WideToAnsi(const wchar_t* wide) {
    if (!wide || !*wide) return std::string();
    // The length -1 makes the call read up to the terminator and count it, so a successful n is at
    // least 1 and 0 means failure.
    int n = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(n) - 1);  // the terminator was counted
    return out;
}

std::wstring AnsiToWide(const std::string& narrow) {
    if (narrow.empty()) return std::wstring();
    // With an explicit length no terminator is counted, so nothing has to be trimmed afterwards.
    int n = MultiByteToWideChar(CP_ACP, 0, narrow.data(), static_cast<int>(narrow.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, narrow.data(), static_cast<int>(narrow.size()), out.data(), n);
    return out;
}

bool AnsiPathToWide(const std::string& narrow, std::wstring& wide) {
    wide.clear();
    if (narrow.empty()) return true;
    const int size = static_cast<int>(narrow.size());
    // MB_ERR_INVALID_CHARS makes a malformed sequence fail here instead of becoming a substitute
    // character, which would name a different file. On this failure wide stays empty.
    int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, narrow.data(), size, nullptr, 0);
    if (n <= 0) return false;
    wide.assign(static_cast<std::size_t>(n), L'\0');
    return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, narrow.data(), size, wide.data(), n) == n;
}

namespace {
template <typename T>
void Append(std::string& out, const std::string& conversion, T value) {
    char small[128];
    int n = std::snprintf(small, sizeof small, conversion.c_str(), value);
    if (n < 0) return;
    if (static_cast<std::size_t>(n) < sizeof small) {
        out.append(small, static_cast<std::size_t>(n));
        return;
    }
    // The first pass returned the full length it needed, so 200 characters get a buffer of 201
    // bytes with the terminator.
    std::vector<char> big(static_cast<std::size_t>(n) + 1);
    std::snprintf(big.data(), big.size(), conversion.c_str(), value);
    out.append(big.data(), static_cast<std::size_t>(n));
}
}  // namespace

std::string FormatText(const char* fmt, std::initializer_list<FormatArg> args) {
    std::string out;
    const FormatArg* arg = args.begin();
    for (const char* p = fmt; *p;) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        if (p[1] == '%') {
            out += '%';
            p += 2;
            continue;
        }
        // A conversion: flags, width and precision pass to the C library unchanged.
        const char* start = p++;
        while (*p && std::strchr("-+ #0", *p)) ++p;
        while (*p >= '0' && *p <= '9') ++p;
        if (*p == '.') {
            ++p;
            while (*p >= '0' && *p <= '9') ++p;
        }
        // For "%08X" this holds "%08"; the length modifier and the letter are added below.
        std::string flags(start, p);
        bool wide = false, big = false;
        if (std::strncmp(p, "I64", 3) == 0) {
            big = true;
            p += 3;
        } else if (*p == 'l' && p[1] == 's') {
            wide = true;
            ++p;
        } else {
            while (*p == 'l' || *p == 'h' || *p == 'z') ++p;
        }
        char conv = *p ? *p++ : '\0';
        if (arg == args.end()) continue;
        const FormatArg& a = *arg++;
        switch (conv) {
        case 's':
            if (wide || a.m_kind == FormatArg::Kind::Wide)
                Append(out, flags + "s", a.m_w ? WideToAnsi(a.m_w).c_str() : "(null)");
            else
                Append(out, flags + "s", a.m_s ? a.m_s : "(null)");
            break;
        case 'p':
            Append(out, flags + "p", a.m_p);
            break;
        case 'u': case 'x': case 'X': case 'o': {
            // A signed value (an HRESULT) shows its 32 bits, as the C library would.
            unsigned long long v =
                a.m_kind == FormatArg::Kind::Signed ? static_cast<std::uint32_t>(a.m_i) : a.m_u;
            // Without I64 the value is cut to 32 bits: E_FAIL under "%08X" prints 80004005.
            if (big)
                Append(out, flags + "ll" + conv, v);
            else
                Append(out, flags + conv, static_cast<unsigned int>(v));
            break;
        }
        case 'd': case 'i':
            // Signed numbers are stored as long long, so the modifier must be ll whatever the
            // template said; a mismatched variadic argument is undefined behaviour.
            Append(out, flags + "lld", a.m_i);
            break;
        default:
            break;
        }
    }
    return out;
}
