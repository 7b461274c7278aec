// Windows file handles over file descriptors. A HANDLE is a key into a table, never a
// pointer, so a stale or foreign handle fails with ERROR_INVALID_HANDLE instead of
// touching freed memory. A share mode of 0 is an exclusive flock() on the open file
// description (flock, unlike fcntl record locks, also works on read-only descriptors);
// any other share mode takes a shared one, so the two kinds exclude each other.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/kernel.h"

namespace {

struct FileObject {
    int fd = -1;
    DWORD access = 0;
    ~FileObject() {
        if (fd >= 0) ::close(fd);
    }
};

class FileTable {
public:
    HANDLE Add(std::shared_ptr<FileObject> file) {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Values start high and are never reused, so they cannot collide with null,
        // INVALID_HANDLE_VALUE or a handle closed earlier.
        std::uintptr_t key = m_next;
        m_next += 4;
        m_files.emplace(key, std::move(file));
        return reinterpret_cast<HANDLE>(key);
    }
    std::shared_ptr<FileObject> Find(HANDLE handle) {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_files.find(reinterpret_cast<std::uintptr_t>(handle));
        return it == m_files.end() ? nullptr : it->second;
    }
    // The descriptor closes when the last call still using it returns.
    bool Remove(HANDLE handle) {
        std::shared_ptr<FileObject> last;
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_files.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == m_files.end()) return false;
        last = std::move(it->second);
        m_files.erase(it);
        return true;
    }

private:
    std::mutex m_mutex;
    std::uintptr_t m_next = 0x10000;
    std::unordered_map<std::uintptr_t, std::shared_ptr<FileObject>> m_files;
};

FileTable& Files() {
    static FileTable* table = new FileTable;  // outlives every static destructor
    return *table;
}

void FailFromErrno(int err) { SetLastError(Win32ErrorFromErrno(err)); }

std::shared_ptr<FileObject> Lookup(HANDLE handle) {
    auto file = Files().Find(handle);
    if (!file) SetLastError(ERROR_INVALID_HANDLE);
    return file;
}

}  // namespace

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES /*security*/, DWORD creationDisposition,
                   DWORD /*flagsAndAttributes*/, HANDLE /*templateFile*/) {
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const bool read = desiredAccess & GENERIC_READ;
    const bool write = desiredAccess & GENERIC_WRITE;
    int flags = O_CLOEXEC | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
    bool truncate = false;
    switch (creationDisposition) {
        case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
        case CREATE_ALWAYS: flags |= O_CREAT; truncate = true; break;
        case OPEN_EXISTING: break;
        case OPEN_ALWAYS: flags |= O_CREAT; break;
        case TRUNCATE_EXISTING:
            if (!write) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return INVALID_HANDLE_VALUE;
            }
            truncate = true;
            break;
        default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    }

    // Whether the file was there decides the ERROR_ALREADY_EXISTS report below.
    struct stat before{};
    const bool existed = ::stat(fileName, &before) == 0;

    auto file = std::make_shared<FileObject>();
    file->access = desiredAccess;
    do {
        file->fd = ::open(fileName, flags, 0666);
    } while (file->fd < 0 && errno == EINTR);
    if (file->fd < 0) {
        FailFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st{};
    if (::fstat(file->fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);  // a directory is not a file
        return INVALID_HANDLE_VALUE;
    }
    // The lock comes before any truncation, so a refused open destroys nothing.
    if (::flock(file->fd, (shareMode == 0 ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        FailFromErrno(errno);  // EWOULDBLOCK: ERROR_SHARING_VIOLATION
        return INVALID_HANDLE_VALUE;
    }
    if (truncate && S_ISREG(st.st_mode) && ::ftruncate(file->fd, 0) != 0) {
        FailFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    const bool reportExisting =
        existed && (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS);
    HANDLE handle = Files().Add(std::move(file));
    SetLastError(reportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped) {
    if (bytesRead != nullptr) *bytesRead = 0;
    auto file = Lookup(handle);
    if (!file) return FALSE;
    if (overlapped != nullptr || (buffer == nullptr && bytesToRead != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!(file->access & GENERIC_READ)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    auto out = static_cast<char*>(buffer);
    DWORD done = 0;
    while (done < bytesToRead) {
        ssize_t n = ::read(file->fd, out + done, bytesToRead - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            FailFromErrno(errno);
            if (bytesRead != nullptr) *bytesRead = done;
            return FALSE;
        }
        if (n == 0) break;  // end of file
        done += static_cast<DWORD>(n);
    }
    if (bytesRead != nullptr) *bytesRead = done;
    return TRUE;
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped) {
    if (bytesWritten != nullptr) *bytesWritten = 0;
    auto file = Lookup(handle);
    if (!file) return FALSE;
    if (overlapped != nullptr || (buffer == nullptr && bytesToWrite != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!(file->access & GENERIC_WRITE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    auto in = static_cast<const char*>(buffer);
    DWORD done = 0;
    while (done < bytesToWrite) {
        ssize_t n = ::write(file->fd, in + done, bytesToWrite - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            FailFromErrno(errno);
            if (bytesWritten != nullptr) *bytesWritten = done;
            return FALSE;
        }
        done += static_cast<DWORD>(n);
    }
    if (bytesWritten != nullptr) *bytesWritten = done;
    return TRUE;
}

DWORD SetFilePointer(HANDLE handle, LONG distanceLow, PLONG distanceHigh, DWORD moveMethod) {
    auto file = Lookup(handle);
    if (!file) return INVALID_SET_FILE_POINTER;
    int whence;
    switch (moveMethod) {
        case FILE_BEGIN: whence = SEEK_SET; break;
        case FILE_CURRENT: whence = SEEK_CUR; break;
        case FILE_END: whence = SEEK_END; break;
        default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_SET_FILE_POINTER;
    }
    // Without a high part the distance is a signed 32-bit value.
    std::int64_t distance =
        distanceHigh != nullptr
            ? static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(*distanceHigh)) << 32) |
                                        static_cast<std::uint32_t>(distanceLow))
            : static_cast<std::int64_t>(distanceLow);
    std::int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = ::lseek(file->fd, 0, SEEK_CUR);
    } else if (whence == SEEK_END) {
        struct stat st{};
        base = ::fstat(file->fd, &st) == 0 ? st.st_size : -1;
    }
    if (base < 0) {
        FailFromErrno(errno);
        return INVALID_SET_FILE_POINTER;
    }
    if (distance < 0 && base + distance < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return INVALID_SET_FILE_POINTER;
    }
    off_t position = ::lseek(file->fd, static_cast<off_t>(base + distance), SEEK_SET);
    if (position < 0) {
        FailFromErrno(errno);
        return INVALID_SET_FILE_POINTER;
    }
    if (distanceHigh != nullptr) *distanceHigh = static_cast<LONG>(static_cast<std::uint64_t>(position) >> 32);
    // A low half of 0xFFFFFFFF is a valid answer; the cleared last error says so.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(static_cast<std::uint64_t>(position) & 0xFFFFFFFFu);
}

BOOL SetEndOfFile(HANDLE handle) {
    auto file = Lookup(handle);
    if (!file) return FALSE;
    if (!(file->access & GENERIC_WRITE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    off_t position = ::lseek(file->fd, 0, SEEK_CUR);
    if (position < 0 || ::ftruncate(file->fd, position) != 0) {
        FailFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

DWORD GetFileSize(HANDLE handle, LPDWORD fileSizeHigh) {
    auto file = Lookup(handle);
    if (!file) return INVALID_FILE_SIZE;
    struct stat st{};
    if (::fstat(file->fd, &st) != 0) {
        FailFromErrno(errno);
        return INVALID_FILE_SIZE;
    }
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (fileSizeHigh != nullptr) *fileSizeHigh = static_cast<DWORD>(size >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size & 0xFFFFFFFFu);
}

BOOL DeleteFileA(LPCSTR fileName) {
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Probe for a no-sharing open by taking the exclusive lock ourselves; an
    // unreadable file cannot be probed and is simply unlinked.
    int fd;
    do {
        fd = ::open(fileName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        struct stat st{};
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(fd);
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            ::close(fd);
            SetLastError(ERROR_SHARING_VIOLATION);
            return FALSE;
        }
    }
    int rc = ::unlink(fileName);
    int err = errno;
    if (fd >= 0) ::close(fd);
    if (rc != 0) {
        FailFromErrno(err);
        return FALSE;
    }
    return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
    if (!Files().Remove(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
