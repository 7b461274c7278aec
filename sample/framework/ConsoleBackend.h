// The back end without a window: controls exist only as models, every line that reaches a
// multi-line edit (the status box) is printed to standard output as it is appended, message
// boxes go to standard error. A driver fills the form and presses buttons through the hooks.
// Once a status line cannot be written (the reader of a pipe has gone), no more are printed;
// the run itself goes on.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "sample/framework/Backend.h"

namespace afx {

class ConsoleBackend : public Backend {
public:
    struct Hooks {
        // The dialog is initialised and its modal loop about to run (the user's turn).
        std::function<void(CDialog&)> dialogReady;
        // One line appended to (or set into) a multi-line edit, without its CR/LF.
        std::function<void(HWND edit, const std::string& line)> statusLine;
        // statusLine may run on the thread that appended the line (serialised with the others,
        // in order); else it runs on the user-interface thread only.
        bool statusLineOnAnyThread = false;
        // A message box was shown; it is answered with its first button.
        std::function<void(const std::string& text)> messageBox;
        // The form's data exchange failed at this control, right after its message box.
        std::function<void(HWND control)> validationFailed;
        // The dialog's modal loop has ended; the dialog still exists, and its thread may
        // handle messages here.
        std::function<void(CDialog&)> modalLoopEnded;
        // Runs just before a status line is written (under OutputMutex, on the thread that
        // prints it): what must reach the terminal ahead of the line goes out here.
        std::function<void(const std::string& line)> beforeStatusLine;
    };

    explicit ConsoleBackend(std::FILE* out = stdout, std::FILE* err = stderr);

    Hooks hooks;
    // Where status lines and message boxes go from now on (null: nowhere).
    void SetOutput(std::FILE* out, std::FILE* err) {
        std::lock_guard outputLock(m_outputMutex);
        m_out = out;
        m_err = err;
    }
    // Whether a status box keeps its text once printed (a test reads it back; a console run
    // of the program does not, so that its memory does not grow with the log). Set before
    // the dialog is created.
    bool keepStatusText = true;
    // Held while a status line is written and flushed: whoever else writes to the terminal
    // (a progress display) takes it too, so that lines never interleave.
    std::mutex& OutputMutex() { return m_outputMutex; }
    bool WaitCursorShown() const { return m_bWaitCursor; }
    int WaitCursorChanges() const { return m_nWaitCursorChanges; }
    HICON Icon(HWND dialog, WPARAM which) const;
    // The console has no pixels; a test can still minimise a dialog and see where its
    // painting put the icon.
    struct DrawnIcon {
        int x, y;
        HICON icon;
    };
    void SetIconic(HWND dialog, bool iconic) { m_iconic[dialog] = iconic; }
    const std::vector<DrawnIcon>& DrawnIcons() const { return m_drawn; }

    void CreateDialogView(WindowRecord& dialog) override;
    void DestroyDialogView(WindowRecord& dialog) override;
    void RunModalLoop(CDialog& dialog) override;
    void EndModalLoop(WindowRecord& dialog, INT_PTR result) override;
    void PumpMessage() override;
    void Wake() override;
    void ControlChanged(WindowRecord& control, Change what, const std::string& piece) override;
    // A worker's status line is printed (and its hook runs) on the worker's thread when the
    // hook allows it; else the dialog's thread prints it before the worker goes on.
    SharedViewUpdate SharedModelViewUpdate() const override {
        return !hooks.statusLine || hooks.statusLineOnAnyThread ? SharedViewUpdate::OnSendersThread
                                                                : SharedViewUpdate::WithEachSend;
    }
    void SetIcon(WindowRecord& dialog, WPARAM which, HICON icon) override;
    bool IsIconic(WindowRecord& dialog) override;
    RECT GetClientRect(WindowRecord& dialog) override;
    void DrawIcon(HDC dc, int x, int y, HICON icon) override;
    HDC BeginPaint(WindowRecord& dialog) override;
    void EndPaint(WindowRecord& dialog, HDC dc) override;
    int MessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type) override;
    void SetWaitCursor(bool on) override;
    void ValidationFailed(HWND control) override {
        if (hooks.validationFailed) hooks.validationFailed(control);
    }
    int SystemMetric(int index) override;

private:
    void EmitLines(HWND edit, const std::string& text);

    std::mutex m_outputMutex;
    std::FILE* m_out;
    std::FILE* m_err;
    std::unordered_map<HWND, bool> m_ended;  // dialogs in a modal loop: whether it has ended
    std::unordered_map<HWND, HICON> m_icons[2];
    std::unordered_map<HWND, bool> m_iconic;
    std::vector<DrawnIcon> m_drawn;
    bool m_bWaitCursor = false;
    int m_nWaitCursorChanges = 0;
};

}  // namespace afx
