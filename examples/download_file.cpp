// Downloads a URL into a file as one blocking call.
//
//   download_file URL FILE
//
// A failed download leaves no file behind.
#include "ExampleUrl.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: download_file URL FILE\n");
        return 2;
    }
    example::Target target;
    Vantrel::CSyncDownloader request;
    HRESULT hr = target.Open(argv[1], 0);
    if (hr >= 0) {
        request.m_sDownloadFile = example::Widen(argv[2]);
        hr = request.Initialize(target.connection, target.path.c_str(), L"GET", nullptr, nullptr,
                                target.flags);
    }
    if (hr >= 0) {
        // Sends, answers challenges, writes the body to the file and closes it.
        hr = request.SendRequestSync(nullptr, 0);
    }
    if (hr >= 0) {
        std::printf("%llu bytes\n", static_cast<unsigned long long>(request.m_nBytesReceived));
    }
    return example::Report("download_file", request, hr);
}
