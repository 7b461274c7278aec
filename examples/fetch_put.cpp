// Uploads a file with PUT and Basic credentials and prints the server's answer.
//
//   VANTREL_PASSWORD=... fetch_put URL FILE USER
//
// The password comes from the environment: a command line is readable by other users.
#include <cstdio>
#include <cstdlib>

#include "library/Fetch.h"

int main(int argc, char** argv)
{
    const char* password = std::getenv("VANTREL_PASSWORD");
    if (argc != 4 || password == nullptr) {
        std::fprintf(stderr, "usage: VANTREL_PASSWORD=... fetch_put URL FILE USER\n");
        return 2;
    }
    Vantrel::CFetchOptions options;
    options.sUrl = argv[1];
    options.sUploadFile = argv[2];  // the method is PUT when a body is given
    options.sUserName = argv[3];
    options.sPassword = password;
    options.bBasicAtOnce = true;  // with the first request, not after a 401
    const Vantrel::CFetchResult result = Vantrel::Fetch(options);
    if (!result.Succeeded()) {
        std::fprintf(stderr, "fetch_put: %s\n", result.sText.c_str());
        return 1;
    }
    std::fwrite(result.body.data(), 1, result.body.size(), stdout);
    return 0;
}
