#include "platform/http/callback_pool.h"

#include "platform/http/diagnostics.h"
#include "platform/http/spin.h"
#include "platform/http/thread_reaper.h"

namespace vantrel::http {

std::shared_ptr<CallbackPool> CallbackPool::Create() {
    return std::shared_ptr<CallbackPool>(new CallbackPool());
}

CallbackPool::~CallbackPool() {
    Shutdown();
}

void CallbackPool::Submit(std::function<void()> task) {
    // Any thread; the pool's lock only.
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stop) return;
        m_tasks.push_back(std::move(task));
        if (m_idle == 0 && m_threads.size() < kMaxThreads) {
            // Hand-off: the new thread keeps the pool alive until it ends.
            m_threads.emplace_back([self = shared_from_this()] { self->Run(); });
        } else if (m_sleeping > 0) {
            m_wake.notify_one();
        }
    }
    // Told to spinning threads only once the lock is free, so none of them blocks on it.
    m_queued.fetch_add(1, std::memory_order_release);
}

void CallbackPool::Shutdown() {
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

void CallbackPool::Run() {
    // A callback thread: takes tasks until the pool stops and its queue is empty.
    ThreadCounter counter;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_tasks.empty()) {
            if (m_stop) return;
            ++m_idle;
            // Look for a task a little while before sleeping: the next completion of a
            // transfer usually comes within microseconds, and a thread that is awake
            // spares the I/O thread the futex wake-up in Submit.
            // One spinner is enough to catch the next task; more only burn the cores that the
            // I/O thread and the running callbacks need.
            if (m_spinning == 0) {
                ++m_spinning;
                lock.unlock();
                for (int i = 0; i < kSpinRounds && m_queued.load(std::memory_order_acquire) <= 0; ++i) CpuRelax();
                lock.lock();
                --m_spinning;
            }
            if (m_tasks.empty() && !m_stop) {
                ++m_sleeping;
                m_wake.wait(lock, [this] { return m_stop || !m_tasks.empty(); });
                --m_sleeping;
            }
            --m_idle;
            continue;
        }
        auto task = std::move(m_tasks.front());
        m_tasks.pop_front();
        m_queued.fetch_sub(1, std::memory_order_relaxed);
        lock.unlock();
        task();
        task = nullptr;  // whatever the task held goes before the lock is taken again
        lock.lock();
    }
}

}  // namespace vantrel::http
