// A session's I/O engine: one thread driving one curl multi handle. Every curl call
// of the session happens on this thread; other threads post commands and wake it.
// Connections, DNS answers and TLS state live in the multi handle and are reused
// across the session's requests.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vantrel::http {

class Request;

struct Command {
    enum class Kind {
        Start,    // begin the exchange the request has prepared
        Unpause,  // the reader drained the buffer or the writer queued data
        Release,  // the handle is closed: drop the transfer and the easy handle
    };
    Kind kind;
    std::shared_ptr<Request> request;
    std::uint64_t generation = 0;  // the transfer it was meant for; stale ones are ignored
};

class Engine : public std::enable_shared_from_this<Engine> {
public:
    static std::shared_ptr<Engine> Start();  // null when curl or the thread cannot start
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Any thread.
    void Post(Command command);
    // Requests bound to this engine, from their first send to their destruction.
    void Assign() { m_assigned.fetch_add(1, std::memory_order_relaxed); }
    void Unassign() { m_assigned.fetch_sub(1, std::memory_order_relaxed); }
    std::size_t Assigned() const { return m_assigned.load(std::memory_order_relaxed); }
    // Any thread: ends the loop; joins unless called on the I/O thread itself.
    void Stop();

    // ---- I/O thread only
    CURLM* Multi() const { return m_multi; }
    void Track(const std::shared_ptr<Request>& request);   // holds it while it has an easy handle
    void Untrack(Request* request);
    // opened: a socket just made, whose ports are not known yet.
    void MapSocket(curl_socket_t socket, const std::shared_ptr<Request>& request, bool opened);
    // The open connection between these two ports; CURL_SOCKET_BAD when none is known.
    curl_socket_t FindSocket(int localPort, int peerPort);
    static int CloseSocketCallback(void* engine, curl_socket_t socket);
    // The request buffered body bytes in this turn: its waiting read completes once the
    // turn's transfers have all had their go, so a reader is woken once per turn and not
    // for every block of curl's.
    void NoteReadable(Request* request);
    // A tracked request's easy handle went into curl's multi handle (running) or out of it.
    // Only running transfers take a place in the loop's per-turn work: a request whose
    // exchange has ended keeps its easy handle for the next send, and costs the loop nothing.
    void SetRunning(Request* request, bool running);
    // Transfers in the multi handle now.
    std::size_t Transfers() const { return m_running.size(); }

    // Any thread: the same count, for diagnostics.
    std::size_t RunningTransfers() const { return m_runningCount.load(std::memory_order_relaxed); }

private:
    Engine() = default;
    void Run();
    void RunCommand(const Command& command);
    void CollectFinished();
    void FlushReadable();

    CURLM* m_multi = nullptr;  // created before the thread starts, cleaned up by it

    std::mutex m_mutex;  // guards m_commands and m_stop
    std::deque<Command> m_commands;
    bool m_stop = false;
    std::thread m_thread;
    std::atomic<std::size_t> m_assigned{0};
    std::atomic<std::size_t> m_runningCount{0};  // follows m_running

    // I/O thread only.
    std::unordered_map<Request*, std::shared_ptr<Request>> m_requests;  // those with an easy handle
    std::unordered_map<Request*, std::shared_ptr<Request>> m_running;   // of those, in the multi handle
    struct SocketEntry {
        std::weak_ptr<Request> request;  // the last to use it, told when it closes
        int localPort = -1, peerPort = -1;  // read once, when first looked for
    };
    std::unordered_map<curl_socket_t, SocketEntry> m_sockets;
    std::vector<std::shared_ptr<Request>> m_readable;  // noted in this turn, flushed at its end
};

}  // namespace vantrel::http
