// A small driver of the platform calls for the HTTP tests: opens handles, runs the
// steps of an exchange in blocking or asynchronous mode and records every
// notification with its thread. One driver for both modes, so a scenario is data.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/diagnostics.h"
#include "platform/kernel.h"
#include "platform/winhttp.h"

namespace htest {

// Widens one char to one wchar_t without decoding UTF-8, so it suits ASCII text only.
inline std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }
// The reverse of W(): each character is cut down to its low byte. U+0141 becomes 0x41, 'A', so
// only ASCII survives unchanged.
inline std::string N(const std::wstring& s) {
    std::string out;
    for (wchar_t c : s) out.push_back(static_cast<char>(c));
    return out;
}

// A copy of one notification. The payload behind the info pointer is copied into value, text or
// result according to the status, so tests can look at it after the callback has returned.
struct Event {
    HINTERNET handle = nullptr;
    DWORD status = 0;
    DWORD value = 0;       // DWORD payloads
    std::wstring text;     // string payloads
    DWORD length = 0;
    WINHTTP_ASYNC_RESULT result{};
    std::thread::id thread;
    bool engineThread = false;
    bool overlapping = false;  // another callback of the same handle was running
};

// The statuses that end a started asynchronous call, successfully or not. Progress notices and
// HANDLE_CLOSING are left out, so completions can be counted against started calls.
inline bool IsCompletion(DWORD s) {
    return s == WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE || s == WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE ||
           s == WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE || s == WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE ||
           s == WINHTTP_CALLBACK_STATUS_READ_COMPLETE || s == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR;
}

// The context of a request: collects its notifications. Async completions wake Wait().
class Recorder {
public:
    // The context is the Recorder pointer that the requests pass to WinHttpSendRequest.
    // Notifications that come before it is set carry 0 and are dropped.
    static void Callback(HINTERNET h, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
        if (!context) return;
        reinterpret_cast<Recorder*>(context)->Add(h, status, info, length);
    }

    // Builds the event, runs onRead and onEvent, and only then publishes it under the lock. A
    // thread woken by WaitFor can rely on both hooks having finished for that event, including
    // whatever next call onEvent started.
    void Add(HINTERNET h, DWORD status, LPVOID info, DWORD length) {
        Event e;
        e.handle = h;
        e.status = status;
        e.length = length;
        e.thread = std::this_thread::get_id();
        e.engineThread = vantrel::http::IsEngineThread();
        // A non-zero previous count means another callback of this recorder has not yet left the
        // section that ends at the fetch_sub.
        e.overlapping = m_inside.fetch_add(1) != 0;
        switch (status) {
        case WINHTTP_CALLBACK_STATUS_RESOLVING_NAME:
        case WINHTTP_CALLBACK_STATUS_NAME_RESOLVED:
        case WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER:
        case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
        case WINHTTP_CALLBACK_STATUS_REDIRECT:
            // For these statuses length is used as a count of characters, not bytes.
            if (info) e.text.assign(static_cast<const wchar_t*>(info), length);
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
        case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
        case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        case WINHTTP_CALLBACK_STATUS_INTERMEDIATE_RESPONSE:
        case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
            // The size check guards the copy: with a missing payload or another length, value
            // stays 0.
            if (info && length == 4) std::memcpy(&e.value, info, 4);
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            if (info && length == sizeof(WINHTTP_ASYNC_RESULT)) std::memcpy(&e.result, info, sizeof e.result);
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            // For READ_COMPLETE the length is the number of bytes read, with 0 for the end of the
            // body.
            e.value = length;
            if (onRead && info) onRead(static_cast<const char*>(info), length);
            break;
        default:
            break;
        }
        // Runs without m_mutex, so the hook may start the next operation, and a notification
        // arriving meanwhile can enter Add() without deadlocking.
        if (onEvent) onEvent(e);
        m_inside.fetch_sub(1);
        // Recorded last, in one step with the wakeup: once a waiter sees the event, this
        // callback touches the recorder no more (HANDLE_CLOSING may free it).
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(e);
        m_changed.notify_all();
    }

    // Returns a copy, so callers can walk it while callbacks keep adding events.
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    // With withCompletions false, only the progress notices and HANDLE_CLOSING remain, in order of
    // arrival.
    std::vector<DWORD> Statuses(bool withCompletions = true) {
        std::vector<DWORD> out;
        for (auto& e : Events())
            if (withCompletions || !IsCompletion(e.status)) out.push_back(e.status);
        return out;
    }
    size_t Count(DWORD status) {
        size_t n = 0;
        for (auto& e : Events()) n += e.status == status;
        return n;
    }
    // Waits until an event matching status arrives after index `from`; returns its index.
    std::optional<size_t> WaitFor(std::function<bool(const Event&)> match, size_t from = 0,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        std::optional<size_t> found;
        // The predicate rescans from `from` under the lock, so an event that arrived before the
        // call matches at once and no wakeup is missed. match runs with m_mutex held and must not
        // call back into this recorder.
        m_changed.wait_for(lock, timeout, [&] {
            for (size_t i = from; i < m_events.size(); ++i)
                if (match(m_events[i])) {
                    found = i;
                    return true;
                }
            return false;
        });
        // Empty when the timeout passed without a match.
        return found;
    }
    // Makes indexes returned by WaitFor() stale, and a HANDLE_CLOSING recorded earlier can no
    // longer be found.
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
    }

    // Both hooks are read without the lock, so set them before the request is sent.
    std::function<void(const char*, DWORD)> onRead;  // READ_COMPLETE data
    std::function<void(const Event&)> onEvent;       // runs inside the callback

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
    std::atomic<int> m_inside{0};
};

// One session (and connection) of the tests.
struct Session {
    HINTERNET session = nullptr;
    HINTERNET connect = nullptr;
    bool async = false;

    // The mode is chosen on the session handle, and the connection and requests opened under it
    // follow it. An empty proxy string is passed as null.
    Session(const std::wstring& host, int port, bool asyncMode = false,
            DWORD access = WINHTTP_ACCESS_TYPE_NO_PROXY, const std::wstring& proxy = L"") : async(asyncMode) {
        session = WinHttpOpen(L"vantrel-test", access, proxy.empty() ? nullptr : proxy.c_str(), nullptr,
                              asyncMode ? WINHTTP_FLAG_ASYNC : 0);
        EXPECT_NE(session, nullptr) << GetLastError();
        connect = WinHttpConnect(session, host.c_str(), static_cast<INTERNET_PORT>(port), 0);
        EXPECT_NE(connect, nullptr) << GetLastError();
    }
    // Closes the child before its parent. A test that closed a handle itself sets the member to
    // null to have it skipped here.
    ~Session() {
        if (connect) WinHttpCloseHandle(connect);
        if (session) WinHttpCloseHandle(session);
    }
    // A copy would close the same two handles twice.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
};

// A blocking request with its recorder as context.
struct Request {
    HINTERNET h = nullptr;
    Recorder rec;

    Request(Session& s, const std::wstring& path, const wchar_t* verb = nullptr, DWORD flags = 0) {
        h = WinHttpOpenRequest(s.connect, verb, path.c_str(), nullptr, nullptr, nullptr, flags);
        EXPECT_NE(h, nullptr) << GetLastError();
        WinHttpSetStatusCallback(h, Recorder::Callback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
    }
    ~Request() { Close(); }
    // Clearing h makes a second call, such as the one from the destructor, do nothing.
    void Close() {
        if (h) WinHttpCloseHandle(h);
        h = nullptr;
    }
    DWORD_PTR Context() { return reinterpret_cast<DWORD_PTR>(&rec); }

    // A header length of -1 lets WinHTTP measure the null-terminated string; empty headers or data
    // go as null with length 0. The recorder becomes the context here, so notifications are
    // recorded from this call on.
    bool Send(const std::wstring& headers = L"", const std::string& optional = "", DWORD total = 0) {
        return WinHttpSendRequest(h, headers.empty() ? nullptr : headers.c_str(),
                                  headers.empty() ? 0 : static_cast<DWORD>(-1),
                                  optional.empty() ? nullptr : const_cast<char*>(optional.data()),
                                  static_cast<DWORD>(optional.size()), total, Context()) != FALSE;
    }
    bool Receive() { return WinHttpReceiveResponse(h, nullptr) != FALSE; }
    // Returns 0 when the status cannot be queried, for example before a response has been
    // received.
    DWORD Status() {
        DWORD code = 0, len = sizeof code;
        if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &code, &len, nullptr))
            return 0;
        return code;
    }
    std::optional<std::wstring> Header(const std::wstring& name, DWORD index = 0) {
        wchar_t buf[4096];
        // The length is in bytes on the way in and out, hence the division by sizeof(wchar_t)
        // below. A value that does not fit in the 4096 characters yields nullopt, just like a
        // missing header.
        DWORD len = sizeof buf;
        // A copy, because WinHTTP advances the index to the next header of the same name.
        DWORD idx = index;
        if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_CUSTOM, name.c_str(), buf, &len, &idx)) return std::nullopt;
        return std::wstring(buf, len / sizeof(wchar_t));
    }
    // Reads to the end (or the first failure) in chunks of `chunk`; the error is 0 at a clean end.
    DWORD ReadAll(std::string& body, DWORD chunk = 8096, std::function<void()> between = nullptr) {
        std::vector<char> buf(chunk);
        for (;;) {
            DWORD n = 0;
            // On a failure body keeps the bytes of the chunks read before it, so a test can check
            // how much of a broken transfer arrived.
            if (!WinHttpReadData(h, buf.data(), chunk, &n)) return GetLastError();
            if (n == 0) return 0;
            body.append(buf.data(), n);
            // Called after each non-empty chunk, before the next read; lets a test delay or act
            // between reads.
            if (between) between();
        }
    }
};

// Polls every 10 ms until at most count threads are left. Threads wind down after the handles are
// closed, so one immediate check would be too early.
inline bool WaitForLayerThreads(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (vantrel::http::LiveLayerThreads() <= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace htest

namespace htest {

// An asynchronous request driven from its callbacks, as an application chains the
// steps: send, writes, receive, reads until 0; an error or a cancel ends it.
class AsyncRequest {
public:
    struct Options {
        std::string upload;         // the body: `optional` bytes as optional data, the rest written
        size_t optional = 0;
        // Largest single write. An upload of 20000 bytes with optional 0 and the default piece
        // goes out as writes of 8096, 8096 and 3808 bytes.
        size_t piece = 8096;
        DWORD readSize = 8096;
        std::wstring headers;
        std::wstring user, password;  // answer one 401 with these (Basic/Digest/NTLM as offered)
    };

    AsyncRequest(Session& s, const std::wstring& path, Options o, const wchar_t* verb = nullptr, DWORD flags = 0)
        : options(std::move(o)), buffer(options.readSize) {
        // options is declared before buffer, so it is already filled when the initializer above
        // reads its readSize; the parameter o has been moved from by then.
        h = WinHttpOpenRequest(s.connect, verb, path.c_str(), nullptr, nullptr, nullptr, flags);
        EXPECT_NE(h, nullptr) << GetLastError();
        WinHttpSetStatusCallback(h, Recorder::Callback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
        // Both hooks capture this and are in place before Start() hands the recorder to the
        // platform as context, so no notification reaches a half-built driver.
        rec.onRead = [this](const char* data, DWORD n) { body.append(data, n); };
        rec.onEvent = [this](const Event& e) { Step(e); };
    }
    // Callbacks use rec, buffer and the other members until HANDLE_CLOSING, so the destructor
    // closes the handle and then waits for that notification, for up to 30 s, before the members
    // go away.
    ~AsyncRequest() {
        Close();
        WaitClosed();
    }

    // Also used to send again after a 401, so it resets written to the optional part and the rest
    // of the body is written anew. The total length announced is that of the whole upload.
    bool Start() {
        const std::string& u = options.upload;
        written = options.optional;
        // Counted up front, since callbacks may already run on another thread before
        // WinHttpSendRequest returns; taken back if the call is refused.
        ++calls;
        if (!WinHttpSendRequest(h, options.headers.empty() ? nullptr : options.headers.c_str(),
                                options.headers.empty() ? 0 : static_cast<DWORD>(-1),
                                options.optional ? const_cast<char*>(u.data()) : nullptr,
                                static_cast<DWORD>(options.optional), static_cast<DWORD>(u.size()),
                                reinterpret_cast<DWORD_PTR>(&rec))) {
            --calls;
            return false;
        }
        return true;
    }
    // Can be called from any thread or callback, and the flag makes sure the handle is closed
    // once. h keeps its value, so a step running at the same time gets a refusal from the platform
    // instead of a null handle.
    void Close() {
        std::lock_guard<std::mutex> lock(m);
        if (h && !closed) {
            closed = true;
            WinHttpCloseHandle(h);
        }
    }
    // Waits for the end of the exchange: true once finished (success or error).
    bool WaitDone(std::chrono::milliseconds t = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(m);
        // done is set by Finish() alone. If the hook stopped the driver by returning false,
        // nothing sets it and this runs into the timeout.
        return cv.wait_for(lock, t, [this] { return done; });
    }
    // Searches from index 0, so a HANDLE_CLOSING that has already arrived counts too. A null h
    // means there is nothing left to wait for.
    bool WaitClosed(std::chrono::milliseconds t = std::chrono::seconds(30)) {
        if (!h) return true;
        return rec.WaitFor([](const Event& e) { return e.status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING; }, 0, t)
            .has_value();
    }

    HINTERNET h = nullptr;
    Recorder rec;
    Options options;
    std::string body;
    DWORD status = 0;
    DWORD error = 0;          // 0 after a clean end
    // The API code reported with a REQUEST_ERROR. It stays 0 when a call was refused on the spot,
    // which leaves only error set.
    DWORD_PTR errorApi = 0;
    std::atomic<int> calls{0};  // operations started that returned TRUE
    std::function<bool(const Event&)> hook;  // runs first in each callback; false stops the driver

private:
    // A later call overwrites error and errorApi, so the values describe the most recent end
    // reported.
    void Finish(DWORD e, DWORD_PTR api) {
        std::lock_guard<std::mutex> lock(m);
        error = e;
        errorApi = api;
        done = true;
        cv.notify_all();
    }
    // Counts accepted calls only, as a refused one gets no completion. It does nothing on failure,
    // so GetLastError() after it still gives the error of the platform call.
    bool Call(bool ok) {
        if (ok) ++calls;
        return ok;
    }
    // Each completion starts exactly the next operation, so at most one is outstanding at a time.
    // Statuses without a case are progress notices and change nothing.
    void Step(const Event& e) {
        if (hook && !hook(e)) return;
        switch (e.status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
            // The end of the send and the end of a write lead to the same decision: write the next
            // piece if any of the body is left, otherwise ask for the response. An empty upload
            // goes straight to the receive.
            if (written < options.upload.size()) {
                size_t k = std::min(options.piece, options.upload.size() - written);
                size_t at = written;
                // Advanced before the call, because the WRITE_COMPLETE callback may run before
                // WinHttpWriteData returns and must see the new position.
                written += k;
                if (!Call(WinHttpWriteData(h, options.upload.data() + at, static_cast<DWORD>(k), nullptr)))
                    Finish(GetLastError(), 0);
            } else if (!Call(WinHttpReceiveResponse(h, nullptr))) {
                Finish(GetLastError(), 0);
            }
            break;
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: {
            DWORD len = sizeof status;
            WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &status, &len, nullptr);
            // answered limits this to one retry. A second 401 is treated like any other response
            // and its body is read.
            if (status == 401 && !options.user.empty() && !answered) {
                answered = true;
                DWORD supported = 0, first = 0, target = 0;
                WinHttpQueryAuthSchemes(h, &supported, &first, &target);
                WinHttpSetCredentials(h, target, first, options.user.c_str(), options.password.c_str(), nullptr);
                // Sends again on the same handle from inside the callback. The break then skips
                // the read, because the next step belongs to the new SENDREQUEST_COMPLETE.
                if (!Start()) Finish(GetLastError(), 0);
                break;
            }
            if (!Call(WinHttpReadData(h, buffer.data(), options.readSize, nullptr))) Finish(GetLastError(), 0);
            break;
        }
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            // Zero bytes mark the clean end. The data itself has already been appended to body by
            // onRead, which runs before this step, so buffer can be reused for the next read.
            if (e.length == 0)
                Finish(0, 0);
            else if (!Call(WinHttpReadData(h, buffer.data(), options.readSize, nullptr)))
                Finish(GetLastError(), 0);
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            // A cancelled operation arrives here too, with its API code in dwResult.
            Finish(e.result.dwError, e.result.dwResult);
            break;
        default:
            break;
        }
    }

    // Shared by successive reads, which works because the next one starts only after the previous
    // has completed.
    std::vector<char> buffer;
    size_t written = 0;
    bool answered = false;
    // Guards done, closed, error and errorApi, which callbacks and the test thread both use.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool closed = false;
};

// The rules every asynchronous run must keep: never on the I/O thread, never two at
// once, one completion per started call, HANDLE_CLOSING once and last.
inline void ExpectAsyncRules(AsyncRequest& r, bool closed = true) {
    auto events = r.rec.Events();
    size_t completions = 0, closing = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        EXPECT_FALSE(e.engineThread) << "status " << std::hex << e.status;
        EXPECT_FALSE(e.overlapping) << "status " << std::hex << e.status;
        completions += IsCompletion(e.status);
        if (e.status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
            ++closing;
            EXPECT_EQ(i, events.size() - 1) << "HANDLE_CLOSING is last";
        }
    }
    // A clean download with three reads, the last of 0 bytes, has five calls and five completions.
    // A cancelled call balances as well, since its REQUEST_ERROR counts as its completion.
    EXPECT_EQ(completions, static_cast<size_t>(r.calls.load()));
    // Pass false for a request whose handle is still open; the other rules are checked all the
    // same.
    if (closed) {
        EXPECT_EQ(closing, 1u);
    }
}

}  // namespace htest
