// Downloads a URL into memory and prints its size and SHA-256.
//
//   download_memory URL
#include <openssl/evp.h>

#include "ExampleUrl.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: download_memory URL\n");
        return 2;
    }
    example::Target target;
    Vantrel::CSyncDownloader request;  // no download file: the body goes to m_ResponseBody
    HRESULT hr = target.Open(argv[1], 0);
    if (hr >= 0) {
        hr = request.Initialize(target.connection, target.path.c_str(), L"GET", nullptr, nullptr,
                                target.flags);
    }
    if (hr >= 0) {
        hr = request.SendRequestSync(nullptr, 0);
    }
    if (hr >= 0) {
        // The body stays readable after the exchange, until the next SendRequest.
        const std::vector<BYTE>& body = request.m_ResponseBody;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestSize = 0;
        EVP_Digest(body.data(), body.size(), digest, &digestSize, EVP_sha256(), nullptr);
        std::printf("%zu ", body.size());
        for (unsigned int i = 0; i < digestSize; ++i) {
            std::printf("%02x", digest[i]);
        }
        std::printf("\n");
    }
    return example::Report("download_memory", request, hr);
}
