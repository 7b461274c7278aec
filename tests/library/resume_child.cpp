// A download in a process of its own, for the tests that kill it with SIGKILL half-way and for
// those that run it as another user:
//   resume_child URL FILE sync|async [ERRNO] [named]
// ERRNO, when given, is what the file system answers every extended-attribute call; "named"
// makes a replacement of an existing file take a hidden name instead of none.
// Prints "RESULT <hr in hex> <outcome number>" if the download ever ends.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "download_run.h"

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s URL FILE sync|async [ERRNO] [named]\n", argv[0]);
        return 2;
    }
    for (int i = 4; i < argc; ++i) {
        if (std::string(argv[i]) == "named") {
            SetUnnamedReplacementFault(EOPNOTSUPP);
        } else {
            SetFileExtendedAttributeFault(std::atoi(argv[i]));
        }
    }
    const vantrel_test::DownloadRun run =
        vantrel_test::RunDownload(argv[1], argv[2], std::string(argv[3]) == "async", 0);
    std::printf("RESULT %08X %d\n", static_cast<unsigned>(run.hr), static_cast<int>(run.outcome));
    return run.hr == S_OK ? 0 : 1;
}
