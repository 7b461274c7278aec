// The window table, the message queue of the user-interface thread and the control models.
//
// Every window (a dialog or one of its controls) is a record in one table, named by an HWND
// that is never reused, so a handle that outlives its window is refused instead of followed.
// A control's state (text, selection, check, list) lives in its model here, whichever back end
// shows it: the back end only mirrors the model into widgets and reports the user's edits back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sample/framework/Resource.h"
#include "sample/framework/WinDefs.h"

class CWnd;

namespace afx {

// What changed in a control, for the back end's view.
enum class Change {
    TextReplaced,   // the whole text (WM_SETTEXT)
    TextAppended,   // a piece added at the end (EM_REPLACESEL with the caret at the end)
    TextEdited,     // any other edit of the text
    Selection,      // EM_SETSEL
    ScrollCaret,    // EM_SCROLLCARET
    Check,          // BM_SETCHECK
    ListItems,      // CB_ADDSTRING, CB_RESETCONTENT
    ListSelection,  // CB_SETCURSEL
    Focus,          // the control became the focused one
};

struct ControlModel {
    ControlClass cls = ControlClass::Static;
    DWORD style = 0;
    std::string text;
    std::size_t selStart = 0;  // selection in bytes of text; selStart <= selEnd
    std::size_t selEnd = 0;
    std::size_t limit = 32767;  // what EM_REPLACESEL may bring the text to
    // A log whose view keeps nothing (the console prints each line and is done with it):
    // the text is dropped once its change has gone to the view, and only its length stays,
    // so that memory does not grow with the log. Positions count the dropped bytes too.
    bool forgetsShownText = false;
    std::size_t forgotten = 0;  // bytes dropped from the front of the text
    int check = BST_UNCHECKED;
    std::vector<std::string> items;
    int curSel = -1;
};

// A change of a control's model that its view has not been told of yet.
struct PendingChange {
    Change what;
    std::string piece;
};

struct WindowRecord {
    HWND hwnd = nullptr;
    HWND parent = nullptr;
    int ctrlId = 0;
    std::thread::id thread;     // the thread that created it and handles its messages
    CWnd* pWnd = nullptr;       // the object whose WindowProc handles a dialog's messages
    const DialogTemplate* dialog = nullptr;   // for a dialog
    const DialogItemTemplate* item = nullptr; // for a control
    ControlModel model;         // for a control
    std::vector<HWND> children; // a dialog's controls in tab order
    HWND focus = nullptr;       // a dialog's focused control
    HICON icons[2] = {nullptr, nullptr};  // ICON_SMALL, ICON_BIG
    void* view = nullptr;       // the back end's widget for this window

    // A read-only multi-line edit (the status box) has a model that other threads change
    // directly: a send of one of its text messages (length, selection, caret, replace) from
    // another thread is handled on the sender's thread under modelMutex, when no message
    // queued for it before still waits. The view hears of it in order, under the same lock:
    // at once when the back end allows any thread, else on the window's thread, in batches
    // from pendingChanges. Recursive: a view's handler on the window's thread may send again.
    bool sharedModel = false;
    std::recursive_mutex modelMutex;           // model and pendingChanges of a shared model
    std::vector<PendingChange> pendingChanges; // under modelMutex
    std::atomic<int> queuedMessages{0};        // queued for it or being handled, not yet done
};

// The record of a live window, or null. Only the window's own thread may use the record, but
// for a shared model under its modelMutex (see WindowRecord::sharedModel).
WindowRecord* FindWindowRecord(HWND hwnd);

// Creates the dialog window of a template and its controls (models only; the back end builds
// its view afterwards). The caller's thread becomes the dialog's thread.
HWND CreateDialogWindow(const DialogTemplate& tmpl, CWnd* pWnd);
// Removes a dialog and its controls from the table and completes every message still sent
// to them with 0, so no sender waits on a window that is gone.
void DestroyDialogWindow(HWND hwnd);

// The control's message handling (EM_*, BM_*, CB_*, WM_SETTEXT, WM_GETTEXT...), on the
// window's thread. For TextReplaced the back end gets the new text as the piece.
LRESULT ControlProc(WindowRecord& rec, UINT msg, WPARAM wParam, LPARAM lParam);
// Tells the views of a dialog's shared-model controls what other threads changed (the
// window's thread does this on its own as it handles messages; a dialog about to be torn
// down calls it last).
void FlushControlChanges(HWND dialog);
// The user changed a control in the view: the back end updates the model through these,
// which do not echo the change back to the view.
void UserSetText(HWND hwnd, std::string text);
void UserSetCheck(HWND hwnd, int check);
void UserSetListSelection(HWND hwnd, int index);
void UserSetFocus(HWND hwnd);

// ---- the user-interface thread's message queue --------------------------------------------
// How long DrainQueue stays for more once the queue is empty after it answered a sent message
// (the sender usually sends again at once): spinning, then waiting on the queue, and at most
// how long in all before it returns to the back end's own events.
struct DrainPolicy {
    std::chrono::microseconds spin{50};
    std::chrono::microseconds wait{0};
    std::chrono::microseconds budget{0};  // 0: no limit
};
// Runs every queued message: posted ones, and sent ones whose sender waits for the result.
// Returns the number handled. Re-entrant: a handler may pump again.
std::size_t DrainQueue(const DrainPolicy& policy = DrainPolicy());
// Whether a message waits in the queue (any thread; a hint, not a lock).
bool QueueHasMessages();
// Blocks until a message is queued, or the timeout (milliseconds, -1 = none) passes.
void WaitForQueue(int timeoutMs);
// The back end's wake-up, called from any thread after a message was queued for the
// user-interface thread (the back end folds repeated wake-ups into one).
void SetQueueWakeHook(std::function<void()> wake);

}  // namespace afx

// ---- the Windows calls on windows ------------------------------------------------------------
// On the window's own thread the message is handled at once; from another thread it is queued
// and the caller waits until the window's thread has handled it. 0 for a window that is gone.
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);
// Queues the message for the window's thread and returns; FALSE when the window is gone.
BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);
BOOL IsWindow(HWND hwnd);
HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND hwnd);
HWND GetParent(HWND hwnd);
HWND SetFocus(HWND hwnd);
HWND GetFocus();
BOOL SetWindowText(HWND hwnd, const char* text);
std::string GetWindowTextString(HWND hwnd);
int GetSystemMetrics(int index);
