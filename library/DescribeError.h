/// @file
/// A short English text for an HRESULT, for messages to people.
#pragma once

#include <string>

#include "platform/wintypes.h"

namespace Vantrel {

/// A short English text (lower case, no final full stop) for every HRESULT that the library and
/// the platform under it return: S_OK and S_FALSE, the generic failures, every Windows error
/// that the file and text services report (as 0x8007xxxx) and every HTTP service error.
/// Anything else gives "unknown error 0x" and the value in eight upper-case hexadecimal digits.
/// Any thread may call it at any time; it allocates the returned text and nothing else.
std::string DescribeError(HRESULT hr);

}  // namespace Vantrel
