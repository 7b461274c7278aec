/// @file
/// Windows kernel services over POSIX: the thread's last error, files, the ANSI
/// code-page conversion (UTF-8 here), critical sections, the tick count and sleeping.
///
/// Every call that fails sets the thread's last error (through Win32ErrorFromErrno for the
/// system's failures) and returns FALSE, INVALID_HANDLE_VALUE, INVALID_SET_FILE_POINTER,
/// INVALID_FILE_SIZE or 0, as each says; none raises a notification. Any thread may call any
/// of them; a file handle may be used by several threads, each call being atomic with
/// respect to the others on it. Paths and names are UTF-8, null-terminated, and copied.
#pragma once

#include <pthread.h>

#include "platform/wintypes.h"

// ---- last error -----------------------------------------------------------
/// The calling thread's last error: what the last failing call of this layer, or of the HTTP
/// layer, set (ERROR_SUCCESS after most successes). Thread-local; never fails.
DWORD GetLastError();
/// Sets the calling thread's last error to error. Never fails.
void SetLastError(DWORD error);
/// The one errno-to-Windows-error table; every failing kernel call goes through it (ENOENT 2,
/// ENOTDIR 3, EACCES and EPERM 5, EBADF 6, ENOMEM 8, EINVAL 87, ENOSPC 112, EEXIST 80, ...;
/// an errno it does not know gives ERROR_GEN_FAILURE). Pure; any thread.
DWORD Win32ErrorFromErrno(int err);

// ---- files ----------------------------------------------------------------
///@{
/// CreateFileA's desired access: reading, writing (or both, or'ed).
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
///@}

///@{
/// CreateFileA's share mode bits: any of them lets other opens share the file (no lock is
/// taken); 0 is exclusive (see CreateFileA).
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
///@}

///@{
/// CreateFileA's creation disposition: create a new file (fails with ERROR_FILE_EXISTS when
/// there is one), create or empty one, open an existing one (ERROR_FILE_NOT_FOUND when
/// missing), open or create one, empty an existing one (needs GENERIC_WRITE).
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
///@}

/// CreateFileA's attributes: the only value; accepted and ignored.
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

///@{
/// SetFilePointer's move method: from the start, from the current position, from the end.
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
///@}

/// What SetFilePointer returns on failure (or as the low half of a position; see there).
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
/// What GetFileSize returns on failure (or as the low half of a size; see there).
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;

struct SECURITY_ATTRIBUTES;  ///< accepted and ignored; always null here
/// A pointer to SECURITY_ATTRIBUTES.
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
struct OVERLAPPED;           ///< only synchronous handles exist; must be null
/// A pointer to OVERLAPPED.
using LPOVERLAPPED = OVERLAPPED*;

/// Opens or creates a file (fileName, UTF-8) with desiredAccess (GENERIC_* bits) as
/// creationDisposition says; security, flagsAndAttributes and templateFile are ignored (pass
/// null, FILE_ATTRIBUTE_NORMAL, null). The handle is the caller's until CloseHandle; it is
/// synchronous, and its writes to a regular file are gathered (they reach the file by the
/// next read, seek, cut or close, whose failure reports a write error).
///
/// A share mode of 0 takes an exclusive open-file-description lock, so a second
/// no-sharing open or a DeleteFileA of the same file by any process that uses
/// these calls fails with ERROR_SHARING_VIOLATION while the handle is open (regular
/// files only: a device or FIFO is never locked). The open never blocks (a FIFO without
/// a writer), and OPEN_ALWAYS / CREATE_ALWAYS never create a file through a symbolic
/// link: a dangling one fails with ERROR_CANT_RESOLVE_FILENAME.
///
/// @return the handle, or INVALID_HANDLE_VALUE with the last error: ERROR_FILE_NOT_FOUND,
///         ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED (also for a directory),
///         ERROR_FILE_EXISTS, ERROR_SHARING_VIOLATION, ERROR_CANT_RESOLVE_FILENAME,
///         ERROR_INVALID_PARAMETER (null name, unknown disposition). Success after
///         OPEN_ALWAYS or CREATE_ALWAYS sets ERROR_ALREADY_EXISTS when the file was there.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES security, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
/// Reads up to bytesToRead bytes into buffer (the caller's) at the file position, looping over
/// short reads and EINTR as a synchronous Windows handle does; *bytesRead (may be null) gets
/// the count, fewer only at the end of the file (0 there). overlapped: null (else
/// ERROR_INVALID_PARAMETER). A handle without GENERIC_READ: ERROR_ACCESS_DENIED; an unknown
/// one: ERROR_INVALID_HANDLE; the system's failure: its error (with *bytesRead what was read).
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped);
/// Writes bytesToWrite bytes of buffer (read during the call) at the file position, looping
/// over short writes and EINTR; *bytesWritten (may be null) gets the count. overlapped: null.
/// Space is reserved before gathered bytes are taken, so a full disk fails the call that
/// meets it (ERROR_DISK_FULL or ERROR_HANDLE_DISK_FULL), not a later one. A handle without
/// GENERIC_WRITE: ERROR_ACCESS_DENIED.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped);
/// Moves the file position by a signed byte distance from moveMethod's point: 64-bit through
/// the high part (distanceHigh, may be null for a 32-bit distance; gets the new position's
/// high half). Returns the new position's low half, or
/// INVALID_SET_FILE_POINTER with the last error set (ERROR_SUCCESS when the low
/// half merely happens to be 0xFFFFFFFF). Before the start: ERROR_NEGATIVE_SEEK.
DWORD SetFilePointer(HANDLE file, LONG distanceLow, PLONG distanceHigh, DWORD moveMethod);
/// Cuts or extends the file to the file position (needs GENERIC_WRITE, else
/// ERROR_ACCESS_DENIED).
BOOL SetEndOfFile(HANDLE file);
/// The file's size in bytes (gathered writes included): the low half returned, the high half
/// in *fileSizeHigh (may be null); INVALID_FILE_SIZE with the last error on failure (a low
/// half of 0xFFFFFFFF with ERROR_SUCCESS is a size).
DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh);
/// Removes the file fileName (UTF-8; a symbolic link itself, never its target). A file held
/// open without sharing fails with ERROR_SHARING_VIOLATION, a directory with
/// ERROR_ACCESS_DENIED, a missing one with ERROR_FILE_NOT_FOUND.
BOOL DeleteFileA(LPCSTR fileName);
///@{
/// What the handle refers to: FILE_TYPE_DISK a regular file, FILE_TYPE_CHAR a character
/// device (/dev/null, a terminal), FILE_TYPE_PIPE a FIFO or socket; FILE_TYPE_UNKNOWN with the
/// last error set for an invalid handle.
constexpr DWORD FILE_TYPE_UNKNOWN = 0;
constexpr DWORD FILE_TYPE_DISK = 1;
constexpr DWORD FILE_TYPE_CHAR = 2;
constexpr DWORD FILE_TYPE_PIPE = 3;
///@}
/// The FILE_TYPE_* value of what file refers to (see there); FILE_TYPE_UNKNOWN with
/// ERROR_INVALID_HANDLE for a handle that is not open.
DWORD GetFileType(HANDLE file);
/// Closes a file handle (the value is invalid afterwards): writes what was gathered, gives
/// back space reserved past the end, and releases the lock of a no-sharing open. A write error
/// that only the close meets (of the gathered bytes, or the file system's own) fails it with
/// that error; the handle is closed all the same. An unknown handle: ERROR_INVALID_HANDLE.
BOOL CloseHandle(HANDLE object);

// ---- replacement files --------------------------------------------------------
/// A new version of an existing regular file is written into a replacement beside it and put in
/// its place only when complete, so that a failure, a cancel or a kill leaves the old version
/// whole. Any thread may call these on handles it may use.
///
/// CreateReplacementFileA: an empty file in the directory of fileName, whose existing file is
/// open as existingFile (symbolic links resolved: the replacement goes beside the file a link
/// names, and the link stays). Opened for writing without sharing, as CreateFileA with
/// GENERIC_WRITE and share mode 0 is, with the existing file's mode (and its owner, where the
/// caller may give it). Where the file system allows it the replacement has no name, so a kill
/// leaves nothing; elsewhere it is created exclusively under a hidden name beside the file,
/// the first free one of ".NAME.vantrel-0" to "-7". Closing its handle removes it. Fails with the
/// last error set when the directory takes no new file (ERROR_ACCESS_DENIED, ...), and with
/// ERROR_NOT_SUPPORTED when existingFile is not a regular file with exactly one name (another
/// hard link would go on showing the old version) or fileName no longer names it.
HANDLE CreateReplacementFileA(LPCSTR fileName, HANDLE existingFile);
/// Writes out what was gathered, gives the replacement a name if it has none, closes it and
/// renames it over the file it was made for, in the directory where it was made. The handle is
/// closed whatever the result; on failure (the last error says why) the replacement is gone
/// and the file is as it was. Anything but a replacement fails with ERROR_INVALID_PARAMETER.
BOOL CommitReplacementFile(HANDLE replacement);
/// Removes the hidden replacements of fileName that a killed process left behind (the eight
/// names above, looked up by name); one that a handle still holds, or that cannot be opened,
/// is left alone.
BOOL DeleteStaleReplacementFilesA(LPCSTR fileName);
/// For tests of file systems that cannot make a file without a name: while err is not 0,
/// CreateReplacementFileA takes the hidden name at once.
void SetUnnamedReplacementFault(int err);

// ---- extended attributes of an open file ------------------------------------
/// Keeps a named value with a regular file ("user." names, UTF-8; the value's bytes are
/// copied, valueSize of them).
///
/// Named values kept with a regular file ("user." names). Any thread may call them on a handle
/// it may use. A file system that keeps none, or a file that can carry none (anything but a
/// regular file), fails with ERROR_NOT_SUPPORTED or ERROR_ACCESS_DENIED; nothing is then kept
/// anywhere else.
BOOL SetFileExtendedAttribute(HANDLE file, LPCSTR name, LPCVOID value, DWORD valueSize);
/// Reads a named value kept with the file into value (the caller's buffer).
/// *valueSize gives the buffer's size and returns the value's. A missing attribute fails with
/// ERROR_NOT_FOUND; a buffer too small with ERROR_INSUFFICIENT_BUFFER and *valueSize the size
/// needed (a null buffer with size 0 asks for it).
BOOL GetFileExtendedAttribute(HANDLE file, LPCSTR name, LPVOID value, LPDWORD valueSize);
/// Removes a named value kept with the file.
/// A missing attribute fails with ERROR_NOT_FOUND.
BOOL RemoveFileExtendedAttribute(HANDLE file, LPCSTR name);
/// For tests of file systems that keep no attributes: while err is not 0, the three calls
/// above fail as though the system had answered err, and touch nothing. Process-wide.
void SetFileExtendedAttributeFault(int err);

// ---- code pages -----------------------------------------------------------
///@{
/// A code page: the ANSI one (UTF-8 here), the thread's ANSI one (the same), UTF-8.
constexpr UINT CP_ACP = 0;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_UTF8 = 65001;
///@}

///@{
/// Strict conversion: a code point or sequence without a form in the other encoding fails
/// the call (ERROR_NO_UNICODE_TRANSLATION) instead of being replaced.
constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x08;
///@}

/// Converts wide text to narrow text (UTF-8) into narrow, the caller's buffer of narrowSize
/// bytes. Returns the count of bytes written (or, with narrowSize 0, needed); 0 on failure:
/// ERROR_INSUFFICIENT_BUFFER, ERROR_NO_UNICODE_TRANSLATION (strict flag),
/// ERROR_INVALID_PARAMETER (a null or empty text, an unknown code page), ERROR_INVALID_FLAGS.
///
/// Every ANSI code page is UTF-8 here. A code point with no UTF-8 form (an unpaired
/// surrogate, a value past U+10FFFF) becomes the default character ("?" unless given),
/// and *usedDefaultChar reports it. Lengths count units; -1 means null-terminated
/// (the terminator is then converted and counted). A zero output size asks for the size.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength,
                        LPSTR narrow, int narrowSize, LPCSTR defaultChar,
                        LPBOOL usedDefaultChar);
/// The reverse: narrow text (UTF-8) to wide text in wide, the caller's buffer of wideSize
/// characters; the same counting and failures. An invalid UTF-8 sequence becomes U+FFFD
/// (fails with MB_ERR_INVALID_CHARS).
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR narrow, int narrowLength,
                        LPWSTR wide, int wideSize);

// ---- critical sections ----------------------------------------------------
/// A recursive mutex. Zero-filled means "not prepared"; InitializeCriticalSectionEx makes it a
/// recursive mutex. Not copyable once prepared; DeleteCriticalSection before its memory goes.
struct CRITICAL_SECTION {
    pthread_mutex_t mutex;  ///< the mutex, once prepared
    int prepared;           ///< nonzero once prepared
};
/// A pointer to CRITICAL_SECTION.
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

/// Prepares section (again, when it was: no thread may hold it then); spinCount is ignored,
/// flags must be 0 (else ERROR_INVALID_PARAMETER, as for a null section).
BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION section, DWORD spinCount, DWORD flags);
/// InitializeCriticalSectionEx with no spin count or flags.
void InitializeCriticalSection(LPCRITICAL_SECTION section);
/// Enters the prepared section, waiting for another thread's hold to end; the holding thread
/// may enter again (each entry needs its LeaveCriticalSection).
void EnterCriticalSection(LPCRITICAL_SECTION section);
/// Enters the section when that needs no wait: TRUE entered, FALSE held by another thread.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
/// Leaves one entry of the section by the calling thread, which must hold it.
void LeaveCriticalSection(LPCRITICAL_SECTION section);
/// Releases a prepared section that no thread holds; it is unprepared afterwards (doing
/// nothing for one that is not prepared).
void DeleteCriticalSection(LPCRITICAL_SECTION section);

// ---- time -----------------------------------------------------------------
/// A wait without a time limit (Sleep, WaitForInternetHandleClose, the library's waits).
constexpr DWORD INFINITE = 0xFFFFFFFFu;

/// Milliseconds of the monotonic clock (from an arbitrary start; never goes back).
ULONGLONG GetTickCount64();
/// Suspends the calling thread for milliseconds (INFINITE: for ever), signals
/// notwithstanding.
void Sleep(DWORD milliseconds);
