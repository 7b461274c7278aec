// Resumes an interrupted download at the file's current size, and says how the resume went.
//
//   fetch_resume URL FILE
#include <cstdio>

#include "library/Fetch.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: fetch_resume URL FILE\n");
        return 2;
    }
    Vantrel::CFetchOptions options;
    options.sUrl = argv[1];
    options.sFile = argv[2];
    options.bResumeAtFileSize = true;  // asks for the bytes after those already in the file
    const Vantrel::CFetchResult result = Vantrel::Fetch(options);
    const bool verified = result.eResume == Vantrel::EFetchResume::Verified;
    const bool restarted = result.eResume == Vantrel::EFetchResume::Restarted ||
                           result.eResume == Vantrel::EFetchResume::RestartedWholeBody;
    std::printf("resumed at %llu: %s\n", static_cast<unsigned long long>(result.nResumeOffset),
                verified ? "same version" : restarted ? "downloaded again from the start" : "not verified");
    if (!result.Succeeded()) {
        std::fprintf(stderr, "fetch_resume: %s\n", result.sText.c_str());
        return 1;
    }
    return 0;
}
