/// @file
/// The two conversions by which every Windows error becomes an HRESULT in the library.
#pragma once

#include "platform/kernel.h"
#include "platform/winhttp.h"
#include "platform/wintypes.h"

namespace Vantrel {

/// A positive error keeps its low 16 bits under facility 7 (0x8007xxxx); 0 stays S_OK and a
/// negative value is already an HRESULT and passes unchanged.
constexpr HRESULT HResultFromWindowsError(DWORD error) noexcept
{
    return static_cast<HRESULT>(error) > 0
               ? static_cast<HRESULT>((error & 0x0000FFFFu) | 0x80070000u)
               : static_cast<HRESULT>(error);
}

/// The same rule applied to the calling thread's last error at this moment.
inline HRESULT HResultFromLastError() noexcept
{
    return HResultFromWindowsError(GetLastError());
}

/// The result that ends an exchange. A request handle that its owner has closed (a cancel,
/// by Close or by WinHttpCloseHandle) fails every later call with ERROR_INVALID_HANDLE; the
/// exchange it ends was cancelled, just as one whose outstanding call the close ended.
constexpr HRESULT ExchangeResult(HRESULT hr) noexcept
{
    return hr == HResultFromWindowsError(ERROR_INVALID_HANDLE)
               ? HResultFromWindowsError(ERROR_WINHTTP_OPERATION_CANCELLED)
               : hr;
}

}  // namespace Vantrel
