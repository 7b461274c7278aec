// The common part of sessions, connections and requests: kind, status callback,
// context value and the queue through which every notification of the handle passes.
//
// Delivery: on an asynchronous session the queue is run by the session's callback
// pool, one task per handle at a time, so a handle's notifications come in order and
// never two at once. On a blocking session the caller's thread runs it from inside
// the blocking call (WaitForCompletion) and consumes the completion itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/http/notification.h"
#include "platform/winhttp.h"

namespace vantrel::http {

class CallbackPool;

enum class HandleKind { Session, Connect, Request };

class HandleObject : public std::enable_shared_from_this<HandleObject> {
public:
    HandleObject(HandleKind kind, bool async, std::shared_ptr<CallbackPool> pool);
    virtual ~HandleObject();
    HandleObject(const HandleObject&) = delete;
    HandleObject& operator=(const HandleObject&) = delete;

    HandleKind Kind() const { return m_kind; }
    bool IsAsync() const { return m_async; }
    HINTERNET Handle() const { return m_handle; }
    void SetHandle(HINTERNET handle) { m_handle = handle; }  // once, before it is published

    // Any thread. Returns the previous callback.
    WINHTTP_STATUS_CALLBACK SetCallback(WINHTTP_STATUS_CALLBACK callback, DWORD flags);
    void GetCallback(WINHTTP_STATUS_CALLBACK& callback, DWORD& flags);
    void SetContext(DWORD_PTR context);

    // Calls the callback on this thread now (HANDLE_CREATED, a blocking HANDLE_CLOSING).
    void DeliverNow(const Notification& n);

    // Any thread: true once Close has run, false when the time ran out first.
    bool WaitClosed(DWORD milliseconds);

    // Called by WinHttpCloseHandle once the handle has left the table. Queues
    // HANDLE_CLOSING as the last notification (asynchronous) or delivers it now
    // (blocking). Subclasses cancel their work first (BeginClose).
    void Close();

protected:
    // Queues a notification; caller holds m_mutex. Dropped once HANDLE_CLOSING is queued.
    void PostLocked(std::unique_lock<std::mutex>& lock, Notification n);
    // Blocking mode, caller's thread, m_mutex not held: delivers the informational
    // notifications as they come and returns the completion of the current call.
    Notification WaitForCompletion();
    // Under m_mutex: cancel whatever is outstanding (requests) before HANDLE_CLOSING.
    virtual void BeginCloseLocked(std::unique_lock<std::mutex>& lock) {}
    // After HANDLE_CLOSING is queued or delivered, m_mutex not held: release engine work.
    virtual void EndClose() {}

    std::mutex m_mutex;  // guards the queue, the callback fields and the subclasses' state
    std::condition_variable m_completionReady;  // blocking mode: the queue got an entry
    std::condition_variable m_closedSignal;     // m_closed has become true
    int m_waiters = 0;                          // blocking mode: threads asleep on it
    std::atomic<std::uint64_t> m_posted{0};     // blocking mode: entries queued so far, read without the lock
    bool m_closed = false;  // WinHttpCloseHandle has been called
    // Asynchronous: a completion is queued but its callback has not begun; the next
    // operation may start only from then on (m_mutex).
    bool m_completionUndelivered = false;

private:
    void RunQueue();  // callback pool thread

    const HandleKind m_kind;
    const bool m_async;
    const std::shared_ptr<CallbackPool> m_pool;  // the session's; null for blocking sessions
    HINTERNET m_handle = nullptr;

    WINHTTP_STATUS_CALLBACK m_callback = nullptr;
    DWORD m_flags = 0;
    DWORD_PTR m_context = 0;

    std::deque<Notification> m_queue;
    bool m_dispatching = false;    // a pool task is running or scheduled for this handle
    bool m_closingQueued = false;  // HANDLE_CLOSING is in the queue or delivered
};

}  // namespace vantrel::http
