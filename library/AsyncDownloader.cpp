// The request object's data and lifecycle: Initialize, ReleaseResources, DeleteDownloadFile,
// GetLastStatusCode and the destructor.
#include "library/AsyncDownloader.h"

#include <chrono>
#include <utility>

#include "library/Dispatch.h"
#include "library/FileOps.h"
#include "library/Lock.h"

namespace Vantrel {

namespace detail {

std::string ToAnsiPath(const std::wstring& path)
{
    // Strict: a path that has no form in the code page is refused, never turned into
    // another name (a replacement character could name somebody else's file).
    const int size = WideCharToMultiByte(CP_THREAD_ACP, WC_ERR_INVALID_CHARS, path.c_str(), -1,
                                         nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        throw CHResultError(HResultFromLastError());
    }
    std::string narrow(static_cast<size_t>(size), '\0');
    const int written = WideCharToMultiByte(CP_THREAD_ACP, WC_ERR_INVALID_CHARS, path.c_str(),
                                            -1, narrow.data(), size, nullptr, nullptr);
    if (written <= 0) {
        throw CHResultError(HResultFromLastError());
    }
    narrow.resize(static_cast<size_t>(written) - 1);  // drop the converted terminator
    return narrow;
}

HRESULT MoveFilePointerTo(HANDLE hFile, ULONGLONG nPosition) noexcept
{
    LONG high = static_cast<LONG>(nPosition >> 32);
    const DWORD low = SetFilePointer(hFile, static_cast<LONG>(nPosition & 0xFFFFFFFFu), &high,
                                     FILE_BEGIN);
    if (low == INVALID_SET_FILE_POINTER) {
        const HRESULT hr = HResultFromLastError();
        if (hr < 0) {
            return hr;
        }
    }
    return S_OK;
}

HRESULT QueryFileSize(HANDLE hFile, ULONGLONG& nSize) noexcept
{
    DWORD high = 0;
    const DWORD low = GetFileSize(hFile, &high);
    if (low == INVALID_FILE_SIZE) {
        const HRESULT hr = HResultFromLastError();
        if (hr < 0) {
            return hr;
        }
    }
    nSize = (static_cast<ULONGLONG>(high) << 32) | low;
    return S_OK;
}

// Opens a path without sharing into file; a failure is returned as its HRESULT (which the
// caller treats as stopping only when negative) and leaves file closed.
// *pbExisted, when asked for, says whether the file was there before.
HRESULT OpenWithoutSharing(const std::wstring& path, DWORD dwAccess, DWORD dwDisposition,
                           CFileHandle& file, bool* pbExisted = nullptr)
{
    const std::string narrow = ToAnsiPath(path);
    HANDLE hFile = CreateFileA(narrow.c_str(), dwAccess, 0, nullptr, dwDisposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        return HResultFromLastError();
    }
    if (pbExisted != nullptr) {
        *pbExisted = dwDisposition == OPEN_EXISTING || GetLastError() == ERROR_ALREADY_EXISTS;
    }
    file.Reset(hFile);
    return S_OK;
}

// After an open: the file is a regular one (a symbolic link to one was followed); anything
// else is closed again, untouched, and refused.
HRESULT KeepOnlyRegularFile(CFileHandle& file)
{
    const DWORD dwType = GetFileType(file.Get());
    if (dwType == FILE_TYPE_DISK) {
        return S_OK;
    }
    const HRESULT hr = dwType == FILE_TYPE_UNKNOWN ? HResultFromLastError() : S_OK;
    file.Close();
    return hr < 0 ? hr : kNotARegularFile;
}

bool HoldsNul(const std::wstring& path) noexcept
{
    return path.find(L'\0') != std::wstring::npos;
}

}  // namespace detail

using detail::HoldsNul;
using detail::KeepOnlyRegularFile;
using detail::MoveFilePointerTo;
using detail::QueryFileSize;
using detail::OpenWithoutSharing;
using detail::ToAnsiPath;

CAsyncDownloader::~CAsyncDownloader()
{
    // Nothing of this object is reached by a notification once this returns; the members then
    // go in reverse declaration order (upload file before download file).
    DetachFromNotifications();
    if (m_Lock.prepared) {
        DeleteCriticalSection(&m_Lock);
    }
}

void CAsyncDownloader::DetachFromNotifications() noexcept
{
    // Owner's thread, or one of this object's callbacks that destroys it.
    const CHandle* pSelf = this;
    detail::BeginDetach(pSelf);  // no notification begins on this object any more
    if (m_bCallbackInstalled) {
        WinHttpSetStatusCallback(m_hInternet, nullptr, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
        m_bCallbackInstalled = false;
    }
    // Closing ends a speed-limit pause and cancels what is outstanding, so that a callback
    // running on another thread returns soon.
    Close();
    detail::DetachObject(pSelf);
}

bool CAsyncDownloader::IsExchangeRunning() const noexcept
{
    std::lock_guard lock(m_ExchangeMutex);
    return m_ExchangeState != ExchangeState::Idle;
}

bool CAsyncDownloader::WaitIdleLocked(std::unique_lock<std::mutex>& lock, DWORD dwMilliseconds) const
{
    const auto ended = [this] { return m_ExchangeState == ExchangeState::Idle; };
    if (dwMilliseconds == INFINITE) {
        m_ExchangeEnded.wait(lock, ended);
        return true;
    }
    return m_ExchangeEnded.wait_for(lock, std::chrono::milliseconds(dwMilliseconds), ended);
}

bool CAsyncDownloader::WaitForExchangeEnd(DWORD dwMilliseconds) const
{
    std::unique_lock lock(m_ExchangeMutex);
    return WaitIdleLocked(lock, dwMilliseconds);
}

HRESULT CAsyncDownloader::GetLastExchangeResult() const noexcept
{
    std::lock_guard lock(m_ExchangeMutex);
    return m_hrLastExchange;
}

HRESULT CAsyncDownloader::WaitForCompletion(DWORD dwMilliseconds) const
{
    // Any thread. The state and the result are read under one hold of the record's lock, so
    // the result is the one of the exchange whose end was seen.
    std::unique_lock lock(m_ExchangeMutex);
    return WaitIdleLocked(lock, dwMilliseconds) ? m_hrLastExchange : kWaitTimedOut;
}

bool CAsyncDownloader::IsBlockingExchange() const
{
    std::lock_guard lock(m_ExchangeMutex);
    return m_bExchangeBlocking;
}

void CAsyncDownloader::MarkNextExchangeBlocking() noexcept
{
    std::lock_guard lock(m_ExchangeMutex);
    m_bNextExchangeBlocking = true;
}

void CAsyncDownloader::BeginExchange()
{
    std::lock_guard lock(m_ExchangeMutex);
    ++m_nExchange;
    m_ExchangeState = ExchangeState::Running;
    m_hExchangeRequest = m_hInternet;
    m_bExchangeBlocking = std::exchange(m_bNextExchangeBlocking, false);
    m_dwSecureFailureFlags.store(0);
    m_eFailedFile.store(EFailedFile::NoFile);
}

void CAsyncDownloader::RecordExchangeEnd(std::uint64_t nExchange, HRESULT hr)
{
    std::lock_guard lock(m_ExchangeMutex);
    if (nExchange != m_nExchange || m_ExchangeState == ExchangeState::Idle) {
        return;  // a later exchange has begun meanwhile, or this one was recorded already
    }
    m_ExchangeState = ExchangeState::Idle;
    m_hExchangeRequest = nullptr;
    m_hrLastExchange = hr;
    m_ExchangeEnded.notify_all();
}

void CAsyncDownloader::RecordExchangeEnd(HRESULT hr)
{
    std::uint64_t nExchange = 0;
    {
        std::lock_guard lock(m_ExchangeMutex);
        m_bNextExchangeBlocking = false;
        nExchange = m_nExchange;
    }
    RecordExchangeEnd(nExchange, hr);
}

HRESULT CAsyncDownloader::FinishDownloadFile()
{
    // Owner's thread (blocking driver) or a platform thread ending an exchange.
    CLockGuard lock(m_Lock);
    BOOL bFinished = TRUE;
    if (m_bReplacing && m_DownloadFile.IsOpen()) {
        // The new version takes the old one's place; the old one's lock goes after it.
        bFinished = CommitReplacementFile(m_DownloadFile.Release());
        m_ReplacedFile.Close();
    } else {
        bFinished = m_DownloadFile.CloseReportingErrors();
    }
    if (!bFinished) {
        NoteFailedFile(EFailedFile::DownloadFile);
        const HRESULT hr = HResultFromLastError();
        return hr < 0 ? hr : E_FAIL;
    }
    return S_OK;
}

HRESULT CAsyncDownloader::EndExchange(HRESULT hr, HINTERNET hInternet, DWORD dwInternetStatus,
                                      LPVOID lpvStatusInformation,
                                      DWORD dwStatusInformationLength)
{
    // A success only once every byte has reached the download file.
    if (hr == S_OK) {
        const HRESULT hrFile = FinishDownloadFile();
        if (hrFile < 0) {
            hr = hrFile;
        }
    }
    // Platform thread (or a caller handing in a notification). The exchange record's lock is
    // never held across the completion.
    std::uint64_t nExchange = 0;
    bool bEndsExchange = false;
    {
        std::lock_guard lock(m_ExchangeMutex);
        if (m_ExchangeState == ExchangeState::Running) {
            m_ExchangeState = ExchangeState::Ending;
            nExchange = m_nExchange;
            bEndsExchange = true;
        }
    }
    // The completion may destroy this object; the frame says so afterwards.
    detail::CCallbackFrame frame(this, false);
    HRESULT result = S_OK;
    try {
        result = OnOperationComplete(hr, hInternet, dwInternetStatus, lpvStatusInformation,
                                     dwStatusInformationLength);
    } catch (...) {
        if (bEndsExchange && !frame.Destroyed()) {
            RecordExchangeEnd(nExchange, hr);
        }
        throw;
    }
    if (bEndsExchange && !frame.Destroyed()) {
        RecordExchangeEnd(nExchange, hr);
    }
    return result;
}

void CAsyncDownloader::OnRequestHandleClosing(HINTERNET hInternet, DWORD dwInternetStatus,
                                              LPVOID lpvStatusInformation,
                                              DWORD dwStatusInformationLength)
{
    // Platform thread, after OnStatusCallback has seen HANDLE_CLOSING.
    {
        std::lock_guard lock(m_ExchangeMutex);
        if (hInternet == m_hAwaitedClosing) {
            // The last word of the handle that Initialize replaces.
            m_hAwaitedClosing = nullptr;
            m_ExchangeEnded.notify_all();
        }
        if (m_ExchangeState != ExchangeState::Running || m_bExchangeBlocking ||
            m_hExchangeRequest != hInternet) {
            return;  // ended already, another driver's, or an earlier handle's last word
        }
    }
    EndExchange(HResultFromWindowsError(ERROR_WINHTTP_OPERATION_CANCELLED), hInternet,
                dwInternetStatus, lpvStatusInformation, dwStatusInformationLength);
}

HRESULT CAsyncDownloader::Initialize(const CConnection& connection, LPCWSTR pszObjectName,
                                     LPCWSTR pszVerb, LPCWSTR pszReferrer,
                                     LPCWSTR* ppszAcceptTypes, DWORD dwFlags)
{
    HRESULT hr = S_OK;
    // Any way out of a file's block but its end is a failure of that file.
    struct CFileFailureNote {
        CAsyncDownloader* pRequest;
        EFailedFile eFile;
        bool bArmed = true;
        ~CFileFailureNote()
        {
            if (bArmed) {
                pRequest->NoteFailedFile(eFile);
            }
        }
    };

    // Owner's thread. The running exchange keeps its handle; an idle one is closed, and its
    // last notification awaited, so that nothing of it outlives the replacement.
    if (IsExchangeRunning()) {
        return HResultFromWindowsError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    }
    // The narrow conversion ends a path at its first NUL, which would name another file:
    // refused before any handle or file is opened, and never removed afterwards.
    if (HoldsNul(m_sDownloadFile) || HoldsNul(m_sUploadFile)) {
        m_bDownloadFileNotOurs = true;
        return HResultFromWindowsError(ERROR_INVALID_PARAMETER);
    }
    if (m_hInternet != nullptr) {
        // A handle never sent has no context: its notifications reach nobody.
        const bool bAwait = m_bCallbackInstalled && m_hSentHandle == m_hInternet;
        if (bAwait) {
            std::lock_guard lock(m_ExchangeMutex);
            m_hAwaitedClosing = m_hInternet;
        }
        Close();
        if (bAwait) {
            std::unique_lock lock(m_ExchangeMutex);
            // Bounded only as a safety net: the notification comes on the platform's threads
            // (in blocking mode inside the close itself).
            m_ExchangeEnded.wait_for(lock, std::chrono::seconds(30),
                                     [this] { return m_hAwaitedClosing == nullptr; });
            m_hAwaitedClosing = nullptr;
        }
        m_bCallbackInstalled = false;
    }
    m_dwSecureFailureFlags.store(0);
    m_eFailedFile.store(EFailedFile::NoFile);

    // No handler of an earlier transfer may still run (the caller waits for its completion),
    // so the lock can be prepared anew.
    if (!InitializeCriticalSectionEx(&m_Lock, 0, 0)) {
        hr = HResultFromLastError();
        if (hr < 0) {
            return hr;
        }
    }

    HINTERNET hRequest = WinHttpOpenRequest(connection.m_hInternet, pszVerb, pszObjectName,
                                            nullptr, pszReferrer, ppszAcceptTypes, dwFlags);
    if (hRequest != nullptr) {
        m_hInternet = hRequest;
        m_sOpenedUrl = QueryRequestUrl(hRequest);
        detail::AddOwnedHandle(this, hRequest);
    } else {
        hr = HResultFromLastError();
        if (hr < 0) {
            return hr;
        }
    }

    if (m_bDisableRedirects) {
        DWORD dwFeature = WINHTTP_DISABLE_REDIRECTS;
        if (!WinHttpSetOption(m_hInternet, WINHTTP_OPTION_DISABLE_FEATURE, &dwFeature,
                              sizeof(dwFeature))) {
            hr = HResultFromLastError();
            if (hr < 0) {
                return hr;
            }
        }
    }

    if (WinHttpSetStatusCallback(m_hInternet, &CHandle::StatusCallbackThunk,
                                 WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        return HResultFromLastError();
    }

    // A memory body may be set before Initialize as well as after it; only the end of an
    // exchange forgets it.
    const BYTE* const pUploadData = m_pUploadData;
    const DWORD dwUploadDataSize = m_dwUploadDataSize;
    ReleaseResources();
    m_pUploadData = pUploadData;
    m_dwUploadDataSize = dwUploadDataSize;

    CLockGuard lock(m_Lock);  // owner's thread; no notification can run yet
    m_bCallbackInstalled = true;
    m_ReadBuffer.assign(kReadBufferSize, 0);
    m_sOfferedValidator.clear();
    m_bNoAttributes = false;
    m_eResumeOutcome = EResumeOutcome::NotResumed;

    m_bRestartedFromStart = false;
    m_bKeepOnFailure = false;
    m_bDownloadFileNotOurs = false;
    m_bReplacing = false;
    CFileFailureNote downloadNote{this, EFailedFile::DownloadFile};
    if (!m_sDownloadFile.empty() && ToAnsiPath(m_sDownloadFile) == kNullDevicePath) {
        // The body is thrown away: the device is written to, never locked, measured, cut,
        // tagged or removed, and it holds no byte to resume behind.
        m_bDownloadFileNotOurs = true;
        if (m_nResumeOffset != 0) {
            return kResumeOffsetPastEnd;
        }
        HANDLE hNull = CreateFileA(kNullDevicePath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (hNull == INVALID_HANDLE_VALUE) {
            return HResultFromLastError();
        }
        m_DownloadFile.Reset(hNull);
        if (GetFileType(hNull) != FILE_TYPE_CHAR) {
            m_DownloadFile.Close();
            return kNotARegularFile;
        }
        m_bNoAttributes = true;
    } else if (!m_sDownloadFile.empty()) {
        m_bDownloadFileNotOurs = true;  // until a regular file stands opened

        // A resume continues a file that holds at least m_nResumeOffset bytes: it never
        // creates, extends or cuts one that does not (a missing file has size 0).
        const bool bResume = m_nResumeOffset != 0;
        bool bExisted = false;
        hr = OpenWithoutSharing(m_sDownloadFile, GENERIC_WRITE, bResume ? OPEN_EXISTING : OPEN_ALWAYS,
                                m_DownloadFile, &bExisted);
        if (bResume && hr == HResultFromWindowsError(ERROR_FILE_NOT_FOUND)) {
            return kResumeOffsetPastEnd;
        }
        if (hr < 0) {
            return hr;
        }
        if (m_DownloadFile.IsOpen()) {
            hr = KeepOnlyRegularFile(m_DownloadFile);
            if (hr < 0) {
                return hr;  // never cut or removed by this object
            }
            m_bDownloadFileNotOurs = false;
        }
        if (bResume && m_DownloadFile.IsOpen()) {
            ULONGLONG nSize = 0;
            hr = QueryFileSize(m_DownloadFile.Get(), nSize);
            if (hr < 0) {
                m_DownloadFile.Close();
                return hr;
            }
            if (nSize < m_nResumeOffset) {
                m_DownloadFile.Close();  // untouched
                return kResumeOffsetPastEnd;
            }
        }
        if (m_DownloadFile.IsOpen() && bExisted) {
            const std::string narrow = ToAnsiPath(m_sDownloadFile);
            // Whatever a killed download left beside the file goes (the file is ours now).
            DeleteStaleReplacementFilesA(narrow.c_str());
            if (!bResume) {
                // The file's bytes are the user's until the new version is complete: it is
                // written beside it and renamed over it at success. The file stays open, and
                // so locked, meanwhile. Where no replacement can be made, it is written in
                // place as a missing one is (so that a killed download can be resumed).
                HANDLE hReplacement = CreateReplacementFileA(narrow.c_str(), m_DownloadFile.Get());
                if (hReplacement != INVALID_HANDLE_VALUE) {
                    m_ReplacedFile = std::move(m_DownloadFile);
                    m_DownloadFile.Reset(hReplacement);
                    m_bReplacing = true;
                }
            }
        }
        if (m_DownloadFile.IsOpen() && !m_bReplacing) {
            // Cut back to the resume offset; the bytes received follow from there.
            hr = MoveFilePointerTo(m_DownloadFile.Get(), m_nResumeOffset);
            if (hr < 0) {
                return hr;
            }
            hr = MoveFilePointerTo(m_DownloadFile.Get(), m_nResumeOffset);
            if (hr < 0) {
                return hr;
            }
            if (!SetEndOfFile(m_DownloadFile.Get())) {
                hr = HResultFromLastError();
                if (hr < 0) {
                    return hr;
                }
            }
        }
    }
    downloadNote.bArmed = false;
    LoadStoredValidator(connection, pszObjectName, dwFlags);

    CFileFailureNote uploadNote{this, EFailedFile::UploadFile};
    if (!m_sUploadFile.empty()) {
        m_UploadBuffer.assign(kReadBufferSize, 0);
        hr = OpenWithoutSharing(m_sUploadFile, GENERIC_READ, OPEN_EXISTING, m_UploadFile);
        if (hr < 0) {
            return hr;
        }
        if (m_UploadFile.IsOpen()) {
            hr = KeepOnlyRegularFile(m_UploadFile);
            if (hr < 0) {
                return hr;
            }
        }
        if (m_UploadFile.IsOpen()) {
            hr = QueryFileSize(m_UploadFile.Get(), m_nUploadFileSize);
            if (hr < 0) {
                return hr;
            }
        }
    }
    uploadNote.bArmed = false;
    return S_OK;
}

void CAsyncDownloader::ReleaseResources()
{
    // Owner's thread, or a platform thread ending an asynchronous exchange.
    CLockGuard lock(m_Lock);
    m_DownloadFile.Close();  // a replacement not put in place goes with it
    m_ReplacedFile.Close();
    m_ReadBuffer.clear();  // storage kept for the next Initialize
    m_UploadFile.Close();
    m_UploadBuffer.clear();
    m_nUploadFileSize = 0;
    m_nBytesUploaded = 0;
    m_pOptionalData = nullptr;
    m_dwOptionalDataSize = 0;
    m_pUploadData = nullptr;
    m_dwUploadDataSize = 0;
    m_bLastWriteIssued = false;
    m_dwLastUploadChunk = 0;
}

namespace {

// After a failed resumed transfer (that did not start over): the file goes back to the bytes
// it held before, which are its first nOffset bytes.
HRESULT CutDownloadFileBack(const std::string& path, ULONGLONG nOffset)
{
    HANDLE hRaw = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hRaw == INVALID_HANDLE_VALUE) {
        return HResultFromLastError();
    }
    CFileHandle file(hRaw);
    if (KeepOnlyRegularFile(file) < 0) {
        return S_OK;  // something else stands there now: not ours to cut
    }
    ULONGLONG nSize = 0;
    if (const HRESULT hr = QueryFileSize(file.Get(), nSize); hr < 0) {
        return hr;
    }
    if (nSize <= nOffset) {
        return S_OK;  // nothing past the offset; never extended
    }
    const HRESULT hr = MoveFilePointerTo(file.Get(), nOffset);
    if (hr < 0) {
        return hr;
    }
    return SetEndOfFile(file.Get()) ? S_OK : HResultFromLastError();
}

}  // namespace

HRESULT CAsyncDownloader::DeleteDownloadFile()
{
    // Owner's thread, or a platform thread ending an asynchronous exchange.
    HRESULT hr = S_OK;
    CLockGuard lock(m_Lock);
    if (HoldsNul(m_sDownloadFile)) {
        return HResultFromWindowsError(ERROR_INVALID_PARAMETER);  // names no file of ours
    }
    if (m_bReplacing) {
        // The bytes went to the replacement alone, which goes when it is closed; the file
        // itself was never written.
        m_DownloadFile.Close();
        return S_OK;
    }
    if (!m_sDownloadFile.empty() && !m_bDownloadFileNotOurs) {
        const std::string path = ToAnsiPath(m_sDownloadFile);
        if (m_bKeepOnFailure) {
            // After a verified 206 every byte stored extends a correct prefix: a resume at
            // the file's size goes on from there.
            return S_OK;
        }
        // Once a resumed download started over from byte 0, none of the old bytes is left.
        if (m_nResumeOffset == 0 || m_bRestartedFromStart) {
            if (!DeleteFileA(path.c_str())) {
                hr = HResultFromLastError();
            }
        } else {
            hr = CutDownloadFileBack(path, m_nResumeOffset);
        }
    }
    return hr;
}

DWORD CAsyncDownloader::GetLastStatusCode(bool& bHasValue) const noexcept
{
    bHasValue = m_LastStatusCode.has_value();
    return m_LastStatusCode.value_or(0);
}

}  // namespace Vantrel
