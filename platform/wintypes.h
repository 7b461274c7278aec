/// @file
/// Windows base types, result codes and error numbers, as plain C++ on Linux.
/// Values are the documented ones; the definitions are our own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>

///@{
/// A Windows integer type, by its width and signedness: DWORD, BOOL (TRUE or FALSE), HRESULT
/// (negative: failure), LONG, ULONG, UINT, WORD, BYTE, ULONGLONG, LONGLONG, DWORD_PTR (wide
/// enough for a pointer), INTERNET_PORT, WCHAR (a wide character, 32 bits here).
using DWORD = std::uint32_t;
using BOOL = std::int32_t;
using HRESULT = std::int32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using UINT = unsigned int;
using WORD = std::uint16_t;
using BYTE = std::uint8_t;
using ULONGLONG = std::uint64_t;
using LONGLONG = std::int64_t;
using DWORD_PTR = std::uintptr_t;
using INTERNET_PORT = std::uint16_t;
using WCHAR = wchar_t;
///@}

///@{
/// A pointer type: LP... and P... point to what their name says (C: const; STR: narrow text,
/// UTF-8; WSTR: wide text).
using LPVOID = void*;
using LPCVOID = const void*;
using LPDWORD = DWORD*;
using PLONG = LONG*;
using LPBOOL = BOOL*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
///@}

// Opaque handle kinds: a HINTERNET and a file HANDLE never convert into each other.
struct HINTERNET__;
/// A handle of the HTTP layer (session, connection or request); null: none.
using HINTERNET = HINTERNET__*;
struct HANDLE__;
/// A kernel file handle; null and INVALID_HANDLE_VALUE are distinct, and no valid handle.
using HANDLE = HANDLE__*;

/// What CreateFileA returns when it fails.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// Other C headers (GLib, and through it GTK) define these as macros of the same values; a
// program that included one of them first keeps its macros.
#ifndef TRUE
constexpr BOOL TRUE = 1;  ///< BOOL's true (GLib's macro of the same value where it came first)
#endif
#ifndef FALSE
constexpr BOOL FALSE = 0;  ///< BOOL's false (GLib's macro of the same value where it came first)
#endif

/// HRESULTs
constexpr HRESULT S_OK = 0;     ///< success
constexpr HRESULT S_FALSE = 1;  ///< success, with nothing done (the operation said why)
///@{
/// A generic failure: not implemented, unspecified, unexpected state, out of memory, invalid
/// argument.
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
///@}

/// Whether hr is a success (not negative).
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
/// Whether hr is a failure (negative).
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

/// The Windows SDK's HRESULT_FROM_WIN32 rule: a positive error keeps its low 16 bits
/// under facility 7; 0 and values that are already HRESULTs pass unchanged.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD e) {
    return static_cast<HRESULT>(e) <= 0 ? static_cast<HRESULT>(e)
                                        : static_cast<HRESULT>((e & 0x0000FFFFu) | 0x80070000u);
}

/// Windows error numbers
constexpr DWORD ERROR_SUCCESS = 0;  ///< no error
///@{
/// A Windows error number, as the last error (GetLastError) or, as an HRESULT,
/// HRESULT_FROM_WIN32 of it (0x8007xxxx). DescribeError gives each one's text.
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_HANDLE_DISK_FULL = 39;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
constexpr DWORD ERROR_INVALID_FLAGS = 1004;
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD ERROR_TIMEOUT = 1460;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;
///@}
