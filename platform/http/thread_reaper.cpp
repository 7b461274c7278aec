#include "platform/http/thread_reaper.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "platform/http/diagnostics.h"
#include "platform/http/handle_table.h"
#include "platform/http/limits.h"

namespace vantrel::http {

namespace {

// One background thread joins the threads handed over, as soon as they end, so a
// finished thread never waits unjoined (a forked child would count it as leaked).
struct Reaper {
    std::mutex mutex;  // guards everything below
    std::condition_variable wake;
    std::deque<std::thread> adopted;
    std::size_t joining = 0;  // taken from the queue, join not yet returned
    std::thread thread;       // the reaper itself, started with the first hand-over
    bool stop = false;

    void Run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stop || !adopted.empty(); });
            if (adopted.empty()) return;  // stop, nothing left
            std::thread t = std::move(adopted.front());
            adopted.pop_front();
            ++joining;
            lock.unlock();
            if (t.joinable()) t.join();
            lock.lock();
            --joining;
            wake.notify_all();
        }
    }
};

Reaper& TheReaper() {
    static auto* r = new Reaper();  // never destroyed: used during exit
    return *r;
}

void JoinAtExit() {
    Reaper& r = TheReaper();
    // When every handle is closed, every layer thread still running is on its way out
    // (a last HANDLE_CLOSING callback, a session's teardown): wait for them, briefly.
    // Sessions the program left open keep their threads; those are not waited for.
    const auto deadline = std::chrono::steady_clock::now() + kExitJoinTime;
    const std::size_t self = IsLayerThread() ? 1 : 0;
    while (LiveLayerThreads() > self && LiveHandleCount() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread reaper;
    {
        std::unique_lock<std::mutex> lock(r.mutex);
        r.wake.wait_until(lock, deadline, [&r] { return r.adopted.empty() && r.joining == 0; });
        r.stop = true;
        r.wake.notify_all();
        reaper.swap(r.thread);
    }
    if (reaper.joinable()) {
        if (reaper.get_id() == std::this_thread::get_id())
            reaper.detach();
        else
            reaper.join();
    }
}

}  // namespace

void AdoptStoppingThread(std::thread thread) {
    static std::once_flag installed;
    std::call_once(installed, [] { InstallThreadReaper(); });
    Reaper& r = TheReaper();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.stop) {
        thread.detach();  // the process is past its exit handlers
        return;
    }
    if (!r.thread.joinable()) r.thread = std::thread([&r] { r.Run(); });
    r.adopted.push_back(std::move(thread));
    r.wake.notify_all();
}

void InstallThreadReaper() {
    // May run more than once: the last one registered runs first at exit; the others
    // find nothing left to do.
    std::atexit(JoinAtExit);
}

}  // namespace vantrel::http
