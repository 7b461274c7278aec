#include "library/Session.h"

#include <string>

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

HRESULT CSession::SetCertificateAuthorities(LPCWSTR pszCaFile, LPCWSTR pszCaDirectory)
{
    const auto set = [this](DWORD dwOption, LPCWSTR pszPath) {
        const std::wstring sPath = pszPath != nullptr ? pszPath : L"";
        if (!WinHttpSetOption(m_hInternet, dwOption, const_cast<wchar_t*>(sPath.c_str()),
                              static_cast<DWORD>(sPath.size()))) {
            const HRESULT hr = HResultFromLastError();
            return hr < 0 ? hr : E_FAIL;
        }
        return S_OK;
    };
    const HRESULT hr = set(WINHTTP_OPTION_VANTREL_CA_FILE, pszCaFile);
    return hr < 0 ? hr : set(WINHTTP_OPTION_VANTREL_CA_DIRECTORY, pszCaDirectory);
}

}  // namespace Vantrel
