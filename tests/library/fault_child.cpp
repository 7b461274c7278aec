// One download in a process of its own, for faults injected into that process:
//   fault_child URL FILE sync|async OFFSET
// Prints "RESULT <hr in hex>"; exits 0 on success, 1 on failure.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "download_run.h"

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s URL FILE sync|async OFFSET\n", argv[0]);
        return 2;
    }
    const vantrel_test::DownloadRun run = vantrel_test::RunDownload(
        argv[1], argv[2], std::string(argv[3]) == "async", std::strtoull(argv[4], nullptr, 10));
    std::printf("RESULT %08X\n", static_cast<unsigned>(run.hr));
    return run.hr == S_OK ? 0 : 1;
}
