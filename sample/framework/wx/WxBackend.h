// The window back end: wxWidgets 3.2 on GTK 3. Each dialog is a wxDialog whose controls are
// placed from the template's dialog units (no sizers) and follow a resize by their anchors.
// The status box shows a model that takes each line at once; its view catches up in batches.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "sample/framework/Backend.h"

class wxDialog;

namespace afx {

// Starts wxWidgets on the display (false when there is none) and installs the GTK style fix.
bool WxInitialize(int& argc, char** argv);
void WxShutdown();

class WxBackend : public Backend {
public:
    WxBackend();
    ~WxBackend() override;

    // Runs once a dialog's modal loop has started (tests drive the window from here).
    std::function<void(CDialog&, wxDialog&)> dialogShown;
    // A piece of text appended to (or set into) a status box, on the user-interface thread.
    std::function<void(const std::string& piece)> statusText;
    // Asked before a message box is shown, on the user-interface thread: true when the caller
    // has answered it (OK) and no box is to be shown.
    std::function<bool(const std::string& text)> messageBoxAnswered;
    // How long the status view may lag behind its model (milliseconds).
    int statusRefreshMs = 40;
    // What a dialog's progress bar shows, asked on the user-interface thread ten times a
    // second; without it the bar stays idle. The bar is a strip this many pixels high below
    // the dialog's client area, which stays the template's.
    std::function<ProgressIndicator(CDialog&)> progressSource;
    static constexpr int kProgressBarHeight = 4;
    // What the bar of a dialog shows now.
    ProgressIndicator ShownProgress(HWND dialog) const;
    // Message boxes on the screen now, and the text of the last one.
    int MessageBoxesShown() const { return m_nMessageBoxes; }
    const std::string& LastMessage() const { return m_sLastMessage; }

    void CreateDialogView(WindowRecord& dialog) override;
    void DestroyDialogView(WindowRecord& dialog) override;
    void RunModalLoop(CDialog& dialog) override;
    void EndModalLoop(WindowRecord& dialog, INT_PTR result) override;
    void PumpMessage() override;
    void Wake() override;
    void ControlChanged(WindowRecord& control, Change what, const std::string& piece) override;
    // The status view catches up on a timer anyway.
    SharedViewUpdate SharedModelViewUpdate() const override { return SharedViewUpdate::InBatches; }
    bool StatusBoxDescribesErrors() const override { return true; }
    void SetIcon(WindowRecord& dialog, WPARAM which, HICON icon) override;
    bool IsIconic(WindowRecord& dialog) override;
    RECT GetClientRect(WindowRecord& dialog) override;
    void DrawIcon(HDC dc, int x, int y, HICON icon) override;
    HDC BeginPaint(WindowRecord& dialog) override;
    void EndPaint(WindowRecord& dialog, HDC dc) override;
    int MessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type) override;
    void SetWaitCursor(bool on) override;
    int SystemMetric(int index) override;

    // Shared with the wake-ups queued on wxTheApp, which may run after this back end is gone
    // (a worker's last send as a dialog closes): they find it dead and do nothing.
    struct WakeState {
        std::atomic<bool> pending{false};
        bool alive = true;  // on the user-interface thread only
    };

private:
    std::shared_ptr<WakeState> m_wake = std::make_shared<WakeState>();
    bool m_bBusy = false;
    int m_nMessageBoxes = 0;
    std::string m_sLastMessage;
};

}  // namespace afx
