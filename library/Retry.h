/// @file
/// Which failures a second try can cure: the one judgement behind the one-call API's tries and
/// any program's own. Standard headers only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "library/FailureKind.h"

namespace Vantrel {

/// Whether a request may go out again although the server may have acted on it already: its
/// method is idempotent (GET, HEAD, PUT, DELETE, OPTIONS) and, when it carries a body, PUT.
/// sMethod empty: GET, or PUT with a body. Any thread.
bool IsResendableRequest(const std::string& sMethod, bool bBody);

/// Whether a second try can cure a failure of this kind (and last HTTP status, 0 for none):
/// a connection that could not be made (nothing of the request went out) always; a connection
/// lost or reset, a timeout, and the statuses 408, 429, 500, 502, 503 and 504 when the request
/// is resendable. Never anything else (another status, TLS, a name not resolved, a file, an
/// argument, a cancel). Any thread.
bool IsCurableFailure(EFailureKind eKind, int nStatusCode, bool bResendable) noexcept;

/// The wait a Retry-After value asks for, in milliseconds: its delay-seconds, or the time until
/// its HTTP date (nNow: seconds since 1970; 0 once the date has passed). Empty for a value that
/// is neither. Any thread.
std::optional<std::uint64_t> RetryAfterMs(const std::string& sValue, long long nNow);

}  // namespace Vantrel
