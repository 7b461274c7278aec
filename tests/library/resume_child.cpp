// A download in a process of its own, for the tests that kill it with SIGKILL half-way:
//   resume_child URL FILE sync|async [ERRNO]
// ERRNO, when given, is what the file system answers every extended-attribute call.
// Prints "RESULT <hr in hex> <outcome number>" if the download ever ends.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "download_run.h"

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s URL FILE sync|async [ERRNO]\n", argv[0]);
        return 2;
    }
    if (argc > 4) {
        SetFileExtendedAttributeFault(std::atoi(argv[4]));
    }
    const vantrel_test::DownloadRun run =
        vantrel_test::RunDownload(argv[1], argv[2], std::string(argv[3]) == "async", 0);
    std::printf("RESULT %08X %d\n", static_cast<unsigned>(run.hr), static_cast<int>(run.outcome));
    return run.hr == S_OK ? 0 : 1;
}
