// Limits on what the layer takes from callers and servers.
#pragma once

#include <cstddef>

namespace vantrel::http {

// The longest URL or object name taken from a caller, in characters, and the longest redirect
// target followed, in bytes: far more than any server takes in a request line, far less than
// what curl refuses in a single response header line (100 KiB).
constexpr std::size_t kMaxUrlLength = 64 * 1024;

}  // namespace vantrel::http
