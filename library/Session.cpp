/*
 * Opens a WinHTTP session and stores its handle, which the inherited Close releases.
 */
#include "library/Session.h"

namespace Vantrel {

HRESULT CSession::Initialize(LPCWSTR pszUserAgent, DWORD dwAccessType, LPCWSTR pszProxyName,
                             LPCWSTR pszProxyBypass, DWORD dwFlags)
{
    HINTERNET hSession =
        WinHttpOpen(pszUserAgent, dwAccessType, pszProxyName, pszProxyBypass, dwFlags);
    if (hSession == nullptr) {
        // Read before any other call can change the last error.
        return HResultFromLastError();
    }
    m_hInternet = hSession;
    return S_OK;
}

}  // namespace Vantrel
