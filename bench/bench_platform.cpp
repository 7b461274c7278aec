// Downloads URLs through the WinHTTP calls alone, reading 8096 bytes at a time, and
// prints one line: "bytes=<n> seconds=<s> MBps=<r>". Blocking mode reads in a loop;
// asynchronous mode issues each next read from READ_COMPLETE. With several URLs the
// asynchronous mode runs them in parallel on one session.
//   bench_platform crowd LARGE_URL SMALL_URL N open|closed
//       N requests for SMALL_URL at once on one session, closed as they end ("closed") or
//       only at the end ("open"); once they have all ended, one for LARGE_URL on the same
//       session. Also prints "long_seconds=<s>": the large one's time from its send to its
//       end, which the ended ones must not stretch.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "platform/kernel.h"
#include "platform/winhttp.h"

namespace {

// Serves as both the buffer size and the most asked for in one read, so the two cannot drift
// apart.
constexpr DWORD kChunk = 8096;

struct Target {
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;
};

// The scheme is not returned and requests are opened without flags, so the URLs are expected to be
// plain http. The host and path are copied because parts points into wide, which ends with this
// function.
Target Crack(const std::string& url) {
    std::wstring wide(url.begin(), url.end());
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide.c_str(), 0, 0, &parts)) bench::Die("bad URL", GetLastError());
    return {std::wstring(parts.lpszHostName, parts.dwHostNameLength), parts.nPort,
            std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength)};
}

// One session for every URL, as a client making many requests would: connections are
// reused across them.
std::uint64_t RunBlocking(const std::vector<std::string>& urls) {
    HINTERNET session = WinHttpOpen(L"vantrel-bench", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    if (!session) bench::Die("open session", GetLastError());
    // One buffer serves the whole run; each read overwrites the last, as only the byte count
    // matters.
    std::vector<char> buffer(kChunk);
    std::uint64_t total = 0;
    HINTERNET connection = nullptr;
    std::wstring connectedTo;
    for (const auto& url : urls) {
        Target t = Crack(url);
        std::wstring key = t.host + L":" + std::to_wstring(t.port);
        // Only the latest host and port are remembered. URLs on servers A, A, B open two
        // connection handles, while A, B, A open three. The old handle can be closed here because
        // its requests were closed at the end of their own rounds.
        if (connection == nullptr || key != connectedTo) {
            if (connection) WinHttpCloseHandle(connection);
            connection = WinHttpConnect(session, t.host.c_str(), t.port, 0);
            connectedTo = key;
        }
        HINTERNET request = WinHttpOpenRequest(connection, L"GET", t.path.c_str(), nullptr, nullptr, nullptr, 0);
        if (!request) bench::Die("open request", GetLastError());
        // Receiving may start only once the send has succeeded, which the short-circuit
        // guarantees. Either failure leaves its code in GetLastError.
        if (!WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0) || !WinHttpReceiveResponse(request, nullptr))
            bench::Die("send/receive", GetLastError());
        for (;;) {
            DWORD n = 0;
            if (!WinHttpReadData(request, buffer.data(), kChunk, &n)) bench::Die("read", GetLastError());
            // A successful read of zero bytes marks the end of the body. With full reads, 20000
            // bytes arrive as 8096, 8096 and 3808, then 0.
            if (n == 0) break;
            total += n;
        }
        WinHttpCloseHandle(request);
    }
    if (connection) WinHttpCloseHandle(connection);
    WinHttpCloseHandle(session);
    return total;
}

struct AsyncTransfer {
    HINTERNET request = nullptr;
    std::vector<char> buffer = std::vector<char>(kChunk);
    std::uint64_t total = 0;
    DWORD error = 0;
    bool closeAtEnd = false;  // closed by its own last callback, not by the main thread
    bench::Stopwatch watch;   // from the send
    double seconds = 0;
};

// Guards g_pending and the error fields. The main thread takes it after the last Finish and so
// sees what the callbacks wrote.
std::mutex g_mutex;
std::condition_variable g_done;
int g_pending = 0;

void Finish(AsyncTransfer* t, DWORD error) {
    t->seconds = t->watch.Seconds();
    if (t->closeAtEnd) {
        WinHttpCloseHandle(t->request);
        t->request = nullptr;
    }
    std::lock_guard<std::mutex> guard(g_mutex);
    t->error = error;
    if (--g_pending == 0) g_done.notify_all();
}

// Runs on the platform's callback threads.
void Callback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* t = reinterpret_cast<AsyncTransfer*>(context);
    // Session and connection handles, and requests not yet sent, carry no context.
    if (t == nullptr) return;
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
            // A call that fails at once brings no later notification, so the transfer is finished
            // here. The same holds for the reads below.
            if (!WinHttpReceiveResponse(t->request, nullptr)) Finish(t, GetLastError());
            break;
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            // The count pointer is null because an asynchronous read reports its size as the
            // length of READ_COMPLETE.
            if (!WinHttpReadData(t->request, t->buffer.data(), kChunk, nullptr)) Finish(t, GetLastError());
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            if (length == 0) {
                Finish(t, 0);
            } else {
                // Added before the next read is issued, since that read may complete on another
                // thread before this call returns.
                t->total += length;
                if (!WinHttpReadData(t->request, t->buffer.data(), kChunk, nullptr)) Finish(t, GetLastError());
            }
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            // Reached when a call that was accepted fails later; info then points to the result
            // that holds the error code.
            Finish(t, static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError);
            break;
        // HANDLE_CLOSING lands here and may come after the transfer has been freed, so t must not
        // be touched.
        default: break;
    }
}

// With a crowd, the last of urls is the large transfer, sent once all the others have
// ended (closed as they end with closeEnded, else kept open to the end).
std::uint64_t RunAsync(const std::vector<std::string>& urls, bool crowd = false, bool closeEnded = false,
                       double* lastSeconds = nullptr) {
    HINTERNET session =
        WinHttpOpen(L"vantrel-bench", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC);
    if (!session) bench::Die("open session", GetLastError());
    WinHttpSetStatusCallback(session, Callback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
    std::vector<HINTERNET> connections;
    std::vector<std::unique_ptr<AsyncTransfer>> transfers;
    g_pending = static_cast<int>(urls.size()) - (crowd ? 1 : 0);
    for (const auto& url : urls) {
        Target t = Crack(url);
        HINTERNET connection = WinHttpConnect(session, t.host.c_str(), t.port, 0);
        connections.push_back(connection);
        auto transfer = std::make_unique<AsyncTransfer>();
        transfer->request = WinHttpOpenRequest(connection, L"GET", t.path.c_str(), nullptr, nullptr, nullptr, 0);
        if (!transfer->request) bench::Die("open request", GetLastError());
        transfer->closeAtEnd = closeEnded && transfers.size() + 1 < urls.size();
        transfers.push_back(std::move(transfer));
    }
    auto send = [](AsyncTransfer& t) {
        t.watch = bench::Stopwatch();
        if (!WinHttpSendRequest(t.request, nullptr, 0, nullptr, 0, 0, reinterpret_cast<DWORD_PTR>(&t)))
            bench::Die("send", GetLastError());
    };
    auto wait = [] {
        std::unique_lock<std::mutex> lock(g_mutex);
        g_done.wait(lock, [] { return g_pending == 0; });
    };
    for (std::size_t i = 0; i + (crowd ? 1 : 0) < transfers.size(); ++i) send(*transfers[i]);
    if (crowd) {
        wait();
        std::lock_guard<std::mutex> guard(g_mutex);
        g_pending = 1;
    }
    if (crowd) send(*transfers.back());
    wait();
    std::uint64_t total = 0;
    for (auto& t : transfers) {
        if (t->error != 0) bench::Die("transfer", t->error);
        total += t->total;
        if (t->request) WinHttpCloseHandle(t->request);
    }
    if (lastSeconds && !transfers.empty()) *lastSeconds = transfers.back()->seconds;
    for (HINTERNET c : connections) WinHttpCloseHandle(c);
    WinHttpCloseHandle(session);
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s sync|async URL... | crowd LARGE_URL SMALL_URL N open|closed\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    std::vector<std::string> urls(argv + 2, argv + argc);
    bench::Stopwatch watch;
    std::uint64_t bytes = 0;
    if (mode == "sync") {
        bytes = RunBlocking(urls);
    } else if (mode == "async") {
        bytes = RunAsync(urls);
    } else if (mode == "crowd" && urls.size() == 4 && (urls[3] == "open" || urls[3] == "closed")) {
        std::vector<std::string> crowd(std::strtoul(urls[2].c_str(), nullptr, 10), urls[1]);
        crowd.push_back(urls[0]);
        double longSeconds = 0;
        bytes = RunAsync(crowd, true, urls[3] == "closed", &longSeconds);
        std::printf("long_seconds=%.4f\n", longSeconds);
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    bench::Report(bytes, watch.Seconds());
    return 0;
}
