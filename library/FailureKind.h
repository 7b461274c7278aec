/// @file
/// What kind of failure ended an exchange. Standard headers only, so that the one-call API can
/// carry it without bringing in the platform's names.
#pragma once

namespace Vantrel {

/// The kind of failure that ended an exchange, as ClassifyFailure decides it from the HRESULT
/// and what the request object saw. Fine enough to choose a program's exit code by: each kind
/// stands for one cause a user can act on. Values may be added at the end; none is reused.
enum class EFailureKind {
    NoFailure,              ///< the exchange succeeded (a non-negative HRESULT)
    MalformedUrl,           ///< the URL could not be parsed
    UnsupportedScheme,      ///< the URL's scheme is not http or https
    HostNotResolved,        ///< the server's (or the proxy's) name could not be resolved
    ConnectFailed,          ///< no connection could be made (refused, unreachable, no route)
    ConnectionLost,         ///< a connection closed or broke during the exchange (a body cut short)
    Timeout,                ///< a resolve, connect, send or receive timeout ran out
    TlsHandshake,           ///< the secure connection failed for a reason other than the certificate
    CertificateNotTrusted,  ///< the server's certificate chain leads to no trusted authority
    CertificateExpired,     ///< the server's certificate has expired or is not yet valid
    CertificateWrongName,   ///< the server's certificate is for another name
    CertificateRejected,    ///< the certificate is revoked, its revocation unknown, or otherwise invalid
    HttpStatus,             ///< the final response's status was refused (outside 2xx)
    InvalidResponse,        ///< the response could not be trusted (framing, Content-Range, headers)
    TooManyRedirects,       ///< more redirects than allowed, or one to a target that cannot be followed
    LoginRefused,           ///< the server or proxy still refused the credentials after the challenges
    WriteError,             ///< the download file could not be opened, written or closed
    ReadError,              ///< the upload file could not be opened or read
    Cancelled,              ///< the exchange was cancelled (the request handle closed)
    Other,                  ///< anything else (an argument, memory, the HTTP service itself)
};

/// A short fixed English name for the kind ("host not resolved", "HTTP status", ...), for logs
/// and tables. Any thread; returns a static text.
const char* FailureKindName(EFailureKind eKind) noexcept;

/// Whether the kind is one of the four certificate failures.
constexpr bool IsCertificateFailure(EFailureKind eKind) noexcept
{
    return eKind == EFailureKind::CertificateNotTrusted || eKind == EFailureKind::CertificateExpired ||
           eKind == EFailureKind::CertificateWrongName || eKind == EFailureKind::CertificateRejected;
}

}  // namespace Vantrel
