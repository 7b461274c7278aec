// One download into a file with either driver, opened as the sample opens it; shared by the
// resume tests and by the helper program they kill in the middle of a download.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "library/Vantrel.h"

namespace vantrel_test {

struct DownloadRun {
    HRESULT hr = E_UNEXPECTED;
    Vantrel::EResumeOutcome outcome = Vantrel::EResumeOutcome::NotResumed;
};

// Tells the waiting thread of the completion and of HANDLE_CLOSING, after which it may
// destroy the object.
class CWaitableDownload : public Vantrel::CSyncDownloader {
public:
    HRESULT OnStatusCallback(HINTERNET h, DWORD status, LPVOID info, DWORD length) override
    {
        // HANDLE_CLOSING is handled here and not passed to the base class; every other status goes
        // on to it.
        if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
            std::lock_guard lock(m_mutex);
            m_bClosing = true;
            m_changed.notify_all();  // under the lock: the waiter destroys this object next
            return S_FALSE;
        }
        return CSyncDownloader::OnStatusCallback(h, status, info, length);
    }
    HRESULT OnOperationComplete(HRESULT hr, HINTERNET h, DWORD s, LPVOID i, DWORD l) override
    {
        // The base class runs first and outside the lock, so its completion work is over before
        // the waiter wakes and reads the object.
        CSyncDownloader::OnOperationComplete(hr, h, s, i, l);
        std::lock_guard lock(m_mutex);
        // The first completion wins: a later one still notifies but cannot change the stored
        // result.
        if (!m_result) {
            m_result = hr;
        }
        m_changed.notify_all();
        return S_OK;
    }
    bool WaitForResult(HRESULT& hr, std::chrono::seconds timeout)
    {
        std::unique_lock lock(m_mutex);
        // The predicate is tested before sleeping, so a completion that came before this call is
        // not missed. On timeout hr is left as it was.
        if (!m_changed.wait_for(lock, timeout, [this] { return m_result.has_value(); })) {
            return false;
        }
        hr = *m_result;
        return true;
    }
    bool WaitForClosing(std::chrono::seconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [this] { return m_bClosing; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<HRESULT> m_result;
    bool m_bClosing = false;
};

// url is http://host:port/path?query. pHeaders: the header text sent instead of
// BuildRequestHeaders(). nCancelAt: when not 0, another thread cancels (closes the request
// handle) once that many bytes, the resume offset included, have been received.
// TRequest: CWaitableDownload or a class derived from it.
template <class TRequest = CWaitableDownload>
DownloadRun RunDownload(const std::string& url, const std::string& file, bool bAsync,
                        ULONGLONG nResumeOffset, const std::wstring& sUser = L"",
                        const std::wstring& sPassword = L"",
                        const std::wstring* pHeaders = nullptr, ULONGLONG nCancelAt = 0)
{
    DownloadRun run;
    const std::wstring sUrl(url.begin(), url.end());
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(sUrl.c_str(), 0, 0, &parts)) {
        return run;
    }
    Vantrel::CSession session;
    Vantrel::CConnection connection;
    if (session.Initialize(L"vantrel-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr,
                           bAsync ? WINHTTP_FLAG_ASYNC : 0) != S_OK) {
        return run;
    }
    const std::wstring sHost(parts.lpszHostName, parts.dwHostNameLength);
    if (connection.Initialize(session, sHost.c_str(), parts.nPort) != S_OK) {
        return run;
    }
    const std::wstring sPath(parts.lpszUrlPath, parts.dwUrlPathLength);
    TRequest request;
    request.m_nResumeOffset = nResumeOffset;
    request.m_sServerUserName = sUser;
    request.m_sServerPassword = sPassword;
    request.m_sDownloadFile = std::wstring(file.begin(), file.end());
    run.hr = request.Initialize(connection, sPath.c_str(), L"GET", nullptr, nullptr,
                                parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    if (run.hr != S_OK) {
        return run;
    }
    const std::wstring sHeaders = pHeaders != nullptr ? *pHeaders : request.BuildRequestHeaders();
    std::atomic<bool> bDone{false};
    std::thread canceller;
    if (nCancelAt != 0) {
        canceller = std::thread([&] {
            while (!bDone && request.GetProgress().nBytesReceived < nCancelAt) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (!bDone) {
                request.Close();  // any thread may cancel
            }
        });
    }
    const auto stopCanceller = [&] {
        bDone = true;
        if (canceller.joinable()) {
            canceller.join();
        }
    };
    if (!bAsync) {
        run.hr = request.SendRequestSyncEx(nullptr, 0, sHeaders);
    } else {
        run.hr = request.SendRequest(nullptr, 0, sHeaders);
        if (run.hr < 0) {
            request.ReleaseResources();
            request.DeleteDownloadFile();
        } else if (!request.WaitForResult(run.hr, std::chrono::seconds(120))) {
            run.hr = E_UNEXPECTED;
        }
    }
    stopCanceller();
    run.outcome = request.GetResumeOutcome();
    request.Close();
    if (bAsync) {
        request.WaitForClosing(std::chrono::seconds(30));
    }
    return run;
}

}  // namespace vantrel_test
