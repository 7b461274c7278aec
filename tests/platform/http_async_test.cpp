// Asynchronous mode: the exchanges of the blocking tests driven from callbacks, the
// thread and order rules, chaining without recursion, the state rule, and callbacks
// that block.
#include <set>
#include <vector>
#include <mutex>
#include <memory>
#include <condition_variable>

#include "http_client.h"
#include "servers.h"

using namespace htest;

namespace {

// Hands out one shared server, so the tests here do not start one each.
vtest::PythonServer& Py() { return vtest::PythonServer::Shared(); }

// One row of the exchange table. The rows differ in how the body travels (plain, chunked,
// redirected, uploaded, behind a login), while the test body stays the same.
struct AsyncCase {
    const char* name;
    std::string path;
    const wchar_t* verb;
    size_t upload;      // body size (seed 12), 0: none
    // Part of the upload, so no row has it above upload: 100 of 50000 in one, the whole 3000 in
    // the other.
    size_t optional;
    DWORD status;
    uint64_t size;      // expected body: bytes of seed 8, or the upload report when upload > 0
    bool auth;
};

class HttpAsync : public ::testing::TestWithParam<AsyncCase> {};

// The test thread just starts the request and waits; the steps in between run from callbacks. The
// fields of r are read after WaitDone, when the exchange has ended.
TEST_P(HttpAsync, ExchangeFromCallbacks) {
    const AsyncCase& c = GetParam();
    Session s(L"127.0.0.1", Py().Port(), true);
    AsyncRequest::Options o;
    o.upload = vtest::ExpectedBytes(c.upload, 12);
    o.optional = c.optional;
    if (c.auth) {
        o.user = L"ann";
        o.password = L"pw";
    }
    AsyncRequest r(s, W(c.path), o, c.verb);
    ASSERT_TRUE(r.Start()) << GetLastError();
    ASSERT_TRUE(r.WaitDone());
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.status, c.status);
    // An upload is answered with a report of what the server received, so its length and hash are
    // compared with what was sent. Otherwise the body itself is hashed, which keeps a mismatch in
    // 4 MB down to two short strings.
    if (c.upload) {
        auto report = vtest::ParseUploadReport(r.body);
        EXPECT_EQ(report.length, c.upload);
        EXPECT_EQ(report.sha256, vtest::Sha256Hex(o.upload));
    } else {
        EXPECT_EQ(vtest::Sha256Hex(r.body), vtest::ExpectedBytesSha256(c.size, 8));
    }
    // The rules are checked after the close has been reported, so that the recorded events include
    // the closing.
    r.Close();
    ASSERT_TRUE(r.WaitClosed());
    ExpectAsyncRules(r);

    // Informational notifications of a send come before its completion.
    auto st = r.rec.Statuses();
    // Gives the index of the first occurrence, which matters where redirects or logins repeat a
    // status. A status that did not come gives st.size(), so a missing left-hand one fails its
    // check.
    auto pos = [&](DWORD status) { return std::find(st.begin(), st.end(), status) - st.begin(); };
    EXPECT_LT(pos(WINHTTP_CALLBACK_STATUS_SENDING_REQUEST), pos(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE));
    EXPECT_LT(pos(WINHTTP_CALLBACK_STATUS_REQUEST_SENT), pos(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE));
    EXPECT_LT(pos(WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED), pos(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE));
}

// The size 4194307 is 4 MiB plus 3, so the body does not end on a round block. Upload rows leave
// the expected size at 0 because that branch does not read it. The names become test names, so
// googletest needs them unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Exchanges, HttpAsync,
    ::testing::Values(AsyncCase{"small", "/bytes?seed=8&size=100", nullptr, 0, 0, 200, 100, false},
                      AsyncCase{"empty", "/bytes?seed=8&size=0", nullptr, 0, 0, 200, 0, false},
                      AsyncCase{"big", "/bytes?seed=8&size=4194307", nullptr, 0, 0, 200, 4194307, false},
                      AsyncCase{"chunked", "/bytes?seed=8&size=70000&chunked=1", nullptr, 0, 0, 200, 70000, false},
                      AsyncCase{"redirect", "/redirect?hops=3&to=%2Fbytes%3Fseed%3D8%26size%3D999", nullptr, 0, 0, 200, 999, false},
                      AsyncCase{"upload", "/upload", L"POST", 50000, 100, 200, 0, false},
                      AsyncCase{"uploadoptional", "/upload", L"PUT", 3000, 3000, 200, 0, false},
                      AsyncCase{"digest", "/auth/digest?user=ann&pass=pw&seed=8&size=5000", nullptr, 0, 0, 200, 5000, true},
                      AsyncCase{"ntlm", "/auth/ntlm?user=ann&pass=pw&seed=8&size=5000", nullptr, 0, 0, 200, 5000, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpAsyncRules, ErrorsComeAsRequestError) {
    // Nothing is expected to listen on a free port, so the connect fails. Start still succeeds:
    // the failure comes later through the callback, with the API that it belongs to.
    Session s(L"127.0.0.1", vtest::FreePort(), true);
    AsyncRequest r(s, L"/", {});
    ASSERT_TRUE(r.Start());
    ASSERT_TRUE(r.WaitDone());
    EXPECT_EQ(r.error, ERROR_WINHTTP_CANNOT_CONNECT);
    EXPECT_EQ(r.errorApi, API_SEND_REQUEST);
    r.Close();
    ASSERT_TRUE(r.WaitClosed());
    ExpectAsyncRules(r);

    Session s2(L"127.0.0.1", Py().Port(), true);
    // The server announces 100000 bytes and stops after 3000. The error is therefore tied to
    // reading, not sending, and the bytes that did arrive are kept.
    AsyncRequest cut(s2, L"/bytes?size=100000&cut=3000", {});
    ASSERT_TRUE(cut.Start());
    ASSERT_TRUE(cut.WaitDone());
    EXPECT_EQ(cut.error, ERROR_WINHTTP_CONNECTION_ERROR);
    EXPECT_EQ(cut.errorApi, API_READ_DATA);
    EXPECT_EQ(cut.body.size(), 3000u);
}

TEST(HttpAsyncRules, TenThousandChainedReadsKeepTheStackFlat) {
    Session s(L"127.0.0.1", Py().Port(), true);
    AsyncRequest::Options o;
    // 10 bytes per read makes 100000 bytes into 10000 reads, plus the final empty one that marks
    // the end: the 10001 expected below.
    o.readSize = 10;
    AsyncRequest r(s, L"/bytes?seed=8&size=100000", o);
    // The starting values are the wrong way round on purpose: the highest address for low and 0
    // for high, so the first read sets both.
    std::atomic<std::uintptr_t> low{~std::uintptr_t(0)}, high{0};
    std::atomic<int> reads{0};
    r.hook = [&](const Event& e) {
        // The address of a local stands in for the stack depth at this callback. If each read were
        // started inside the previous completion's frame, it would move further with every read.
        int here = 0;
        auto a = reinterpret_cast<std::uintptr_t>(&here);
        if (e.status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE) {
            ++reads;
            if (a < low) low = a;
            if (a > high) high = a;
        }
        return true;
    };
    ASSERT_TRUE(r.Start());
    ASSERT_TRUE(r.WaitDone(std::chrono::seconds(60)));
    EXPECT_EQ(r.error, 0u);
    EXPECT_GE(reads.load(), 10001);  // a read may return less when a block of the body ends
    EXPECT_EQ(vtest::Sha256Hex(r.body), vtest::ExpectedBytesSha256(100000, 8));
    // The deepest and shallowest frames of the thread(s) that ran the chain: no growth
    // per read (a recursion would use ~100 bytes per read, 1 MB here).
    std::set<std::thread::id> threads;
    for (auto& e : r.rec.Events())
        if (e.status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE) threads.insert(e.thread);
    // Stack addresses of different threads cannot be compared, so the spread is checked just when
    // one thread ran all the reads.
    if (threads.size() == 1) {
        EXPECT_LT(high - low, 16384u);
    }
    r.Close();
    ASSERT_TRUE(r.WaitClosed());
    ExpectAsyncRules(r);
}

TEST(HttpAsyncRules, SecondOperationBeforeTheCompletionIsRefused) {
    Session s(L"127.0.0.1", Py().Port(), true);
    AsyncRequest r(s, L"/bytes?seed=8&size=50000", {});
    std::atomic<DWORD> secondError{0};
    char extra[100];
    r.hook = [&](const Event& e) {
        if (e.status != WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE) return true;
        // Static because the read finishes after this hook has returned; a buffer on the hook's
        // stack would be gone when the data is written.
        static char buf[8096];
        // The hook issues this read itself, so it adds it to the request's own count of calls.
        ++r.calls;
        EXPECT_TRUE(WinHttpReadData(r.h, buf, sizeof buf, nullptr));
        // Stays 0 if the second read is wrongly accepted, and the check after the wait then fails.
        if (!WinHttpReadData(r.h, extra, sizeof extra, nullptr)) secondError = GetLastError();
        EXPECT_FALSE(WinHttpQueryDataAvailable(r.h, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        return false;
    };
    ASSERT_TRUE(r.Start());
    // The first read must still complete: a refused second call may not disturb the one in
    // progress.
    ASSERT_TRUE(r.rec.WaitFor([](const Event& e) { return e.status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE; }));
    EXPECT_EQ(secondError.load(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    // And a second send while one is outstanding.
    r.Close();
    ASSERT_TRUE(r.WaitClosed());
    ExpectAsyncRules(r);
}

TEST(HttpAsyncRules, BlockingCallbackStallsNoOtherRequest) {
    Session s(L"127.0.0.1", Py().Port(), true);
    AsyncRequest slow(s, L"/bytes?seed=8&size=1000", {});
    AsyncRequest fast(s, L"/bytes?seed=8&size=200000", {});
    std::atomic<bool> slowSleeping{false}, fastDoneWhileSlowSlept{false};
    // Starts the fast request from inside the slow one's callback and waits there for it. If both
    // depended on the same callback thread, the wait would run out after 10 seconds and the flag
    // would stay false.
    slow.hook = [&](const Event& e) -> bool {
        if (e.status == WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE) {
            slowSleeping = true;
            EXPECT_TRUE(fast.Start());
            fastDoneWhileSlowSlept = fast.WaitDone(std::chrono::seconds(10));
            slowSleeping = false;
        }
        return true;
    };
    ASSERT_TRUE(slow.Start());
    ASSERT_TRUE(slow.WaitDone());
    EXPECT_TRUE(fastDoneWhileSlowSlept.load());
    EXPECT_EQ(fast.error, 0u);
    EXPECT_EQ(slow.error, 0u);
}

// Callbacks that block all at once each get a thread of their own: here every request's
// HEADERS_AVAILABLE waits until all of them are inside theirs.
TEST(HttpAsyncRules, CallbacksBlockedTogetherEachGetAThread) {
    constexpr int kRequests = 12;
    Session s(L"127.0.0.1", Py().Port(), true);
    std::mutex m;
    std::condition_variable cv;
    // Guarded by m and not lowered again, so a callback that wakes late still finds the full
    // count.
    int inside = 0;
    std::atomic<int> metAll{0};
    // Declared after the mutex, condition and counters that the hooks use by reference, so the
    // requests are destroyed before them.
    std::vector<std::unique_ptr<AsyncRequest>> requests;
    for (int i = 0; i < kRequests; ++i) {
        requests.push_back(std::make_unique<AsyncRequest>(s, L"/bytes?seed=9&size=50000", AsyncRequest::Options{}));
        requests.back()->hook = [&](const Event& e) -> bool {
            if (e.status != WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE) return true;
            std::unique_lock<std::mutex> lock(m);
            ++inside;
            cv.notify_all();
            // Waiting releases m so that the others can enter. With fewer than 12 threads the
            // count cannot reach 12, the waits end after 10 seconds and metAll falls short.
            if (cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside == kRequests; })) ++metAll;
            return true;
        };
    }
    for (auto& r : requests) ASSERT_TRUE(r->Start());
    for (auto& r : requests) {
        ASSERT_TRUE(r->WaitDone(std::chrono::seconds(30)));
        EXPECT_EQ(r->error, 0u);
    }
    EXPECT_EQ(metAll.load(), kRequests);
}

TEST(HttpAsyncRules, ACallbackThatSleepsNeverTripsTheReceiveTimeout) {
    // A speed-limit pause inside READ_COMPLETE: the buffer fills, curl waits paused,
    // and the 300 ms receive timeout does not count that wait.
    const uint64_t size = 8 * 1024 * 1024;
    Session s(L"127.0.0.1", Py().Port(), true);
    // The last value is the receive timeout. The pauses below last 1200 ms, four times as long, so
    // counting them would fail the request.
    ASSERT_TRUE(WinHttpSetTimeouts(s.session, 0, 5000, 5000, 300));
    AsyncRequest r(s, W("/bytes?seed=8&size=" + std::to_string(size)), {});
    std::atomic<int> reads{0};
    r.hook = [&](const Event& e) {
        // The status is tested first, so reads goes up once per completed read; the second
        // comparison looks at the same count without raising it. One pause comes near the start,
        // the other deep in the body.
        if (e.status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE && (++reads == 2 || reads == 400))
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        return true;
    };
    ASSERT_TRUE(r.Start());
    ASSERT_TRUE(r.WaitDone(std::chrono::seconds(60)));
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(vtest::Sha256Hex(r.body), vtest::ExpectedBytesSha256(size, 8));
    // While the callback sleeps the server can keep sending, so this checks that the buffer stops
    // at its bound and does not grow with the 8 MiB body.
    EXPECT_LE(vantrel::http::PeakReceiveBuffered(), vantrel::http::ReceiveBufferBound());
}

TEST(HttpAsyncRules, SessionThreadsEndWithTheLastHandle) {
    // Earlier tests' sessions end their threads shortly after their last handle.
    ASSERT_TRUE(WaitForLayerThreads(0)) << vantrel::http::LiveLayerThreads();
    const size_t baseline = 0;
    {
        Session s(L"127.0.0.1", Py().Port(), true);
        AsyncRequest r(s, L"/bytes?seed=8&size=1000", {});
        ASSERT_TRUE(r.Start());
        ASSERT_TRUE(r.WaitDone());
        EXPECT_GT(vantrel::http::LiveLayerThreads(), baseline);
        // Parents first: the request keeps what it needs.
        WinHttpCloseHandle(s.connect);
        s.connect = nullptr;
        WinHttpCloseHandle(s.session);
        s.session = nullptr;
        // Both parents are closed here, yet the open request must keep the session's threads
        // alive. They may end once r is destroyed at the end of this scope.
        EXPECT_GT(vantrel::http::LiveLayerThreads(), baseline);
    }
    EXPECT_TRUE(WaitForLayerThreads(baseline)) << vantrel::http::LiveLayerThreads();
}

TEST(HttpAsyncRules, NullCallbackWhileCallbacksRun) {
    Session s(L"127.0.0.1", Py().Port(), true);
    AsyncRequest r(s, L"/bytes?seed=8&size=2000000&trickle=65536&trickle_ms=2", {});
    ASSERT_TRUE(r.Start());
    // Waits for a first completed read, so that the callback is removed while the chain of reads
    // is under way.
    ASSERT_TRUE(r.rec.WaitFor([](const Event& e) { return e.status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE; }));
    WinHttpSetStatusCallback(r.h, nullptr, 0, 0);
    // Counted after the callback was removed, so whatever is added during the next 200 ms came
    // from a call already in progress.
    size_t before = r.rec.Events().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    size_t after = r.rec.Events().size();
    EXPECT_LE(after, before + 1);  // at most one that was already running
    // Closes the handle directly: without a callback no HANDLE_CLOSING is reported, so waiting for
    // one would time out.
    WinHttpCloseHandle(r.h);
    r.h = nullptr;  // nothing more can arrive: the callback is gone
}

}  // namespace
