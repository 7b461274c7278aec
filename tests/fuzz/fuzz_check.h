// What the fuzz targets share: the oracle's failure report, and wide text from the input.
#pragma once

#include <arpa/inet.h>

#include <cstddef>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/text.h"

// A disagreement ends the run like a crash, so that libFuzzer keeps the input.
#define FUZZ_CHECK(cond, ...)                                                   \
    do {                                                                        \
        if (!(cond)) {                                                          \
            std::fprintf(stderr, "oracle: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::fprintf(stderr, __VA_ARGS__);                                  \
            std::fprintf(stderr, "\n");                                         \
            std::abort();                                                       \
        }                                                                       \
    } while (0)

namespace fuzz {

// The input as text: UTF-8 where it is valid, else each byte as a character of its own.
inline std::wstring WideFrom(const uint8_t* data, size_t size) {
    return vantrel::http::FromWire(std::string_view(reinterpret_cast<const char*>(data), size));
}

inline std::string Printable(std::wstring_view text) {
    std::string out;
    for (wchar_t c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            out += buf;
        }
    }
    return out;
}

// Host names compare without case; IPv6 literals as the address they name (curl writes
// them in their shortest form).
bool SameHost(const std::string& a, const std::string& b) {
    if (a.find(':') != std::string::npos || b.find(':') != std::string::npos) {
        in6_addr x{}, y{};
        return inet_pton(AF_INET6, a.c_str(), &x) == 1 && inet_pton(AF_INET6, b.c_str(), &y) == 1 &&
               std::memcmp(&x, &y, sizeof x) == 0;
    }
    return vantrel::http::AsciiLower(a) == vantrel::http::AsciiLower(b);
}

}  // namespace fuzz
