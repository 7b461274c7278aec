// Prints the version of the Vantrel it was built with and the one DescribeError text.
#include <cstdio>

#include "library/Vantrel.h"

// The first resume outcome's old spelling still compiles where no macro hides it.
static_assert(Vantrel::EResumeOutcome::None == Vantrel::EResumeOutcome::NotResumed);

int main()
{
    std::printf("%s %d.%d.%d %s\n", VANTREL_VERSION_STRING, VANTREL_VERSION_MAJOR,
                VANTREL_VERSION_MINOR, VANTREL_VERSION_PATCH, Vantrel::DescribeError(S_OK).c_str());
    return 0;
}
