// Downloads a URL into memory and writes the body to standard output.
//
//   fetch_memory URL > FILE
#include <cstdio>

#include "library/Fetch.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fetch_memory URL\n");
        return 2;
    }
    Vantrel::CFetchOptions options;
    options.sUrl = argv[1];  // no file: the body comes back in result.body
    const Vantrel::CFetchResult result = Vantrel::Fetch(options);
    if (!result.Succeeded()) {
        std::fprintf(stderr, "fetch_memory: %s\n", result.sText.c_str());
        return 1;
    }
    std::fwrite(result.body.data(), 1, result.body.size(), stdout);
    std::fprintf(stderr, "fetch_memory: %zu bytes\n", result.body.size());
    return 0;
}
