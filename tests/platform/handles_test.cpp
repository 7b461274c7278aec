// Handle table, handle kinds, options, timeouts, status callbacks and close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http/diagnostics.h"
#include "platform/kernel.h"
#include "platform/winhttp.h"

namespace {

// A snapshot of one callback call. Plain values are copied out of the payload while the callback
// runs, so a test can look at them after the call has returned and the handle is gone.
struct Seen {
    HINTERNET handle;
    DWORD status;
    HINTERNET info;  // HANDLE_CREATED / HANDLE_CLOSING payload
    DWORD length;
    // The recording thread. In blocking mode it must equal the test's own thread; in asynchronous
    // mode a HANDLE_CLOSING must come from another one.
    std::thread::id thread;
    bool engineThread;
};

// Guards g_seen, which callback threads append to while the test thread reads, counts or empties
// it. The list is shared by the whole test program, so a test that counts events calls TakeSeen
// first to drop leftovers.
std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<Seen> g_seen;

// The callback under observation. It may run on whatever thread delivers the notification, so it
// builds the entry from its arguments and the current thread first and takes the lock just for the
// append and the wake-up.
void Record(HINTERNET handle, DWORD_PTR, DWORD status, LPVOID info, DWORD length) {
    Seen s{handle, status, nullptr, length, std::this_thread::get_id(), vantrel::http::IsEngineThread()};
    // Other statuses carry different payloads or none, so the pointer is read as a HINTERNET only
    // for these two statuses and only when the length matches. Otherwise info stays null and a
    // comparison with a real handle fails.
    if ((status == WINHTTP_CALLBACK_STATUS_HANDLE_CREATED || status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) &&
        info && length == sizeof(HINTERNET))
        s.info = *static_cast<HINTERNET*>(info);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_seen.push_back(s);
    g_changed.notify_all();
}

// Does nothing, but its address differs from Record's, so a test can tell which function comes
// back as the previous callback and can silence a parent without clearing it.
void OtherCallback(HINTERNET, DWORD_PTR, DWORD, LPVOID, DWORD) {}

// Swapping under the lock both returns the events and leaves g_seen empty, so an event is handed
// out once and one arriving meanwhile lands in the next batch.
std::vector<Seen> TakeSeen() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<Seen> out;
    out.swap(g_seen);
    return out;
}

// Waits up to 10 seconds until at least count entries have this status, and returns false on
// timeout. The predicate recounts the list under the lock at each wake-up, so events that came
// before the call count too. Entries stay in the list for a later TakeSeen.
bool WaitForStatusCount(DWORD status, size_t count) {
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_changed.wait_for(lock, std::chrono::seconds(10), [&] {
        size_t n = 0;
        for (auto& s : g_seen) n += s.status == status;
        return n >= count;
    });
}

// Polls, since a thread's end is not signalled through g_changed: 500 tries 10 ms apart give about
// 5 seconds. Fewer threads than count also passes, because threads left from earlier tests may end
// during the wait.
bool WaitForLayerThreads(size_t count) {
    for (int i = 0; i < 500; ++i) {
        if (vantrel::http::LiveLayerThreads() <= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Opens a session, connection and request in a chain. A constructor cannot use ASSERT, so a failed
// step leaves its own handle and the later ones null, and checking request alone proves that the
// whole chain opened.
struct Handles {
    HINTERNET session = nullptr, connect = nullptr, request = nullptr;
    // The flags go to WinHttpOpen, which is where WinHTTP chooses between blocking and
    // asynchronous mode; the connection and request take the mode from their session.
    explicit Handles(DWORD flags = 0) {
        session = WinHttpOpen(L"handles-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, flags);
        connect = session ? WinHttpConnect(session, L"127.0.0.1", 80, 0) : nullptr;
        request = connect ? WinHttpOpenRequest(connect, nullptr, L"/x", nullptr, nullptr, nullptr, 0) : nullptr;
    }
    // Closes children before parents and skips nulls. A test that closes one of these itself must
    // null the field, or the handle would be closed a second time here.
    ~Handles() {
        if (request) WinHttpCloseHandle(request);
        if (connect) WinHttpCloseHandle(connect);
        if (session) WinHttpCloseHandle(session);
    }
};

// Every operation that takes a handle, as one call each, for the bad-handle tables.
struct HandleCall {
    const char* name;
    std::function<bool(HINTERNET)> call;  // true when the call reported success
};

// The arguments other than the handle are ordinary ones, so that a failure can be put down to the
// handle. Each lambda reduces its API's own failure value (null, FALSE or the invalid-callback
// constant) to false.
std::vector<HandleCall> AllCalls() {
    // Static because the lambdas capture nothing and yet take its address; it must also outlive
    // this function, as the calls run after it returns.
    static DWORD value = WINHTTP_DISABLE_REDIRECTS;
    return {
        {"Connect", [](HINTERNET h) { return WinHttpConnect(h, L"127.0.0.1", 80, 0) != nullptr; }},
        {"OpenRequest", [](HINTERNET h) { return WinHttpOpenRequest(h, nullptr, L"/", nullptr, nullptr, nullptr, 0) != nullptr; }},
        {"CloseHandle", [](HINTERNET h) { return WinHttpCloseHandle(h) != FALSE; }},
        {"SetOption", [](HINTERNET h) { return WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &value, sizeof value) != FALSE; }},
        {"SetTimeouts", [](HINTERNET h) { return WinHttpSetTimeouts(h, 0, 1000, 1000, 1000) != FALSE; }},
        {"SetStatusCallback", [](HINTERNET h) { return WinHttpSetStatusCallback(h, OtherCallback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) != WINHTTP_INVALID_STATUS_CALLBACK; }},
        {"SendRequest", [](HINTERNET h) { return WinHttpSendRequest(h, nullptr, 0, nullptr, 0, 0, 0) != FALSE; }},
        {"WriteData", [](HINTERNET h) { DWORD n = 0; return WinHttpWriteData(h, "x", 1, &n) != FALSE; }},
        {"ReceiveResponse", [](HINTERNET h) { return WinHttpReceiveResponse(h, nullptr) != FALSE; }},
        {"QueryHeaders", [](HINTERNET h) { DWORD v = 0, len = sizeof v; return WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &v, &len, nullptr) != FALSE; }},
        {"QueryAuthSchemes", [](HINTERNET h) { DWORD a = 0, b = 0, c = 0; return WinHttpQueryAuthSchemes(h, &a, &b, &c) != FALSE; }},
        {"SetCredentials", [](HINTERNET h) { return WinHttpSetCredentials(h, WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_BASIC, L"u", L"p", nullptr) != FALSE; }},
        {"QueryDataAvailable", [](HINTERNET h) { DWORD n = 0; return WinHttpQueryDataAvailable(h, &n) != FALSE; }},
        {"ReadData", [](HINTERNET h) { char b[4]; DWORD n = 0; return WinHttpReadData(h, b, sizeof b, &n) != FALSE; }},
    };
}

TEST(Handles, UnknownHandlesFailWithInvalidHandle) {
    // Keeps the value of a handle that was valid once. The inner scope closes it, and no handle is
    // opened afterwards in this test, as every later call is expected to fail.
    HINTERNET closed;
    {
        Handles h;
        ASSERT_NE(h.request, nullptr);
        closed = h.request;
    }
    int local = 0;
    // Four kinds of bad value: null, a closed handle, the address of real memory that was never a
    // handle, and a number that is no usable address. The last shows that a value has to be looked
    // up before anything is read through it.
    const HINTERNET bad[] = {nullptr, closed, reinterpret_cast<HINTERNET>(&local),
                             reinterpret_cast<HINTERNET>(static_cast<std::uintptr_t>(1))};
    for (const auto& c : AllCalls()) {
        for (HINTERNET h : bad) {
            // Clears the error first, so that a code left by the previous call cannot satisfy the
            // check below.
            SetLastError(0);
            EXPECT_FALSE(c.call(h)) << c.name;
            EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << c.name << " handle " << h;
        }
    }
}

TEST(Handles, WrongKindFailsWithIncorrectHandleType) {
    Handles h;
    ASSERT_NE(h.request, nullptr);
    // Which calls reject which kinds: creating calls need their parent kind, request
    // operations need a request; options and timeouts accept what WinHTTP accepts.
    struct Case {
        const char* call;
        // Points at the field in h, and is read when the call is made.
        HINTERNET* handle;
    };
    // CloseHandle and SetStatusCallback have no row because they work on sessions, connections and
    // requests alike. SetTimeouts has just the connection, since sessions and requests accept it.
    std::vector<Case> cases = {
        {"Connect", &h.connect},          {"Connect", &h.request},
        {"OpenRequest", &h.session},      {"OpenRequest", &h.request},
        {"SetOption", &h.session},        {"SetOption", &h.connect},
        {"SetTimeouts", &h.connect},
        {"SendRequest", &h.session},      {"SendRequest", &h.connect},
        {"WriteData", &h.connect},        {"ReceiveResponse", &h.session},
        {"QueryHeaders", &h.connect},     {"QueryAuthSchemes", &h.session},
        {"SetCredentials", &h.connect},   {"QueryDataAvailable", &h.session},
        {"ReadData", &h.connect},
    };
    auto calls = AllCalls();
    for (const auto& c : cases) {
        // Catches a row whose name matches no entry of AllCalls; without it a misspelt row would
        // run nothing and still pass.
        bool found = false;
        for (const auto& call : calls) {
            if (std::string(call.name) != c.call) continue;
            found = true;
            SetLastError(0);
            EXPECT_FALSE(call.call(*c.handle)) << c.call;
            EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_TYPE) << c.call;
        }
        EXPECT_TRUE(found) << c.call;
    }
}

TEST(Handles, OpenChecksAccessTypeAndProxy) {
    struct Case {
        DWORD access;
        LPCWSTR proxy;
        bool ok;
    };
    // A named proxy needs a non-empty proxy string, so null and L"" both fail, while the two other
    // valid access types work without one. Values outside the accepted set fail as a bad
    // parameter.
    const Case cases[] = {
        {WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, true},
        {WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, true},
        {WINHTTP_ACCESS_TYPE_NAMED_PROXY, L"127.0.0.1:3128", true},
        {WINHTTP_ACCESS_TYPE_NAMED_PROXY, nullptr, false},
        {WINHTTP_ACCESS_TYPE_NAMED_PROXY, L"", false},
        {2, nullptr, false},
        {4, nullptr, false},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        HINTERNET s = WinHttpOpen(L"agent", c.access, c.proxy, nullptr, 0);
        EXPECT_EQ(s != nullptr, c.ok) << c.access;
        if (s)
            EXPECT_TRUE(WinHttpCloseHandle(s));
        else
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST(Handles, ConnectTakesOnlyAHostName) {
    HINTERNET s = WinHttpOpen(L"a", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    ASSERT_NE(s, nullptr);
    const struct {
        std::wstring name;
        bool accepted;
    } cases[] = {
        {L"localhost", true},
        {L"example.com", true},
        {L"Example.COM.", true},
        {L"a-b_c.d9", true},
        {L"h\u00e9te.example", true},
        {L"127.0.0.1", true},
        {L"::1", true},
        {L"2001:db8::7", true},
        {L"::ffff:127.0.0.1", true},
        {L"", false},
        {L"evil@127.0.0.1", false},
        {L"host/x?", false},
        {L"host?x", false},
        {L"host#x", false},
        {L"a\\b", false},
        {L"ho st", false},
        {L"host\t", false},
        {L"host\r\nX-Injected: 1", false},
        {L"host\x7f", false},
        {L"host:80", false},
        {L"[::1]", false},
        {L"::1%eth0", false},
        {L"1::2::3", false},
        {L"host..x", false},
        {L".host", false},
        {L"-host", false},
        {L"host-", false},
        {L"127.1", false},
        {L"1.2.3.4.5", false},
        {L"256.0.0.1", false},
        {L"a%2Fb", false},
        {std::wstring(64, L'a') + L".com", false},
        {std::wstring(63, L'a') + L".com", true},
    };
    for (const auto& c : cases) {
        // Prints the name in escaped form, so rows with control characters stay readable in a
        // failure message.
        SCOPED_TRACE(testing::Message() << "name " << testing::PrintToString(c.name));
        SetLastError(0);
        HINTERNET h = WinHttpConnect(s, c.name.c_str(), 80, 0);
        EXPECT_EQ(h != nullptr, c.accepted);
        if (h)
            WinHttpCloseHandle(h);
        else
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    WinHttpCloseHandle(s);
}

TEST(Handles, QueryOptionGivesTheRequestUrl) {
    HINTERNET s = WinHttpOpen(L"a", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    ASSERT_NE(s, nullptr);
    HINTERNET c = WinHttpConnect(s, L"Example.COM", 8443, 0);
    ASSERT_NE(c, nullptr);
    // The expected URL shows what is normalised: the host becomes lower case, the space becomes
    // %20 and the fragment is dropped. The secure flag gives https, and the port is written out
    // because 8443 is not the default.
    HINTERNET r = WinHttpOpenRequest(c, nullptr, L"/a b?q=1#frag", nullptr, nullptr, nullptr, WINHTTP_FLAG_SECURE);
    ASSERT_NE(r, nullptr);
    const std::wstring expected = L"https://example.com:8443/a%20b?q=1";
    // The usual two-step query: a null buffer fails but reports the bytes needed. The URL has 34
    // characters, so the first length is 35 wide characters, terminator included; after the
    // successful call it is 34, without the terminator.
    DWORD length = 0;
    EXPECT_FALSE(WinHttpQueryOption(r, WINHTTP_OPTION_URL, nullptr, &length));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, (expected.size() + 1) * sizeof(wchar_t));
    std::wstring url(length / sizeof(wchar_t), L'?');
    EXPECT_TRUE(WinHttpQueryOption(r, WINHTTP_OPTION_URL, url.data(), &length));
    EXPECT_EQ(length, expected.size() * sizeof(wchar_t));
    // Compares through c_str() because url still holds 35 characters, the last being the
    // terminator; comparing the whole string object would fail.
    EXPECT_EQ(url.c_str(), expected);
    EXPECT_FALSE(WinHttpQueryOption(r, WINHTTP_OPTION_URL, url.data(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(WinHttpQueryOption(r, WINHTTP_OPTION_REDIRECT_POLICY, url.data(), &length));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INVALID_OPTION);
    EXPECT_FALSE(WinHttpQueryOption(c, WINHTTP_OPTION_URL, url.data(), &length));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    WinHttpCloseHandle(r);
    WinHttpCloseHandle(c);
    WinHttpCloseHandle(s);
}

TEST(Handles, ConnectChecksServerAndReserved) {
    HINTERNET s = WinHttpOpen(L"a", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(WinHttpConnect(s, nullptr, 80, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WinHttpConnect(s, L"", 80, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The last argument is reserved and must be 0.
    EXPECT_EQ(WinHttpConnect(s, L"host", 80, 1), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // INTERNET_DEFAULT_PORT is 0 in WinHTTP and leaves the port to the request's scheme, so port 0
    // must not be refused here.
    HINTERNET c = WinHttpConnect(s, L"host", INTERNET_DEFAULT_PORT, 0);
    ASSERT_NE(c, nullptr);
    // A verb that is no HTTP token could split the request line.
    EXPECT_EQ(WinHttpOpenRequest(c, L"GET /evil HTTP/1.1\r\nX:", L"/", nullptr, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The referrer ends up in a header line, so a line break in it is refused like one in the
    // verb.
    EXPECT_EQ(WinHttpOpenRequest(c, L"GET", L"/", nullptr, L"http://a/\r\nX: y", nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // WinHTTP takes the accepted types as an array ended by a null pointer, not with a count.
    LPCWSTR accept[] = {L"text/html", L"*/*", nullptr};
    HINTERNET r = WinHttpOpenRequest(c, L"POST", L"/a b?q#frag", L"HTTP/1.1", L"http://ref/", accept,
                                     WINHTTP_FLAG_SECURE);
    EXPECT_NE(r, nullptr);
    EXPECT_TRUE(WinHttpCloseHandle(r));
    EXPECT_TRUE(WinHttpCloseHandle(c));
    EXPECT_TRUE(WinHttpCloseHandle(s));
}

TEST(Handles, SetOptionTakesDisableRedirectsOnRequests) {
    Handles h;
    ASSERT_NE(h.request, nullptr);
    DWORD redirects = WINHTTP_DISABLE_REDIRECTS;
    EXPECT_TRUE(WinHttpSetOption(h.request, WINHTTP_OPTION_DISABLE_FEATURE, &redirects, sizeof redirects));

    struct Case {
        DWORD option;
        DWORD value;
        DWORD length;
        DWORD error;
    };
    // Each row breaks one thing: a length shorter than a DWORD, a value the option does not take,
    // or an unknown option. A known option with a bad value gives ERROR_INVALID_PARAMETER, an
    // unknown one ERROR_WINHTTP_INVALID_OPTION.
    const Case cases[] = {
        {WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_REDIRECTS, 2, ERROR_INVALID_PARAMETER},
        {WINHTTP_OPTION_DISABLE_FEATURE, 0x100, 4, ERROR_INVALID_PARAMETER},
        {12345, 1, 4, ERROR_WINHTTP_INVALID_OPTION},
        {0, 1, 4, ERROR_WINHTTP_INVALID_OPTION},
        {WINHTTP_OPTION_REDIRECT_POLICY, 7, 4, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        // The API takes a non-const pointer, so the constant row needs a writable copy.
        DWORD v = c.value;
        SetLastError(0);
        EXPECT_FALSE(WinHttpSetOption(h.request, c.option, &v, c.length)) << c.option;
        EXPECT_EQ(GetLastError(), c.error) << c.option;
    }
    EXPECT_FALSE(WinHttpSetOption(h.request, WINHTTP_OPTION_DISABLE_FEATURE, nullptr, 4));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Handles, SetTimeouts) {
    Handles h;
    ASSERT_NE(h.request, nullptr);
    EXPECT_TRUE(WinHttpSetTimeouts(h.session, 0, 60000, 30000, 30000));
    // -1 is the lowest value accepted and is WinHTTP's infinite wait; -2 below is refused.
    EXPECT_TRUE(WinHttpSetTimeouts(h.request, -1, -1, 100, 100));
    EXPECT_FALSE(WinHttpSetTimeouts(h.request, 0, -2, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Handles, CallbackIsInheritedAtCreationOnly) {
    TakeSeen();
    HINTERNET s = WinHttpOpen(L"a", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    ASSERT_NE(s, nullptr);
    // The session had no callback, so the previous one is null. It is set after the session was
    // opened, so the session's own creation is not recorded.
    EXPECT_EQ(WinHttpSetStatusCallback(s, Record, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0), nullptr);
    HINTERNET c = WinHttpConnect(s, L"127.0.0.1", 80, 0);
    HINTERNET r = WinHttpOpenRequest(c, nullptr, L"/", nullptr, nullptr, nullptr, 0);
    ASSERT_NE(r, nullptr);
    // Changing the parent's callback later leaves the children's alone.
    EXPECT_EQ(WinHttpSetStatusCallback(s, OtherCallback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0), Record);
    // The request's own callback: the inherited one comes back as "previous".
    EXPECT_EQ(WinHttpSetStatusCallback(r, Record, WINHTTP_CALLBACK_FLAG_HANDLES, 0), Record);
    EXPECT_TRUE(WinHttpCloseHandle(r));
    EXPECT_TRUE(WinHttpCloseHandle(c));
    EXPECT_TRUE(WinHttpCloseHandle(s));

    auto seen = TakeSeen();
    // Two creations and two closings, of connection and request. The session's closing goes to
    // OtherCallback, so it is missing here. The request still reports its closing because its
    // narrowed flags include handle events.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].status, WINHTTP_CALLBACK_STATUS_HANDLE_CREATED);
    EXPECT_EQ(seen[0].handle, c);
    EXPECT_EQ(seen[0].info, c);
    EXPECT_EQ(seen[1].status, WINHTTP_CALLBACK_STATUS_HANDLE_CREATED);
    EXPECT_EQ(seen[1].info, r);
    EXPECT_EQ(seen[2].status, WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING);
    EXPECT_EQ(seen[2].info, r);
    EXPECT_EQ(seen[2].length, sizeof(HINTERNET));
    EXPECT_EQ(seen[3].status, WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING);
    EXPECT_EQ(seen[3].info, c);
    for (auto& x : seen) EXPECT_EQ(x.thread, std::this_thread::get_id());  // blocking: the caller's
}

TEST(Handles, NotificationFlagsFilter) {
    TakeSeen();
    Handles h;
    ASSERT_NE(h.request, nullptr);
    // HANDLE_CLOSING is not in the flags: nothing arrives.
    WinHttpSetStatusCallback(h.request, Record, WINHTTP_CALLBACK_FLAG_RESOLVE_NAME, 0);
    EXPECT_TRUE(WinHttpCloseHandle(h.request));
    h.request = nullptr;
    // A null callback removes the connection's notifications, so its close below must add nothing
    // to the list either.
    WinHttpSetStatusCallback(h.connect, nullptr, 0, 0);
    EXPECT_TRUE(WinHttpCloseHandle(h.connect));
    h.connect = nullptr;
    EXPECT_TRUE(TakeSeen().empty());
}

TEST(Handles, InvalidCallbackValueIsRejected) {
    Handles h;
    SetLastError(0);
    EXPECT_EQ(WinHttpSetStatusCallback(h.request, WINHTTP_INVALID_STATUS_CALLBACK, 0, 0),
              WINHTTP_INVALID_STATUS_CALLBACK);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Handles, DoubleCloseFails) {
    HINTERNET s = WinHttpOpen(L"a", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(WinHttpCloseHandle(s));
    SetLastError(0);
    EXPECT_FALSE(WinHttpCloseHandle(s));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Handles, AsyncClosingComesLastOnACallbackThread) {
    // Taken before the session opens, so the final wait checks that this session's threads have
    // ended even if others were running.
    const size_t baseline = vantrel::http::LiveLayerThreads();
    TakeSeen();
    HINTERNET s = WinHttpOpen(L"a", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC);
    ASSERT_NE(s, nullptr);
    WinHttpSetStatusCallback(s, Record, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
    HINTERNET c = WinHttpConnect(s, L"127.0.0.1", 80, 0);
    HINTERNET r = WinHttpOpenRequest(c, nullptr, L"/", nullptr, nullptr, nullptr, 0);
    ASSERT_NE(r, nullptr);
    // Parents go first: children keep what they need until their own close.
    EXPECT_TRUE(WinHttpCloseHandle(s));
    EXPECT_TRUE(WinHttpCloseHandle(c));
    // A closed parent refuses new work at once, even though its child is still open and usable.
    EXPECT_FALSE(WinHttpConnect(s, L"x", 80, 0));
    EXPECT_TRUE(WinHttpCloseHandle(r));
    ASSERT_TRUE(WaitForStatusCount(WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, 3));
    // Gives a surplus notification time to arrive; without the pause a duplicate closing could
    // come after the list was taken and go unseen.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto seen = TakeSeen();
    ASSERT_EQ(seen.size(), 5u);  // two HANDLE_CREATED on this thread, three HANDLE_CLOSING
    std::vector<HINTERNET> closing;
    for (auto& x : seen) {
        if (x.status != WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) continue;
        closing.push_back(x.info);
        EXPECT_EQ(x.info, x.handle);
        // The closing is delivered from a callback thread: neither the thread that called close
        // nor the engine's.
        EXPECT_NE(x.thread, std::this_thread::get_id());
        EXPECT_FALSE(x.engineThread);
    }
    EXPECT_EQ(closing.size(), 3u);
    EXPECT_TRUE(WaitForLayerThreads(baseline)) << vantrel::http::LiveLayerThreads();
}

TEST(Handles, ConcurrentCloseAndUseNeverCrash) {
    // Calls racing a close either work or fail with ERROR_INVALID_HANDLE.
    for (int round = 0; round < 50; ++round) {
        // Even rounds use a blocking session, odd rounds an asynchronous one, so both close paths
        // are raced 25 times.
        Handles h(round % 2 ? WINHTTP_FLAG_ASYNC : 0);
        ASSERT_NE(h.request, nullptr);
        std::atomic<bool> go{false};
        std::thread user([&] {
            // Holds the worker back until the main thread is about to close, so that its 200 calls
            // overlap with the close.
            while (!go) {
            }
            for (int i = 0; i < 200; ++i) {
                DWORD v = WINHTTP_DISABLE_REDIRECTS;
                if (!WinHttpSetOption(h.request, WINHTTP_OPTION_DISABLE_FEATURE, &v, sizeof v)) {
                    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
                }
                // The result is ignored because success and failure are both right here, depending
                // on whether the close came first.
                WinHttpSetStatusCallback(h.request, OtherCallback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
            }
        });
        go = true;
        EXPECT_TRUE(WinHttpCloseHandle(h.request));
        user.join();
        // Cleared after the join, since the worker reads this field; clearing it earlier would be
        // a data race. It must be null before h is destroyed, or the handle is closed twice.
        h.request = nullptr;
    }
}

}  // namespace
