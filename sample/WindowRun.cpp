// The window back end's entry, in the module that vantrel-sample loads only for a window (the
// executable exports the framework and the dialog it uses).
#include <cstdio>
#include <string>

#include "sample/Progress.h"
#include "sample/SampleOptions.h"
#include "sample/TestVantrelDlg.h"
#include "sample/framework/wx/WxBackend.h"
#include "sample/framework/Afx.h"
#include "sample/resource.h"

extern "C" __attribute__((visibility("default"))) bool VantrelSampleRunWindow(const char* argv0,
                                                                             const SampleOptions* pOptions,
                                                                             int* pCode) {
    const SampleOptions& options = *pOptions;
    char* argv[] = {const_cast<char*>(argv0), nullptr};
    int argc = 1;
    if (!afx::WxInitialize(argc, argv)) return false;
    int code;
    {
        afx::WxBackend backend;
        backend.progressSource = [](CDialog& dialog) {
            auto* dlg = DYNAMIC_DOWNCAST(CTestVantrelDlg, &dialog);
            return dlg ? DialogProgress(*dlg) : afx::ProgressIndicator{};
        };
        CDialog* shown = nullptr;
        int outcome = -1;
        backend.dialogShown = [&](CDialog& dialog, wxDialog&) {
            shown = &dialog;
            ApplyOptionsToForm(dialog, options);
            if (options.bPressDownload) {
                HWND button = ::GetDlgItem(dialog.m_hWnd, IDC_DOWNLOAD);
                dialog.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_DOWNLOAD, BN_CLICKED), reinterpret_cast<LPARAM>(button));
            }
        };
        if (options.bExitAfterOutcome) {
            backend.statusText = [&](const std::string& piece) {
                if (outcome >= 0 || !shown) return;
                // The outcome line, as the console would print it last, and its exit code.
                std::string line = piece.substr(0, piece.find_last_not_of("\r\n") + 1);
                if (line.rfind("HTTP response retrieved", 0) == 0) outcome = kExitRetrieved;
                else if (line.rfind("Failed to ", 0) == 0) outcome = ExitCodeOfFailureLine(shown, line);
                if (outcome < 0) return;
                std::printf("%s\n", line.c_str());
                std::fflush(stdout);
                shown->EndDialog(outcome == kExitRetrieved ? IDOK : IDCANCEL);
            };
        }
        if (options.bExitAfterOutcome) {
            // A validation message ends the run as on the console: printed, exit 2, and no
            // box left waiting for somebody to answer it.
            backend.messageBoxAnswered = [&](const std::string& text) {
                if (outcome >= 0 || !shown) return false;
                outcome = kExitInvalid;
                std::printf("%s\n", text.c_str());
                std::fflush(stdout);
                shown->EndDialog(IDCANCEL);
                return true;
            };
        }
        afx::SetBackend(&backend);
        code = AfxWinMain();
        if (outcome >= 0) code = outcome;
        afx::SetBackend(nullptr);
    }
    afx::WxShutdown();
    *pCode = code;
    return true;
}
