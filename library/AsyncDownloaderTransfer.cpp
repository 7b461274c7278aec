// The received-data sink, the speed limit and the upload source.
#include <unistd.h>

#include <algorithm>
#include <new>
#include <stdexcept>

#include "library/AsyncDownloader.h"
#include "library/Lock.h"

namespace Vantrel {

DWORD ComputeSpeedLimitPause(double dSpeedLimit, ULONGLONG nBytesReceived,
                             ULONGLONG nElapsedMs) noexcept
{
    if (!(dSpeedLimit > 0.0)) {
        return 0;  // off: zero, negative or not a number
    }
    const double dElapsed = static_cast<double>(nElapsedMs);
    const double dBytes = static_cast<double>(nBytesReceived);
    double dPause = 0.0;
    if (dElapsed == 0.0) {
        // Bytes within the send's own millisecond came at no measurable rate: they fall due
        // at the limit all the same, or a body that is all buffered at once goes unthrottled.
        dPause = dBytes / dSpeedLimit;
    } else {
        const double dRate = dBytes / dElapsed;
        if (!(dRate > dSpeedLimit)) {
            return 0;
        }
        // The moment at which the bytes so far fall due at the limit, less the time spent.
        dPause = dRate * dElapsed / dSpeedLimit - dElapsed;
    }
    if (!(dPause > 0.0)) {
        return 0;
    }
    // Past 32 bits, and at 0xFFFFFFFF itself (INFINITE), the longest finite pause is taken.
    if (!(dPause < 4294967295.0)) {
        return kMaxSpeedLimitPause;
    }
    return static_cast<DWORD>(dPause);  // truncated toward zero
}

namespace {

// The most that a known length reserves at once: half of physical memory, and at least
// kMaxInitialBodyReservation. Pages of a reservation cost nothing until bytes arrive, so a
// length that lies costs address space only; a true one is then held without a copy.
ULONGLONG BodyReservationCap() noexcept
{
    static const ULONGLONG nCap = [] {
        const long nPages = sysconf(_SC_PHYS_PAGES);
        const long nPageSize = sysconf(_SC_PAGESIZE);
        const ULONGLONG nHalf = nPages > 0 && nPageSize > 0
                                    ? static_cast<ULONGLONG>(nPages) * static_cast<ULONGLONG>(nPageSize) / 2
                                    : 0;
        return std::max(nHalf, kMaxInitialBodyReservation);
    }();
    return nCap;
}

}  // namespace

HRESULT CAsyncDownloader::StoreReceivedData(const BYTE* pData, DWORD dwSize)
{
    // Owner's thread (blocking driver) or a platform thread inside OnReadComplete.
    CLockGuard lock(m_Lock);
    m_nBytesReceived += dwSize;  // counted whatever becomes of the write
    m_Progress.SetReceived(m_nBytesReceived);

    HRESULT hr = S_OK;
    if (m_DownloadFile.IsOpen()) {
        DWORD dwWritten = 0;
        if (!WriteFile(m_DownloadFile.Get(), pData, dwSize, &dwWritten, nullptr)) {
            NoteFailedFile(EFailedFile::DownloadFile);
            hr = HResultFromLastError();
        }
    } else {
        try {
            if (m_ResponseBody.empty()) {
                // A known length is reserved at once, up to half of physical memory: the
                // body then grows in place, never copied (a copy would hold it twice).
                const ULONGLONG nWanted =
                    m_ContentLength.has_value()
                        ? std::min(*m_ContentLength, BodyReservationCap())
                        : static_cast<ULONGLONG>(m_ReadBuffer.size());
                if (nWanted > m_ResponseBody.capacity()) {
                    try {
                        m_ResponseBody.reserve(static_cast<size_t>(nWanted));
                    } catch (const std::bad_alloc&) {
                        // Address space is short (or strictly accounted): start smaller,
                        // and grow as the bytes come.
                        if (nWanted <= kMaxInitialBodyReservation) throw;
                        m_ResponseBody.reserve(static_cast<size_t>(kMaxInitialBodyReservation));
                    }
                }
            }
            // Growth doubles what arrived, but never past a known length: the vector's own
            // rule would end near twice the body.
            const ULONGLONG nNeeded = static_cast<ULONGLONG>(m_ResponseBody.size()) + dwSize;
            if (m_ContentLength.has_value() && nNeeded > m_ResponseBody.capacity() &&
                nNeeded <= *m_ContentLength) {
                const ULONGLONG nDoubled = 2 * static_cast<ULONGLONG>(m_ResponseBody.capacity());
                m_ResponseBody.reserve(
                    static_cast<size_t>(std::min(*m_ContentLength, std::max(nDoubled, nNeeded))));
            }
            m_ResponseBody.insert(m_ResponseBody.end(), pData, pData + dwSize);
        } catch (const std::bad_alloc&) {
            hr = E_OUTOFMEMORY;
        } catch (const std::length_error&) {
            hr = E_OUTOFMEMORY;
        }
    }

    ApplySpeedLimit();  // also after a failed write, still under the lock
    return hr;
}

void CAsyncDownloader::ApplySpeedLimit()
{
    // Called from StoreReceivedData: the pause holds the lock, and with it the next read.
    CLockGuard lock(m_Lock);
    if (!(m_dSpeedLimit > 0.0)) {
        return;
    }
    const ULONGLONG nElapsed = GetTickCount64() - m_nStartTick;
    const DWORD dwPause = ComputeSpeedLimitPause(m_dSpeedLimit, m_nBytesReceived, nElapsed);
    if (dwPause == 0) {
        return;
    }
    // The pause ends early when the request handle is closed (Close, or WinHttpCloseHandle
    // on it directly): a cancel never waits it out. A handle closed already ends it at once.
    const HINTERNET hRequest = m_hInternet;
    if (hRequest != nullptr) {
        WaitForInternetHandleClose(hRequest, dwPause);
    }
}

HRESULT CAsyncDownloader::SendNextUploadChunk()
{
    // Owner's thread (blocking driver) or a platform thread inside OnSendOrWriteComplete.
    CLockGuard lock(m_Lock);
    if (m_UploadFile.IsOpen()) {
        // Never more than the announced size: a file that grows after its size was taken
        // still sends exactly that many bytes.
        const ULONGLONG nRemaining =
            m_nBytesUploaded < m_nUploadFileSize ? m_nUploadFileSize - m_nBytesUploaded : 0;
        const DWORD dwWanted = static_cast<DWORD>(
            std::min<ULONGLONG>(nRemaining, static_cast<ULONGLONG>(m_UploadBuffer.size())));
        DWORD dwRead = 0;
        if (dwWanted != 0 &&
            !ReadFile(m_UploadFile.Get(), m_UploadBuffer.data(), dwWanted, &dwRead, nullptr)) {
            NoteFailedFile(EFailedFile::UploadFile);
            const HRESULT hr = HResultFromLastError();
            if (hr < 0) {
                return hr;
            }
        }
        if (dwRead == 0 && m_nBytesUploaded < m_nUploadFileSize) {
            // The file shrank: what was announced can never be delivered.
            NoteFailedFile(EFailedFile::UploadFile);
            return HResultFromWindowsError(ERROR_HANDLE_EOF);
        }
        // At the end of the file this hands over a zero-length write. The count written comes
        // back here in blocking mode, in the WRITE_COMPLETE otherwise.
        const bool bBlocking = IsBlockingExchange();
        DWORD dwWritten = 0;
        if (!WinHttpWriteData(m_hInternet, m_UploadBuffer.data(), dwRead,
                              bBlocking ? &dwWritten : nullptr)) {
            const HRESULT hr = HResultFromLastError();
            if (hr < 0) {
                return hr;
            }
        }
        m_nBytesUploaded += dwRead;
        m_dwLastUploadChunk = dwRead;
        m_Progress.SetSent(m_dwOptionalDataSize + m_nBytesUploaded);
        // None of a chunk written: the server has answered, or a redirect asks without the
        // body. The rest of the file is not read; the response is.
        const bool bLetGo = bBlocking && dwRead != 0 && dwWritten == 0;
        const bool bComplete = bLetGo || !(m_nBytesUploaded < m_nUploadFileSize);
        m_bLastWriteIssued = bComplete;
        return bComplete ? S_FALSE : S_OK;
    }
    if (m_dwUploadDataSize != 0) {
        // The whole block in one write, on every call.
        if (!WinHttpWriteData(m_hInternet, m_pUploadData, m_dwUploadDataSize, nullptr)) {
            const HRESULT hr = HResultFromLastError();
            if (hr < 0) {
                return hr;
            }
        }
        m_bLastWriteIssued = true;
        m_Progress.SetSent(ULONGLONG{m_dwOptionalDataSize} + m_dwUploadDataSize);
    }
    return S_FALSE;
}

}  // namespace Vantrel
