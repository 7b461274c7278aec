// Downloads a URL into a file, showing the progress; a failure says what happened.
//
//   fetch_file URL FILE
#include <cstdio>

#include "library/Fetch.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: fetch_file URL FILE\n");
        return 2;
    }
    Vantrel::CFetchOptions options;
    options.sUrl = argv[1];
    options.sFile = argv[2];  // after a failure the file is as it was (or not there)
    options.onProgress = [](const Vantrel::CFetchProgress& progress) {
        std::fprintf(stderr, "\r%llu bytes", static_cast<unsigned long long>(progress.nBytesReceived));
    };
    const Vantrel::CFetchResult result = Vantrel::Fetch(options);
    if (!result.Succeeded()) {
        std::fprintf(stderr, "\nfetch_file: %s\n", result.sText.c_str());
        return 1;
    }
    std::printf("\n%llu bytes, HTTP status %d\n", static_cast<unsigned long long>(result.nBytesReceived),
                result.nStatusCode);
    return 0;
}
