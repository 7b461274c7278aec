// Prints the version of the Vantrel it was built with and the one DescribeError text.
#include <cstdio>

#include "library/Vantrel.h"

int main()
{
    std::printf("%s %d.%d.%d %s\n", VANTREL_VERSION_STRING, VANTREL_VERSION_MAJOR,
                VANTREL_VERSION_MINOR, VANTREL_VERSION_PATCH, Vantrel::DescribeError(S_OK).c_str());
    return 0;
}
