// A WinHTTP connection handle.
#pragma once

#include "library/Handle.h"
#include "library/Session.h"

namespace Vantrel {

class CConnection : public CHandle {
public:
    // WinHttpConnect on the session's handle, with the result rule of CSession::Initialize.
    HRESULT Initialize(const CSession& session, LPCWSTR pszServerName, INTERNET_PORT nServerPort);
};

}  // namespace Vantrel
