#include "platform/http/engine.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "platform/http/callback_pool.h"
#include "platform/http/diagnostics.h"
#include "platform/http/limits.h"
#include "platform/http/request.h"
#include "platform/http/thread_reaper.h"

namespace vantrel::http {

namespace {
std::once_flag g_curlInit;

int PortOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}
}

std::shared_ptr<Engine> Engine::Start() {
    std::call_once(g_curlInit, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        InstallThreadReaper();  // after the TLS library's own exit handler, so it runs first
    });
    std::shared_ptr<Engine> engine(new Engine());
    engine->m_multi = curl_multi_init();
    if (!engine->m_multi) return nullptr;
    try {
        // Hand-off: the I/O thread keeps the engine alive until its loop ends.
        engine->m_thread = std::thread([self = engine] { self->Run(); });
    } catch (...) {
        curl_multi_cleanup(engine->m_multi);
        engine->m_multi = nullptr;
        return nullptr;
    }
    return engine;
}

Engine::~Engine() {
    if (m_thread.joinable()) AdoptStoppingThread(std::move(m_thread));
}

void Engine::Post(Command command) {
    // Any thread: the command lock only; the wakeup is safe from any thread.
    // The wakeup happens under the lock: once m_stop is seen the loop may clean up
    // the multi handle, and no wakeup may follow that.
    // Only the first command of a turn wakes the loop: the ones after it are taken with it,
    // as the loop takes the whole queue under this lock.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stop) return;
    const bool wake = m_commands.empty();
    m_commands.push_back(std::move(command));
    if (wake) curl_multi_wakeup(m_multi);
}

void Engine::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_stop) {
            m_stop = true;
            curl_multi_wakeup(m_multi);
        }
    }
    if (!m_thread.joinable()) return;
    if (m_thread.get_id() == std::this_thread::get_id())
        AdoptStoppingThread(std::move(m_thread));  // the loop ends after this command
    else
        m_thread.join();
}

void Engine::Track(const std::shared_ptr<Request>& request) {
    m_requests.emplace(request.get(), request);
}

void Engine::Untrack(Request* request) {
    SetRunning(request, false);
    m_requests.erase(request);
}

void Engine::SetRunning(Request* request, bool running) {
    if (!running) {
        m_running.erase(request);
    } else if (auto it = m_requests.find(request); it != m_requests.end()) {
        m_running.emplace(request, it->second);
    }
    m_runningCount.store(m_running.size(), std::memory_order_relaxed);
}

void Engine::MapSocket(curl_socket_t socket, const std::shared_ptr<Request>& request, bool opened) {
    SocketEntry& entry = m_sockets[socket];
    entry.request = request;
    if (opened) entry.localPort = entry.peerPort = -1;
}

curl_socket_t Engine::FindSocket(int localPort, int peerPort) {
    // I/O thread. A scan of the engine's connections; each one's ports are asked of the
    // system once, since a connection's ports never change (with many transfers the
    // question was asked of every connection for every request).
    for (auto& [socket, entry] : m_sockets) {
        if (entry.localPort < 0) {
            sockaddr_storage local{}, peer{};
            socklen_t localLength = sizeof local, peerLength = sizeof peer;
            if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
                getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
                continue;  // not connected yet: asked again next time
            entry.localPort = PortOf(local);
            entry.peerPort = PortOf(peer);
        }
        if (entry.localPort == localPort && entry.peerPort == peerPort) return socket;
    }
    return CURL_SOCKET_BAD;
}

int Engine::CloseSocketCallback(void* clientp, curl_socket_t socket) {
    // I/O thread, inside curl. The pointer is the engine's, valid for the session's
    // life: curl closes pooled connections long after the request that opened them.
    auto* engine = static_cast<Engine*>(clientp);
    auto it = engine->m_sockets.find(socket);
    if (it != engine->m_sockets.end()) {
        if (auto request = it->second.request.lock()) request->IoConnectionClosed();
        engine->m_sockets.erase(it);
    }
    return ::close(socket);
}

void Engine::NoteReadable(Request* request) {
    auto it = m_requests.find(request);
    if (it != m_requests.end()) m_readable.push_back(it->second);
}

void Engine::FlushReadable() {
    // Swapped out first: a flush may end a transfer, and nothing may note into the list
    // while it is walked.
    std::vector<std::shared_ptr<Request>> readable;
    readable.swap(m_readable);
    {
        // Hand-off: the turn's read completions go to the callback threads together.
        // Handed over before the requests are let go, as the last of them may end the session.
        CallbackPool::SubmitBatch batch;
        for (auto& r : readable) r->IoFlushReadable();
    }
    readable.clear();
    if (m_readable.empty()) m_readable.swap(readable);  // keep the capacity for the next turn
}

void Engine::RunCommand(const Command& c) {
    Request& r = *c.request;
    switch (c.kind) {
    case Command::Kind::Start:
        r.IoStart(*this, c.request, c.generation);
        break;
    case Command::Kind::Unpause:
        r.IoUnpause(c.generation);
        break;
    case Command::Kind::Release:
        r.IoRelease(*this);
        break;
    }
}

void Engine::CollectFinished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        CURLcode result = msg->data.result;
        Request* r = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&r));
        curl_multi_remove_handle(m_multi, easy);
        if (!r) continue;
        auto it = m_requests.find(r);
        if (it == m_requests.end()) continue;
        std::shared_ptr<Request> keep = it->second;
        keep->IoTransferDone(*this, result);
    }
}

void Engine::Run() {
    // The I/O thread.
    ThreadCounter counter;
    EngineThreadMark mark;
    auto lastCheck = std::chrono::steady_clock::time_point();
    bool timers = false;
    std::vector<std::shared_ptr<Request>> active;
    std::deque<Command> commands;  // kept across turns: a deque allocates when it is made
    for (;;) {
        bool stop;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            commands.swap(m_commands);
            stop = m_stop;
        }
        for (const Command& c : commands) RunCommand(c);
        commands.clear();
        if (stop) break;

        int running = 0;
        curl_multi_perform(m_multi, &running);
        CollectFinished();
        FlushReadable();

        // The timers are checked every few milliseconds, not on every wake-up: with many
        // transfers the loop wakes for each block of data, and the check visits them all
        // (the running ones: an ended transfer has no timer).
        auto now = std::chrono::steady_clock::now();
        const bool check = now - lastCheck >= kTimerCheckInterval;
        if (check) {
            lastCheck = now;
            timers = false;
            active.clear();
            for (auto& entry : m_running) active.push_back(entry.second);
            for (auto& r : active) timers |= r->IoCheckTimeout(*this, now);
            active.clear();
        }

        curl_multi_poll(m_multi, nullptr, 0, !check ? kPollUntilCheckMs : timers ? kPollWithTimersMs : kPollIdleMs, nullptr);
    }

    // Shutdown: every transfer ends here, on the thread that owns the handles.
    std::vector<std::shared_ptr<Request>> left;
    for (auto& entry : m_requests) left.push_back(entry.second);
    for (auto& r : left) r->IoRelease(*this);
    m_requests.clear();
    m_running.clear();
    curl_multi_cleanup(m_multi);  // closes pooled connections through CloseSocketCallback
    m_sockets.clear();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_commands.clear();
    }
}

}  // namespace vantrel::http
