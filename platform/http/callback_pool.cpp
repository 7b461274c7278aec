#include "platform/http/callback_pool.h"

#include "platform/http/diagnostics.h"
#include "platform/http/limits.h"
#include "platform/http/spin.h"
#include "platform/http/thread_reaper.h"

namespace vantrel::http {

namespace {
thread_local CallbackPool::SubmitBatch* t_batch = nullptr;
}

std::shared_ptr<CallbackPool> CallbackPool::Create() {
    return std::shared_ptr<CallbackPool>(new CallbackPool());
}

CallbackPool::~CallbackPool() {
    Shutdown();
}

CallbackPool::SubmitBatch::SubmitBatch() : m_outer(t_batch) {
    if (!m_outer) t_batch = this;
}

CallbackPool::SubmitBatch::~SubmitBatch() {
    if (m_outer) return;
    t_batch = nullptr;
    Flush();
}

void CallbackPool::SubmitBatch::Flush() {
    if (m_tasks.empty()) return;
    auto pool = std::move(m_pool);
    pool->Enqueue(m_tasks.data(), m_tasks.size());
    m_tasks.clear();
}

void CallbackPool::Submit(std::function<void()> task) {
    // Any thread; the pool's lock only.
    if (SubmitBatch* batch = t_batch) {
        if (batch->m_pool.get() != this) {
            batch->Flush();  // tasks of another pool go first, as they came
            batch->m_pool = shared_from_this();
        }
        batch->m_tasks.push_back(std::move(task));
        return;
    }
    Enqueue(&task, 1);
}

void CallbackPool::Enqueue(std::function<void()>* tasks, std::size_t count) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stop) return;
        for (std::size_t i = 0; i < count; ++i) m_tasks.push_back(std::move(tasks[i]));
        WakeLocked();
    }
    // Told to a spinning thread only once the lock is free, so it does not block on it.
    m_queued.fetch_add(static_cast<std::int64_t>(count), std::memory_order_release);
}

void CallbackPool::WakeLocked() {
    if (m_tasks.empty() || m_searching > 0) return;
    if (m_sleeping > m_wakeTokens) {
        ++m_searching;
        ++m_wakeTokens;
        m_wake.notify_one();
    } else if (m_idle == 0 && m_threads.size() < kMaxCallbackThreads) {
        // Every thread runs a callback, and any of them may block: one more.
        // Hand-off: the new thread keeps the pool alive until it ends.
        ++m_searching;
        m_threads.emplace_back([self = shared_from_this()] { self->Run(true); });
    }
}

void CallbackPool::Shutdown() {
    // Tasks this thread still holds for the pool go in before it stops.
    if (t_batch && t_batch->m_pool.get() == this) t_batch->Flush();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        threads.swap(m_threads);
        m_wake.notify_all();
    }
    for (auto& t : threads) {
        if (t.get_id() == std::this_thread::get_id())
            AdoptStoppingThread(std::move(t));  // ends once the task that stopped us returns
        else if (t.joinable())
            t.join();
    }
}

void CallbackPool::Run(bool searching) {
    // A callback thread: takes tasks until the pool stops and its queue is empty.
    // searching: this thread was counted in m_searching by whoever started or woke it.
    ThreadCounter counter;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (!m_tasks.empty()) {
            auto task = std::move(m_tasks.front());
            m_tasks.pop_front();
            m_queued.fetch_sub(1, std::memory_order_relaxed);
            if (searching) {
                searching = false;
                --m_searching;
            }
            WakeLocked();  // more wait: the next thread looks for them while this one works
            lock.unlock();
            task();
            task = nullptr;  // whatever the task held goes before the lock is taken again
            lock.lock();
            continue;
        }
        if (searching) {
            searching = false;
            --m_searching;
        }
        if (m_stop) return;
        ++m_idle;
        // Look for a task a little while before sleeping: the next completion of a
        // transfer usually comes within microseconds, and a thread that is awake
        // spares the I/O thread the futex wake-up. One looker is enough; more only
        // burn the cores that the I/O thread and the running callbacks need.
        if (m_searching == 0) {
            ++m_searching;
            lock.unlock();
            for (int i = 0; i < kSpinRounds && m_queued.load(std::memory_order_acquire) <= 0; ++i) CpuRelax();
            lock.lock();
            --m_searching;
        }
        if (m_tasks.empty() && !m_stop) {
            ++m_sleeping;
            m_wake.wait(lock, [this] { return m_stop || m_wakeTokens > 0; });
            --m_sleeping;
            if (m_wakeTokens > 0) {
                --m_wakeTokens;
                searching = true;  // the waker counted this thread as looking
            }
        }
        --m_idle;
    }
}

}  // namespace vantrel::http
