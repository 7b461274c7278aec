/*
 * Opens a WinHTTP connection on a session's handle and records the server it leads to.
 */
#include "library/Connection.h"

namespace Vantrel {

HRESULT CConnection::Initialize(const CSession& session, LPCWSTR pszServerName,
                                INTERNET_PORT nServerPort)
{
    HINTERNET hConnection = WinHttpConnect(session.m_hInternet, pszServerName, nServerPort, 0);
    if (hConnection == nullptr) {
        return HResultFromLastError();
    }
    m_hInternet = hConnection;
    // A null name is stored as empty text, because a std::wstring cannot be assigned from null.
    m_sServerName = pszServerName != nullptr ? pszServerName : L"";
    m_nServerPort = nServerPort;
    return S_OK;
}

}  // namespace Vantrel
