// WWW-Authenticate / Proxy-Authenticate parsing into WinHTTP's scheme bits.
#pragma once

#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace vantrel::http {

struct AuthChallenge {
    DWORD supported = 0;  // WINHTTP_AUTH_SCHEME_* bits of every scheme offered
    DWORD first = 0;      // the first scheme offered, 0 when none is known
};

// Parses every WWW-Authenticate (or Proxy-Authenticate) value of one response into WinHTTP's
// scheme bits of the schemes that can be answered (Basic 1, NTLM 2, Digest 8, Negotiate 16);
// first = the first of those offered. Passport (4) is never reported: it cannot be answered.
AuthChallenge ParseAuthChallenges(const std::vector<std::string>& headerValues);

}  // namespace vantrel::http
