// A session's callback threads: they run the handles' notification queues, never on
// the I/O thread. A thread is added when every thread is busy (a callback may block
// for seconds), up to a bound; all end when the session goes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vantrel::http {

class CallbackPool : public std::enable_shared_from_this<CallbackPool> {
public:
    static std::shared_ptr<CallbackPool> Create();
    ~CallbackPool();
    CallbackPool(const CallbackPool&) = delete;
    CallbackPool& operator=(const CallbackPool&) = delete;

    // Any thread. The task runs later on one of the pool's threads.
    void Submit(std::function<void()> task);
    // Ends the threads once their queue is empty; joins them unless called on one of
    // them (that one goes to the reaper and ends by itself after its task).
    void Shutdown();

private:
    CallbackPool() = default;
    void Run();

    static constexpr std::size_t kMaxThreads = 32;

    std::mutex m_mutex;  // guards everything below
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    std::vector<std::thread> m_threads;
    std::size_t m_idle = 0;      // threads without a task, spinning or asleep
    std::size_t m_sleeping = 0;  // of those, the ones waiting on m_wake
    std::size_t m_spinning = 0;  // of those, the one looking for a task before it sleeps
    std::atomic<std::int64_t> m_queued{0};  // tasks submitted less taken: a hint for the spin, read without the lock
    bool m_stop = false;
};

}  // namespace vantrel::http
