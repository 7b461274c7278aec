// Resuming without splicing two versions of a file. The final response's validator (a strong
// ETag, else a Last-Modified that is at least a second older than the response's Date) is kept
// with the download file as user extended attributes, beside the URL it came from. A resume
// offers it back in If-Range: the server then sends the rest of the same version (206) or the
// whole new one (200), and a 206 that names another version is never appended.
#include <ctime>
#include <string>
#include <vector>

#include "library/AsyncDownloader.h"
#include "library/FileOps.h"

namespace Vantrel {

namespace {

constexpr char kOriginUrlAttribute[] = "user.xdg.origin.url";
constexpr char kETagAttribute[] = "user.vantrel.etag";
constexpr char kLastModifiedAttribute[] = "user.vantrel.last-modified";
constexpr DWORD kMaxAttributeSize = 8192;

constexpr HRESULT kInvalidHeader = HResultFromWindowsError(ERROR_WINHTTP_INVALID_HEADER);

// Errors by which a file system says that it keeps no attributes for this file.
bool MeansNoAttributes(DWORD dwError)
{
    return dwError == ERROR_NOT_SUPPORTED || dwError == ERROR_ACCESS_DENIED;
}

enum class AttributeRead { Found, Missing, Unsupported, Failed };

AttributeRead ReadAttribute(HANDLE hFile, const char* pszName, std::string& value)
{
    value.assign(kMaxAttributeSize, '\0');
    DWORD dwSize = kMaxAttributeSize;
    if (!GetFileExtendedAttribute(hFile, pszName, value.data(), &dwSize)) {
        const DWORD dwError = GetLastError();
        value.clear();
        if (dwError == ERROR_NOT_FOUND) {
            return AttributeRead::Missing;
        }
        return MeansNoAttributes(dwError) ? AttributeRead::Unsupported : AttributeRead::Failed;
    }
    value.resize(dwSize);
    return AttributeRead::Found;
}

// Visible ASCII and spaces only: the text goes into a request header line.
bool IsHeaderSafe(const std::string& text)
{
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

// A strong entity tag: "…" with no quote inside; a weak one (W/"…") never qualifies.
bool IsStrongETag(const std::string& text)
{
    if (!IsHeaderSafe(text) || text.size() < 2 || text.front() != '"' || text.back() != '"') {
        return false;
    }
    return text.find('"', 1) == text.size() - 1 && text.find(' ') == std::string::npos;
}

int MonthFromName(const std::string& name)
{
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) {
        if (name == kMonths[i]) {
            return i;
        }
    }
    return -1;
}

bool AllDigits(const std::string& text)
{
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

namespace detail {

// An HTTP date in any of its three forms (IMF-fixdate, the obsolete RFC 850 form and the C
// library's asctime form) as seconds since 1970; false when it is none of them.
bool ParseHttpDate(const std::string& text, long long& nSeconds)
{
    std::vector<std::string> tokens;
    std::string token;
    for (const char c : text) {
        if (c == ' ' || c == ',' || c == '-') {
            if (!token.empty()) {
                tokens.push_back(token);
                token.clear();
            }
        } else {
            token += c;
        }
    }
    if (!token.empty()) {
        tokens.push_back(token);
    }
    int month = -1;
    int hour = -1;
    int minute = -1;
    int second = -1;
    std::vector<std::string> numbers;
    for (const std::string& t : tokens) {
        if (month < 0 && MonthFromName(t) >= 0) {
            month = MonthFromName(t);
        } else if (t.size() == 8 && t[2] == ':' && t[5] == ':') {
            const std::string h = t.substr(0, 2), m = t.substr(3, 2), s = t.substr(6, 2);
            if (!AllDigits(h) || !AllDigits(m) || !AllDigits(s)) {
                return false;
            }
            hour = std::stoi(h);
            minute = std::stoi(m);
            second = std::stoi(s);
        } else if (AllDigits(t)) {
            numbers.push_back(t);
        }
    }
    // Day before year in all three forms.
    if (month < 0 || hour < 0 || numbers.size() != 2 || numbers[0].size() > 2 ||
        (numbers[1].size() != 2 && numbers[1].size() != 4)) {
        return false;
    }
    const int day = std::stoi(numbers[0]);
    int year = std::stoi(numbers[1]);
    if (numbers[1].size() == 2) {
        year += year < 70 ? 2000 : 1900;
    }
    if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1970) {
        return false;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const time_t t = timegm(&tm);
    if (t == static_cast<time_t>(-1)) {
        return false;
    }
    nSeconds = static_cast<long long>(t);
    return true;
}

}  // namespace detail

namespace {

// The value of the named response header as text, or false when it has none (or one too long
// to be a validator).
bool QueryHeaderText(HINTERNET hRequest, LPCWSTR pszName, std::string& value)
{
    WCHAR szBuffer[512] = {};
    DWORD dwBufferLength = sizeof(szBuffer) - sizeof(WCHAR);
    if (!WinHttpQueryHeaders(hRequest, WINHTTP_QUERY_CUSTOM, pszName, szBuffer, &dwBufferLength,
                             WINHTTP_NO_HEADER_INDEX)) {
        return false;
    }
    value.clear();
    for (DWORD i = 0; i < dwBufferLength / sizeof(WCHAR); ++i) {
        const wchar_t c = szBuffer[i];
        if (c > 0x7E) {
            return false;  // not a validator this library can offer back
        }
        value += static_cast<char>(c);
    }
    // Surrounding white space is no part of the value.
    const size_t first = value.find_first_not_of(' ');
    const size_t last = value.find_last_not_of(' ');
    value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
    return true;
}

struct ResponseValidator {
    std::string sETag;             // a strong ETag, or empty
    std::string sLastModified;     // a strong Last-Modified, or empty
    std::string sAnyETag;          // the ETag as it came, weak ones too
    std::string sAnyLastModified;  // the Last-Modified as it came
};

ResponseValidator ReadResponseValidator(HINTERNET hRequest)
{
    ResponseValidator v;
    std::string text;
    if (QueryHeaderText(hRequest, L"ETag", text)) {
        v.sAnyETag = text;
        if (IsStrongETag(text)) {
            v.sETag = text;
        }
    }
    std::string date;
    if (QueryHeaderText(hRequest, L"Last-Modified", text) && IsHeaderSafe(text)) {
        v.sAnyLastModified = text;
        long long nModified = 0;
        long long nDate = 0;
        // Modified at least a second before the response was made: no second change can hide
        // inside the same second (a strong validator by the HTTP rules).
        if (detail::ParseHttpDate(text, nModified) && QueryHeaderText(hRequest, L"Date", date) &&
            detail::ParseHttpDate(date, nDate) && nModified + 1 <= nDate) {
            v.sLastModified = text;
        }
    }
    return v;
}

std::string OriginUrl(const CConnection& connection, LPCWSTR pszObjectName, DWORD dwFlags)
{
    const bool bSecure = (dwFlags & WINHTTP_FLAG_SECURE) != 0;
    INTERNET_PORT nPort = connection.m_nServerPort;
    if (nPort == INTERNET_DEFAULT_PORT) {
        nPort = bSecure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    }
    std::wstring sHost = connection.m_sServerName;
    if (sHost.find(L':') != std::wstring::npos && sHost.front() != L'[') {
        sHost = L"[" + sHost + L"]";  // an IPv6 literal
    }
    std::wstring sObject = pszObjectName != nullptr ? pszObjectName : L"";
    if (sObject.empty() || sObject.front() != L'/') {
        sObject.insert(0, L"/");
    }
    const std::wstring sUrl = std::wstring(bSecure ? L"https://" : L"http://") + sHost + L":" +
                              std::to_wstring(nPort) + sObject;
    return detail::ToAnsiPath(sUrl);  // UTF-8, as every narrow text here
}

}  // namespace

void CAsyncDownloader::LoadStoredValidator(const CConnection& connection, LPCWSTR pszObjectName,
                                           DWORD dwFlags)
{
    m_sOriginUrl = OriginUrl(connection, pszObjectName, dwFlags);
    if (!m_DownloadFile.IsOpen() || m_nResumeOffset == 0) {
        return;
    }
    std::string sUrl;
    const AttributeRead read = ReadAttribute(m_DownloadFile.Get(), kOriginUrlAttribute, sUrl);
    if (read == AttributeRead::Unsupported) {
        m_bNoAttributes = true;
        return;
    }
    if (read != AttributeRead::Found || sUrl != m_sOriginUrl) {
        return;  // stored for another URL, or never: nothing to offer
    }
    std::string sValue;
    if (ReadAttribute(m_DownloadFile.Get(), kETagAttribute, sValue) == AttributeRead::Found) {
        if (IsStrongETag(sValue)) {
            m_sOfferedValidator = sValue;
        }
        return;
    }
    long long nModified = 0;
    if (ReadAttribute(m_DownloadFile.Get(), kLastModifiedAttribute, sValue) ==
            AttributeRead::Found &&
        IsHeaderSafe(sValue) && detail::ParseHttpDate(sValue, nModified)) {
        m_sOfferedValidator = sValue;
    }
}

std::wstring CAsyncDownloader::WithIfRange(const std::wstring& sHeaders) const
{
    if (m_nResumeOffset == 0 || m_sOfferedValidator.empty()) {
        return sHeaders;
    }
    return sHeaders + L"If-Range: " +
           std::wstring(m_sOfferedValidator.begin(), m_sOfferedValidator.end()) + L"\r\n";
}

void CAsyncDownloader::KeepResponseValidator()
{
    if (!m_DownloadFile.IsOpen() || m_bNoAttributes) {
        return;
    }
    const ResponseValidator v = ReadResponseValidator(m_hInternet);
    const HANDLE hFile = m_DownloadFile.Get();
    // The old validator goes first: should the process die in between, the file carries none
    // rather than one of another version.
    for (const char* pszName : {kETagAttribute, kLastModifiedAttribute}) {
        if (!RemoveFileExtendedAttribute(hFile, pszName) && MeansNoAttributes(GetLastError())) {
            m_bNoAttributes = true;
            return;
        }
    }
    if (!SetFileExtendedAttribute(hFile, kOriginUrlAttribute, m_sOriginUrl.data(),
                                  static_cast<DWORD>(m_sOriginUrl.size()))) {
        m_bNoAttributes = MeansNoAttributes(GetLastError());
        return;  // without the URL a validator would be offered to no request
    }
    if (!v.sETag.empty()) {
        SetFileExtendedAttribute(hFile, kETagAttribute, v.sETag.data(),
                                 static_cast<DWORD>(v.sETag.size()));
    } else if (!v.sLastModified.empty()) {
        SetFileExtendedAttribute(hFile, kLastModifiedAttribute, v.sLastModified.data(),
                                 static_cast<DWORD>(v.sLastModified.size()));
    }
}

HRESULT CAsyncDownloader::JudgePartialResponse()
{
    if (!m_DownloadFile.IsOpen()) {
        return S_OK;
    }
    // Appended without proof of the version: the bytes before the offset may be of another
    // one, so a validator kept now would let a later resume call the whole file verified.
    const auto appendUnverified = [this] {
        m_eResumeOutcome = m_bNoAttributes ? EResumeOutcome::NotVerifiedNoAttributes
                                           : EResumeOutcome::NotVerifiedNoValidator;
        if (!m_bNoAttributes) {
            for (const char* pszName : {kETagAttribute, kLastModifiedAttribute}) {
                if (!RemoveFileExtendedAttribute(m_DownloadFile.Get(), pszName) &&
                    MeansNoAttributes(GetLastError())) {
                    break;
                }
            }
            SetFileExtendedAttribute(m_DownloadFile.Get(), kOriginUrlAttribute,
                                     m_sOriginUrl.data(), static_cast<DWORD>(m_sOriginUrl.size()));
        }
        return S_OK;
    };
    if (m_sOfferedValidator.empty()) {
        return appendUnverified();
    }
    const ResponseValidator v = ReadResponseValidator(m_hInternet);
    bool bSameVersion = false;
    if (m_sOfferedValidator.front() == '"') {
        // A 206 carries the ETag that a 200 would; a missing or other one is another version
        // (or a server that ignored If-Range).
        bSameVersion = v.sAnyETag == m_sOfferedValidator;
    } else {
        // A 206 may leave Last-Modified out, but then it proves nothing: a server that ignored
        // If-Range sends the same. One that is there must be the one offered.
        if (v.sAnyLastModified.empty()) {
            return appendUnverified();
        }
        bSameVersion = v.sAnyLastModified == m_sOfferedValidator;
    }
    if (!bSameVersion) {
        m_eResumeOutcome = EResumeOutcome::Refused;
        return kInvalidHeader;
    }
    m_eResumeOutcome = EResumeOutcome::Verified;
    return S_OK;
}

}  // namespace Vantrel
