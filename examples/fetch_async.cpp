// Downloads a URL into a file in the background, while another thread watches the progress and
// cancels the download once LIMIT bytes have arrived (no LIMIT: it never cancels).
//
//   fetch_async URL FILE [LIMIT]
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "library/Fetch.h"

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: fetch_async URL FILE [LIMIT]\n");
        return 2;
    }
    const unsigned long long limit = argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 0;
    Vantrel::CFetchOptions options;
    options.sUrl = argv[1];
    options.sFile = argv[2];
    Vantrel::CFetchClient client;
    Vantrel::CFetchOperation operation = client.Start(options);  // returns at once
    std::thread canceller([&operation, limit] {
        while (!operation.Wait(10)) {  // true once the download has ended
            if (limit != 0 && operation.Progress().nBytesReceived >= limit) {
                operation.Cancel();  // any thread; the download ends as cancelled
            }
        }
    });
    const Vantrel::CFetchResult& result = operation.Result();  // waits for the end
    canceller.join();
    std::printf("%llu bytes: %s\n", static_cast<unsigned long long>(result.nBytesReceived), result.sText.c_str());
    return result.Succeeded() ? 0 : 1;
}
