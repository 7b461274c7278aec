// Windows kernel services over POSIX: the thread's last error, files, the ANSI
// code-page conversion (UTF-8 here), critical sections, the tick count and sleeping.
#pragma once

#include <pthread.h>

#include "platform/wintypes.h"

// ---- last error -----------------------------------------------------------
DWORD GetLastError();
void SetLastError(DWORD error);
// The one errno-to-Windows-error table; every failing kernel call goes through it.
DWORD Win32ErrorFromErrno(int err);

// ---- files ----------------------------------------------------------------
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;

constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;

struct SECURITY_ATTRIBUTES;  // accepted and ignored; always null here
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
struct OVERLAPPED;           // only synchronous handles exist; must be null
using LPOVERLAPPED = OVERLAPPED*;

// A share mode of 0 takes an exclusive open-file-description lock, so a second
// no-sharing open or a DeleteFileA of the same file by any process that uses
// these calls fails with ERROR_SHARING_VIOLATION while the handle is open (regular
// files only: a device or FIFO is never locked). The open never blocks (a FIFO without
// a writer), and OPEN_ALWAYS / CREATE_ALWAYS never create a file through a symbolic
// link: a dangling one fails with ERROR_CANT_RESOLVE_FILENAME.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES security, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
// Both loop over short transfers and EINTR, as a synchronous Windows handle does.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped);
// 64-bit through the high part. Returns the new position's low half, or
// INVALID_SET_FILE_POINTER with the last error set (ERROR_SUCCESS when the low
// half merely happens to be 0xFFFFFFFF).
DWORD SetFilePointer(HANDLE file, LONG distanceLow, PLONG distanceHigh, DWORD moveMethod);
BOOL SetEndOfFile(HANDLE file);
// 64-bit through the high part; INVALID_FILE_SIZE with the last error on failure.
DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh);
BOOL DeleteFileA(LPCSTR fileName);
// What the handle refers to: FILE_TYPE_DISK a regular file, FILE_TYPE_CHAR a character
// device (/dev/null, a terminal), FILE_TYPE_PIPE a FIFO or socket; FILE_TYPE_UNKNOWN with the
// last error set for an invalid handle.
constexpr DWORD FILE_TYPE_UNKNOWN = 0;
constexpr DWORD FILE_TYPE_DISK = 1;
constexpr DWORD FILE_TYPE_CHAR = 2;
constexpr DWORD FILE_TYPE_PIPE = 3;
DWORD GetFileType(HANDLE file);
BOOL CloseHandle(HANDLE object);

// ---- extended attributes of an open file ------------------------------------
// Named values kept with a regular file ("user." names). Any thread may call them on a handle
// it may use. A file system that keeps none, or a file that can carry none (anything but a
// regular file), fails with ERROR_NOT_SUPPORTED or ERROR_ACCESS_DENIED; nothing is then kept
// anywhere else.
BOOL SetFileExtendedAttribute(HANDLE file, LPCSTR name, LPCVOID value, DWORD valueSize);
// *valueSize gives the buffer's size and returns the value's. A missing attribute fails with
// ERROR_NOT_FOUND; a buffer too small with ERROR_INSUFFICIENT_BUFFER and *valueSize the size
// needed (a null buffer with size 0 asks for it).
BOOL GetFileExtendedAttribute(HANDLE file, LPCSTR name, LPVOID value, LPDWORD valueSize);
// A missing attribute fails with ERROR_NOT_FOUND.
BOOL RemoveFileExtendedAttribute(HANDLE file, LPCSTR name);
// For tests of file systems that keep no attributes: while err is not 0, the three calls
// above fail as though the system had answered err, and touch nothing.
void SetFileExtendedAttributeFault(int err);

// ---- code pages -----------------------------------------------------------
constexpr UINT CP_ACP = 0;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_UTF8 = 65001;

// Strict conversion: a code point or sequence without a form in the other encoding fails
// the call (ERROR_NO_UNICODE_TRANSLATION) instead of being replaced.
constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x08;

// Every ANSI code page is UTF-8 here. A code point with no UTF-8 form (an unpaired
// surrogate, a value past U+10FFFF) becomes the default character ("?" unless given),
// and *usedDefaultChar reports it. Lengths count units; -1 means null-terminated
// (the terminator is then converted and counted). A zero output size asks for the size.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength,
                        LPSTR narrow, int narrowSize, LPCSTR defaultChar,
                        LPBOOL usedDefaultChar);
// The reverse; an invalid UTF-8 sequence becomes U+FFFD.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR narrow, int narrowLength,
                        LPWSTR wide, int wideSize);

// ---- critical sections ----------------------------------------------------
// Zero-filled means "not prepared"; InitializeCriticalSectionEx makes it a
// recursive mutex.
struct CRITICAL_SECTION {
    pthread_mutex_t mutex;
    int prepared;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION section, DWORD spinCount, DWORD flags);
void InitializeCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

// ---- time -----------------------------------------------------------------
constexpr DWORD INFINITE = 0xFFFFFFFFu;

// Milliseconds of the monotonic clock.
ULONGLONG GetTickCount64();
void Sleep(DWORD milliseconds);
