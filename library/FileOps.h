// Small file helpers shared by the request object's parts (not public).
#pragma once

#include <optional>
#include <string>

#include "library/HResult.h"
#include "platform/kernel.h"

namespace Vantrel::detail {

// The path in the thread's ANSI code page. Throws std::bad_alloc when the text cannot be
// allocated and CHResultError with the HRESULT from the last error when it cannot be converted.
std::string ToAnsiPath(const std::wstring& path);

// Whether a path holds a NUL, where the narrow conversion would end it early.
bool HoldsNul(const std::wstring& path) noexcept;

// SetFilePointer to an absolute 64-bit position; a failure only when the HRESULT from the last
// error is negative.
HRESULT MoveFilePointerTo(HANDLE hFile, ULONGLONG nPosition) noexcept;

// GetFileSize as one 64-bit size, with the same rule for a failure.
HRESULT QueryFileSize(HANDLE hFile, ULONGLONG& nSize) noexcept;

// An HTTP date (IMF-fixdate, the obsolete RFC 850 form or the asctime form) as seconds since
// 1970; false when the text is none of them.
bool ParseHttpDate(const std::string& text, long long& nSeconds);

// A Content-Range value, whole and consistent: "bytes <first>-<last>/<total>" (total may be
// "*"; the unit is case-insensitive) with first <= last and last < total when it is known, or
// the unsatisfied form "bytes */<total>" (a 416's).
struct ContentRange {
    bool bUnsatisfied = false;       // "bytes */<total>"
    ULONGLONG nFirst = 0;
    ULONGLONG nLast = 0;
    std::optional<ULONGLONG> total;  // none for "*"
};

// Parses a Content-Range value; false when it is not one of the forms above.
bool ParseContentRange(const std::wstring& value, ContentRange& range);

}  // namespace Vantrel::detail
