// The one-call API over the library's own classes: a session per kind of call from the
// client, a connection and a CSyncDownloader per fetch, the classifier for the result.
#include "library/Fetch.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "library/Vantrel.h"

namespace Vantrel {

struct CFetchCancel::CState {
    std::mutex mutex;
    bool bCancelled = false;        // guarded by mutex
    std::vector<CHandle*> running;  // guarded by mutex: the requests of fetches under way
};

namespace {

constexpr HRESULT kCancelled = HResultFromWindowsError(ERROR_WINHTTP_OPERATION_CANCELLED);
constexpr HRESULT kInvalidUrl = HResultFromWindowsError(ERROR_WINHTTP_INVALID_URL);

// The request of one fetch: reports progress after each block that moved.
class CFetchRequest final : public CSyncDownloader {
public:
    // The progress callback uses a member of this class.
    ~CFetchRequest() override { DetachFromNotifications(); }

    HRESULT StoreReceivedData(const BYTE* pData, DWORD dwSize) override
    {
        const HRESULT hr = CSyncDownloader::StoreReceivedData(pData, dwSize);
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

    std::function<void(const CFetchProgress&)> m_onProgress;  // set before the send
    std::atomic<bool> m_bCallbackThrew{false};

private:
    // The caller's thread or a platform thread, under m_Lock (held by the steps that call
    // the two above): the callback's exception must not reach the platform's thread.
    HRESULT ReportProgress() noexcept
    {
        if (!m_onProgress) {
            return S_OK;
        }
        try {
            const CTransferProgress progress = GetProgress();
            m_onProgress(CFetchProgress{progress.nBytesReceived, progress.nBytesExpected, progress.nBytesSent});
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
    CCancelLink cancel;     // declared last: off the cancel's list before the request goes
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
    return S_OK;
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
}

bool CFetchOperation::Wait(std::uint32_t nMilliseconds) const
{
    // Any thread. The result is made once, by whichever waiter comes first.
    if (!m_pState) {
        return true;
    }
    CState& state = *m_pState;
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
        if (m_pState->result) {
            return true;
        }
    }
    return !m_pState->parts.request.IsExchangeRunning();
}

CFetchProgress CFetchOperation::Progress() const noexcept
{
    if (!m_pState) {
        return {};
    }
    const CTransferProgress progress = m_pState->parts.request.GetProgress();
    return CFetchProgress{progress.nBytesReceived, progress.nBytesExpected, progress.nBytesSent};
}

void CFetchOperation::Cancel() const noexcept
{
    if (m_pState) {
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
    // The caller's thread, for the whole exchange.
    CFetchParts parts;
    parts.cancel.Attach(options.cancel.m_pState, &parts.request);
    HRESULT hr = parts.cancel.Cancelled() ? kCancelled : m_pState->Prepare(options, false, parts);
    if (hr >= 0) {
        hr = parts.request.SendRequestSync(nullptr, 0);
    }
    parts.cancel.Detach();
    return MakeResult(parts.request, hr, parts.nResumeOffset);
}

CFetchOperation CFetchClient::Start(const CFetchOptions& options)
{
    auto pState = std::make_shared<CFetchOperation::CState>();
    CFetchParts& parts = pState->parts;
    parts.cancel.Attach(options.cancel.m_pState, &parts.request);
    HRESULT hr = parts.cancel.Cancelled() ? kCancelled : m_pState->Prepare(options, true, parts);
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
    }
    return CFetchOperation(std::move(pState));
}

CFetchResult Fetch(const CFetchOptions& options)
{
    CFetchClient client;
    return client.Fetch(options);
}

}  // namespace Vantrel
