// printf-style formatting into a narrow (ANSI) string, as the sample's texts are written:
// "%ls" takes a wide string and converts it through the ANSI code page, "%I64u" an unsigned
// 64-bit number; every other conversion is the C library's.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "platform/wintypes.h"

class FormatArg {
public:
    FormatArg(unsigned int v) : m_kind(Kind::Unsigned), m_u(v) {}
    FormatArg(int v) : m_kind(Kind::Signed), m_i(v) {}
    FormatArg(unsigned long v) : m_kind(Kind::Unsigned), m_u(v) {}
    FormatArg(unsigned long long v) : m_kind(Kind::Unsigned), m_u(v) {}
    FormatArg(const void* p) : m_kind(Kind::Pointer), m_p(p) {}
    FormatArg(const char* s) : m_kind(Kind::Narrow), m_s(s) {}
    FormatArg(const std::string& s) : m_kind(Kind::Narrow), m_s(s.c_str()) {}
    FormatArg(const wchar_t* w) : m_kind(Kind::Wide), m_w(w) {}

    enum class Kind { Unsigned, Signed, Pointer, Narrow, Wide };
    Kind m_kind;
    unsigned long long m_u = 0;
    long long m_i = 0;
    const void* m_p = nullptr;
    const char* m_s = nullptr;
    const wchar_t* m_w = nullptr;
};

// Formats fmt with args in order. A conversion without a matching argument prints nothing.
std::string FormatText(const char* fmt, std::initializer_list<FormatArg> args);
// The narrow text of a wide string in the ANSI code page (UTF-8 here).
std::string WideToAnsi(const wchar_t* wide);
std::wstring AnsiToWide(const std::string& narrow);
// The same for a file path, strictly: false when the text is not valid in the code page,
// so that a path is taken as it is or not at all.
bool AnsiPathToWide(const std::string& narrow, std::wstring& wide);
