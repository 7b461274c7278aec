// vantrel-sample: the sample dialog in a window when a display is available, else (or with
// --console) the same dialog driven from the command line.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "sample/SampleOptions.h"
#include "sample/framework/Afx.h"
#include "sample/framework/ConsoleBackend.h"
#include "sample/resource.h"
#if VANTREL_SAMPLE_HAS_WX
#include "sample/framework/wx/WxBackend.h"
#endif

namespace {
bool DisplayAvailable() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
}
}  // namespace

int main(int argc, char** argv) {
    SampleOptions options;
    std::string error;
    if (!ParseSampleOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "%s\n\n%s", error.c_str(), SampleUsage(argv[0]).c_str());
        return kExitInvalid;
    }
    if (options.bHelp) {
        std::fputs(SampleUsage(argv[0]).c_str(), stdout);
        return 0;
    }
    if (!ReadSamplePasswords(options, std::cin, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return kExitInvalid;
    }

#if VANTREL_SAMPLE_HAS_WX
    if (!options.bConsole && DisplayAvailable()) {
        int wxArgc = 1;
        char* wxArgv[] = {argv[0], nullptr};
        if (afx::WxInitialize(wxArgc, wxArgv)) {
            int code;
            {
                afx::WxBackend backend;
                CDialog* shown = nullptr;
                int outcome = -1;
                backend.dialogShown = [&](CDialog& dialog, wxDialog&) {
                    shown = &dialog;
                    ApplyOptionsToForm(dialog, options);
                    if (options.bPressDownload) {
                        HWND button = ::GetDlgItem(dialog.m_hWnd, IDC_DOWNLOAD);
                        dialog.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_DOWNLOAD, BN_CLICKED),
                                           reinterpret_cast<LPARAM>(button));
                    }
                };
                if (options.bExitAfterOutcome) {
                    backend.statusText = [&](const std::string& piece) {
                        if (outcome >= 0 || !shown) return;
                        if (piece.rfind("HTTP response retrieved", 0) == 0) outcome = kExitRetrieved;
                        else if (piece.rfind("Failed to ", 0) == 0) outcome = kExitFailed;
                        if (outcome < 0) return;
                        // The outcome line, as the console would print it last.
                        std::string line = piece.substr(0, piece.find_last_not_of("\r\n") + 1);
                        std::printf("%s\n", line.c_str());
                        std::fflush(stdout);
                        shown->EndDialog(outcome == kExitRetrieved ? IDOK : IDCANCEL);
                    };
                }
                afx::SetBackend(&backend);
                code = AfxWinMain();
                if (outcome >= 0) code = outcome;
                afx::SetBackend(nullptr);
            }
            afx::WxShutdown();
            return code;
        }
        std::fputs("vantrel-sample: no usable display, running on the console\n", stderr);
    }
#else
    (void)DisplayAvailable;
#endif

    afx::ConsoleBackend backend;
    int code;
    {
        ConsoleSession session(backend, options);
        afx::SetBackend(&backend);
        AfxWinMain();
        code = session.ExitCode();
        afx::SetBackend(nullptr);
    }
    return code;
}
