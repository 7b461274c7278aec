// The asynchronous state machine: the exchange moves on from WinHTTP's completion
// notifications. Every handler here runs on one of the platform's callback threads, reached
// through StatusCallbackThunk; notifications of one request never run two at once.
//
// Its blocking twin is CSyncDownloader::SendRequestSyncEx; the steps carry the same names.
#include "library/AsyncDownloader.h"
#include "library/Lock.h"

namespace Vantrel {

HRESULT CAsyncDownloader::OnStatusCallback(HINTERNET hInternet, DWORD dwInternetStatus,
                                           LPVOID lpvStatusInformation,
                                           DWORD dwStatusInformationLength)
{
    switch (dwInternetStatus) {
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        return OnHeadersAvailable(hInternet, dwInternetStatus, lpvStatusInformation,
                                  dwStatusInformationLength);
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        return OnReadComplete(hInternet, dwInternetStatus, lpvStatusInformation,
                              dwStatusInformationLength);
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        return OnSendOrWriteComplete(hInternet, dwInternetStatus, lpvStatusInformation,
                                     dwStatusInformationLength);
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        return OnRequestError(hInternet, dwInternetStatus, lpvStatusInformation,
                              dwStatusInformationLength);
    default:
        return S_FALSE;  // informational; the body is read by chained reads, not DATA_AVAILABLE
    }
}

HRESULT CAsyncDownloader::OnSendOrWriteComplete(HINTERNET, DWORD dwInternetStatus,
                                                LPVOID lpvStatusInformation,
                                                DWORD dwStatusInformationLength)
{
    // Platform thread. The lock covers the body step and the decision taken from it; the
    // receive is issued without it.
    {
        CLockGuard lock(m_Lock);
        const bool bWriteComplete = dwInternetStatus == WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE;
        // None of a chunk of the file written: the server has answered, or a redirect asks
        // without the body. The rest of the file is not read; the response is.
        const bool bLetGo = bWriteComplete && m_UploadFile.IsOpen() && m_dwLastUploadChunk != 0 &&
                            lpvStatusInformation != nullptr &&
                            dwStatusInformationLength >= sizeof(DWORD) &&
                            *static_cast<const DWORD*>(lpvStatusInformation) == 0;
        const bool bLastWriteDone = bWriteComplete && (m_bLastWriteIssued || bLetGo);
        if (bLastWriteDone) {
            m_bLastWriteIssued = false;
        } else {
            // Body.
            const HRESULT hr = SendNextUploadChunk();
            if (hr != S_FALSE) {
                return hr;  // a failure, or S_OK: the next chunk follows its WRITE_COMPLETE
            }
            if (m_bLastWriteIssued) {
                return S_OK;  // the response is received once that last write has completed
            }
        }
    }
    // Receive.
    if (!WinHttpReceiveResponse(m_hInternet, nullptr)) {
        return HResultFromLastError();
    }
    return S_OK;
}

HRESULT CAsyncDownloader::OnHeadersAvailable(HINTERNET, DWORD, LPVOID, DWORD)
{
    // Platform thread; the lock is held for the whole step.
    CLockGuard lock(m_Lock);

    // Status.
    DWORD dwStatusCode = 0;
    DWORD dwLength = sizeof(dwStatusCode);
    if (!WinHttpQueryHeaders(m_hInternet, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &dwStatusCode, &dwLength,
                             WINHTTP_NO_HEADER_INDEX)) {
        const HRESULT hr = HResultFromLastError();
        if (hr < 0) {
            return hr;
        }
    }
    m_LastStatusCode = dwStatusCode;

    // Challenge or judge. A resume's 416 is CheckResumedResponse's alone: it may say that the
    // file is whole already.
    HRESULT hr = dwStatusCode == 416 && m_nResumeOffset != 0 ? S_OK : CheckStatusCode();
    if (hr < 0) {
        return hr;
    }
    if (dwStatusCode == 401 || dwStatusCode == 407) {
        return hr;  // answered by a resend; its own notifications carry the exchange on
    }
    hr = CheckResumedResponse(dwStatusCode);
    if (hr < 0) {
        return hr;
    }

    // Length (of a body that is stored).
    ULONGLONG nContentLength = 0;
    if (!m_bDiscardBody && QueryContentLength(nContentLength) >= 0) {
        m_ContentLength = nContentLength;
        m_Progress.SetExpected(nContentLength);
    }

    // Read.
    return ReadNextChunk();
}

HRESULT CAsyncDownloader::ReadNextChunk()
{
    if (!WinHttpReadData(m_hInternet, m_ReadBuffer.data(), static_cast<DWORD>(m_ReadBuffer.size()),
                         nullptr)) {
        return HResultFromLastError();
    }
    return S_OK;
}

HRESULT CAsyncDownloader::OnReadComplete(HINTERNET hInternet, DWORD dwInternetStatus,
                                         LPVOID lpvStatusInformation,
                                         DWORD dwStatusInformationLength)
{
    // Platform thread.
    if (dwStatusInformationLength == 0) {
        // The framing has ended: a 206 is held to its Content-Range. The end is reported
        // without the lock.
        return EndExchange(JudgeBodyEnd(), hInternet, dwInternetStatus, lpvStatusInformation,
                           dwStatusInformationLength);
    }
    CLockGuard lock(m_Lock);

    // Store (and pause), never past a 206's Content-Range; the bytes are in m_ReadBuffer,
    // into which the read was made.
    const DWORD dwStore = BytesToStore(dwStatusInformationLength);
    if (dwStore != 0) {
        const HRESULT hr = StoreReceivedData(m_ReadBuffer.data(), dwStore);
        if (hr < 0) {
            return hr;
        }
    }

    // Read.
    return ReadNextChunk();
}

HRESULT CAsyncDownloader::OnRequestError(HINTERNET hInternet, DWORD dwInternetStatus,
                                         LPVOID lpvStatusInformation,
                                         DWORD dwStatusInformationLength)
{
    // Platform thread. The lock is taken by the resend only, after the header text is built.
    if (lpvStatusInformation == nullptr) {
        return E_UNEXPECTED;
    }
    const auto* pResult = static_cast<const WINHTTP_ASYNC_RESULT*>(lpvStatusInformation);
    if (pResult->dwError != ERROR_WINHTTP_RESEND_REQUEST) {
        return EndExchange(HResultFromWindowsError(pResult->dwError), hInternet,
                           dwInternetStatus, lpvStatusInformation, dwStatusInformationLength);
    }
    const std::wstring sHeaders = BuildRequestHeaders();
    return ResendRequest(sHeaders);
}

HRESULT CAsyncDownloader::OnOperationComplete(HRESULT hr, HINTERNET, DWORD, LPVOID, DWORD)
{
    // Platform thread, at the end of an asynchronous exchange. The memory body, the counters
    // and the status stay readable.
    ReleaseResources();
    if (hr != S_OK) {
        DeleteDownloadFile();
    }
    return S_OK;
}

}  // namespace Vantrel
