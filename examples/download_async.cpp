// Downloads a URL into a file in the background, printing the progress once a second, and
// cancels on Ctrl+C. No subclass: WaitForCompletion waits for the exchange's end.
//
//   download_async URL FILE
#include <csignal>

#include "ExampleUrl.h"

namespace {
volatile std::sig_atomic_t g_bInterrupted = 0;
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: download_async URL FILE\n");
        return 2;
    }
    std::signal(SIGINT, [](int) { g_bInterrupted = 1; });
    example::Target target;
    Vantrel::CAsyncDownloader request;
    HRESULT hr = target.Open(argv[1], WINHTTP_FLAG_ASYNC);  // notifications, not blocking calls
    if (hr >= 0) {
        request.m_sDownloadFile = example::Widen(argv[2]);
        hr = request.Initialize(target.connection, target.path.c_str(), L"GET", nullptr, nullptr,
                                target.flags);
    }
    if (hr >= 0) {
        // Returns at once; the exchange runs on the platform's threads.
        hr = request.SendRequest(nullptr, 0, request.BuildRequestHeaders());
        if (hr < 0) {  // it never started: the end of an exchange is ours to do
            request.ReleaseResources();
            request.DeleteDownloadFile();
        }
    }
    const bool bStarted = hr >= 0;
    bool bCancelled = false;
    while (bStarted && (hr = request.WaitForCompletion(1000)) == Vantrel::kWaitTimedOut) {
        if (g_bInterrupted && !bCancelled) {
            request.Close();  // the exchange ends as cancelled, and the file goes
            bCancelled = true;
        }
        const Vantrel::CTransferProgress progress = request.GetProgress();  // never waits
        std::printf("progress %llu", static_cast<unsigned long long>(progress.nBytesReceived));
        if (progress.nBytesExpected) {
            std::printf(" of %llu", static_cast<unsigned long long>(*progress.nBytesExpected));
        }
        std::printf(" bytes\n");
        std::fflush(stdout);
    }
    return example::Report("download_async", request, hr);
}
