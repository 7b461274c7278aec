#include "library/Failure.h"

#include <array>
#include <cstdio>
#include <utility>

#include "library/AsyncDownloader.h"
#include "library/DescribeError.h"
#include "library/FileOps.h"
#include "library/HResult.h"

namespace Vantrel {

namespace {

constexpr HRESULT W(DWORD error)
{
    return HResultFromWindowsError(error);
}

bool IsHttpServiceError(HRESULT hr)
{
    const DWORD code = static_cast<DWORD>(hr) & 0xFFFFu;
    return (static_cast<DWORD>(hr) & 0xFFFF0000u) == 0x80070000u && code >= 12000 && code < 13000;
}

bool IsWindowsError(HRESULT hr)
{
    return (static_cast<DWORD>(hr) & 0xFFFF0000u) == 0x80070000u;
}

// "127.0.0.1 port 8443", or "" when the host is not known.
std::string Where(const CFailureFacts& facts)
{
    if (facts.sHost.empty()) {
        return {};
    }
    std::string text = facts.sHost;
    if (facts.nPort != 0) {
        text += " port " + std::to_string(facts.nPort);
    }
    return text;
}

// " to 127.0.0.1 port 8443" (with the given word), or "".
std::string WhereAfter(const char* word, const CFailureFacts& facts)
{
    const std::string where = Where(facts);
    return where.empty() ? std::string() : std::string(" ") + word + " " + where;
}

std::string StatusWithReason(DWORD dwStatus, const std::string& sReason)
{
    std::string reason = sReason.empty() ? StandardReasonPhrase(dwStatus) : sReason;
    std::string text = std::to_string(dwStatus);
    if (!reason.empty()) {
        text += " " + reason;
    }
    return text;
}

struct CertificateProblem {
    DWORD flag;
    EFailureKind kind;
    const char* text;
};

// In the order a kind is chosen when several flags are set: the chain first, as nothing
// else about a certificate from an unknown issuer can be believed.
constexpr std::array kCertificateProblems{
    CertificateProblem{WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, EFailureKind::CertificateNotTrusted,
                       "is from an untrusted authority"},
    CertificateProblem{WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, EFailureKind::CertificateExpired,
                       "has expired or is not yet valid"},
    CertificateProblem{WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, EFailureKind::CertificateWrongName,
                       "is for another name"},
    CertificateProblem{WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, EFailureKind::CertificateRejected,
                       "was revoked"},
    CertificateProblem{WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, EFailureKind::CertificateRejected,
                       "could not be checked for revocation"},
    CertificateProblem{WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, EFailureKind::CertificateRejected,
                       "is not valid"},
};

// A secure failure: the kind from the first problem found, the text naming every problem.
CFailure SecureFailure(CFailure failure, DWORD dwFlags, const CFailureFacts& facts)
{
    std::string problems;
    EFailureKind eKind = EFailureKind::TlsHandshake;
    for (const CertificateProblem& problem : kCertificateProblems) {
        if ((dwFlags & problem.flag) == 0) {
            continue;
        }
        if (eKind == EFailureKind::TlsHandshake) {
            eKind = problem.kind;
        }
        problems += problems.empty() ? "" : ", ";
        problems += problem.text;
    }
    failure.eKind = eKind;
    const std::string where = Where(facts);
    if (eKind == EFailureKind::TlsHandshake) {
        failure.sText = "the secure connection" + WhereAfter("to", facts) + " failed";
        if ((dwFlags & WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR) != 0) {
            failure.sText += " (a security channel error)";
        } else if (failure.hr == W(ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED)) {
            failure.sText += ": the server asks for a client certificate";
        }
        return failure;
    }
    failure.sText = "the certificate" + (where.empty() ? std::string() : " of " + where) + " " +
                    problems;
    return failure;
}

// A flag for each of the HTTP service's certificate errors, when it comes without the
// notification's flags.
DWORD FlagOfCertificateError(HRESULT hr)
{
    if (hr == W(ERROR_WINHTTP_SECURE_INVALID_CA)) return WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA;
    if (hr == W(ERROR_WINHTTP_SECURE_CERT_DATE_INVALID)) return WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID;
    if (hr == W(ERROR_WINHTTP_SECURE_CERT_CN_INVALID)) return WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;
    if (hr == W(ERROR_WINHTTP_SECURE_INVALID_CERT)) return WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT;
    return 0;
}

CFailure FileFailure(CFailure failure, const CFailureFacts& facts)
{
    const bool bDownload = facts.eFailedFile == EFailedFile::DownloadFile;
    if (bDownload && failure.hr == W(ERROR_HANDLE_EOF)) {
        // Refused before anything was written: the file is shorter than the offset.
        failure.eKind = EFailureKind::Other;
        failure.sText = "the resume offset lies past the end of the download file" +
                        (facts.sDownloadFile.empty() ? std::string() : " " + facts.sDownloadFile);
        return failure;
    }
    failure.eKind = bDownload ? EFailureKind::WriteError : EFailureKind::ReadError;
    const std::string& path = bDownload ? facts.sDownloadFile : facts.sUploadFile;
    failure.sText = std::string(bDownload ? "could not write the download file" : "could not read the upload file") +
                    (path.empty() ? std::string() : " " + path) + ": " + DescribeError(failure.hr);
    return failure;
}

// Text as UTF-8; "" when it has no UTF-8 form.
std::string Utf8(const std::wstring& text)
{
    try {
        return detail::ToAnsiPath(text);
    } catch (const CHResultError&) {
        return {};
    }
}

// A reason phrase fit for a line of text: printable ASCII only (a server chooses it).
std::string ReasonText(const std::wstring& reason)
{
    std::string text;
    for (const wchar_t c : reason) {
        text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    const size_t first = text.find_first_not_of(' ');
    const size_t last = text.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

}  // namespace

const char* FailureKindName(EFailureKind eKind) noexcept
{
    switch (eKind) {
    case EFailureKind::NoFailure: return "no failure";
    case EFailureKind::MalformedUrl: return "malformed URL";
    case EFailureKind::UnsupportedScheme: return "unsupported scheme";
    case EFailureKind::HostNotResolved: return "host not resolved";
    case EFailureKind::ConnectFailed: return "connection refused or failed";
    case EFailureKind::ConnectionLost: return "connection lost";
    case EFailureKind::Timeout: return "timeout";
    case EFailureKind::TlsHandshake: return "TLS failure";
    case EFailureKind::CertificateNotTrusted: return "certificate not trusted";
    case EFailureKind::CertificateExpired: return "certificate expired";
    case EFailureKind::CertificateWrongName: return "certificate for another name";
    case EFailureKind::CertificateRejected: return "certificate rejected";
    case EFailureKind::HttpStatus: return "HTTP status";
    case EFailureKind::InvalidResponse: return "invalid response";
    case EFailureKind::TooManyRedirects: return "too many redirects";
    case EFailureKind::LoginRefused: return "login refused";
    case EFailureKind::WriteError: return "write error";
    case EFailureKind::ReadError: return "read error";
    case EFailureKind::Cancelled: return "cancelled";
    case EFailureKind::Other: return "other";
    }
    return "other";
}

const char* StandardReasonPhrase(DWORD dwStatusCode) noexcept
{
    switch (dwStatusCode) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    default: return "";
    }
}

CFailure ClassifyFailure(HRESULT hr, const CFailureFacts& facts)
{
    CFailure failure;
    failure.hr = hr;
    failure.statusCode = facts.statusCode;
    if (hr >= 0) {
        failure.sText = "success";
        return failure;
    }
    failure.eKind = EFailureKind::Other;
    failure.sText = DescribeError(hr);
    const std::string where = Where(facts);
    const bool bStatusRefused = facts.statusCode && (*facts.statusCode < 200 || *facts.statusCode > 299);

    if (hr == W(ERROR_WINHTTP_INVALID_URL)) {
        failure.eKind = EFailureKind::MalformedUrl;
    } else if (hr == W(ERROR_WINHTTP_UNRECOGNIZED_SCHEME)) {
        failure.eKind = EFailureKind::UnsupportedScheme;
    } else if (hr == W(ERROR_WINHTTP_NAME_NOT_RESOLVED)) {
        failure.eKind = EFailureKind::HostNotResolved;
        if (!facts.sHost.empty()) {
            failure.sText = "the server name " + facts.sHost + " could not be resolved";
        }
    } else if (hr == W(ERROR_WINHTTP_CANNOT_CONNECT)) {
        failure.eKind = EFailureKind::ConnectFailed;
        failure.sText = "could not connect" + WhereAfter("to", facts) + " (refused or unreachable)";
    } else if (hr == W(ERROR_WINHTTP_CONNECTION_ERROR)) {
        failure.eKind = EFailureKind::ConnectionLost;
        if (facts.expectedBodyBytes && facts.nBodyBytesReceived < *facts.expectedBodyBytes) {
            const ULONGLONG nMissing = *facts.expectedBodyBytes - facts.nBodyBytesReceived;
            failure.sText = "the connection" + WhereAfter("to", facts) + " closed " +
                            std::to_string(nMissing) + " bytes before the end of the body (" +
                            std::to_string(facts.nBodyBytesReceived) + " of " +
                            std::to_string(*facts.expectedBodyBytes) + " bytes received)";
        } else {
            failure.sText = "the connection" + WhereAfter("to", facts) + " was lost";
        }
    } else if (hr == W(ERROR_WINHTTP_TIMEOUT)) {
        failure.eKind = EFailureKind::Timeout;
        failure.sText = where.empty() ? "the operation timed out" : "the server " + where + " did not answer in time";
    } else if (hr == W(ERROR_WINHTTP_SECURE_FAILURE) || hr == W(ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED) ||
               FlagOfCertificateError(hr) != 0) {
        return SecureFailure(std::move(failure), facts.dwSecureFailureFlags | FlagOfCertificateError(hr), facts);
    } else if (hr == W(ERROR_WINHTTP_LOGIN_FAILURE)) {
        failure.eKind = EFailureKind::LoginRefused;
        if (facts.statusCode == 407u) {
            failure.sText = "the proxy refused the login (" + StatusWithReason(407, facts.sReasonPhrase) + ")";
        } else if (facts.statusCode == 401u) {
            failure.sText = "the server refused the login (" + StatusWithReason(401, facts.sReasonPhrase) + ")";
        }
    } else if (hr == W(ERROR_WINHTTP_REDIRECT_FAILED)) {
        failure.eKind = EFailureKind::TooManyRedirects;
        failure.sText = "too many redirects, or one to a target that is no http or https URL";
    } else if (hr == W(ERROR_WINHTTP_OPERATION_CANCELLED)) {
        failure.eKind = EFailureKind::Cancelled;
    } else if (hr == W(ERROR_WINHTTP_INVALID_HEADER) && bStatusRefused) {
        failure.eKind = EFailureKind::HttpStatus;
        failure.sText = "the server answered " + StatusWithReason(*facts.statusCode, facts.sReasonPhrase);
    } else if (hr == W(ERROR_WINHTTP_INVALID_HEADER) || hr == W(ERROR_WINHTTP_INVALID_SERVER_RESPONSE) ||
               hr == W(ERROR_WINHTTP_HEADER_COUNT_EXCEEDED) || hr == W(ERROR_WINHTTP_HEADER_SIZE_OVERFLOW)) {
        failure.eKind = EFailureKind::InvalidResponse;
        if (!where.empty()) {
            failure.sText += " (from " + where + ")";
        }
    } else if (IsWindowsError(hr) && !IsHttpServiceError(hr) && facts.eFailedFile != EFailedFile::NoFile) {
        return FileFailure(std::move(failure), facts);
    }
    return failure;
}

CFailureFacts CAsyncDownloader::GetFailureFacts() const
{
    // Owner's thread, no exchange running: the fields are still, the handle (if any) open.
    CFailureFacts facts;
    facts.statusCode = m_LastStatusCode;
    facts.dwSecureFailureFlags = m_dwSecureFailureFlags.load();
    facts.expectedBodyBytes = m_ContentLength;
    facts.nBodyBytesReceived = m_nBytesReceived;
    facts.eFailedFile = m_eFailedFile.load();
    const HINTERNET hRequest = m_hInternet.load();
    if (hRequest != nullptr && facts.statusCode) {
        WCHAR szReason[256] = {};
        DWORD dwLength = sizeof(szReason) - sizeof(WCHAR);
        if (WinHttpQueryHeaders(hRequest, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX,
                                szReason, &dwLength, WINHTTP_NO_HEADER_INDEX)) {
            facts.sReasonPhrase = ReasonText(std::wstring(szReason, dwLength / sizeof(WCHAR)));
        }
    }
    std::wstring sUrl = hRequest != nullptr ? QueryRequestUrl(hRequest) : std::wstring();
    if (sUrl.empty()) {
        sUrl = m_sOpenedUrl;
    }
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = DWORD(-1);
    if (!sUrl.empty() && WinHttpCrackUrl(sUrl.c_str(), 0, 0, &parts) && parts.lpszHostName != nullptr) {
        facts.sHost = Utf8(std::wstring(parts.lpszHostName, parts.dwHostNameLength));
        facts.nPort = parts.nPort;
    }
    facts.sDownloadFile = Utf8(m_sDownloadFile);
    facts.sUploadFile = Utf8(m_sUploadFile);
    return facts;
}

CFailure ClassifyFailure(const CAsyncDownloader& request, HRESULT hr)
{
    return ClassifyFailure(hr, request.GetFailureFacts());
}

}  // namespace Vantrel
