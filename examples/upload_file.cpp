// Uploads a file with PUT and Basic credentials and prints the server's answer.
//
//   VANTREL_PASSWORD=... upload_file URL FILE USER
//
// The password comes from the environment: a command line is readable by other users.
#include <cstdlib>

#include "ExampleUrl.h"

int main(int argc, char** argv)
{
    const char* password = std::getenv("VANTREL_PASSWORD");
    if (argc != 4 || password == nullptr) {
        std::fprintf(stderr, "usage: VANTREL_PASSWORD=... upload_file URL FILE USER\n");
        return 2;
    }
    example::Target target;
    Vantrel::CSyncDownloader request;
    HRESULT hr = target.Open(argv[1], 0);
    if (hr >= 0) {
        request.m_sUploadFile = example::Widen(argv[2]);  // sent with its Content-Length
        request.m_sServerUserName = example::Widen(argv[3]);
        request.m_sServerPassword = example::Widen(password);
        // Sent with the first request; a challenge for another scheme is answered as well.
        request.m_dwServerPreauthScheme = WINHTTP_AUTH_SCHEME_BASIC;
        hr = request.Initialize(target.connection, target.path.c_str(), L"PUT", nullptr, nullptr,
                                target.flags);
    }
    if (hr >= 0) {
        hr = request.SendRequestSync(nullptr, 0);
    }
    if (hr >= 0) {
        std::fwrite(request.m_ResponseBody.data(), 1, request.m_ResponseBody.size(), stdout);
    }
    return example::Report("upload_file", request, hr);
}
