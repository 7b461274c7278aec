#include "platform/http/invariant.h"

#include <cstdio>
#include <cstdlib>

namespace vantrel::http {

void InvariantBroken(const char* condition, const char* what, const char* file, int line) {
    std::fprintf(stderr, "vantrel: invariant broken: %s (%s) at %s:%d\n", what, condition, file, line);
    std::fflush(stderr);
    std::abort();
}

}  // namespace vantrel::http
