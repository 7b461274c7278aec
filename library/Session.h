/// @file
/// A WinHTTP session handle.
#pragma once

#include "library/Handle.h"

namespace Vantrel {

/// Owner's thread: Initialize and destruction. Connections and requests opened from it may be
/// closed or destroyed before or after it: the platform keeps what they need until the last of
/// them is closed.
class CSession : public CHandle {
public:
    /// WinHttpOpen with the arguments unchanged. Overwrites m_hInternet on success (Close
    /// first); on failure returns the HRESULT from the last error and leaves it as it was.
    /// @param pszUserAgent   the User-Agent header's value (null: none); copied
    /// @param dwAccessType   WINHTTP_ACCESS_TYPE_DEFAULT_PROXY (the environment's http_proxy,
    ///                       https_proxy and no_proxy), _NO_PROXY (always direct) or
    ///                       _NAMED_PROXY (the two lists below)
    /// @param pszProxyName   for _NAMED_PROXY, the proxy list: entries
    ///                       `[<scheme>=][<scheme>://]<server>[:<port>]` separated by `;` or
    ///                       white space, e.g. `proxy.example:3128` for every request, or
    ///                       `http=p1:3128;https=p2:8080`; a request takes the entry of its
    ///                       scheme, else the first without one (WINHTTP_NO_PROXY_NAME
    ///                       otherwise); copied
    /// @param pszProxyBypass for _NAMED_PROXY, the bypass list: host names reached directly,
    ///                       separated by `;` or white space, `*` matching any characters
    ///                       (`*.internal.example`), `<local>` every name without a dot
    ///                       (WINHTTP_NO_PROXY_BYPASS: none); copied
    /// @param dwFlags        WINHTTP_FLAG_ASYNC for the notification-driven mode, else 0
    /// @return S_OK; 0x80070057 (ERROR_INVALID_PARAMETER) for an access type it does not
    ///         know, an empty or malformed proxy list or bypass list, or a control character
    ///         in the user agent; 0x80070008 (ERROR_NOT_ENOUGH_MEMORY) when memory ran out.
    HRESULT Initialize(LPCWSTR pszUserAgent, DWORD dwAccessType, LPCWSTR pszProxyName,
                       LPCWSTR pszProxyBypass, DWORD dwFlags);

    /// The certificate authorities that this session's HTTPS servers are verified against, for
    /// requests sent afterwards (WINHTTP_OPTION_VANTREL_CA_FILE and _CA_DIRECTORY): a PEM file,
    /// a directory of hashed certificate names, or both; null or empty leaves that one unset.
    /// When either is set, SSL_CERT_FILE and SSL_CERT_DIR are not read. Any thread, after
    /// Initialize. Each of the two replaces the session's earlier choice of its kind. The
    /// HRESULT from the last error when a path names no file (no directory) or no session is
    /// open; the file is set before the directory is tried.
    HRESULT SetCertificateAuthorities(LPCWSTR pszCaFile, LPCWSTR pszCaDirectory);
};

}  // namespace Vantrel
