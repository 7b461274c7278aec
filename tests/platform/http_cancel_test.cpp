// Cancel by closing the request handle at each phase, close from inside a callback,
// a blocking call cancelled from another thread, and a stress loop of transfers with
// random cancel points whose contexts are freed at HANDLE_CLOSING.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "http_client.h"
#include "servers.h"

using namespace htest;

namespace {

vtest::PythonServer& Py() { return vtest::PythonServer::Shared(); }

// A loopback listener that accepts (or not) and never reads: connects hang once its
// backlog is full, uploads stall once the socket buffers are.
class DeafListener {
public:
    // The zeroed sockaddr leaves the port at 0, so the kernel picks a free one and getsockname
    // reads it back for Port(). Tests can run side by side without a fixed port.
    explicit DeafListener(bool accept, int backlogFill = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 0), 0);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        for (int i = 0; i < backlogFill; ++i) {
            // Non-blocking, because the connects that no longer fit in the backlog would otherwise
            // hang the constructor itself. The sockets stay open in fillers_ so the queue remains
            // full for the test's lifetime.
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(c);
        }
        if (accept) {
            acceptor_ = std::thread([this] {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c >= 0) {
                    // A small receive buffer makes the sender's window close early, so an upload
                    // stalls after little data.
                    int small = 4096;
                    setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
                    std::lock_guard<std::mutex> lock(m_);
                    accepted_.push_back(c);
                }
            });
        }
    }
    // The shutdown comes first because it wakes an accept that is still blocked; without it the
    // join would hang when no client ever connected. fd_ is closed last, after the acceptor thread
    // can no longer use it.
    ~DeafListener() {
        ::shutdown(fd_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        for (int c : fillers_) ::close(c);
        for (int c : accepted_) ::close(c);
        ::close(fd_);
    }
    int Port() const { return port_; }

private:
    int fd_ = -1, port_ = 0;
    std::vector<int> fillers_, accepted_;
    std::thread acceptor_;
    std::mutex m_;
};

// Closes the handle once `when` has matched (or after the delay), then checks the end.
struct CancelCase {
    const char* name;
    DWORD_PTR api;  // the operation that must end as cancelled; 0: none outstanding
};

// api: the operation that must end cancelled (0: none was outstanding). maybe: it may
// also have completed just before the close, its completion already queued.
void ExpectCancelledEnd(AsyncRequest& r, DWORD_PTR api, bool maybe = false) {
    // An ASSERT here leaves only this helper, not the calling test. On a timeout r.h stays set, so
    // the destructor of r waits for HANDLE_CLOSING once more.
    ASSERT_TRUE(r.WaitClosed()) << "HANDLE_CLOSING arrives";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // nothing may follow it
    auto events = r.rec.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().status, WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING);
    size_t errors = 0;
    for (auto& e : events) {
        if (e.status != WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) continue;
        ++errors;
        // Both fields count: dwError says the operation was cancelled rather than failed, and
        // dwResult names the call that was outstanding when the handle closed.
        EXPECT_EQ(e.result.dwError, ERROR_WINHTTP_OPERATION_CANCELLED);
        EXPECT_EQ(e.result.dwResult, api);
    }
    if (maybe)
        EXPECT_LE(errors, 1u);
    else
        EXPECT_EQ(errors, api ? 1u : 0u);
    ExpectAsyncRules(r);
    // With h null, the destructor's Close() and WaitClosed() return at once instead of dealing
    // with a handle that is already gone.
    r.h = nullptr;
}

// No acceptor runs and eight fillers occupy a backlog of 0, so the connect gets no answer. The
// send is then the one outstanding call: one started, one REQUEST_ERROR for API_SEND_REQUEST.
TEST(HttpCancel, DuringConnect) {
    DeafListener deaf(false, 8);
    Session s(L"127.0.0.1", deaf.Port(), true);
    AsyncRequest r(s, L"/", {});
    ASSERT_TRUE(r.Start());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    r.Close();
    ExpectCancelledEnd(r, API_SEND_REQUEST);
}

TEST(HttpCancel, WhileWaitingForHeaders) {
    Session s(L"127.0.0.1", Py().Port(), true);
    AsyncRequest r(s, L"/bytes?size=10&delay_headers_ms=10000", {});
    ASSERT_TRUE(r.Start());
    // The recorder publishes an event after the driver's step for it has returned. Seeing
    // SENDREQUEST_COMPLETE here therefore means WinHttpReceiveResponse was already called, so the
    // close hits the receive and not a gap between two calls.
    ASSERT_TRUE(r.rec.WaitFor([](const Event& e) { return e.status == WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r.Close();
    ExpectCancelledEnd(r, API_RECEIVE_RESPONSE);
}

TEST(HttpCancel, DuringAStalledUpload) {
    DeafListener deaf(true);
    Session s(L"127.0.0.1", deaf.Port(), true);
    AsyncRequest::Options o;
    o.upload.assign(64 * 1024 * 1024, 'u');
    // One piece as large as the body gives a single 64 MiB WinHttpWriteData. That is far more than
    // the socket buffers hold, so this write cannot complete and is what the close cancels.
    o.piece = o.upload.size();
    AsyncRequest r(s, L"/upload", o, L"POST");
    ASSERT_TRUE(r.Start());
    ASSERT_TRUE(r.rec.WaitFor([](const Event& e) { return e.status == WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    r.Close();
    ExpectCancelledEnd(r, API_WRITE_DATA);
}

TEST(HttpCancel, MidBodyWithAReadOutstanding) {
    Session s(L"127.0.0.1", Py().Port(), true);
    AsyncRequest r(s, L"/bytes?size=100000&stall_after=1000&stall_ms=10000", {});
    ASSERT_TRUE(r.Start());
    // The first READ_COMPLETE already started the next read. The 200 ms after it let the rest of
    // the 1000 bytes arrive in case they came in several reads, so the last read is left waiting
    // in the stall.
    ASSERT_TRUE(r.rec.WaitFor([](const Event& e) { return e.status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    r.Close();
    ExpectCancelledEnd(r, API_READ_DATA);
    EXPECT_EQ(r.body.size(), 1000u);
}

TEST(HttpCancel, WhileTheReaderIsPaused) {
    Session s(L"127.0.0.1", Py().Port(), true);
    AsyncRequest r(s, L"/bytes?size=4000000", {});
    // Returning false stops the driver before it issues another read. Send, receive and one read
    // have completed by then, so the close finds nothing outstanding and no REQUEST_ERROR may
    // appear.
    r.hook = [](const Event& e) { return e.status != WINHTTP_CALLBACK_STATUS_READ_COMPLETE; };  // no next read
    ASSERT_TRUE(r.Start());
    ASSERT_TRUE(r.rec.WaitFor([](const Event& e) { return e.status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    r.Close();
    ExpectCancelledEnd(r, 0);
}

TEST(HttpCancel, CloseFromInsideCallbacks) {
    // One row per callback to close from. readFirst separates closing with a read pending from
    // closing between operations.
    struct Case {
        DWORD at;        // the notification in whose callback the handle is closed
        bool readFirst;  // start a read before closing: it ends cancelled
        DWORD_PTR api;   // what is cancelled
        bool maybe;      // the send may have finished already
        const wchar_t* path;
    };
    const wchar_t* stallLater = L"/bytes?size=100000&stall_after=50000&stall_ms=5000";
    const wchar_t* stallFirst = L"/bytes?size=100000&stall_after=0&stall_ms=5000";  // no body byte yet
    const Case cases[] = {{WINHTTP_CALLBACK_STATUS_READ_COMPLETE, false, 0, false, stallLater},
                          {WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE, true, API_READ_DATA, false, stallFirst},
                          {WINHTTP_CALLBACK_STATUS_SENDING_REQUEST, false, API_SEND_REQUEST, true, stallLater}};
    for (const auto& c : cases) {
        Session s(L"127.0.0.1", Py().Port(), true);
        AsyncRequest r(s, c.path, {});
        // Static because the read started in the hook outlives the hook's call; a local of the
        // lambda would be gone while the read could still write to it.
        static char buf[100];
        r.hook = [&](const Event& e) {
            if (e.status != c.at) return true;
            if (c.readFirst) {
                EXPECT_TRUE(WinHttpReadData(r.h, buf, sizeof buf, nullptr));
                // This read bypasses the driver's own counting, so it is added by hand. Otherwise
                // its cancelled completion would exceed the number of started calls in
                // ExpectAsyncRules.
                ++r.calls;
            }
            r.Close();
            // Every call on the closed handle is refused.
            DWORD n = 0;
            EXPECT_FALSE(WinHttpQueryDataAvailable(e.handle, &n));
            EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
            // False keeps the driver from going on to its next step with the handle just closed.
            return false;
        };
        ASSERT_TRUE(r.Start());
        ExpectCancelledEnd(r, c.api, c.maybe);
    }
}

// Receive() blocks on the delayed headers while the second thread closes the handle after 300 ms;
// the blocked call must return with the cancel error instead of waiting out the 10 s.
TEST(HttpCancel, BlockingCallCancelledFromAnotherThread) {
    Session s(L"127.0.0.1", Py().Port(), false);
    Request r(s, L"/bytes?size=10&delay_headers_ms=10000");
    ASSERT_TRUE(r.Send());
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        WinHttpCloseHandle(r.h);
    });
    EXPECT_FALSE(r.Receive());
    // The last error belongs to the calling thread, so it is read here right after Receive() and
    // before the join can disturb it.
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_OPERATION_CANCELLED);
    closer.join();
    // Cleared after the join, since the closer thread reads r.h, and so that the destructor of r
    // does not close the handle a second time.
    r.h = nullptr;
}

// ---- stress

struct StressContext {
    HINTERNET h = nullptr;
    // Target of the asynchronous reads, so it has to live until the handle is fully closed. That
    // is why the context is freed at HANDLE_CLOSING and not right after WinHttpCloseHandle.
    std::vector<char> buffer = std::vector<char>(8096);
    std::atomic<int> inside{0};
    uint64_t received = 0;
    // Both counters belong to the test and are shared by all contexts, so they outlast each single
    // context.
    std::atomic<int>* closings;
    std::atomic<int>* violations;
    bool ended = false;
};

// Chains send, receive and reads like an application would. The results of the chained calls are
// dropped on purpose: the test thread may close the handle at any moment, and then a refusal is a
// normal outcome.
void StressCallback(HINTERNET h, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* c = reinterpret_cast<StressContext*>(context);
    if (!c) return;
    // fetch_add returns the previous value, so anything but 0 means another callback for this
    // context is still running.
    if (c->inside.fetch_add(1) != 0 || vantrel::http::IsEngineThread()) ++*c->violations;
    bool chain = false;
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        chain = WinHttpReceiveResponse(h, nullptr);
        break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        chain = WinHttpReadData(h, c->buffer.data(), 8096, nullptr);
        break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        c->received += length;
        // A read of 0 bytes is the end of the body. It ends the chain, and from here on an error
        // counts as a violation.
        if (length == 0) c->ended = true;
        chain = length != 0 && WinHttpReadData(h, c->buffer.data(), 8096, nullptr);
        break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        if (c->ended) ++*c->violations;  // an error after the end: two completions
        c->ended = true;
        break;
    default:
        break;
    }
    (void)chain;
    (void)info;
    // Must precede the HANDLE_CLOSING branch, because inside is part of the context that is
    // deleted there.
    c->inside.fetch_sub(1);
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        ++*c->closings;
        delete c;  // the last notification: nothing may touch the context after this
    }
}

TEST(HttpCancel, StressWithRandomCancelPoints) {
    std::atomic<int> closings{0}, violations{0};
    // The fixed seed repeats the same sizes, paths and close times in each run; only the thread
    // timing varies.
    std::mt19937 rng(12345);
    const int rounds = 10, perRound = 20;
    for (int round = 0; round < rounds; ++round) {
        Session s(L"127.0.0.1", Py().Port(), true);
        std::vector<std::pair<HINTERNET, int>> requests;
        for (int i = 0; i < perRound; ++i) {
            // Sizes run from 0 to 299999 bytes, so empty bodies and bodies of many reads both
            // occur. About a third of them are also sent slowly.
            int size = static_cast<int>(rng() % 300000);
            std::string path = "/bytes?size=" + std::to_string(size) + (rng() % 3 == 0 ? "&trickle=20000&trickle_ms=3" : "");
            HINTERNET h = WinHttpOpenRequest(s.connect, nullptr, W(path).c_str(), nullptr, nullptr, nullptr, 0);
            ASSERT_NE(h, nullptr);
            auto* c = new StressContext;
            c->h = h;
            c->closings = &closings;
            c->violations = &violations;
            WinHttpSetStatusCallback(h, StressCallback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
            if (!WinHttpSendRequest(h, nullptr, 0, nullptr, 0, 0, reinterpret_cast<DWORD_PTR>(c))) {
                ADD_FAILURE() << GetLastError();
            }
            // An even number of milliseconds from 0 to 40. The loop below visits exactly these
            // values, so each handle is closed once; a draw of 20 gives 40, the last step.
            requests.emplace_back(h, 2 * static_cast<int>(rng() % 21));
        }
        // Close each at its own moment, from this thread; some after they finished.
        for (int t = 0; t <= 40; t += 2) {
            for (auto& [h, when] : requests)
                if (when == t) WinHttpCloseHandle(h);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (round % 2) {  // close the parents first half of the time
            WinHttpCloseHandle(s.connect);
            // Keeps the Session destructor from closing the connection handle again; it still
            // closes the session handle.
            s.connect = nullptr;
        }
    }
    // Closing is asynchronous, so this polls for up to about 10 s until all 200 contexts (10
    // rounds of 20) have reported HANDLE_CLOSING. The counters live on this stack and must not go
    // away earlier.
    for (int i = 0; i < 1000 && closings.load() < rounds * perRound; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(closings.load(), rounds * perRound);
    EXPECT_EQ(violations.load(), 0);
    EXPECT_TRUE(WaitForLayerThreads(0)) << vantrel::http::LiveLayerThreads();
}

}  // namespace
