// The blocking driver: one call runs the whole exchange on the caller's thread. Each step
// blocks inside WinHTTP until it is done; the informational notifications arrive on this
// thread from within those calls, the completion notifications not at all.
//
// Its asynchronous twin is the state machine of AsyncDownloaderNotify.cpp; the steps carry the
// same names.
#include "library/SyncDownloader.h"

namespace Vantrel {

namespace {

constexpr HRESULT kResendRequest = HResultFromWindowsError(ERROR_WINHTTP_RESEND_REQUEST);

}  // namespace

HRESULT CSyncDownloader::SendRequestSync(LPVOID pOptionalData, DWORD dwOptionalDataSize)
{
    const std::wstring sHeaders = BuildRequestHeaders();
    return SendRequestSyncEx(pOptionalData, dwOptionalDataSize, sHeaders);
}

HRESULT CSyncDownloader::SendRequestSyncEx(LPVOID pOptionalData, DWORD dwOptionalDataSize,
                                           const std::wstring& sHeaders)
{
    // Caller's thread; no lock is held between the steps, each operation takes it itself.
    // The exchange is recorded as ended on every way out, an exception's included.
    struct CEndOnReturn {
        CSyncDownloader* pRequest;
        HRESULT hr = E_UNEXPECTED;  // stays so when an exception leaves
        ~CEndOnReturn() { pRequest->RecordExchangeEnd(hr); }
    } end{this};
    const auto fail = [this, &end](HRESULT hr) {
        ReleaseResources();
        DeleteDownloadFile();  // its own result is not looked at
        return end.hr = ExchangeResult(hr);
    };

    // Send.
    MarkNextExchangeBlocking();
    HRESULT hr = SendRequest(pOptionalData, dwOptionalDataSize, sHeaders);
    if (hr < 0) {
        return fail(hr);
    }

    DWORD dwStatusCode = 0;
    for (;;) {
        // Body.
        do {
            hr = SendNextUploadChunk();
        } while (hr >= 0 && hr != S_FALSE);
        if (hr == kResendRequest) {
            hr = ResendRequest(BuildRequestHeaders());
            if (hr < 0) {
                return fail(hr);
            }
            continue;
        }
        if (hr < 0) {
            return fail(hr);
        }

        // Receive.
        if (!WinHttpReceiveResponse(m_hInternet, nullptr)) {
            hr = HResultFromLastError();
            if (hr == kResendRequest) {
                // The platform asks for the request again (a redirect that keeps the body):
                // resent like a challenge answer, the upload file from its start.
                hr = ResendRequest(BuildRequestHeaders());
                if (hr < 0) {
                    return fail(hr);
                }
                continue;
            }
            if (hr < 0) {
                return fail(hr);
            }
        }

        // Status.
        dwStatusCode = 0;
        DWORD dwLength = sizeof(dwStatusCode);
        if (!WinHttpQueryHeaders(m_hInternet, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &dwStatusCode, &dwLength,
                                 WINHTTP_NO_HEADER_INDEX)) {
            hr = HResultFromLastError();
            if (hr < 0) {
                return fail(hr);
            }
        }
        m_LastStatusCode = dwStatusCode;

        // Challenge: answered by a resend, then the body and the response once more.
        if (dwStatusCode == 407) {
            hr = HandleProxyAuthChallenge();
        } else if (dwStatusCode == 401 && ResponseFromOpenedOrigin()) {
            // A 401 from wherever a redirect led is final: CheckStatusCode judges it.
            hr = HandleServerAuthChallenge();
        } else {
            break;
        }
        if (hr < 0) {
            return fail(hr);
        }
    }

    // Judge. A resume's 416 is CheckResumedResponse's alone: it may say that the file is
    // whole already.
    hr = dwStatusCode == 416 && m_nResumeOffset != 0 ? S_OK : CheckStatusCode();
    if (hr < 0) {
        return fail(hr);
    }
    hr = CheckResumedResponse(dwStatusCode);
    if (hr < 0) {
        return fail(hr);
    }

    // Length (of a body that is stored).
    ULONGLONG nContentLength = 0;
    if (!m_bDiscardBody && QueryContentLength(nContentLength) >= 0) {
        m_ContentLength = nContentLength;
        m_Progress.SetExpected(nContentLength);
    }

    // Read, until a read returns no bytes.
    for (;;) {
        DWORD dwRead = 0;
        if (!WinHttpReadData(m_hInternet, m_ReadBuffer.data(),
                             static_cast<DWORD>(m_ReadBuffer.size()), &dwRead)) {
            hr = HResultFromLastError();
            if (hr < 0) {
                return fail(hr);
            }
        }
        if (dwRead == 0) {
            // The framing has ended: a 206 is held to its Content-Range.
            hr = JudgeBodyEnd();
            if (hr < 0) {
                return fail(hr);
            }
            break;
        }
        // Store (and pause), never past a 206's Content-Range.
        const DWORD dwStore = BytesToStore(dwRead);
        if (dwStore != 0) {
            hr = StoreReceivedData(m_ReadBuffer.data(), dwStore);
            if (hr < 0) {
                return fail(hr);
            }
        }
    }

    // Success only once every byte has reached the download file.
    hr = FinishDownloadFile();
    if (hr < 0) {
        return fail(hr);
    }
    ReleaseResources();
    return end.hr = S_OK;
}

}  // namespace Vantrel
