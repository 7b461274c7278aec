// A WinHTTP session handle.
#pragma once

#include "library/Handle.h"

namespace Vantrel {

// Owner's thread: Initialize and destruction. Connections and requests opened from it may be
// closed or destroyed before or after it: the platform keeps what they need until the last of
// them is closed.
class CSession : public CHandle {
public:
    // WinHttpOpen with the arguments unchanged. Overwrites m_hInternet on success (Close
    // first); on failure returns the HRESULT from the last error and leaves it as it was.
    HRESULT Initialize(LPCWSTR pszUserAgent, DWORD dwAccessType, LPCWSTR pszProxyName,
                       LPCWSTR pszProxyBypass, DWORD dwFlags);

    // The certificate authorities that this session's HTTPS servers are verified against, for
    // requests sent afterwards (WINHTTP_OPTION_VANTREL_CA_FILE and _CA_DIRECTORY): a PEM file,
    // a directory of hashed certificate names, or both; null or empty leaves that one unset.
    // When either is set, SSL_CERT_FILE and SSL_CERT_DIR are not read. Any thread, after
    // Initialize. Each of the two replaces the session's earlier choice of its kind. The
    // HRESULT from the last error when a path names no file (no directory) or no session is
    // open; the file is set before the directory is tried.
    HRESULT SetCertificateAuthorities(LPCWSTR pszCaFile, LPCWSTR pszCaDirectory);
};

}  // namespace Vantrel
