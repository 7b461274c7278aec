// Runs the sample's dialog in this process with the console back end: a script plays the
// user's part once the dialog is up, and the status lines and message boxes are collected.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "sample/TestVantrel.h"
#include "sample/TestVantrelDlg.h"
#include "sample/framework/ConsoleBackend.h"
#include "sample/resource.h"

namespace stest {

class DialogRun {
public:
    DialogRun() {
        backend.hooks.statusLine = [this](HWND, const std::string& line) { lines.push_back(line); };
        backend.hooks.messageBox = [this](const std::string& text) { messages.push_back(text); };
        afx::SetBackend(&backend);
    }
    ~DialogRun() { afx::SetBackend(nullptr); }
    DialogRun(const DialogRun&) = delete;
    DialogRun& operator=(const DialogRun&) = delete;

    // Runs dlg modally as the application's main window; script runs once it is initialised,
    // and the dialog is closed with IDOK after it unless the script ended it.
    INT_PTR Run(CTestVantrelDlg& dlg, const std::function<void(CTestVantrelDlg&)>& script) {
        backend.hooks.dialogReady = [&](CDialog&) {
            script(dlg);
            if (IsWindow(dlg.m_hWnd)) dlg.EndDialog(IDOK);
        };
        theApp.m_pMainWnd = &dlg;
        INT_PTR result = dlg.DoModal();
        theApp.m_pMainWnd = nullptr;
        return result;
    }

    // Handles messages until pred holds; false when timeout passes first.
    static bool PumpUntil(const std::function<bool()>& pred,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            afx::DrainQueue();
            if (pred()) break;
            afx::WaitForQueue(20);
        }
        return true;
    }

    afx::ConsoleBackend backend{nullptr, nullptr};
    std::vector<std::string> lines;     // every status-box line, as the console prints it
    std::vector<std::string> messages;  // every message box text
};

inline HWND Item(CDialog& dlg, int id) { return ::GetDlgItem(dlg.m_hWnd, id); }
inline void Type(CDialog& dlg, int id, const std::string& text) { dlg.SetDlgItemText(id, text.c_str()); }
inline std::string Text(CDialog& dlg, int id) { return dlg.GetDlgItemTextString(id); }
inline void Select(CDialog& dlg, int id, int index) {
    ::SendMessage(Item(dlg, id), CB_SETCURSEL, static_cast<WPARAM>(index));
}
inline int Selected(CDialog& dlg, int id) { return static_cast<int>(::SendMessage(Item(dlg, id), CB_GETCURSEL)); }
inline void Tick(CDialog& dlg, int id, bool on) { dlg.CheckDlgButton(id, on ? BST_CHECKED : BST_UNCHECKED); }
inline bool Ticked(CDialog& dlg, int id) { return dlg.IsDlgButtonChecked(id) == BST_CHECKED; }
inline void Press(CDialog& dlg, int id) {
    dlg.SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), reinterpret_cast<LPARAM>(Item(dlg, id)));
}
inline int FocusedId() { return GetDlgCtrlID(GetFocus()); }
inline std::pair<std::size_t, std::size_t> Selection(CDialog& dlg, int id) {
    auto sel = static_cast<DWORD>(::SendMessage(Item(dlg, id), EM_GETSEL));
    return {LOWORD(sel), HIWORD(sel)};
}

}  // namespace stest
