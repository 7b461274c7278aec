// The one table from curl results to WinHTTP errors.
#pragma once

#include "platform/wintypes.h"

namespace vantrel::http {

DWORD WinHttpErrorFromCurl(int curlCode /* CURLcode */);

}  // namespace vantrel::http
