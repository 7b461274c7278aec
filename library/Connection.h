/// @file
/// A WinHTTP connection handle.
#pragma once

#include <string>

#include "library/Handle.h"
#include "library/Session.h"

namespace Vantrel {

/// Owner's thread: Initialize and destruction, in any order with the session's and the
/// requests' (the platform keeps what they need until the last handle is closed).
class CConnection : public CHandle {
public:
    /// WinHttpConnect on the session's handle, with the result rule of CSession::Initialize.
    HRESULT Initialize(const CSession& session, LPCWSTR pszServerName, INTERNET_PORT nServerPort);

    ///@{
    /// The server name and port of the last successful Initialize, from which a request
    /// names the URL it was opened for. Written and read on the owner's thread.
    std::wstring m_sServerName;
    INTERNET_PORT m_nServerPort = 0;
    ///@}
};

}  // namespace Vantrel
