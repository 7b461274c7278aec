#include "sample/framework/Window.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include "sample/framework/Afx.h"
#include "sample/framework/Backend.h"

namespace afx {
namespace {

// One table for all windows. Records are created and destroyed on their own thread, always
// the user-interface thread here: that thread reads the table without the mutex (no other
// thread writes it), every other thread under it.
struct WindowTable {
    std::mutex mutex;
    std::unordered_map<HWND, std::unique_ptr<WindowRecord>> records;
    std::uintptr_t nextHandle = 0x100;
    std::atomic<std::thread::id> writer{};   // the one thread that creates windows
    std::atomic<bool> manyWriters{false};    // windows came from several threads: always lock
};
WindowTable& Table() {
    static WindowTable table;
    return table;
}

// A message sent from another thread: the sender waits until done.
struct SentMessage {
    LRESULT result = 0;
    std::atomic<bool> done{false};  // set after result, with release order
};
struct QueuedMessage {
    HWND hwnd;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    SentMessage* sent;  // null for a posted message
    bool counted = false;  // in the shared-model control's queuedMessages
};

// Posted to a shared-model control: tells its view of the changes made on other threads.
constexpr UINT kMsgFlushChanges = 0x7FFF0001;

// The text messages of a shared model that another thread's send handles itself.
bool HandledBySender(UINT msg) {
    return msg == WM_GETTEXTLENGTH || msg == EM_SETSEL || msg == EM_SCROLLCARET || msg == EM_REPLACESEL;
}

// A live window: its thread, and its record when it has a shared model (valid while live).
struct LiveWindow {
    std::thread::id thread;
    WindowRecord* shared = nullptr;
};

struct MessageQueue {
    std::mutex mutex;
    std::condition_variable queued;   // the user-interface thread waits for work
    std::condition_variable replied;  // senders wait for their results
    std::deque<QueuedMessage> messages;
    std::atomic<std::size_t> queuedCount{0};  // messages.size(), readable without the mutex
    std::atomic<int> sleepingSenders{0};      // senders waiting on replied
    std::function<void()> wake;

    // The live windows and their threads, so that a message is queued only for a live window:
    // a sender checks and queues under liveMutex, a window's destruction removes it under the
    // same mutex. Senders are nearly the only ones to take it, so it costs no hand-off.
    std::mutex liveMutex;
    std::unordered_map<HWND, LiveWindow> live;

    // The fast lane of a cross-thread send: one message that the user-interface thread takes
    // before anything in the deque (sent messages come before posted ones, as on Windows). A
    // hand-off through it touches a pointer and the sender's own record, nothing else.
    std::atomic<QueuedMessage*> sentSlot{nullptr};
    // The user-interface thread is in DrainQueue and looks at the slot before it stops; a
    // sender that finds it unset wakes the thread instead.
    std::atomic<bool> draining{false};
};

// A cross-thread send is a hand-off between two threads that are usually both running: the
// sender, and the window's thread that has just answered its previous message. Each side
// spins this long before it sleeps, so a worker's short burst of sends (a status line is four)
// costs one wake-up instead of two per message.
constexpr auto kHandOffSpin = std::chrono::microseconds(50);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

template <typename Pred>
bool SpinFor(std::chrono::microseconds spin, Pred pred) {
    auto until = std::chrono::steady_clock::now() + spin;
    for (int i = 0;; ++i) {
        if (pred()) return true;
        CpuRelax();
        if ((i & 63) == 63 && std::chrono::steady_clock::now() > until) return false;
    }
}
MessageQueue& Queue() {
    static MessageQueue queue;
    return queue;
}

// Queues m for its window's thread unless the window is gone or belongs to this thread.
// Liveness is checked under liveMutex, which a window's destruction also takes, so a window
// destroyed meanwhile either is seen gone here or finds the message when it completes its
// pending sends. A sent message takes the fast lane when it is free.
enum class EnqueueResult { Queued, Gone, OwnThread, Handled };
void WakeQueue(MessageQueue& q) {
    std::function<void()> wake;
    {
        std::lock_guard lock(q.mutex);
        wake = q.wake;
    }
    q.queued.notify_one();
    if (wake) wake();
}

LRESULT ModelProc(WindowRecord& rec, UINT msg, WPARAM wParam, LPARAM lParam, std::vector<PendingChange>& changes);
void Notify(WindowRecord& rec, Change what, const std::string& piece);

EnqueueResult Enqueue(QueuedMessage& m) {
    MessageQueue& q = Queue();
    bool wakeNeeded = false;
    EnqueueResult result = EnqueueResult::Queued;
    WindowRecord* direct = nullptr;  // a shared model this thread handles the message on
    std::unique_lock<std::recursive_mutex> modelLock;
    [&] {
        std::lock_guard liveLock(q.liveMutex);
        auto it = q.live.find(m.hwnd);
        if (it == q.live.end()) {
            result = EnqueueResult::Gone;
            return;
        }
        if (m.sent && it->second.thread == std::this_thread::get_id()) {
            result = EnqueueResult::OwnThread;
            return;
        }
        if (WindowRecord* rec = it->second.shared) {
            // A message queued for it before (by any thread) is handled first: this one queues
            // too. So does one that finds the model busy: no lock is waited for under liveMutex.
            if (m.sent && HandledBySender(m.msg) && rec->queuedMessages.load(std::memory_order_acquire) == 0 &&
                GetBackend().SharedModelViewUpdate() != Backend::SharedViewUpdate::WithEachSend) {
                modelLock = std::unique_lock(rec->modelMutex, std::try_to_lock);
                if (modelLock.owns_lock()) {
                    // Taken while live: the window's destruction waits for this lock to go.
                    direct = rec;
                    return;
                }
            }
            m.counted = true;
            rec->queuedMessages.fetch_add(1, std::memory_order_acq_rel);
        }
        QueuedMessage* none = nullptr;
        if (m.sent && q.sentSlot.compare_exchange_strong(none, &m, std::memory_order_seq_cst)) {
            // Seen by a draining thread before it stops (both sides seq_cst), else woken.
            wakeNeeded = !q.draining.load(std::memory_order_seq_cst);
        } else {
            std::lock_guard lock(q.mutex);
            wakeNeeded = q.messages.empty();  // a non-empty queue has been signalled already
            q.messages.push_back(m);
            q.queuedCount.fetch_add(1, std::memory_order_release);
        }
    }();
    if (direct) {
        // On this thread, under the model's lock only.
        std::vector<PendingChange> changes;
        m.sent->result = ModelProc(*direct, m.msg, m.wParam, m.lParam, changes);
        bool flushNeeded = false;
        if (GetBackend().SharedModelViewUpdate() == Backend::SharedViewUpdate::OnSendersThread) {
            for (PendingChange& c : changes) Notify(*direct, c.what, c.piece);
        } else if (!changes.empty()) {
            flushNeeded = direct->pendingChanges.empty();
            for (PendingChange& c : changes) direct->pendingChanges.push_back(std::move(c));
        }
        modelLock.unlock();
        if (flushNeeded) {
            // Hand-off: the window's thread tells the view, in one batch with what follows.
            std::lock_guard lock(q.mutex);
            wakeNeeded = q.messages.empty();
            q.messages.push_back(QueuedMessage{m.hwnd, kMsgFlushChanges, 0, 0, nullptr});
            q.queuedCount.fetch_add(1, std::memory_order_release);
        }
        result = EnqueueResult::Handled;
    }
    if (wakeNeeded) WakeQueue(q);
    return result;
}

void Complete(SentMessage* sent, LRESULT result) {
    MessageQueue& q = Queue();
    sent->result = result;
    sent->done.store(true, std::memory_order_seq_cst);
    // A sender that found done unset counted itself before sleeping (seq_cst on both sides):
    // only then is the wake-up needed, and the mutex orders it against the sender's wait.
    if (q.sleepingSenders.load(std::memory_order_seq_cst) > 0) {
        { std::lock_guard lock(q.mutex); }
        q.replied.notify_all();
    }
}

LRESULT Dispatch(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    WindowRecord* rec = FindWindowRecord(hwnd);
    if (!rec) return 0;
    if (rec->item) return ControlProc(*rec, msg, wParam, lParam);
    if (!rec->pWnd) return 0;
    // A handler's exception (an allocation failure) is reported, as the framework's message
    // pump does, instead of unwinding through the back end's event loop.
    try {
        return rec->pWnd->WindowProc(msg, wParam, lParam);
    } catch (const std::bad_alloc&) {
        AfxMessageBox("Out of memory.", MB_ICONERROR);
    } catch (const std::exception& e) {
        AfxMessageBox((std::string("The command failed: ") + e.what()).c_str(), MB_ICONERROR);
    }
    return 0;
}

void Notify(WindowRecord& rec, Change what, const std::string& piece) {
    GetBackend().ControlChanged(rec, what, piece);
}

std::size_t Clamp(LPARAM v, std::size_t size) {
    if (v < 0) return size;
    return std::min(static_cast<std::size_t>(v), size);
}

// Keeps a byte position off the middle of a UTF-8 sequence.
std::size_t ToCharBoundary(const std::string& s, std::size_t pos) {
    while (pos > 0 && pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
    return pos;
}

}  // namespace

WindowRecord* FindWindowRecord(HWND hwnd) {
    WindowTable& t = Table();
    if (!t.manyWriters.load(std::memory_order_acquire) && t.writer.load(std::memory_order_acquire) == std::this_thread::get_id()) {
        auto it = t.records.find(hwnd);
        return it == t.records.end() ? nullptr : it->second.get();
    }
    std::lock_guard lock(t.mutex);
    auto it = t.records.find(hwnd);
    return it == t.records.end() ? nullptr : it->second.get();
}

namespace {
HWND NewHandle(WindowTable& t) {
    return reinterpret_cast<HWND>(t.nextHandle++);
}
}  // namespace

HWND CreateDialogWindow(const DialogTemplate& tmpl, CWnd* pWnd) {
    WindowTable& t = Table();
    std::thread::id self = std::this_thread::get_id();
    std::thread::id none{};
    if (!t.writer.compare_exchange_strong(none, self) && none != self) t.manyWriters.store(true);
    std::lock_guard lock(t.mutex);
    auto dlg = std::make_unique<WindowRecord>();
    dlg->hwnd = NewHandle(t);
    dlg->thread = std::this_thread::get_id();
    dlg->pWnd = pWnd;
    dlg->dialog = &tmpl;
    for (int i = 0; i < tmpl.itemCount; ++i) {
        const DialogItemTemplate& item = tmpl.items[i];
        auto ctl = std::make_unique<WindowRecord>();
        ctl->hwnd = NewHandle(t);
        ctl->parent = dlg->hwnd;
        ctl->ctrlId = item.id;
        ctl->thread = dlg->thread;
        ctl->item = &item;
        ctl->model.cls = item.cls;
        ctl->model.style = item.style;
        if (item.cls != ControlClass::Edit) ctl->model.text = std::string(item.text);
        ctl->sharedModel = item.cls == ControlClass::Edit && (item.style & ES_MULTILINE) && (item.style & ES_READONLY);
        dlg->children.push_back(ctl->hwnd);
        t.records.emplace(ctl->hwnd, std::move(ctl));
    }
    HWND h = dlg->hwnd;
    {
        MessageQueue& q = Queue();
        std::lock_guard liveLock(q.liveMutex);
        q.live.emplace(h, LiveWindow{self, nullptr});
        for (HWND c : dlg->children) {
            WindowRecord* rec = t.records.at(c).get();
            q.live.emplace(c, LiveWindow{self, rec->sharedModel ? rec : nullptr});
        }
    }
    t.records.emplace(h, std::move(dlg));
    return h;
}

void DestroyDialogWindow(HWND hwnd) {
    std::vector<HWND> gone;
    {
        WindowTable& t = Table();
        std::lock_guard lock(t.mutex);
        auto it = t.records.find(hwnd);
        if (it == t.records.end()) return;
        gone = it->second->children;
        gone.push_back(hwnd);
    }
    // Senders still waiting on these windows get 0 now instead of waiting forever.
    MessageQueue& q = Queue();
    auto isGone = [&](HWND h) { return std::find(gone.begin(), gone.end(), h) != gone.end(); };
    {
        std::lock_guard liveLock(q.liveMutex);
        for (HWND h : gone) q.live.erase(h);
        std::lock_guard lock(q.mutex);
        if (QueuedMessage* slot = q.sentSlot.exchange(nullptr, std::memory_order_acq_rel)) {
            if (isGone(slot->hwnd)) {
                slot->sent->result = 0;
                slot->sent->done.store(true, std::memory_order_seq_cst);
            } else {
                // Another window's: it keeps its place ahead of the posted messages.
                q.messages.push_front(*slot);
                q.queuedCount.fetch_add(1, std::memory_order_release);
            }
        }
        for (auto it = q.messages.begin(); it != q.messages.end();) {
            if (!isGone(it->hwnd)) {
                ++it;
                continue;
            }
            if (it->sent) {
                it->sent->result = 0;
                it->sent->done.store(true, std::memory_order_seq_cst);
            }
            it = q.messages.erase(it);
            q.queuedCount.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    q.replied.notify_all();
    // Out of live now; a sender that took a shared model's lock while it was live still
    // holds it: the records go once it is done.
    WindowTable& t = Table();
    for (HWND h : gone) {
        if (WindowRecord* rec = FindWindowRecord(h); rec && rec->sharedModel) {
            std::lock_guard modelLock(rec->modelMutex);
        }
    }
    std::lock_guard lock(t.mutex);
    for (HWND h : gone) t.records.erase(h);
}

namespace {
// A position in a text of which the first m.forgotten bytes are gone, on a character boundary
// of what is kept.
std::size_t ToModelBoundary(const ControlModel& m, std::size_t pos) {
    return pos <= m.forgotten ? pos : m.forgotten + ToCharBoundary(m.text, pos - m.forgotten);
}
// Drops what the view has been told of, when the model keeps nothing (the change's piece is
// a copy of its own).
void ForgetShownText(ControlModel& m) {
    if (!m.forgetsShownText) return;
    m.forgotten += m.text.size();
    m.text.clear();
}

// The model's side of a control message; what changed goes to changes, for the view.
LRESULT ModelProc(WindowRecord& rec, UINT msg, WPARAM wParam, LPARAM lParam, std::vector<PendingChange>& changes) {
    ControlModel& m = rec.model;
    auto Notify = [&changes](WindowRecord&, Change what, std::string piece = std::string()) {
        changes.push_back(PendingChange{what, std::move(piece)});
    };
    switch (msg) {
    case WM_SETTEXT:
        m.text = lParam ? reinterpret_cast<const char*>(lParam) : "";
        m.forgotten = 0;
        m.selStart = m.selEnd = 0;
        Notify(rec, Change::TextReplaced, m.text);
        ForgetShownText(m);
        return TRUE;
    case WM_GETTEXTLENGTH:
        return static_cast<LRESULT>(m.forgotten + m.text.size());
    case WM_GETTEXT: {
        // wParam: buffer size including the terminator.
        if (!lParam || wParam == 0) return 0;
        std::size_t n = std::min<std::size_t>(m.text.size(), wParam - 1);
        std::memcpy(reinterpret_cast<char*>(lParam), m.text.data(), n);
        reinterpret_cast<char*>(lParam)[n] = '\0';
        return static_cast<LRESULT>(n);
    }
    case EM_GETSEL:
        return static_cast<LRESULT>((m.selStart & 0xFFFF) | ((m.selEnd & 0xFFFF) << 16));
    case EM_SETSEL: {
        // (0, -1) selects everything; a start of -1 removes the selection.
        std::size_t start, end;
        if (static_cast<LPARAM>(wParam) < 0) {
            start = end = m.selEnd;
        } else {
            start = Clamp(static_cast<LPARAM>(wParam), m.forgotten + m.text.size());
            end = Clamp(lParam, m.forgotten + m.text.size());
            if (start > end) std::swap(start, end);
        }
        m.selStart = ToModelBoundary(m, start);
        m.selEnd = ToModelBoundary(m, end);
        Notify(rec, Change::Selection);
        return TRUE;
    }
    case EM_SCROLLCARET:
        Notify(rec, Change::ScrollCaret);
        return TRUE;
    case EM_LIMITTEXT:
        // 0 lifts the limit as far as the control can go.
        m.limit = wParam == 0 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(wParam);
        return 0;
    case EM_GETLIMITTEXT:
        return static_cast<LRESULT>(std::min<std::size_t>(m.limit, std::numeric_limits<LRESULT>::max()));
    case EM_REPLACESEL: {
        std::string piece = lParam ? reinterpret_cast<const char*>(lParam) : "";
        // Dropped text cannot be replaced: the selection starts where the kept text does.
        std::size_t start = std::max(m.selStart, m.forgotten) - m.forgotten;
        std::size_t end = std::max(m.selEnd, m.forgotten) - m.forgotten;
        std::size_t kept = m.forgotten + m.text.size() - (end - start);
        std::size_t room = m.limit > kept ? m.limit - kept : 0;
        if (piece.size() > room) piece.resize(ToCharBoundary(piece, room));
        bool atEnd = start == m.text.size();
        m.text.replace(start, end - start, piece);
        m.selStart = m.selEnd = m.forgotten + start + piece.size();
        Notify(rec, atEnd ? Change::TextAppended : Change::TextEdited, piece);
        ForgetShownText(m);
        return 0;
    }
    case BM_GETCHECK:
        return m.check;
    case BM_SETCHECK:
        m.check = static_cast<int>(wParam);
        Notify(rec, Change::Check);
        return 0;
    case CB_ADDSTRING:
        m.items.emplace_back(lParam ? reinterpret_cast<const char*>(lParam) : "");
        Notify(rec, Change::ListItems);
        return static_cast<LRESULT>(m.items.size() - 1);
    case CB_RESETCONTENT:
        m.items.clear();
        m.curSel = -1;
        Notify(rec, Change::ListItems);
        return 0;
    case CB_GETCOUNT:
        return static_cast<LRESULT>(m.items.size());
    case CB_GETCURSEL:
        return m.curSel;
    case CB_SETCURSEL: {
        auto i = static_cast<LPARAM>(wParam);
        bool valid = i >= 0 && static_cast<std::size_t>(i) < m.items.size();
        m.curSel = valid ? static_cast<int>(i) : -1;
        Notify(rec, Change::ListSelection);
        return valid ? i : CB_ERR;
    }
    case CB_GETLBTEXTLEN: {
        auto i = static_cast<LPARAM>(wParam);
        if (i < 0 || static_cast<std::size_t>(i) >= m.items.size()) return CB_ERR;
        return static_cast<LRESULT>(m.items[i].size());
    }
    case CB_GETLBTEXT: {
        auto i = static_cast<LPARAM>(wParam);
        if (i < 0 || static_cast<std::size_t>(i) >= m.items.size() || !lParam) return CB_ERR;
        std::memcpy(reinterpret_cast<char*>(lParam), m.items[i].c_str(), m.items[i].size() + 1);
        return static_cast<LRESULT>(m.items[i].size());
    }
    default:
        return 0;
    }
}
}  // namespace

LRESULT ControlProc(WindowRecord& rec, UINT msg, WPARAM wParam, LPARAM lParam) {
    std::vector<PendingChange> changes;
    if (!rec.sharedModel) {
        LRESULT r = ModelProc(rec, msg, wParam, lParam, changes);
        for (PendingChange& c : changes) Notify(rec, c.what, c.piece);
        return r;
    }
    // The view hears of the changes other threads made first, then of this message's own,
    // all under the model's lock so that no sender's change comes between.
    std::lock_guard modelLock(rec.modelMutex);
    changes.swap(rec.pendingChanges);
    LRESULT r = msg == kMsgFlushChanges ? 0 : ModelProc(rec, msg, wParam, lParam, changes);
    for (PendingChange& c : changes) Notify(rec, c.what, c.piece);
    return r;
}

void FlushControlChanges(HWND dialog) {
    WindowRecord* dlg = FindWindowRecord(dialog);
    if (!dlg) return;
    for (HWND h : dlg->children)
        if (WindowRecord* c = FindWindowRecord(h); c && c->sharedModel) ControlProc(*c, kMsgFlushChanges, 0, 0);
}

void UserSetText(HWND hwnd, std::string text) {
    if (WindowRecord* rec = FindWindowRecord(hwnd)) {
        rec->model.text = std::move(text);
        std::size_t caret = std::min(rec->model.selEnd, rec->model.text.size());
        rec->model.selStart = rec->model.selEnd = ToCharBoundary(rec->model.text, caret);
    }
}
void UserSetCheck(HWND hwnd, int check) {
    if (WindowRecord* rec = FindWindowRecord(hwnd)) rec->model.check = check;
}
void UserSetListSelection(HWND hwnd, int index) {
    if (WindowRecord* rec = FindWindowRecord(hwnd)) rec->model.curSel = index;
}
void UserSetFocus(HWND hwnd) {
    WindowRecord* rec = FindWindowRecord(hwnd);
    if (!rec) return;
    if (WindowRecord* dlg = FindWindowRecord(rec->parent)) dlg->focus = hwnd;
}

std::size_t DrainQueue(const DrainPolicy& policy) {
    MessageQueue& q = Queue();
    std::size_t handled = 0;
    bool answeredSend = false;
    auto start = std::chrono::steady_clock::now();
    auto work = [&] {
        return q.sentSlot.load(std::memory_order_seq_cst) != nullptr ||
               q.queuedCount.load(std::memory_order_acquire) > 0;
    };
    // The draining flag is set only while this thread is looking at the queue, never while a
    // handler runs (it may block, or pump in a nested loop): a sender that sees it set may
    // leave its message in the fast lane without waking anyone.
    for (;;) {
        if (!q.draining.load(std::memory_order_relaxed)) q.draining.store(true, std::memory_order_seq_cst);
        QueuedMessage m{};
        if (QueuedMessage* slot = q.sentSlot.exchange(nullptr, std::memory_order_acq_rel)) {
            m = *slot;
        } else if (q.queuedCount.load(std::memory_order_acquire) > 0) {
            std::lock_guard lock(q.mutex);
            if (!q.messages.empty()) {
                m = q.messages.front();
                q.messages.pop_front();
                q.queuedCount.fetch_sub(1, std::memory_order_relaxed);
            }
        }
        if (!m.hwnd) {
            bool more = false;
            if (answeredSend) {
                // A sender just got its answer and will likely send again at once.
                answeredSend = false;
                bool inBudget = policy.budget.count() == 0 || std::chrono::steady_clock::now() - start <= policy.budget;
                if (inBudget) more = SpinFor(policy.spin, work);
                if (inBudget && !more && policy.wait.count() > 0) {
                    // Asleep, this thread must be woken by the senders: say so first.
                    q.draining.store(false, std::memory_order_seq_cst);
                    std::unique_lock lock(q.mutex);
                    more = q.queued.wait_for(lock, policy.wait, work);
                }
            }
            if (more) continue;
            // Stop; a sender that saw the flag set relies on this last look.
            q.draining.store(false, std::memory_order_seq_cst);
            if (!work()) break;
            continue;
        }
        q.draining.store(false, std::memory_order_seq_cst);
        LRESULT r = Dispatch(m.hwnd, m.msg, m.wParam, m.lParam);
        if (m.counted) {
            // Handled: later sends to the shared model may be handled by their senders again.
            if (WindowRecord* rec = FindWindowRecord(m.hwnd)) rec->queuedMessages.fetch_sub(1, std::memory_order_acq_rel);
        }
        if (m.sent) {
            // Looking again before the sender resumes, so that its next send finds the flag.
            q.draining.store(true, std::memory_order_seq_cst);
            Complete(m.sent, r);  // hand-off: the waiting sender resumes with r
            answeredSend = true;
        }
        ++handled;
    }
    return handled;
}

bool QueueHasMessages() {
    MessageQueue& q = Queue();
    return q.sentSlot.load(std::memory_order_seq_cst) != nullptr || q.queuedCount.load(std::memory_order_acquire) > 0;
}

void WaitForQueue(int timeoutMs) {
    MessageQueue& q = Queue();
    std::unique_lock lock(q.mutex);
    auto work = [&] { return !q.messages.empty() || q.sentSlot.load(std::memory_order_seq_cst) != nullptr; };
    if (timeoutMs < 0)
        q.queued.wait(lock, work);
    else
        q.queued.wait_for(lock, std::chrono::milliseconds(timeoutMs), work);
}

void SetQueueWakeHook(std::function<void()> wake) {
    MessageQueue& q = Queue();
    std::lock_guard lock(q.mutex);
    q.wake = std::move(wake);
}

}  // namespace afx

using afx::FindWindowRecord;

LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Hand-off: from another thread the window's thread handles the message while this one
    // waits for the result.
    afx::SentMessage sent;
    afx::QueuedMessage queued{hwnd, msg, wParam, lParam, &sent};
    switch (afx::Enqueue(queued)) {
    case afx::EnqueueResult::Gone:
        return 0;
    case afx::EnqueueResult::Handled:
        return sent.result;
    case afx::EnqueueResult::OwnThread:
        return afx::Dispatch(hwnd, msg, wParam, lParam);
    case afx::EnqueueResult::Queued:
        break;
    }
    if (!afx::SpinFor(afx::kHandOffSpin, [&] { return sent.done.load(std::memory_order_acquire); })) {
        afx::MessageQueue& q = afx::Queue();
        std::unique_lock lock(q.mutex);
        q.sleepingSenders.fetch_add(1, std::memory_order_seq_cst);
        q.replied.wait(lock, [&] { return sent.done.load(std::memory_order_seq_cst); });
        q.sleepingSenders.fetch_sub(1, std::memory_order_relaxed);
    }
    return sent.result;
}

BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Hand-off: queued for the window's thread; a window gone by then drops it.
    afx::QueuedMessage queued{hwnd, msg, wParam, lParam, nullptr};
    return afx::Enqueue(queued) == afx::EnqueueResult::Queued ? TRUE : FALSE;
}

BOOL IsWindow(HWND hwnd) { return FindWindowRecord(hwnd) ? TRUE : FALSE; }

HWND GetDlgItem(HWND dialog, int id) {
    afx::WindowRecord* dlg = FindWindowRecord(dialog);
    if (!dlg) return nullptr;
    for (HWND h : dlg->children) {
        afx::WindowRecord* c = FindWindowRecord(h);
        if (c && c->ctrlId == id) return h;
    }
    return nullptr;
}

int GetDlgCtrlID(HWND hwnd) {
    afx::WindowRecord* rec = FindWindowRecord(hwnd);
    return rec ? rec->ctrlId : 0;
}

HWND GetParent(HWND hwnd) {
    afx::WindowRecord* rec = FindWindowRecord(hwnd);
    return rec ? rec->parent : nullptr;
}

HWND SetFocus(HWND hwnd) {
    afx::WindowRecord* rec = FindWindowRecord(hwnd);
    if (!rec) return nullptr;
    afx::WindowRecord* dlg = FindWindowRecord(rec->parent);
    if (!dlg) return nullptr;
    HWND previous = dlg->focus;
    dlg->focus = hwnd;
    afx::Notify(*rec, afx::Change::Focus, std::string());
    return previous;
}

HWND GetFocus() {
    // The focused control of the most recently created live dialog.
    afx::WindowTable& t = afx::Table();
    std::lock_guard lock(t.mutex);
    HWND best = nullptr;
    std::uintptr_t bestId = 0;
    for (auto& [h, rec] : t.records) {
        auto id = reinterpret_cast<std::uintptr_t>(h);
        if (rec->dialog && id >= bestId) {
            bestId = id;
            best = rec->focus;
        }
    }
    return best;
}

BOOL SetWindowText(HWND hwnd, const char* text) {
    return static_cast<BOOL>(SendMessage(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)));
}

std::string GetWindowTextString(HWND hwnd) {
    auto n = SendMessage(hwnd, WM_GETTEXTLENGTH);
    std::string s(static_cast<std::size_t>(n) + 1, '\0');
    auto got = SendMessage(hwnd, WM_GETTEXT, s.size(), reinterpret_cast<LPARAM>(s.data()));
    s.resize(static_cast<std::size_t>(got));
    return s;
}

int GetSystemMetrics(int index) { return afx::GetBackend().SystemMetric(index); }

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce) {
    return picce && picce->dwSize == sizeof(INITCOMMONCONTROLSEX) ? TRUE : FALSE;
}
