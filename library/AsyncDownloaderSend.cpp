// Sending, credentials and the judging of status codes.
#include <algorithm>
#include <cwctype>
#include <optional>
#include <string_view>

#include "library/AsyncDownloader.h"
#include "library/FileOps.h"
#include "library/Lock.h"

namespace Vantrel {

namespace {

constexpr HRESULT kLoginFailure = HResultFromWindowsError(ERROR_WINHTTP_LOGIN_FAILURE);
constexpr HRESULT kInvalidHeader = HResultFromWindowsError(ERROR_WINHTTP_INVALID_HEADER);
constexpr HRESULT kInvalidServerResponse =
    HResultFromWindowsError(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
constexpr HRESULT kConnectionError = HResultFromWindowsError(ERROR_WINHTTP_CONNECTION_ERROR);

// Converts as _wtoi64 does: leading white space, an optional sign, decimal digits up to the
// first other character; no digits give 0, an overflow the extreme value of its sign.
LONGLONG WideToInt64(const wchar_t* text)
{
    while (*text != L'\0' && std::iswspace(static_cast<wint_t>(*text))) {
        ++text;
    }
    bool negative = false;
    if (*text == L'+' || *text == L'-') {
        negative = *text == L'-';
        ++text;
    }
    const ULONGLONG limit = negative ? 0x8000000000000000ull : 0x7FFFFFFFFFFFFFFFull;
    ULONGLONG value = 0;
    for (; *text >= L'0' && *text <= L'9'; ++text) {
        const ULONGLONG digit = static_cast<ULONGLONG>(*text - L'0');
        if (value > (limit - digit) / 10) {
            value = limit;  // saturate, keep scanning nothing more
            break;
        }
        value = value * 10 + digit;
    }
    return negative ? static_cast<LONGLONG>(0 - value) : static_cast<LONGLONG>(value);
}

constexpr HRESULT kInvalidParameter = HResultFromWindowsError(ERROR_INVALID_PARAMETER);

// Whether header text holds a Range line ("Range:" at the start of a line, the name in any
// case), as the library's own or a caller's.
bool HasRangeLine(const std::wstring& sHeaders)
{
    static constexpr std::wstring_view kName = L"range";
    size_t lineStart = 0;
    while (lineStart < sHeaders.size()) {
        size_t lineEnd = sHeaders.find(L'\n', lineStart);
        if (lineEnd == std::wstring::npos) {
            lineEnd = sHeaders.size();
        }
        const std::wstring_view line(sHeaders.data() + lineStart, lineEnd - lineStart);
        size_t pos = 0;
        while (pos < line.size() && pos < kName.size() &&
               std::towlower(static_cast<wint_t>(line[pos])) == static_cast<wint_t>(kName[pos])) {
            ++pos;
        }
        if (pos == kName.size()) {
            while (pos < line.size() && (line[pos] == L' ' || line[pos] == L'\t')) {
                ++pos;
            }
            if (pos < line.size() && line[pos] == L':') {
                return true;
            }
        }
        lineStart = lineEnd + 1;
    }
    return false;
}

DWORD_PTR ContextOf(CAsyncDownloader* pObject)
{
    return reinterpret_cast<DWORD_PTR>(static_cast<CHandle*>(pObject));
}

// The total a send announces: the optional data and the body written after them. A body
// length of 0 with an upload file past 32 bits leaves the total to the Content-Length line
// (0, ignore), which names the file alone: optional data cannot go before such a file.
HRESULT AnnouncedTotal(DWORD dwOptionalDataSize, DWORD dwBodyLength, bool bLargeFile, DWORD& dwTotal)
{
    const ULONGLONG nTotal = ULONGLONG{dwOptionalDataSize} + dwBodyLength;
    if (nTotal > 0xFFFFFFFFull || (bLargeFile && dwOptionalDataSize != 0)) {
        return kInvalidParameter;
    }
    dwTotal = bLargeFile ? WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH : static_cast<DWORD>(nTotal);
    return S_OK;
}

}  // namespace

std::wstring CAsyncDownloader::BuildRequestHeaders() const
{
    std::wstring sHeaders;
    if (m_nResumeOffset != 0) {
        sHeaders += L"Range: bytes=" + std::to_wstring(m_nResumeOffset) + L"-\r\n";
    }
    if (m_UploadFile.IsOpen()) {  // an in-memory body never announces itself here
        sHeaders += L"Content-Length: " + std::to_wstring(m_nUploadFileSize) + L"\r\n";
    }
    return sHeaders;
}

DWORD CAsyncDownloader::GetRequestTotalLength() const
{
    if (m_UploadFile.IsOpen()) {
        // Past 32 bits only the Content-Length line carries the size.
        return m_nUploadFileSize <= 0xFFFFFFFFull ? static_cast<DWORD>(m_nUploadFileSize)
                                                  : WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH;
    }
    return m_dwUploadDataSize;
}

HRESULT CAsyncDownloader::ApplyCredentials(DWORD dwScheme, DWORD /*dwFirstScheme*/, DWORD dwTarget)
{
    const std::wstring* pUserName = nullptr;
    const std::wstring* pPassword = nullptr;
    if (dwTarget == WINHTTP_AUTH_TARGET_SERVER) {
        pUserName = &m_sServerUserName;
        pPassword = &m_sServerPassword;
    } else if (dwTarget == WINHTTP_AUTH_TARGET_PROXY) {
        pUserName = &m_sProxyUserName;
        pPassword = &m_sProxyPassword;
    } else {
        return E_UNEXPECTED;
    }
    if (pUserName->empty()) {
        return S_FALSE;
    }
    const HRESULT hrText = CheckCredentialText(*pUserName, *pPassword, dwScheme);
    if (hrText < 0) {
        return hrText;
    }
    // An empty password goes as an empty string, never as null.
    if (!WinHttpSetCredentials(m_hInternet, dwTarget, dwScheme, pUserName->c_str(),
                               pPassword->c_str(), nullptr)) {
        return HResultFromLastError();
    }
    return S_OK;
}

DWORD CAsyncDownloader::SelectAuthScheme(DWORD dwSupportedSchemes, DWORD /*dwFirstScheme*/,
                                         DWORD /*dwTarget*/) const
{
    // Strongest first; the server's preference plays no part.
    static constexpr DWORD kPriority[] = {
        WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_SCHEME_PASSPORT,
        WINHTTP_AUTH_SCHEME_DIGEST,    WINHTTP_AUTH_SCHEME_BASIC,
    };
    for (DWORD dwScheme : kPriority) {
        if ((dwSupportedSchemes & dwScheme) != 0) {
            return dwScheme;
        }
    }
    return 0;
}

HRESULT CAsyncDownloader::SendRequest(LPVOID pOptionalData, DWORD dwOptionalDataSize,
                                      const std::wstring& sHeaders)
{
    // Owner's thread. Every field is set before WinHttpSendRequest: from that call on,
    // notifications may run on the platform's threads.

    // A second send leaves the running exchange alone: nothing of it is touched.
    if (IsExchangeRunning()) {
        return HResultFromWindowsError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    }

    // The total announces the optional data and the body behind them, the upload file or the
    // in-memory block, as every resend does; both must fit the 32-bit total.
    DWORD dwTotalLength = 0;
    const bool bLargeFile = m_UploadFile.IsOpen() && m_nUploadFileSize > 0xFFFFFFFFull;
    const HRESULT hrTotal = AnnouncedTotal(
        dwOptionalDataSize,
        bLargeFile ? 0
                   : static_cast<DWORD>(m_UploadFile.IsOpen() ? m_nUploadFileSize : m_dwUploadDataSize),
        bLargeFile, dwTotalLength);
    if (hrTotal < 0) {
        return hrTotal;
    }
    m_pOptionalData = pOptionalData;
    m_dwOptionalDataSize = dwOptionalDataSize;
    m_dwProxyAuthSchemeInUse = 0;
    m_dwServerChallengesAnswered = 0;
    m_dwProxyChallengesAnswered = 0;

    // All four texts, whatever the preauthentication flags: any of them may answer a
    // challenge later in the exchange, when a refusal would come after a request went out.
    const HRESULT hrText[] = {
        CheckCredentialText(m_sProxyUserName, m_sProxyPassword,
                            m_bProxyPreauth ? m_dwProxyPreauthScheme : 0),
        CheckCredentialText(m_sServerUserName, m_sServerPassword,
                            m_bServerPreauth ? m_dwServerPreauthScheme : 0),
    };
    for (const HRESULT hr : hrText) {
        if (hr < 0) {
            return hr;
        }
    }

    if (m_bProxyPreauth) {
        const HRESULT hr = ApplyCredentials(m_dwProxyPreauthScheme, 0, WINHTTP_AUTH_TARGET_PROXY);
        if (hr < 0) {
            return hr;
        }
    }
    if (m_bServerPreauth) {
        const HRESULT hr =
            ApplyCredentials(m_dwServerPreauthScheme, 0, WINHTTP_AUTH_TARGET_SERVER);
        if (hr < 0) {
            return hr;
        }
    }

    m_nBytesReceived = 0;
    m_ResponseBody.clear();  // capacity kept
    m_nStartTick = GetTickCount64();
    m_LastStatusCode.reset();
    m_ContentLength.reset();
    m_bLastWriteIssued = false;
    m_dwLastUploadChunk = 0;
    m_bKeepOnFailure = false;
    m_RangeLength.reset();
    m_nRangeBytesRead = 0;
    m_bRangeEndsBeforeTotal = false;
    m_bDiscardBody = false;
    m_Progress.Start(m_nResumeOffset,
                     ULONGLONG{dwOptionalDataSize} +
                         (m_UploadFile.IsOpen() ? m_nUploadFileSize : m_dwUploadDataSize),
                     dwOptionalDataSize);

    const std::wstring sSent = WithIfRange(sHeaders);
    m_bRangeAsked = HasRangeLine(sSent);
    // From the send on, the exchange may end on a platform thread at any moment.
    m_hSentHandle = m_hInternet;
    BeginExchange();
    if (!WinHttpSendRequest(m_hInternet, sSent.empty() ? nullptr : sSent.c_str(),
                            static_cast<DWORD>(sSent.size()), pOptionalData,
                            dwOptionalDataSize, dwTotalLength, ContextOf(this))) {
        const HRESULT hr = HResultFromLastError();
        RecordExchangeEnd(hr);  // refused: no exchange runs
        return hr;
    }
    return S_OK;
}

HRESULT CAsyncDownloader::ResendRequest(const std::wstring& sHeaders)
{
    CLockGuard lock(m_Lock);  // re-entered from the challenge handlers
    // The resent request carries the whole body again: the upload file starts over.
    if (m_UploadFile.IsOpen()) {
        const HRESULT hr = detail::MoveFilePointerTo(m_UploadFile.Get(), 0);
        if (hr < 0) {
            return hr;
        }
        m_nBytesUploaded = 0;
    }
    m_bLastWriteIssued = false;
    m_dwLastUploadChunk = 0;
    m_Progress.SetSent(m_dwOptionalDataSize);
    // The optional data go again, before the body that GetRequestTotalLength measures.
    DWORD dwTotalLength = 0;
    const HRESULT hrTotal =
        AnnouncedTotal(m_dwOptionalDataSize, GetRequestTotalLength(),
                       m_UploadFile.IsOpen() && m_nUploadFileSize > 0xFFFFFFFFull, dwTotalLength);
    if (hrTotal < 0) {
        return hrTotal;
    }
    const std::wstring sSent = WithIfRange(sHeaders);
    m_bRangeAsked = HasRangeLine(sSent);
    if (!WinHttpSendRequest(m_hInternet, sSent.empty() ? nullptr : sSent.c_str(),
                            static_cast<DWORD>(sSent.size()), m_pOptionalData,
                            m_dwOptionalDataSize, dwTotalLength, ContextOf(this))) {
        return HResultFromLastError();
    }
    return S_OK;
}

HRESULT CAsyncDownloader::ChooseChallengeScheme(DWORD& dwAnswered, DWORD& dwScheme,
                                                DWORD& dwFirst, DWORD& dwTarget)
{
    dwScheme = dwFirst = dwTarget = 0;
    if (dwAnswered >= kMaxAnsweredChallenges) {
        return kLoginFailure;  // the peer keeps refusing what we have
    }
    ++dwAnswered;

    DWORD dwSupported = 0;
    if (!WinHttpQueryAuthSchemes(m_hInternet, &dwSupported, &dwFirst, &dwTarget)) {
        const HRESULT hr = HResultFromLastError();
        if (hr < 0) {
            return hr;
        }
    }
    dwScheme = SelectAuthScheme(dwSupported, dwFirst, dwTarget);
    return S_OK;
}

HRESULT CAsyncDownloader::HandleProxyAuthChallenge()
{
    // Owner's thread (blocking driver) or a platform thread inside OnHeadersAvailable.
    CLockGuard lock(m_Lock);
    DWORD dwScheme = 0;
    DWORD dwFirst = 0;
    DWORD dwTarget = 0;
    HRESULT hr = ChooseChallengeScheme(m_dwProxyChallengesAnswered, dwScheme, dwFirst, dwTarget);
    if (hr < 0) {
        return hr;
    }
    m_dwProxyAuthSchemeInUse = dwScheme;
    if (dwScheme == 0) {
        return kLoginFailure;
    }
    hr = ApplyCredentials(dwScheme, dwFirst, dwTarget);
    if (hr < 0) {
        return hr;
    }
    return ResendRequest(BuildRequestHeaders());
}

HRESULT CAsyncDownloader::HandleServerAuthChallenge()
{
    // Owner's thread (blocking driver) or a platform thread inside OnHeadersAvailable.
    CLockGuard lock(m_Lock);
    DWORD dwScheme = 0;
    DWORD dwFirst = 0;
    DWORD dwTarget = 0;
    HRESULT hr = ChooseChallengeScheme(m_dwServerChallengesAnswered, dwScheme, dwFirst, dwTarget);
    if (hr < 0) {
        return hr;
    }
    if (dwScheme == 0) {
        return kLoginFailure;
    }
    hr = ApplyCredentials(dwScheme, dwFirst, dwTarget);
    if (hr < 0) {
        return hr;
    }
    // A proxy answered earlier in this exchange gets its credentials again.
    if (m_dwProxyAuthSchemeInUse != 0) {
        hr = ApplyCredentials(m_dwProxyAuthSchemeInUse, 0, WINHTTP_AUTH_TARGET_PROXY);
        if (hr < 0) {
            return hr;
        }
    }
    return ResendRequest(BuildRequestHeaders());
}

HRESULT CAsyncDownloader::CheckStatusCode()
{
    const DWORD dwStatusCode = m_LastStatusCode.value();  // both drivers store it first
    if (dwStatusCode == 407) {
        return HandleProxyAuthChallenge();
    }
    if (dwStatusCode == 401) {
        if (!ResponseFromOpenedOrigin()) {
            return kInvalidHeader;  // our credentials are not for wherever a redirect led
        }
        return HandleServerAuthChallenge();
    }
    if (dwStatusCode >= 200 && dwStatusCode <= 299) {
        return S_OK;
    }
    return kInvalidHeader;
}

std::wstring CAsyncDownloader::QueryRequestUrl(HINTERNET hRequest)
{
    DWORD dwLength = 0;
    WinHttpQueryOption(hRequest, WINHTTP_OPTION_URL, nullptr, &dwLength);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || dwLength < sizeof(wchar_t)) {
        return {};
    }
    std::wstring sUrl(dwLength / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryOption(hRequest, WINHTTP_OPTION_URL, sUrl.data(), &dwLength)) {
        return {};
    }
    sUrl.resize(dwLength / sizeof(wchar_t));
    return sUrl;
}

bool CAsyncDownloader::ResponseFromOpenedOrigin() const
{
    BOOL bAtOrigin = FALSE;
    return QueryRequestAtOpenedOrigin(m_hInternet, &bAtOrigin) && bAtOrigin;
}

HRESULT CAsyncDownloader::CheckCredentialText(const std::wstring& sUserName,
                                              const std::wstring& sPassword, DWORD dwScheme)
{
    // size() counts an embedded NUL too, which a C string would silently cut at.
    static constexpr std::wstring_view kLineBreaking(L"\r\n\0", 3);
    for (const std::wstring* pText : {&sUserName, &sPassword}) {
        if (pText->find_first_of(kLineBreaking) != std::wstring::npos) {
            return kInvalidParameter;
        }
    }
    if (dwScheme == WINHTTP_AUTH_SCHEME_BASIC && sUserName.find(L':') != std::wstring::npos) {
        return kInvalidParameter;
    }
    return S_OK;
}

HRESULT CAsyncDownloader::QueryContentLength(ULONGLONG& nContentLength)
{
    WCHAR szBuffer[32] = {};
    DWORD dwBufferLength = sizeof(szBuffer);  // in bytes: 31 characters and the terminator
    HRESULT hr = S_OK;
    if (!WinHttpQueryHeaders(m_hInternet, WINHTTP_QUERY_CONTENT_LENGTH,
                             WINHTTP_HEADER_NAME_BY_INDEX, szBuffer, &dwBufferLength,
                             WINHTTP_NO_HEADER_INDEX)) {
        hr = HResultFromLastError();
    }
    if (hr >= 0) {
        szBuffer[31] = L'\0';
        nContentLength = static_cast<ULONGLONG>(WideToInt64(szBuffer));
    }
    return hr;
}

namespace {

// An unsigned decimal number at value[pos], moving pos past it; false without digits or past
// 64 bits.
bool ParseRangeNumber(const std::wstring& value, size_t& pos, ULONGLONG& n)
{
    n = 0;
    const size_t start = pos;
    for (; pos < value.size() && value[pos] >= L'0' && value[pos] <= L'9'; ++pos) {
        const ULONGLONG digit = static_cast<ULONGLONG>(value[pos] - L'0');
        if (n > (0xFFFFFFFFFFFFFFFFull - digit) / 10) {
            return false;
        }
        n = n * 10 + digit;
    }
    return pos > start;
}

// Skips white space at value[pos].
void SkipSpace(const std::wstring& value, size_t& pos)
{
    while (pos < value.size() && std::iswspace(static_cast<wint_t>(value[pos]))) {
        ++pos;
    }
}

}  // namespace

namespace detail {

bool ParseContentRange(const std::wstring& value, ContentRange& range)
{
    range = ContentRange{};
    size_t pos = 0;
    SkipSpace(value, pos);
    static constexpr std::wstring_view kUnit = L"bytes";
    for (const wchar_t c : kUnit) {
        if (pos >= value.size() || std::towlower(static_cast<wint_t>(value[pos])) != static_cast<wint_t>(c)) {
            return false;
        }
        ++pos;
    }
    if (pos >= value.size() || !std::iswspace(static_cast<wint_t>(value[pos]))) {
        return false;
    }
    SkipSpace(value, pos);
    if (pos < value.size() && value[pos] == L'*') {
        range.bUnsatisfied = true;
        ++pos;
    } else {
        if (!ParseRangeNumber(value, pos, range.nFirst) || pos >= value.size() || value[pos] != L'-') {
            return false;
        }
        ++pos;
        if (!ParseRangeNumber(value, pos, range.nLast) || range.nLast < range.nFirst) {
            return false;
        }
    }
    if (pos >= value.size() || value[pos] != L'/') {
        return false;
    }
    ++pos;
    if (pos < value.size() && value[pos] == L'*' && !range.bUnsatisfied) {
        ++pos;
    } else {
        ULONGLONG nTotal = 0;
        if (!ParseRangeNumber(value, pos, nTotal) || (!range.bUnsatisfied && range.nLast >= nTotal)) {
            return false;
        }
        range.total = nTotal;
    }
    SkipSpace(value, pos);
    return pos == value.size();
}

}  // namespace detail

namespace {

using detail::ContentRange;
using detail::ParseContentRange;

// The value of the response's Content-Range header, if it has one.
bool QueryContentRange(HINTERNET hRequest, std::wstring& value)
{
    WCHAR szBuffer[128] = {};
    DWORD dwBufferLength = sizeof(szBuffer) - sizeof(WCHAR);
    if (!WinHttpQueryHeaders(hRequest, WINHTTP_QUERY_CUSTOM, L"Content-Range", szBuffer,
                             &dwBufferLength, WINHTTP_NO_HEADER_INDEX)) {
        return false;
    }
    value.assign(szBuffer, dwBufferLength / sizeof(WCHAR));
    return true;
}

}  // namespace

HRESULT CAsyncDownloader::CheckResumedResponse(DWORD dwStatusCode)
{
    CLockGuard lock(m_Lock);  // re-entered from OnHeadersAvailable
    m_RangeLength.reset();
    m_nRangeBytesRead = 0;
    m_bRangeEndsBeforeTotal = false;
    m_bDiscardBody = false;
    m_bKeepOnFailure = false;
    // Whatever frames a 206's body, it must hold exactly the bytes its Content-Range names.
    const auto holdToContentRange = [this](const ContentRange& range) -> HRESULT {
        if (range.nLast - range.nFirst == ~0ull) {
            return kInvalidHeader;  // 2^64 bytes: no length can say so
        }
        const ULONGLONG nLength = range.nLast - range.nFirst + 1;
        ULONGLONG nContentLength = 0;
        if (QueryContentLength(nContentLength) >= 0 && nContentLength != nLength) {
            return kInvalidHeader;
        }
        m_RangeLength = nLength;
        m_bRangeEndsBeforeTotal = range.total.has_value() && range.nLast + 1 != *range.total;
        return S_OK;
    };
    if (m_nResumeOffset == 0) {
        if (dwStatusCode == 206 && !m_bRangeAsked) {
            // Nothing asked for a part: only the whole representation is the body wanted.
            std::wstring sRange;
            ContentRange range;
            if (!QueryContentRange(m_hInternet, sRange) || !ParseContentRange(sRange, range) ||
                range.bUnsatisfied || range.nFirst != 0 || !range.total.has_value() ||
                range.nLast + 1 != *range.total) {
                return kInvalidHeader;
            }
            const HRESULT hr = holdToContentRange(range);
            if (hr < 0) {
                return hr;
            }
        }
        KeepResponseValidator();
        return S_OK;
    }
    if (dwStatusCode == 416) {
        // "bytes */<offset>": the file holds the whole representation already.
        std::wstring sRange;
        ContentRange range;
        if (!QueryContentRange(m_hInternet, sRange) || !ParseContentRange(sRange, range) ||
            !range.bUnsatisfied || range.total != m_nResumeOffset) {
            return kInvalidHeader;
        }
        m_bDiscardBody = true;
        if (m_DownloadFile.IsOpen()) {
            m_eResumeOutcome = EResumeOutcome::AlreadyComplete;
        }
        return S_OK;
    }
    if (dwStatusCode == 204 || dwStatusCode == 205 || dwStatusCode == 226) {
        // No body, or a delta against some version (IM Used): never the rest of the file.
        return kInvalidHeader;
    }
    if (dwStatusCode == 206) {
        // These bytes must be the ones from the resume offset on, as many as the body holds.
        std::wstring sRange;
        ContentRange range;
        if (!QueryContentRange(m_hInternet, sRange) || !ParseContentRange(sRange, range) ||
            range.bUnsatisfied || range.nFirst != m_nResumeOffset) {
            return kInvalidHeader;
        }
        HRESULT hr = holdToContentRange(range);
        if (hr < 0) {
            return hr;
        }
        hr = JudgePartialResponse();
        if (hr < 0) {
            return hr;
        }
        m_bKeepOnFailure = m_eResumeOutcome == EResumeOutcome::Verified;
        return hr;
    }
    if (dwStatusCode >= 200 && dwStatusCode <= 299) {
        // The server ignored the range and sends the whole body (any 2xx but the ones above
        // is the whole representation): start the file over, so that it is not appended
        // behind the bytes already there.
        m_bRestartedFromStart = true;  // a failure from here on removes the file
        m_Progress.DropBase();
        if (m_DownloadFile.IsOpen()) {
            const HRESULT hr = detail::MoveFilePointerTo(m_DownloadFile.Get(), 0);
            if (hr < 0) {
                return hr;
            }
            if (!SetEndOfFile(m_DownloadFile.Get())) {
                const HRESULT hrEnd = HResultFromLastError();
                if (hrEnd < 0) {
                    return hrEnd;
                }
            }
            m_eResumeOutcome = m_sOfferedValidator.empty() ? EResumeOutcome::RestartedWholeBody
                                                           : EResumeOutcome::Restarted;
            KeepResponseValidator();
        }
        return S_OK;
    }
    return S_OK;
}

DWORD CAsyncDownloader::BytesToStore(DWORD dwRead)
{
    CLockGuard lock(m_Lock);  // re-entered from the read step
    if (m_bDiscardBody) {
        return 0;
    }
    if (!m_RangeLength.has_value()) {
        return dwRead;
    }
    const ULONGLONG nBefore = m_nRangeBytesRead;
    m_nRangeBytesRead += dwRead;
    if (nBefore >= *m_RangeLength) {
        return 0;
    }
    return static_cast<DWORD>(std::min<ULONGLONG>(dwRead, *m_RangeLength - nBefore));
}

HRESULT CAsyncDownloader::JudgeBodyEnd()
{
    CLockGuard lock(m_Lock);  // the read step's thread, before the end is reported
    if (!m_RangeLength.has_value()) {
        return S_OK;
    }
    if (m_nRangeBytesRead > *m_RangeLength || m_bRangeEndsBeforeTotal) {
        return kInvalidServerResponse;  // more than it named, or not the whole rest
    }
    if (m_nRangeBytesRead < *m_RangeLength) {
        return kConnectionError;  // the body ended early
    }
    return S_OK;
}

}  // namespace Vantrel
