// Downloads with the library's drivers and prints "bytes=<n> seconds=<s> MBps=<r>".
//   bench_library sync|async file|memory URL [PATH] [--limit BYTES_PER_MS]
//       one URL; with --limit also "worst_window=<r>", the most bytes stored within any
//       one second over what the limit allows in a second
//   bench_library parallel file|memory DIR URL...
//       one asynchronous request object per URL, all at once on one session; files go to
//       DIR/0, DIR/1, ... (DIR is ignored for memory)
//   bench_library retry sync|async URL PATH TRIES DELAY_MS
//       one download into PATH through the one-call API, tried up to TRIES times with a
//       fixed wait of DELAY_MS between tries; also prints "tries=<n>"
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "library/Fetch.h"
#include "library/Vantrel.h"

namespace {

// Counts the exchanges still running, for the waiting main thread.
class CDoneCounter {
public:
    // n must equal the number of Done calls to come: the count is unsigned, so one call too many
    // would wrap it past zero.
    explicit CDoneCounter(std::size_t n) : m_left(n) {}
    void Done(HRESULT hr) {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Any code but S_OK counts as a failure, S_FALSE included. With several failures, the last
        // one to report is the one Wait returns.
        if (hr != S_OK) m_failed = hr;
        if (--m_left == 0) m_cv.notify_all();
    }
    HRESULT Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is tested before sleeping, so exchanges that all ended before Wait was
        // called do not leave it blocked.
        m_cv.wait(lock, [this] { return m_left == 0; });
        return m_failed;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::size_t m_left;
    HRESULT m_failed = S_OK;
};

// Hooks two callbacks of the library's downloader: each stored block is stamped on the timeline,
// and the end of the exchange is passed to the counter. The base class still does the real work in
// both.
class CBenchDownloader : public Vantrel::CSyncDownloader {
public:
    explicit CBenchDownloader(CDoneCounter* done = nullptr, bench::Timeline* timeline = nullptr)
        : m_done(done), m_timeline(timeline) {}
    HRESULT OnOperationComplete(HRESULT hr, HINTERNET hInternet, DWORD dwInternetStatus,
                                LPVOID lpvStatusInformation, DWORD dwStatusInformationLength) override {
        // The base class goes first, because Done may wake the main thread, which then reads the
        // byte count and closes the request.
        CSyncDownloader::OnOperationComplete(hr, hInternet, dwInternetStatus, lpvStatusInformation,
                                             dwStatusInformationLength);
        if (m_done) m_done->Done(hr);
        return S_OK;
    }
    HRESULT StoreReceivedData(const BYTE* pData, DWORD dwSize) override {
        // Stamped before the pause that the limit adds, as the bytes arrive.
        if (m_timeline) m_timeline->Add(dwSize);
        return CSyncDownloader::StoreReceivedData(pData, dwSize);
    }

private:
    // Either pointer may be null, which turns that hook off. Neither is owned, so both objects
    // must outlive the downloader; the callers declare them before it.
    CDoneCounter* m_done;
    bench::Timeline* m_timeline;
};

struct Target {
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring object;
};

Target Crack(const char* text) {
    // Widens byte by byte, so the URL has to be plain ASCII.
    std::wstring url(text, text + std::strlen(text));
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 with a null pointer asks for a pointer into url itself instead of a copy. The
    // parts are not null-terminated, hence the strings built from pointer and length while url is
    // still alive.
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) bench::Die("crack URL", GetLastError());
    return {std::wstring(parts.lpszHostName, parts.dwHostNameLength), parts.nPort,
            std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength)};
}

// Lets success codes other than S_OK through, unlike the checks on a transfer's final result.
void Check(HRESULT hr, const char* what) {
    if (FAILED(hr)) bench::Die(what, static_cast<unsigned long>(hr));
}

int RunParallel(bool toFile, const std::string& dir, int count, char** urls) {
    // Host and port come from the first URL alone and serve all requests; from the others only the
    // object is used.
    Target first = Crack(urls[0]);
    Vantrel::CSession session;
    Vantrel::CConnection connection;
    Check(session.Initialize(L"vantrel-bench", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC),
          "session");
    Check(connection.Initialize(session, first.host.c_str(), first.port), "connection");
    // Set to the full count before the first send, since early exchanges can end while later ones
    // are still being sent.
    CDoneCounter done(static_cast<std::size_t>(count));
    // Held by pointer so that a request keeps its address when the vector grows.
    std::vector<std::unique_ptr<CBenchDownloader>> requests;
    for (int i = 0; i < count; ++i) {
        auto request = std::make_unique<CBenchDownloader>(&done);
        if (toFile) {
            std::string path = dir + "/" + std::to_string(i);
            request->m_sDownloadFile.assign(path.begin(), path.end());
        }
        request->m_bServerPreauth = request->m_bProxyPreauth = false;
        Target t = Crack(urls[i]);
        Check(request->Initialize(connection, t.object.c_str(), nullptr, nullptr, nullptr, 0), "request");
        requests.push_back(std::move(request));
    }
    // Started once every request is open, so the time covers sending and receiving but not the
    // setup.
    bench::Stopwatch watch;
    // A failed send ends the whole process at once, without waiting for the exchanges already
    // running.
    for (auto& request : requests) Check(request->SendRequest(nullptr, 0, request->BuildRequestHeaders()), "send");
    HRESULT hr = done.Wait();
    double seconds = watch.Seconds();
    if (hr != S_OK) bench::Die("transfer", static_cast<unsigned long>(hr));
    std::uint64_t bytes = 0;
    for (auto& request : requests) bytes += request->m_nBytesReceived;
    bench::Report(bytes, seconds);
    for (auto& request : requests) request->Close();
    return 0;
}

int RunRetry(bool async, const char* url, const char* path, const char* tries, const char* delay) {
    Vantrel::CFetchOptions options;
    options.sUrl = url;
    options.sFile = path;
    options.nTries = static_cast<std::uint32_t>(std::strtoul(tries, nullptr, 10));
    // With the ceiling equal to the first delay, the wait has no room to grow between tries.
    options.nRetryDelayMs = options.nRetryDelayCeilingMs = static_cast<std::uint32_t>(std::strtoul(delay, nullptr, 10));
    bench::Stopwatch watch;
    Vantrel::CFetchClient client;
    // Result() holds this thread until the background download ends, so both modes are timed over
    // the whole job, waits between tries included.
    const Vantrel::CFetchResult result = async ? client.Start(options).Result() : client.Fetch(options);
    const double seconds = watch.Seconds();
    if (!result.Succeeded()) {
        std::fprintf(stderr, "bench: %s\n", result.sText.c_str());
        return 1;
    }
    bench::Report(result.nBytesReceived, seconds);
    std::printf("tries=%u\n", result.nTries);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // With "parallel memory x U1 U2", argc is 6, so count is 2 and the URLs start at argv[4].
    if (argc >= 5 && std::strcmp(argv[1], "parallel") == 0)
        return RunParallel(std::strcmp(argv[2], "file") == 0, argv[3], argc - 4, argv + 4);
    if (argc == 7 && std::strcmp(argv[1], "retry") == 0)
        return RunRetry(std::strcmp(argv[2], "async") == 0, argv[3], argv[4], argv[5], argv[6]);
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: %s sync|async file|memory URL [PATH] [--limit BYTES_PER_MS]\n"
                     "       %s parallel file|memory DIR URL...\n",
                     argv[0], argv[0]);
        return 2;
    }
    const bool async = std::strcmp(argv[1], "async") == 0;
    const bool toFile = std::strcmp(argv[2], "file") == 0;
    std::string path;
    double limit = 0;
    for (int i = 4; i < argc; ++i) {
        if (std::strcmp(argv[i], "--limit") == 0 && i + 1 < argc) {
            limit = std::atof(argv[++i]);
        } else {
            path = argv[i];
        }
    }
    if (toFile && path.empty()) bench::Die("a file path is needed for file mode", 0);
    Target t = Crack(argv[3]);

    Vantrel::CSession session;
    Vantrel::CConnection connection;
    CDoneCounter done(1);
    bench::Timeline timeline;
    // Without a positive limit there is no timeline, so plain runs are spared the stamping.
    CBenchDownloader request(&done, limit > 0 ? &timeline : nullptr);
    // The session's mode has to match the send below: notifications for SendRequest, blocking
    // calls for SendRequestSync.
    Check(session.Initialize(L"vantrel-bench", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr,
                             async ? WINHTTP_FLAG_ASYNC : 0),
          "session");
    Check(connection.Initialize(session, t.host.c_str(), t.port), "connection");
    if (toFile) request.m_sDownloadFile.assign(path.begin(), path.end());
    request.m_dSpeedLimit = limit;
    request.m_bServerPreauth = request.m_bProxyPreauth = false;
    Check(request.Initialize(connection, t.object.c_str(), nullptr, nullptr, nullptr, 0), "request");

    bench::Stopwatch watch;
    HRESULT hr;
    if (async) {
        hr = request.SendRequest(nullptr, 0, request.BuildRequestHeaders());
        // Waits only if the send succeeded; an exchange that never started might never call Done.
        if (SUCCEEDED(hr)) hr = done.Wait();
    } else {
        hr = request.SendRequestSync(nullptr, 0);
    }
    double seconds = watch.Seconds();
    if (hr != S_OK) bench::Die("transfer", static_cast<unsigned long>(hr));
    bench::Report(request.m_nBytesReceived, seconds);
    // The limit is per millisecond and the window per second: 500 becomes 500000 bytes, and 600000
    // bytes in the fullest second print as 1.200. Windows ending before two seconds are not
    // counted, so a shorter run prints 0.000.
    if (limit > 0) std::printf("worst_window=%.3f\n", timeline.WorstWindow(limit * 1000.0));
    request.Close();
    return 0;
}
