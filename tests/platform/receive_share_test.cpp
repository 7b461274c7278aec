// Requests whose exchange has ended, with their handles still open: they hold no receive
// buffer, take no share of the session's receive budget and no place in its I/O loop. The
// platform's diagnostics count all three; both drivers.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http_client.h"
#include "servers.h"

using namespace htest;

namespace {

vtest::PythonServer& Py() { return vtest::PythonServer::Shared(); }

// Waits for a condition of the layer's own making (a transfer ending on the I/O thread).
bool Eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct Ending {
    const char* name;
    const wchar_t* path;
    const wchar_t* verb;
    DWORD error;  // of the read that ends the body
    bool read;    // false: the body is left in the buffer until the exchange has ended
};

const Ending kEndings[] = {
    {"read to its end", L"/bytes?size=300000&seed=3", nullptr, 0, true},
    {"a 404 read to its end", L"/bytes?size=5000&seed=3&status=404", nullptr, 0, true},
    {"no length, ended by the close", L"/bytes?size=200000&seed=3&nolength=1", nullptr, 0, true},
    {"HEAD", L"/bytes?size=300000&seed=3", L"HEAD", 0, true},
    {"cut short by the server", L"/bytes?size=300000&seed=3&cut=100000", nullptr, ERROR_WINHTTP_CONNECTION_ERROR, true},
    {"left unread", L"/bytes?size=1000&seed=3", nullptr, 0, false},
    {"cut short, read after its end", L"/bytes?size=300000&seed=3&cut=100000", nullptr, ERROR_WINHTTP_CONNECTION_ERROR,
     false},
};
constexpr std::size_t kUnread = 2;  // the endings whose bytes wait in the buffer
constexpr int kEach = 8;
// A body far larger than the receive cap: its transfer waits, paused, until it is read.
const Ending kWaiting = {"waits for its reader", L"/bytes?size=8000000&seed=4", nullptr, 0, false};

// One request of the crowd in either mode; unread bodies are read when Finish is called.
class Ended {
public:
    Ended(Session& s, const Ending& e) : m_ending(e), m_async(s.async) {
        if (m_async) {
            m_request = std::make_unique<AsyncRequest>(s, e.path, AsyncRequest::Options{}, e.verb);
            m_request->hook = [this](const Event& ev) {
                if (ev.status != WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE || m_ending.read) return true;
                // Holds the driver before its first read, with the whole body buffered.
                std::unique_lock<std::mutex> lock(m_gateMutex);
                m_gate.wait_for(lock, std::chrono::seconds(30), [this] { return m_open; });
                return true;
            };
            EXPECT_TRUE(m_request->Start()) << GetLastError();
            if (m_ending.read) Done();
        } else {
            m_blocking = std::make_unique<Request>(s, e.path, e.verb);
            EXPECT_TRUE(m_blocking->Send()) << GetLastError();
            EXPECT_TRUE(m_blocking->Receive()) << GetLastError();
            if (m_ending.read) Done();
        }
    }
    ~Ended() {
        if (m_request) Open();
    }
    HINTERNET Handle() const { return m_async ? m_request->h : m_blocking->h; }
    // Reads the body (async: lets the driver read it) and checks how it ended.
    void Done() {
        SCOPED_TRACE(m_ending.name);
        if (m_async) {
            Open();
            ASSERT_TRUE(m_request->WaitDone());
            EXPECT_EQ(m_request->error, m_ending.error);
        } else {
            std::string body;
            EXPECT_EQ(m_blocking->ReadAll(body), m_ending.error);
        }
    }

private:
    void Open() {
        std::lock_guard<std::mutex> lock(m_gateMutex);
        m_open = true;
        m_gate.notify_all();
    }
    const Ending& m_ending;
    const bool m_async;
    std::unique_ptr<AsyncRequest> m_request;
    std::unique_ptr<Request> m_blocking;
    std::mutex m_gateMutex;
    std::condition_variable m_gate;
    bool m_open = false;
};

TEST(ReceiveShare, EndedRequestsHoldNoBufferAndTakeNoShare) {
    using vantrel::http::ReceiveBuffersHeld;
    using vantrel::http::SessionLoadOf;
    const std::size_t before = ReceiveBuffersHeld();
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "blocking");
        Session s(L"127.0.0.1", Py().Port(), async);
        std::vector<std::unique_ptr<Ended>> crowd;
        for (const Ending& e : kEndings)
            for (int i = 0; i < kEach; ++i) crowd.push_back(std::make_unique<Ended>(s, e));
        // Every exchange has ended on the I/O thread; all handles are open.
        ASSERT_TRUE(Eventually([&] { return SessionLoadOf(s.session).receiving == 0; }));
        auto load = SessionLoadOf(s.session);
        EXPECT_EQ(load.running, 0u);
        EXPECT_EQ(load.contending, 0u);
        // Only the unread bodies keep their bytes.
        EXPECT_EQ(ReceiveBuffersHeld(), before + kUnread * kEach);
        for (std::size_t i = 0; i < crowd.size(); ++i)
            if (!kEndings[i / kEach].read) crowd[i]->Done();
        EXPECT_EQ(ReceiveBuffersHeld(), before);

        // Beside them, one transfer that waits for its reader, and one request not sent yet:
        // the crowd adds nothing to either count.
        Ended running(s, kWaiting);
        Request unsent(s, L"/bytes?size=10");
        ASSERT_TRUE(Eventually([&] { return SessionLoadOf(s.session).running == 1; }));
        load = SessionLoadOf(s.session);
        EXPECT_EQ(load.receiving, 1u);
        EXPECT_EQ(load.contending, 2u);
        running.Done();
        load = SessionLoadOf(s.session);
        EXPECT_EQ(load.receiving, 0u);
        EXPECT_EQ(load.running, 0u);
        EXPECT_EQ(ReceiveBuffersHeld(), before);
    }
}

}  // namespace
