#include "platform/http/handle_object.h"

#include <chrono>

#include "platform/http/callback_pool.h"
#include "platform/http/spin.h"
#include "platform/kernel.h"

namespace vantrel::http {

HandleObject::HandleObject(HandleKind kind, bool async, std::shared_ptr<CallbackPool> pool)
    : m_kind(kind), m_async(async), m_pool(std::move(pool)) {}

HandleObject::~HandleObject() = default;

WINHTTP_STATUS_CALLBACK HandleObject::SetCallback(WINHTTP_STATUS_CALLBACK callback, DWORD flags) {
    std::lock_guard<std::mutex> lock(m_mutex);
    WINHTTP_STATUS_CALLBACK previous = m_callback;
    m_callback = callback;
    m_flags = callback ? flags : 0;
    return previous;
}

void HandleObject::GetCallback(WINHTTP_STATUS_CALLBACK& callback, DWORD& flags) {
    std::lock_guard<std::mutex> lock(m_mutex);
    callback = m_callback;
    flags = m_flags;
}

void HandleObject::SetContext(DWORD_PTR context) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_context = context;
}

void HandleObject::DeliverNow(const Notification& n) {
    // Caller's or callback thread; the callback runs without any lock of ours held.
    WINHTTP_STATUS_CALLBACK callback;
    DWORD flags;
    DWORD_PTR context;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        callback = m_callback;
        flags = m_flags;
        context = m_context;
    }
    if (!callback || (flags & n.status) == 0) return;

    HINTERNET self = m_handle;
    DWORD value = n.value;
    WINHTTP_ASYNC_RESULT result = n.result;
    void* info = nullptr;
    DWORD length = 0;
    switch (n.payload) {
    case Notification::Payload::None:
        break;
    case Notification::Payload::Dword:
        info = &value;
        length = sizeof(DWORD);
        break;
    case Notification::Payload::Text:
        info = const_cast<wchar_t*>(n.text.c_str());
        length = static_cast<DWORD>(n.text.size());
        break;
    case Notification::Payload::Handle:
        info = &self;
        length = sizeof(HINTERNET);
        break;
    case Notification::Payload::AsyncResult:
        info = &result;
        length = sizeof(result);
        break;
    case Notification::Payload::Buffer:
        info = n.buffer;
        length = n.length;
        break;
    }
    callback(m_handle, context, n.status, info, length);
}

void HandleObject::PostLocked(std::unique_lock<std::mutex>& lock, Notification n) {
    if (m_closingQueued) return;
    if (m_async && n.completion) m_completionUndelivered = true;
    m_queue.push_back(std::move(n));
    if (!m_async) {
        m_posted.fetch_add(1, std::memory_order_release);
        if (m_waiters > 0) m_completionReady.notify_all();
        return;
    }
    if (!m_dispatching) {
        m_dispatching = true;
        // Hand-off: the pool thread runs this handle's queue; the task keeps it alive.
        m_pool->Submit([self = shared_from_this()] { self->RunQueue(); });
    }
}

void HandleObject::RunQueue() {
    // Callback pool thread. One task per handle at a time (m_dispatching), so the
    // handle's notifications are delivered in order and never concurrently. A
    // callback that starts the next operation only adds to the queue drained here:
    // no recursion, whatever the chain's length. Other handles are not starved: the
    // pool adds a thread when none is idle.
    for (;;) {
        Notification n;
        {
            auto lock = LockSpinning(m_mutex);
            if (m_queue.empty()) {
                m_dispatching = false;
                return;
            }
            n = std::move(m_queue.front());
            m_queue.pop_front();
            if (n.completion) m_completionUndelivered = false;  // chaining from this callback is allowed
        }
        DeliverNow(n);
    }
}

Notification HandleObject::WaitForCompletion() {
    // Blocking mode, the caller's thread: informational notifications are delivered
    // here, in order, until the completion of this call arrives.
    for (;;) {
        Notification n;
        bool closed;
        {
            auto lock = LockSpinning(m_mutex);
            if (m_queue.empty()) {
                // The I/O thread usually posts within microseconds: look a little while
                // before sleeping, which spares it the futex wake-up.
                const auto seen = m_posted.load(std::memory_order_relaxed);
                lock.unlock();
                for (int i = 0; i < kSpinRounds && m_posted.load(std::memory_order_acquire) == seen; ++i) CpuRelax();
                lock.lock();
                ++m_waiters;
                m_completionReady.wait(lock, [this] { return !m_queue.empty(); });
                --m_waiters;
            }
            n = std::move(m_queue.front());
            m_queue.pop_front();
            closed = m_closed;
        }
        if (n.completion) return n;
        if (!closed) DeliverNow(n);
    }
}

bool HandleObject::WaitClosed(DWORD milliseconds) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto closed = [this] { return m_closed; };
    if (milliseconds == INFINITE) {
        m_closedSignal.wait(lock, closed);
        return true;
    }
    return m_closedSignal.wait_for(lock, std::chrono::milliseconds(milliseconds), closed);
}

void HandleObject::Close() {
    // Any thread, also inside a callback of this handle. Never waits for the engine
    // or for a running callback.
    bool deliverHere = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_closed) return;
        m_closed = true;
        m_closedSignal.notify_all();
        BeginCloseLocked(lock);
        if (m_async) {
            Notification n = Notification::Plain(WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING);
            n.payload = Notification::Payload::Handle;
            PostLocked(lock, std::move(n));
            m_closingQueued = true;
        } else {
            // Blocking: what is queued for the caller is dropped, except a completion
            // that a blocked caller on another thread still waits for.
            std::deque<Notification> keep;
            for (auto& q : m_queue)
                if (q.completion) keep.push_back(std::move(q));
            m_queue.swap(keep);
            m_closingQueued = true;
            deliverHere = true;
        }
    }
    EndClose();
    if (deliverHere) {
        Notification n = Notification::Plain(WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING);
        n.payload = Notification::Payload::Handle;
        DeliverNow(n);
    }
}

}  // namespace vantrel::http
