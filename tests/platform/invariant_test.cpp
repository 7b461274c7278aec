// The invariant checks: a broken rule ends the process with the rule on stderr in a build
// that checks them, and costs nothing (the condition is not even evaluated) in one that does not.
#include <gtest/gtest.h>

#include "platform/http/invariant.h"

namespace {

TEST(Invariant, BrokenRuleEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(vantrel::http::InvariantBroken("a == b", "the rule", "file.cpp", 7),
                 "invariant broken: the rule \\(a == b\\) at file.cpp:7");
}

TEST(Invariant, CheckedOnlyWhereSwitchedOn) {
    int evaluated = 0;
    VANTREL_INVARIANT(++evaluated > 0, "counted");
#if defined(VANTREL_CHECK_INVARIANTS) && VANTREL_CHECK_INVARIANTS
    EXPECT_EQ(evaluated, 1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(VANTREL_INVARIANT(evaluated == 2, "one is not two"), "invariant broken: one is not two");
#else
    EXPECT_EQ(evaluated, 0);
#endif
}

}  // namespace
