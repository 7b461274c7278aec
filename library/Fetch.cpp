// The one-call API over the library's own classes: a session per kind of call from the
// client, a connection and a CSyncDownloader per fetch, the classifier for the result.
#include "library/Fetch.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "library/FileOps.h"
#include "library/Retry.h"
#include "library/Vantrel.h"

namespace Vantrel {

namespace detail {

// The wait between two tries of a fetch; a cancel wakes it.
struct CFetchRetryWait {
    std::mutex mutex;
    std::condition_variable woken;
    bool bWoken = false;  // guarded by mutex

    void Wake()
    {
        {
            std::lock_guard lock(mutex);
            bWoken = true;
        }
        woken.notify_all();
    }
};

}  // namespace detail

struct CFetchCancel::CState {
    std::mutex mutex;
    bool bCancelled = false;        // guarded by mutex
    std::vector<CHandle*> running;  // guarded by mutex: the requests of fetches under way
    std::vector<detail::CFetchRetryWait*> waits;  // guarded by mutex: fetches between two tries
};

namespace {

constexpr HRESULT kCancelled = HResultFromWindowsError(ERROR_WINHTTP_OPERATION_CANCELLED);
constexpr HRESULT kInvalidUrl = HResultFromWindowsError(ERROR_WINHTTP_INVALID_URL);

// The value of a header of the answer now stored; empty when it has none.
std::wstring QueryHeader(HINTERNET hRequest, LPCWSTR pszName)
{
    WCHAR szBuffer[512] = {};
    DWORD dwLength = sizeof(szBuffer) - sizeof(WCHAR);
    if (hRequest == nullptr ||
        !WinHttpQueryHeaders(hRequest, WINHTTP_QUERY_CUSTOM, pszName, szBuffer, &dwLength, WINHTTP_NO_HEADER_INDEX)) {
        return {};
    }
    std::wstring value(szBuffer, dwLength / sizeof(WCHAR));
    const size_t first = value.find_first_not_of(L" \t");
    const size_t last = value.find_last_not_of(L" \t");
    return first == std::wstring::npos ? std::wstring() : value.substr(first, last - first + 1);
}

// The request of one fetch, or of one try of it: reports progress after each block that
// moved, as the whole fetch's progress.
class CFetchRequest final : public CSyncDownloader {
public:
    // The progress callback uses a member of this class.
    ~CFetchRequest() override { DetachFromNotifications(); }

    std::wstring BuildRequestHeaders() const override
    {
        return CSyncDownloader::BuildRequestHeaders() + m_sRetryHeaders;
    }
    HRESULT CheckStatusCode() override
    {
        // Platform thread or the caller's, at the final headers (under m_Lock in both drivers).
        const HRESULT hr = CSyncDownloader::CheckStatusCode();
        bool bHasCode = false;
        const DWORD dwCode = GetLastStatusCode(bHasCode);
        m_bPartial = bHasCode && dwCode == 206;
        m_bStartedOver = m_nProgressFloor > 0 && bHasCode && dwCode >= 200 && dwCode <= 299 && dwCode != 206;
        // What the retry loop judges the answer by, kept while the answer can still be asked.
        const HINTERNET hRequest = m_hInternet.load();
        m_answer = CAnswerHeaders{QueryHeader(hRequest, L"ETag"), QueryHeader(hRequest, L"Last-Modified"),
                                  QueryHeader(hRequest, L"Content-Range"), QueryHeader(hRequest, L"Retry-After")};
        return hr;
    }
    HRESULT StoreReceivedData(const BYTE* pData, DWORD dwSize) override
    {
        const HRESULT hr = CSyncDownloader::StoreReceivedData(pData, dwSize);
        if (m_bKeepForRetry) {
            m_bKeepOnFailure = true;  // under m_Lock: the next try goes on from these bytes
        }
        return hr < 0 ? hr : ReportProgress();
    }
    HRESULT SendNextUploadChunk() override
    {
        const HRESULT hr = CSyncDownloader::SendNextUploadChunk();
        if (hr < 0) {
            return hr;
        }
        const HRESULT hrReport = ReportProgress();
        return hrReport < 0 ? hrReport : hr;
    }

    // How far the whole fetch has come (any thread; reads atomics and fields set before the
    // send): the bytes held before this try count, and the figure never goes below them
    // unless the answer started the body over.
    CFetchProgress FetchProgress() const noexcept
    {
        const CTransferProgress progress = GetProgress();
        CFetchProgress fetch{progress.nBytesReceived, progress.nBytesExpected, progress.nBytesSent, m_nTry};
        if (m_bPartial && m_nMemoryBase > 0) {
            fetch.nBytesReceived += m_nMemoryBase;
            if (fetch.nBytesExpected) {
                *fetch.nBytesExpected += m_nMemoryBase;
            }
        }
        if (!m_bStartedOver) {
            fetch.nBytesReceived = std::max(fetch.nBytesReceived, m_nProgressFloor);
        }
        return fetch;
    }

    std::function<void(const CFetchProgress&)> m_onProgress;  // set before the send
    std::atomic<bool> m_bCallbackThrew{false};
    // Set by the retry loop before Initialize, read by the handlers.
    std::uint32_t m_nTry = 1;
    std::uint64_t m_nProgressFloor = 0;  // body bytes held before this try
    std::uint64_t m_nMemoryBase = 0;     // of them, in memory, that a 206 continues
    std::wstring m_sRetryHeaders;        // Range and If-Range of a retry into memory
    bool m_bKeepForRetry = false;        // a failure keeps what this try stored
    // Headers of the final answer, taken at its status check; read once the exchange has ended.
    struct CAnswerHeaders {
        std::wstring sETag, sLastModified, sContentRange, sRetryAfter;
    } m_answer;
    std::atomic<bool> m_bPartial{false};      // this try's answer is a 206
    std::atomic<bool> m_bStartedOver{false};  // this try's answer is the whole body again

private:
    // The caller's thread or a platform thread, under m_Lock (held by the steps that call
    // the two above): the callback's exception must not reach the platform's thread.
    HRESULT ReportProgress() noexcept
    {
        if (!m_onProgress) {
            return S_OK;
        }
        try {
            m_onProgress(FetchProgress());
            return S_OK;
        } catch (...) {
            m_bCallbackThrew = true;
            return E_UNEXPECTED;
        }
    }
};

// A fetch's request listed with its cancel, so that Cancel on any copy can close it.
class CCancelLink {
public:
    CCancelLink() = default;
    CCancelLink(const CCancelLink&) = delete;
    CCancelLink& operator=(const CCancelLink&) = delete;
    ~CCancelLink() { Detach(); }

    void Attach(std::shared_ptr<CFetchCancel::CState> pState, CHandle* pRequest)
    {
        m_pState = std::move(pState);
        m_pRequest = pRequest;
        if (m_pState) {
            std::lock_guard lock(m_pState->mutex);
            m_pState->running.push_back(pRequest);
        }
    }
    // Called once the request handle is open: a cancel that came before closes it now, one
    // that comes later finds it listed.
    void CloseIfCancelled()
    {
        if (!m_pState) {
            return;
        }
        std::lock_guard lock(m_pState->mutex);
        if (m_pState->bCancelled) {
            m_pRequest->Close();
        }
    }
    bool Cancelled() const
    {
        if (!m_pState) {
            return false;
        }
        std::lock_guard lock(m_pState->mutex);
        return m_pState->bCancelled;
    }
    void Detach() noexcept
    {
        if (!m_pState) {
            return;
        }
        {
            std::lock_guard lock(m_pState->mutex);
            auto& running = m_pState->running;
            running.erase(std::remove(running.begin(), running.end(), m_pRequest), running.end());
        }
        m_pState.reset();
    }

private:
    std::shared_ptr<CFetchCancel::CState> m_pState;
    CHandle* m_pRequest = nullptr;
};

// UTF-8 to wide text; ERROR_NO_UNICODE_TRANSLATION for bytes that are no UTF-8.
HRESULT Widen(const std::string& text, std::wstring& wide)
{
    wide.clear();
    if (text.empty()) {
        return S_OK;
    }
    const int nSize = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                          static_cast<int>(text.size()), nullptr, 0);
    if (nSize <= 0) {
        const HRESULT hr = HResultFromLastError();
        return hr < 0 ? hr : HResultFromWindowsError(ERROR_NO_UNICODE_TRANSLATION);
    }
    wide.resize(static_cast<size_t>(nSize));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), nSize);
    return S_OK;
}

// A method is an HTTP token.
bool IsToken(const std::string& text)
{
    static const std::string kSeparators = "()<>@,;:\\\"/[]?={} \t";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7F && kSeparators.find(c) == std::string::npos;
    });
}

EFetchResume ResumeOf(EResumeOutcome eOutcome)
{
    switch (eOutcome) {
    case EResumeOutcome::Verified: return EFetchResume::Verified;
    case EResumeOutcome::NotVerifiedNoValidator: return EFetchResume::NotVerifiedNoValidator;
    case EResumeOutcome::NotVerifiedNoAttributes: return EFetchResume::NotVerifiedNoAttributes;
    case EResumeOutcome::Restarted: return EFetchResume::Restarted;
    case EResumeOutcome::RestartedWholeBody: return EFetchResume::RestartedWholeBody;
    case EResumeOutcome::Refused: return EFetchResume::Refused;
    default: return EFetchResume::NotResumed;
    }
}

// The result, once the exchange has ended (or never started), on the thread that waited.
CFetchResult MakeResult(CFetchRequest& request, HRESULT hr, std::uint64_t nResumeOffset)
{
    const CFailure failure = ClassifyFailure(request, hr);
    CFetchResult result;
    result.hr = hr;
    result.eKind = failure.eKind;
    result.nStatusCode = failure.statusCode ? static_cast<int>(*failure.statusCode) : 0;
    result.sText = request.m_bCallbackThrew ? "the progress callback threw an exception" : failure.sText;
    if (hr >= 0 && request.m_sDownloadFile.empty()) {
        result.body = std::move(request.m_ResponseBody);
    }
    result.nBytesReceived = request.m_nBytesReceived;
    result.nResumeOffset = nResumeOffset;
    result.eResume = ResumeOf(request.GetResumeOutcome());
    return result;
}

// What one fetch needs open: its session (shared with other fetches of the client), its
// connection and its request. Owned by the blocking call's frame or by an operation.
struct CFetchParts {
    std::shared_ptr<CSession> pSession;
    CConnection connection;
    CFetchRequest request;  // detaches, closes and waits for its callbacks when it goes
    CCancelLink cancel;     // after the request: off the cancel's list before the request goes
    CCancelLink opCancel;   // the started operation's own cancel, the same way
    std::uint64_t nResumeOffset = 0;
};

}  // namespace

struct CFetchClient::CState {
    // Sessions by kind of call and by the choices fixed at a session's opening.
    using Key = std::tuple<bool, bool, std::string, std::string, std::string>;
    std::mutex mutex;
    std::map<Key, std::shared_ptr<CSession>> sessions;  // guarded by mutex

    HRESULT GetSession(const CFetchOptions& options, bool bAsync, std::shared_ptr<CSession>& pSession);
    HRESULT Prepare(const CFetchOptions& options, bool bAsync, CFetchParts& parts);
};

HRESULT CFetchClient::CState::GetSession(const CFetchOptions& options, bool bAsync,
                                         std::shared_ptr<CSession>& pSession)
{
    const Key key{bAsync, options.bNoProxy, options.bNoProxy ? std::string() : options.sProxy, options.sCaFile,
                  options.sCaDirectory};
    std::lock_guard lock(mutex);  // any thread; the opening below makes no network call
    if (auto found = sessions.find(key); found != sessions.end()) {
        pSession = found->second;
        return S_OK;
    }
    std::wstring sProxy, sCaFile, sCaDirectory;
    HRESULT hr = Widen(std::get<2>(key), sProxy);
    if (hr >= 0) hr = Widen(options.sCaFile, sCaFile);
    if (hr >= 0) hr = Widen(options.sCaDirectory, sCaDirectory);
    if (hr < 0) {
        return hr;
    }
    const DWORD dwAccess = options.bNoProxy ? WINHTTP_ACCESS_TYPE_NO_PROXY
                           : sProxy.empty() ? WINHTTP_ACCESS_TYPE_DEFAULT_PROXY
                                            : WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    auto pNew = std::make_shared<CSession>();
    hr = pNew->Initialize(L"vantrel/" VANTREL_VERSION_STRING, dwAccess,
                          dwAccess == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? sProxy.c_str() : nullptr, nullptr,
                          bAsync ? WINHTTP_FLAG_ASYNC : 0);
    if (hr >= 0 && (!sCaFile.empty() || !sCaDirectory.empty())) {
        hr = pNew->SetCertificateAuthorities(sCaFile.c_str(), sCaDirectory.c_str());
    }
    if (hr < 0) {
        return hr;
    }
    sessions.emplace(key, pNew);
    pSession = std::move(pNew);
    return S_OK;
}

HRESULT CFetchClient::CState::Prepare(const CFetchOptions& options, bool bAsync, CFetchParts& parts)
{
    // A URL with white space or control characters is refused before it is parsed, so
    // nothing of it can become a header line.
    if (std::any_of(options.sUrl.begin(), options.sUrl.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; })) {
        return kInvalidUrl;
    }
    std::wstring sUrl;
    HRESULT hr = Widen(options.sUrl, sUrl);
    if (hr < 0) {
        return hr;
    }
    URL_COMPONENTS parts_{};
    parts_.dwStructSize = sizeof(parts_);
    parts_.dwSchemeLength = parts_.dwHostNameLength = parts_.dwUrlPathLength = parts_.dwExtraInfoLength = DWORD(-1);
    if (sUrl.empty() || !WinHttpCrackUrl(sUrl.c_str(), 0, 0, &parts_)) {
        hr = HResultFromLastError();
        return hr < 0 ? hr : kInvalidUrl;
    }
    std::wstring sObject(parts_.lpszUrlPath, parts_.dwUrlPathLength);
    std::wstring sExtra(parts_.lpszExtraInfo, parts_.dwExtraInfoLength);
    sExtra = sExtra.substr(0, sExtra.find(L'#'));  // a fragment stays with the client
    sObject = (sObject.empty() ? L"/" : sObject) + sExtra;
    const std::wstring sHost(parts_.lpszHostName, parts_.dwHostNameLength);

    hr = GetSession(options, bAsync, parts.pSession);
    if (hr < 0) {
        return hr;
    }
    hr = parts.connection.Initialize(*parts.pSession, sHost.c_str(), parts_.nPort);
    if (hr < 0) {
        return hr;
    }

    CFetchRequest& request = parts.request;
    std::wstring sVerb;
    const bool bBody = !options.sUploadFile.empty() || options.pUploadData != nullptr;
    const std::string sMethod = !options.sMethod.empty() ? options.sMethod : bBody ? "PUT" : "GET";
    if (!IsToken(sMethod) || options.nUploadDataSize > 0xFFFFFFFFu ||
        (options.pUploadData == nullptr && options.nUploadDataSize != 0)) {
        return E_INVALIDARG;
    }
    hr = Widen(sMethod, sVerb);
    if (hr >= 0) hr = Widen(options.sFile, request.m_sDownloadFile);
    if (hr >= 0) hr = Widen(options.sUploadFile, request.m_sUploadFile);
    if (hr >= 0) hr = Widen(options.sUserName, request.m_sServerUserName);
    if (hr >= 0) hr = Widen(options.sPassword, request.m_sServerPassword);
    if (hr >= 0) hr = Widen(options.sProxyUserName, request.m_sProxyUserName);
    if (hr >= 0) hr = Widen(options.sProxyPassword, request.m_sProxyPassword);
    if (hr < 0) {
        return hr;
    }
    request.m_bServerPreauth = options.bBasicAtOnce;
    request.m_dwServerPreauthScheme = WINHTTP_AUTH_SCHEME_BASIC;
    request.m_bProxyPreauth = false;  // a 407 is answered with the scheme it offers
    request.m_bDisableRedirects = !options.bFollowRedirects;
    request.m_dSpeedLimit = options.dSpeedLimit > 0 ? options.dSpeedLimit / 1000.0 : 0.0;
    parts.nResumeOffset = options.nResumeOffset;
    if (options.bResumeAtFileSize && !options.sFile.empty()) {
        struct stat st {};
        // Missing: a download from the start. Anything but a regular file is Initialize's to refuse.
        parts.nResumeOffset = stat(options.sFile.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                                  ? static_cast<std::uint64_t>(st.st_size)
                                  : 0;
    }
    request.m_nResumeOffset = options.sFile.empty() ? 0 : parts.nResumeOffset;
    request.m_onProgress = options.onProgress;
    hr = request.Initialize(parts.connection, sObject.c_str(), sVerb.c_str(), nullptr, nullptr,
                            parts_.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    if (hr < 0) {
        // A download file it created or cut before a later step failed goes, as after any
        // failed fetch (one it refused to open is never touched).
        request.ReleaseResources();
        request.DeleteDownloadFile();
        return hr;
    }
    if (options.sUploadFile.empty() && options.pUploadData != nullptr) {
        request.m_pUploadData = static_cast<const BYTE*>(options.pUploadData);
        request.m_dwUploadDataSize = static_cast<DWORD>(options.nUploadDataSize);
    }
    parts.cancel.CloseIfCancelled();
    parts.opCancel.CloseIfCancelled();
    return S_OK;
}

namespace {

constexpr HRESULT kInvalidResponse = HResultFromWindowsError(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);

// The request of the running try, for a started operation's Progress.
struct CTrySlot {
    std::mutex mutex;
    const CFetchRequest* pRequest = nullptr;  // guarded by mutex; the running try's
    CFetchProgress last;                      // guarded by mutex; where the last try ended
};

// A wait listed with the cancels that may end it, for the whole of the retry loop.
class CRetryWaitLink {
public:
    CRetryWaitLink(std::vector<std::shared_ptr<CFetchCancel::CState>> cancels) : m_cancels(std::move(cancels))
    {
        for (const auto& pState : m_cancels) {
            std::lock_guard lock(pState->mutex);
            pState->waits.push_back(&m_wait);
        }
    }
    CRetryWaitLink(const CRetryWaitLink&) = delete;
    CRetryWaitLink& operator=(const CRetryWaitLink&) = delete;
    ~CRetryWaitLink()
    {
        for (const auto& pState : m_cancels) {
            std::lock_guard lock(pState->mutex);
            auto& waits = pState->waits;
            waits.erase(std::remove(waits.begin(), waits.end(), &m_wait), waits.end());
        }
    }
    bool Cancelled() const
    {
        return std::any_of(m_cancels.begin(), m_cancels.end(), [](const auto& pState) {
            std::lock_guard lock(pState->mutex);
            return pState->bCancelled;
        });
    }
    // False when a cancel ended the wait (or came before it).
    bool Wait(std::chrono::milliseconds delay)
    {
        if (Cancelled()) {
            return false;
        }
        std::unique_lock lock(m_wait.mutex);
        return !m_wait.woken.wait_for(lock, delay, [this] { return m_wait.bWoken; });
    }

private:
    std::vector<std::shared_ptr<CFetchCancel::CState>> m_cancels;
    detail::CFetchRetryWait m_wait;
};

std::string Narrow(const std::wstring& text)
{
    std::string narrow;
    for (const wchar_t c : text) {
        narrow += c > 0 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    return narrow;
}

// The validator a retry into memory offers in If-Range: a strong ETag, else the Last-Modified.
std::wstring MemoryValidator(const CFetchRequest& request)
{
    const std::wstring& sETag = request.m_answer.sETag;
    if (!sETag.empty() && sETag.front() == L'"') {
        return sETag;
    }
    return request.m_answer.sLastModified;
}

// A retry into memory: what the try's answer adds to the body held so far. A 206 to the
// retry's Range must continue it (its Content-Range starts at the bytes held, it names the
// version offered), a 2xx else is the whole body again. A failure here is no curable one.
HRESULT TakeMemoryBody(CFetchRequest& request, HRESULT hrTry, std::vector<std::uint8_t>& body,
                       std::wstring& sValidator, bool& bStartedOver)
{
    bool bHasCode = false;
    const DWORD dwCode = request.GetLastStatusCode(bHasCode);
    if (!bHasCode || dwCode < 200 || dwCode > 299) {
        return hrTry;
    }
    std::vector<BYTE>& received = request.m_ResponseBody;
    if (dwCode != 206 || request.m_nMemoryBase == 0) {
        if (request.m_nMemoryBase > 0) {
            bStartedOver = true;
        }
        body = std::move(received);
        sValidator = MemoryValidator(request);
        return hrTry;
    }
    detail::ContentRange range;
    const bool bSameVersion = sValidator.front() == L'"' ? request.m_answer.sETag == sValidator
                                                        : request.m_answer.sLastModified == sValidator;
    if (!detail::ParseContentRange(request.m_answer.sContentRange, range) || range.bUnsatisfied ||
        range.nFirst != body.size() || !bSameVersion) {
        body.clear();
        return kInvalidResponse;
    }
    body.insert(body.end(), received.begin(), received.end());
    received.clear();
    if (hrTry >= 0 && (body.size() != range.nLast + 1 || (range.total && *range.total != body.size()))) {
        body.clear();
        return kInvalidResponse;  // the rest ended before the whole body
    }
    return hrTry;
}

// Whether a path names a regular file, and its size.
bool RegularFileSize(const std::string& path, std::uint64_t& nSize)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    nSize = static_cast<std::uint64_t>(st.st_size);
    return true;
}

// A fetch of more than one try, on the thread that runs it (the caller's, or a started
// operation's own). Each try is one exchange of the library's classes, blocking or driven by
// notifications; between two tries the thread waits, and a cancel ends the wait.
CFetchResult RunTries(CFetchClient::CState& client, const CFetchOptions& options, bool bAsync,
                      const std::shared_ptr<CFetchCancel::CState>& pCancel,
                      const std::shared_ptr<CFetchCancel::CState>& pOperationCancel, CTrySlot* pSlot)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const std::uint32_t nTries = std::max<std::uint32_t>(options.nTries, 1);
    const bool bBody = !options.sUploadFile.empty() || options.pUploadData != nullptr;
    const std::string sMethod = !options.sMethod.empty() ? options.sMethod : bBody ? "PUT" : "GET";
    const bool bResendable = IsResendableRequest(sMethod, bBody);
    const bool bFile = !options.sFile.empty();

    // A download goes on where the last try stopped only when it writes into the file itself:
    // one that replaces a file that is there leaves it alone until it succeeds.
    std::uint64_t nStartSize = 0;
    const bool bExisted = bFile && RegularFileSize(options.sFile, nStartSize);
    const std::uint64_t nStartOffset = !bFile ? 0 : options.bResumeAtFileSize ? (bExisted ? nStartSize : 0)
                                                                               : options.nResumeOffset;
    const bool bInPlace = bFile && !bBody && (nStartOffset > 0 || !bExisted);

    std::vector<std::shared_ptr<CFetchCancel::CState>> cancels;
    if (pCancel) cancels.push_back(pCancel);
    if (pOperationCancel) cancels.push_back(pOperationCancel);
    CRetryWaitLink wait(cancels);

    CFetchResult result;
    std::vector<CFetchRetry> retries;
    std::vector<std::uint8_t> memory;  // the body held so far, for a memory download
    std::wstring sValidator;           // what the memory body's first answer named it by
    std::uint64_t nReceived = 0;
    std::uint64_t nDelay = std::min(options.nRetryDelayMs, options.nRetryDelayCeilingMs);
    bool bStartedOver = false;
    EFetchResume eStartedOver = EFetchResume::NotResumed;
    std::uint32_t nTriesMade = 0;

    for (std::uint32_t nTry = 1;; ++nTry) {
        CFetchOptions tryOptions = options;
        tryOptions.bResumeAtFileSize = false;
        tryOptions.nResumeOffset = nStartOffset;
        std::uint64_t nHeld = 0;
        if (nTry > 1 && bInPlace && RegularFileSize(options.sFile, nHeld)) {
            tryOptions.nResumeOffset = nHeld;
        }
        auto pParts = std::make_unique<CFetchParts>();
        CFetchRequest& request = pParts->request;
        request.m_nTry = nTry;
        request.m_bKeepForRetry = bInPlace && nTries > 1;
        request.m_nProgressFloor = bFile ? tryOptions.nResumeOffset : 0;
        if (!bFile && nTry > 1 && !memory.empty() && !sValidator.empty() && !bBody) {
            request.m_nMemoryBase = request.m_nProgressFloor = memory.size();
            request.m_sRetryHeaders = L"Range: bytes=" + std::to_wstring(memory.size()) + L"-\r\nIf-Range: " +
                                      sValidator + L"\r\n";
        } else if (!bFile) {
            memory.clear();  // nothing to go on from: the body starts over
        }
        pParts->cancel.Attach(pCancel, &request);
        pParts->opCancel.Attach(pOperationCancel, &request);
        if (pSlot) {
            std::lock_guard lock(pSlot->mutex);
            pSlot->pRequest = &request;
        }

        HRESULT hr = wait.Cancelled() ? kCancelled : client.Prepare(tryOptions, bAsync, *pParts);
        if (hr >= 0) {
            ++nTriesMade;
            if (!bAsync) {
                hr = request.SendRequestSync(nullptr, 0);
            } else {
                // Hand-off: the try runs on the platform's threads; this thread waits for its end.
                hr = request.SendRequest(nullptr, 0, request.BuildRequestHeaders());
                if (hr < 0) {
                    hr = ExchangeResult(hr);
                    request.ReleaseResources();
                    request.DeleteDownloadFile();
                } else {
                    hr = request.WaitForCompletion(INFINITE);
                }
            }
        }
        pParts->cancel.Detach();
        pParts->opCancel.Detach();
        if (!bFile) {
            hr = TakeMemoryBody(request, hr, memory, sValidator, bStartedOver);
        }
        CFetchResult tryResult = MakeResult(request, hr, nStartOffset);
        nReceived += request.m_nBytesReceived;
        if (tryResult.eResume == EFetchResume::Restarted || tryResult.eResume == EFetchResume::RestartedWholeBody) {
            eStartedOver = tryResult.eResume;
        }
        if (pSlot) {
            std::lock_guard lock(pSlot->mutex);
            pSlot->last = request.FetchProgress();
            pSlot->pRequest = nullptr;
        }

        // Another try, and after how long.
        bool bAgain = !tryResult.Succeeded() && nTry < nTries && IsCurableFailure(tryResult.eKind, tryResult.nStatusCode, bResendable);
        std::uint64_t nWait = nDelay;
        bool bRetryAfter = false;
        if (bAgain && tryResult.eKind == EFailureKind::HttpStatus) {
            if (const auto retryAfter = RetryAfterMs(Narrow(request.m_answer.sRetryAfter),
                                                     static_cast<long long>(std::time(nullptr)))) {
                bRetryAfter = true;
                nWait = options.nRetryMaxTimeMs > 0 ? *retryAfter : std::min<std::uint64_t>(*retryAfter, options.nRetryDelayCeilingMs);
            }
        }
        if (bAgain && options.nRetryMaxTimeMs > 0) {
            const auto nElapsed = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
            bAgain = nElapsed < options.nRetryMaxTimeMs;
            nWait = std::min(nWait, options.nRetryMaxTimeMs - std::min<std::uint64_t>(nElapsed, options.nRetryMaxTimeMs));
        }
        pParts.reset();  // the try's request and connection go before the wait
        if (!bAgain) {
            result = std::move(tryResult);
            break;
        }
        CFetchRetry retry;
        retry.nTry = nTry + 1;
        retry.nTries = nTries;
        retry.nDelayMs = static_cast<std::uint32_t>(std::min<std::uint64_t>(nWait, 0xFFFFFFFFu));
        retry.bRetryAfter = bRetryAfter;
        retry.hr = tryResult.hr;
        retry.eKind = tryResult.eKind;
        retry.nStatusCode = tryResult.nStatusCode;
        retry.sText = tryResult.sText;
        retries.push_back(retry);
        if (options.onRetry) {
            try {
                options.onRetry(retry);
            } catch (...) {
                // The caller's; the fetch goes on.
            }
        }
        nDelay = std::min<std::uint64_t>(nDelay * 2, options.nRetryDelayCeilingMs);
        if (!wait.Wait(std::chrono::milliseconds(nWait))) {
            const CFailure cancelled = ClassifyFailure(kCancelled, CFailureFacts{});
            result = std::move(tryResult);
            result.hr = cancelled.hr;
            result.eKind = cancelled.eKind;
            result.sText = cancelled.sText;
            break;
        }
    }
    if (!bFile && result.Succeeded()) {
        result.body = std::move(memory);
    }
    if (bStartedOver) {
        eStartedOver = EFetchResume::Restarted;
    }
    if (eStartedOver != EFetchResume::NotResumed) {
        result.eResume = eStartedOver;
    }
    result.nBytesReceived = nReceived;
    result.nResumeOffset = nStartOffset;
    result.nTries = nTriesMade;
    result.retries = std::move(retries);
    return result;
}

}  // namespace

// ---- retries ----

bool IsResendableRequest(const std::string& sMethod, bool bBody)
{
    const std::string sUsed = !sMethod.empty() ? sMethod : bBody ? "PUT" : "GET";
    if (bBody) {
        return sUsed == "PUT";
    }
    // Methods that may be sent twice with the same effect.
    for (const char* name : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS"}) {
        if (sUsed == name) {
            return true;
        }
    }
    return false;
}

bool IsCurableFailure(EFailureKind eKind, int nStatusCode, bool bResendable) noexcept
{
    switch (eKind) {
    case EFailureKind::ConnectFailed: return true;  // nothing of the request went out
    case EFailureKind::ConnectionLost:
    case EFailureKind::Timeout: return bResendable;
    case EFailureKind::HttpStatus:
        switch (nStatusCode) {
        case 408: case 429: case 500: case 502: case 503: case 504: return bResendable;
        default: return false;
        }
    default: return false;
    }
}

std::optional<std::uint64_t> RetryAfterMs(const std::string& sValue, long long nNow)
{
    if (sValue.empty()) {
        return std::nullopt;
    }
    if (std::all_of(sValue.begin(), sValue.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::uint64_t nSeconds = 0;
        for (const char c : sValue) {
            nSeconds = std::min<std::uint64_t>(nSeconds * 10 + static_cast<std::uint64_t>(c - '0'), 1ull << 40);
        }
        return nSeconds * 1000;
    }
    long long nWhen = 0;
    if (!detail::ParseHttpDate(sValue, nWhen)) {
        return std::nullopt;
    }
    return nWhen > nNow ? static_cast<std::uint64_t>(nWhen - nNow) * 1000 : 0;
}

// ---- CFetchCancel ----

CFetchCancel::CFetchCancel() : m_pState(std::make_shared<CState>()) {}

void CFetchCancel::Cancel() const noexcept
{
    // Any thread. Close takes no lock and never blocks, so it may run under ours.
    if (!m_pState) {
        return;
    }
    std::lock_guard lock(m_pState->mutex);
    m_pState->bCancelled = true;
    for (CHandle* pRequest : m_pState->running) {
        pRequest->Close();
    }
    for (detail::CFetchRetryWait* pWait : m_pState->waits) {
        pWait->Wake();
    }
}

bool CFetchCancel::IsCancelled() const noexcept
{
    if (!m_pState) {
        return false;
    }
    std::lock_guard lock(m_pState->mutex);
    return m_pState->bCancelled;
}

// ---- CFetchOperation ----

struct CFetchOperation::CState {
    CFetchParts parts;
    mutable std::mutex mutex;
    std::optional<CFetchResult> result;  // guarded by mutex; set once, when the fetch has ended
    // A fetch of more than one try runs them on a thread of its own.
    bool bTries = false;                     // set before the thread starts
    std::condition_variable ended;           // with mutex: result set
    CFetchCancel cancel;                     // the operation's own, for every try and wait
    CTrySlot slot;
    std::thread tries;                       // joined by the operation before the state goes

    void Join()
    {
        if (tries.joinable()) {
            tries.join();
        }
    }
};

CFetchOperation::CFetchOperation(std::shared_ptr<CState> pState) noexcept : m_pState(std::move(pState)) {}

CFetchOperation::CFetchOperation(CFetchOperation&& other) noexcept = default;

CFetchOperation& CFetchOperation::operator=(CFetchOperation&& other) noexcept
{
    if (this != &other) {
        if (m_pState && !IsDone()) {
            Cancel();
            Wait(INFINITE);
        }
        if (m_pState) {
            m_pState->Join();
        }
        m_pState = std::move(other.m_pState);
    }
    return *this;
}

CFetchOperation::~CFetchOperation()
{
    if (m_pState && !IsDone()) {
        Cancel();
        Wait(INFINITE);
    }
    if (m_pState) {
        m_pState->Join();
    }
}

bool CFetchOperation::Wait(std::uint32_t nMilliseconds) const
{
    // Any thread. The result is made once, by whichever waiter comes first.
    if (!m_pState) {
        return true;
    }
    CState& state = *m_pState;
    if (state.bTries) {
        std::unique_lock lock(state.mutex);
        if (nMilliseconds == INFINITE) {
            state.ended.wait(lock, [&state] { return state.result.has_value(); });
            return true;
        }
        return state.ended.wait_for(lock, std::chrono::milliseconds(nMilliseconds),
                                    [&state] { return state.result.has_value(); });
    }
    {
        std::lock_guard lock(state.mutex);
        if (state.result) {
            return true;
        }
    }
    CFetchRequest& request = state.parts.request;
    HRESULT hr = request.WaitForCompletion(nMilliseconds);
    if (hr == kWaitTimedOut) {
        if (request.IsExchangeRunning()) {
            return false;
        }
        hr = request.GetLastExchangeResult();  // it ended just after the wait gave up
    }
    std::lock_guard lock(state.mutex);
    if (!state.result) {
        state.parts.cancel.Detach();
        state.result = MakeResult(request, hr, state.parts.nResumeOffset);
        state.result->nTries = 1;
    }
    return true;
}

bool CFetchOperation::IsDone() const
{
    if (!m_pState) {
        return true;
    }
    {
        std::lock_guard lock(m_pState->mutex);
        if (m_pState->result || m_pState->bTries) {
            return m_pState->result.has_value();
        }
    }
    return !m_pState->parts.request.IsExchangeRunning();
}

CFetchProgress CFetchOperation::Progress() const noexcept
{
    if (!m_pState) {
        return {};
    }
    if (m_pState->bTries) {
        CTrySlot& slot = m_pState->slot;
        std::lock_guard lock(slot.mutex);
        return slot.pRequest != nullptr ? slot.pRequest->FetchProgress() : slot.last;
    }
    return m_pState->parts.request.FetchProgress();
}

void CFetchOperation::Cancel() const noexcept
{
    if (m_pState && m_pState->bTries) {
        m_pState->cancel.Cancel();  // the running try, or the wait before the next
    } else if (m_pState) {
        m_pState->parts.request.Close();  // the exchange ends as cancelled
    }
}

const CFetchResult& CFetchOperation::Result() const
{
    static const CFetchResult kNone = [] {
        CFetchResult none;
        none.hr = E_UNEXPECTED;
        none.eKind = EFailureKind::Other;
        none.sText = "no operation";
        return none;
    }();
    if (!m_pState) {
        return kNone;
    }
    Wait(INFINITE);
    std::lock_guard lock(m_pState->mutex);
    return *m_pState->result;
}

// ---- CFetchClient ----

CFetchClient::CFetchClient() : m_pState(std::make_shared<CState>()) {}

CFetchClient::~CFetchClient() = default;

CFetchResult CFetchClient::Fetch(const CFetchOptions& options)
{
    // The caller's thread, for the whole exchange (for every try).
    if (options.nTries > 1) {
        return RunTries(*m_pState, options, false, options.cancel.m_pState, nullptr, nullptr);
    }
    CFetchParts parts;
    parts.cancel.Attach(options.cancel.m_pState, &parts.request);
    HRESULT hr = parts.cancel.Cancelled() ? kCancelled : m_pState->Prepare(options, false, parts);
    const bool bTried = hr >= 0;
    if (hr >= 0) {
        hr = parts.request.SendRequestSync(nullptr, 0);
    }
    parts.cancel.Detach();
    CFetchResult result = MakeResult(parts.request, hr, parts.nResumeOffset);
    result.nTries = bTried ? 1 : 0;
    return result;
}

CFetchOperation CFetchClient::Start(const CFetchOptions& options)
{
    auto pState = std::make_shared<CFetchOperation::CState>();
    if (options.nTries > 1) {
        pState->bTries = true;
        // Hand-off: the tries run on the operation's thread, each one driven by the platform's
        // notifications; the operation waits for the result the thread leaves. The thread
        // holds the client's state, so the client may go first; the operation joins it.
        pState->tries = std::thread([pClient = m_pState, pOperation = pState.get(), options] {
            CFetchResult result = RunTries(*pClient, options, true, options.cancel.m_pState,
                                           pOperation->cancel.m_pState, &pOperation->slot);
            {
                std::lock_guard lock(pOperation->mutex);
                pOperation->result = std::move(result);
            }
            pOperation->ended.notify_all();
        });
        return CFetchOperation(std::move(pState));
    }
    CFetchParts& parts = pState->parts;
    parts.cancel.Attach(options.cancel.m_pState, &parts.request);
    HRESULT hr = parts.cancel.Cancelled() ? kCancelled : m_pState->Prepare(options, true, parts);
    const bool bTried = hr >= 0;
    if (hr >= 0) {
        // Hand-off: from here the exchange runs on the platform's threads; the operation
        // waits for its end through the request's exchange record.
        hr = parts.request.SendRequest(nullptr, 0, parts.request.BuildRequestHeaders());
        if (hr < 0) {
            // It never started: the end of the exchange is ours to do.
            hr = ExchangeResult(hr);
            parts.request.ReleaseResources();
            parts.request.DeleteDownloadFile();
        }
    }
    if (hr < 0) {
        parts.cancel.Detach();
        pState->result = MakeResult(parts.request, hr, parts.nResumeOffset);
        pState->result->nTries = bTried ? 1 : 0;
    }
    return CFetchOperation(std::move(pState));
}

CFetchResult Fetch(const CFetchOptions& options)
{
    CFetchClient client;
    return client.Fetch(options);
}

}  // namespace Vantrel
