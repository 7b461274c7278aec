// Downloads one URL with the library's drivers, to a file or to memory, and prints
// "bytes=<n> seconds=<s> MBps=<r>".
//   bench_library sync|async file|memory URL [PATH] [--limit BYTES_PER_MS]
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "bench/bench_util.h"
#include "library/Vantrel.h"

namespace {

// Tells the waiting main thread when the asynchronous exchange has ended.
class CBenchDownloader : public Vantrel::CSyncDownloader {
public:
    HRESULT OnOperationComplete(HRESULT hr, HINTERNET hInternet, DWORD dwInternetStatus,
                                LPVOID lpvStatusInformation, DWORD dwStatusInformationLength) override {
        CSyncDownloader::OnOperationComplete(hr, hInternet, dwInternetStatus, lpvStatusInformation,
                                             dwStatusInformationLength);
        std::lock_guard<std::mutex> guard(m_mutex);
        m_result = hr;
        m_done = true;
        m_cv.notify_all();
        return S_OK;
    }
    HRESULT Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_done; });
        return m_result;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    HRESULT m_result = E_FAIL;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s sync|async file|memory URL [PATH] [--limit BYTES_PER_MS]\n", argv[0]);
        return 2;
    }
    const bool async = std::strcmp(argv[1], "async") == 0;
    const bool toFile = std::strcmp(argv[2], "file") == 0;
    std::wstring url(argv[3], argv[3] + std::strlen(argv[3]));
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

    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) bench::Die("crack URL", GetLastError());
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);

    Vantrel::CSession session;
    Vantrel::CConnection connection;
    CBenchDownloader request;
    HRESULT hr = session.Initialize(L"vantrel-bench", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr,
                                    async ? WINHTTP_FLAG_ASYNC : 0);
    if (FAILED(hr)) bench::Die("session", static_cast<unsigned long>(hr));
    hr = connection.Initialize(session, host.c_str(), parts.nPort);
    if (FAILED(hr)) bench::Die("connection", static_cast<unsigned long>(hr));
    if (toFile) request.m_sDownloadFile.assign(path.begin(), path.end());
    request.m_dSpeedLimit = limit;
    request.m_bServerPreauth = request.m_bProxyPreauth = false;
    hr = request.Initialize(connection, object.c_str(), nullptr, nullptr, nullptr, 0);
    if (FAILED(hr)) bench::Die("request", static_cast<unsigned long>(hr));

    bench::Stopwatch watch;
    if (async) {
        hr = request.SendRequest(nullptr, 0, request.BuildRequestHeaders());
        if (SUCCEEDED(hr)) hr = request.Wait();
    } else {
        hr = request.SendRequestSync(nullptr, 0);
    }
    double seconds = watch.Seconds();
    if (hr != S_OK) bench::Die("transfer", static_cast<unsigned long>(hr));
    bench::Report(request.m_nBytesReceived, seconds);
    request.Close();
    return 0;
}
