// A session's callback threads: they run the handles' notification queues, never on
// the I/O thread. A thread is added when every thread is busy (a callback may block
// for seconds), up to a bound; all end when the session goes.
//
// Waking: at most one thread at a time looks for work (spinning, or woken and not yet
// running a task). The thread that takes a task wakes the next one if more wait, so a
// burst of tasks wakes threads one after the other, as many as the work keeps busy,
// rather than all at once to fight over the queue's lock.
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

    // Any thread. The task runs later on one of the pool's threads. Inside a
    // SubmitBatch on this thread it is held until the batch ends.
    void Submit(std::function<void()> task);
    // Ends the threads once their queue is empty; joins them unless called on one of
    // them (that one goes to the reaper and ends by itself after its task).
    void Shutdown();

    // While one lives on a thread, that thread's submits are gathered and handed to
    // their pool together when it ends: one lock and one wake-up for a turn's worth of
    // completions. Nests; only the outermost hands over.
    class SubmitBatch {
    public:
        SubmitBatch();
        ~SubmitBatch();
        SubmitBatch(const SubmitBatch&) = delete;
        SubmitBatch& operator=(const SubmitBatch&) = delete;

    private:
        friend class CallbackPool;
        void Flush();
        SubmitBatch* m_outer;
        std::shared_ptr<CallbackPool> m_pool;  // where the held tasks go
        std::vector<std::function<void()>> m_tasks;
    };

private:
    CallbackPool() = default;
    void Run(bool searching);
    // Moves the tasks into the queue: a single submit without a vector of its own.
    void Enqueue(std::function<void()>* tasks, std::size_t count);
    // Tasks wait and nobody looks for them: wake a sleeper, or add a thread when none is idle.
    void WakeLocked();

    std::mutex m_mutex;  // guards everything below
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    std::vector<std::thread> m_threads;
    std::size_t m_idle = 0;       // threads without a task: spinning, asleep or just woken
    std::size_t m_sleeping = 0;   // of those, the ones waiting on m_wake
    std::size_t m_searching = 0;  // threads spinning, woken or new, that have not yet taken a task
    std::size_t m_wakeTokens = 0; // wake-ups sent and not yet taken by a sleeper
    std::atomic<std::int64_t> m_queued{0};  // tasks submitted less taken: a hint for the spin, read without the lock
    bool m_stop = false;
};

}  // namespace vantrel::http
