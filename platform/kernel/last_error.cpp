#include <cerrno>

#include "platform/kernel.h"

namespace {
thread_local DWORD t_lastError = ERROR_SUCCESS;
}  // namespace

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD error) { t_lastError = error; }

// errno -> Windows error. Every kernel call that fails reports through this table.
DWORD Win32ErrorFromErrno(int err) {
    switch (err) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
        case ELOOP: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS: return ERROR_ACCESS_DENIED;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case ENOSPC:
        case EFBIG:
        case EDQUOT: return ERROR_DISK_FULL;
        case EEXIST: return ERROR_FILE_EXISTS;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case EWOULDBLOCK:  // a lock held by another open: the sharing conflict
        case ETXTBSY:
        case EBUSY: return ERROR_SHARING_VIOLATION;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case EPIPE: return ERROR_BROKEN_PIPE;
        case EIO: return ERROR_IO_DEVICE;
        case ENOTSUP: return ERROR_NOT_SUPPORTED;  // EOPNOTSUPP is the same value here
        case ENODATA: return ERROR_NOT_FOUND;
        case ERANGE: return ERROR_INSUFFICIENT_BUFFER;
        case ENXIO: return ERROR_NOT_SUPPORTED;  // a FIFO without a reader, a socket
        default: return ERROR_GEN_FAILURE;
    }
}
