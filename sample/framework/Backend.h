// What the framework asks of a back end: showing a dialog and its controls, running its modal
// loop, message boxes and the wait cursor. All of it runs on the user-interface thread except
// Wake, which any thread may call.
#pragma once

#include <optional>
#include <string>

#include "sample/framework/Window.h"

class CDialog;

namespace afx {

// What a back end's progress display shows for a dialog: nothing while idle; while active,
// the fraction done, or only that something is going on when the total is unknown.
struct ProgressIndicator {
    bool active = false;
    std::optional<double> fraction;  // 0 to 1
};

class Backend {
public:
    virtual ~Backend() = default;

    // Builds the view of a dialog created by CreateDialogWindow (still hidden).
    virtual void CreateDialogView(WindowRecord& dialog) = 0;
    // Tears the view down; the records still exist during the call.
    virtual void DestroyDialogView(WindowRecord& dialog) = 0;
    // Shows the dialog and runs its modal loop until EndModalLoop. Handles queued messages.
    virtual void RunModalLoop(CDialog& dialog) = 0;
    virtual void EndModalLoop(WindowRecord& dialog, INT_PTR result) = 0;
    // Handles queued messages and view events; waits for one if there is none.
    virtual void PumpMessage() = 0;
    // A message was queued for the user-interface thread (any thread calls this).
    virtual void Wake() = 0;

    // A control's model changed (see Change); piece is the appended text for TextAppended
    // and TextEdited, the new text for TextReplaced.
    virtual void ControlChanged(WindowRecord& control, Change what, const std::string& piece) = 0;
    // How the view of a shared model (WindowRecord::sharedModel) follows a change that
    // another thread's send makes: ControlChanged on that thread, under the model's lock; on
    // the user-interface thread in batches; or the send is handled on the user-interface
    // thread as any other (the view has changed when it returns).
    enum class SharedViewUpdate { OnSendersThread, InBatches, WithEachSend };
    virtual SharedViewUpdate SharedModelViewUpdate() const { return SharedViewUpdate::WithEachSend; }
    // Whether a failure is described in words in the status box itself, just before its
    // outcome line: a window has no standard error to say it on (the console does).
    virtual bool StatusBoxDescribesErrors() const { return false; }
    virtual void SetIcon(WindowRecord& dialog, WPARAM which, HICON icon) = 0;
    virtual bool IsIconic(WindowRecord& dialog) = 0;
    virtual RECT GetClientRect(WindowRecord& dialog) = 0;
    virtual void DrawIcon(HDC dc, int x, int y, HICON icon) = 0;
    virtual HDC BeginPaint(WindowRecord& dialog) = 0;
    virtual void EndPaint(WindowRecord& dialog, HDC dc) = 0;
    virtual int MessageBox(HWND owner, const std::string& text, const std::string& caption,
                           UINT type) = 0;
    virtual void SetWaitCursor(bool on) = 0;
    // A data exchange failed at control, the field to correct, just after its message box.
    virtual void ValidationFailed(HWND control) { (void)control; }
    virtual int SystemMetric(int index) = 0;
};

// The back end in use; set once by the program before the application starts.
Backend& GetBackend();
void SetBackend(Backend* backend);

}  // namespace afx
