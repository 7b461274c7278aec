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
};

}  // namespace Vantrel
