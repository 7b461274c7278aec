// Checks of the layer's own invariants (a state machine's legal moves, what must be gone
// before an object dies). They run where the tests run: a build configured with
// VANTREL_CHECK_INVARIANTS=ON (what ./scripts/test builds) aborts with the broken rule on
// stderr; any other build, NDEBUG or not, compiles the condition away unevaluated.
#pragma once

namespace vantrel::http {

[[noreturn]] void InvariantBroken(const char* condition, const char* what, const char* file, int line);

}  // namespace vantrel::http

#if defined(VANTREL_CHECK_INVARIANTS) && VANTREL_CHECK_INVARIANTS
#define VANTREL_INVARIANT(cond, what) \
    ((cond) ? static_cast<void>(0) : ::vantrel::http::InvariantBroken(#cond, what, __FILE__, __LINE__))
#else
#define VANTREL_INVARIANT(cond, what) static_cast<void>(sizeof(!(cond)))
#endif
