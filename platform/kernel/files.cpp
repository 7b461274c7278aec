// Windows file handles over file descriptors. A HANDLE is a key into a table, never a
// pointer, so a stale or foreign handle fails with ERROR_INVALID_HANDLE instead of
// touching freed memory. A share mode of 0 is an exclusive flock() on the open file
// description (flock, unlike fcntl record locks, also works on read-only descriptors);
// any other share mode takes a shared one, so the two kinds exclude each other.
//
// Writes to a handle that nobody else may open (write access only, no sharing) are
// gathered into blocks: callers write a few KiB at a time, and a system call per chunk
// costs more than the copy. Disk space for a block is reserved before its first byte is
// accepted, so a full disk still fails the WriteFile that meets it, never a later flush.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/kernel.h"

namespace {

constexpr std::size_t kGatherBlock = 512 * 1024;
// Many files gathering at once (many downloads in parallel) share this much, each block
// no smaller than kMinGatherBlock: one file keeps the full block. A file's block follows
// the number of such files each time its block is empty, so the files that began first,
// when they were few, do not keep large blocks once many have joined.
constexpr std::size_t kGatherBudget = 8 * 1024 * 1024;
constexpr std::size_t kMinGatherBlock = 16 * 1024;
std::atomic<std::size_t> g_gatheringFiles{0};  // files that hold a block's memory

std::size_t GatherBlock() {
    const std::size_t files = std::max<std::size_t>(1, g_gatheringFiles.load(std::memory_order_relaxed));
    return std::clamp(kGatherBudget / files, kMinGatherBlock, kGatherBlock);
}

struct FileObject {
    int fd = -1;
    DWORD access = 0;
    bool gather = false;        // set at creation: writes go through pending
    std::mutex mutex;           // guards the gathering state below
    std::vector<char> pending;  // accepted, not yet written; starts at the descriptor's offset
    off_t reservedTo = 0;       // space is reserved up to here
    bool noReservation = false; // the file system cannot reserve: write directly
    std::size_t block = 0;      // this file's block, chosen at its first gathered write

    ~FileObject() {
        if (block != 0) g_gatheringFiles.fetch_sub(1, std::memory_order_relaxed);
        if (fd >= 0) ::close(fd);
    }

    // Writes what was gathered; 0 or the errno of the failure (mutex held).
    int FlushLocked() {
        std::size_t done = 0;
        while (done < pending.size()) {
            ssize_t n = ::write(fd, pending.data() + done, pending.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                int err = errno;
                pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done));
                return err;
            }
            done += static_cast<std::size_t>(n);
        }
        pending.clear();
        return 0;
    }

    // Takes bytes into the block; false when they must be written directly.
    bool GatherLocked(const char* bytes, DWORD count, int& err) {
        err = 0;
        if (block == 0) {
            g_gatheringFiles.fetch_add(1, std::memory_order_relaxed);
            block = GatherBlock();
        } else if (pending.empty()) {
            block = GatherBlock();
            if (pending.capacity() > 2 * block) std::vector<char>().swap(pending);  // give the large block back
        }
        if (noReservation || count >= block / 2) return false;
        if (pending.size() + count > block && (err = FlushLocked()) != 0) return true;
        if (pending.empty()) {
            off_t at = ::lseek(fd, 0, SEEK_CUR);
            if (at < 0) return false;
            if (at + static_cast<off_t>(block) > reservedTo) {
                // A file size limit is not checked by a reservation: near one, write directly.
                rlimit limit{};
                if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                    static_cast<rlim_t>(at) + block > limit.rlim_cur)
                    return false;
                if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, at, static_cast<off_t>(block)) != 0) {
                    // No reservation, no gathering: a full disk must fail this very call.
                    if (errno == EOPNOTSUPP || errno == ENOSYS) noReservation = true;
                    return false;
                }
                reservedTo = at + static_cast<off_t>(block);
            }
            if (pending.capacity() < block) pending.reserve(block);
        }
        pending.insert(pending.end(), bytes, bytes + count);
        return true;
    }
};

// Every operation other than a write first writes out what was gathered.
class Flushed {
public:
    explicit Flushed(FileObject& file) : m_file(file) {
        if (!m_file.gather) return;
        m_lock = std::unique_lock<std::mutex>(m_file.mutex);
        m_error = m_file.FlushLocked();
    }
    int Error() const { return m_error; }

private:
    FileObject& m_file;
    std::unique_lock<std::mutex> m_lock;
    int m_error = 0;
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
    std::shared_ptr<FileObject> Remove(HANDLE handle) {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_files.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == m_files.end()) return nullptr;
        auto file = std::move(it->second);
        m_files.erase(it);
        return file;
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

// The checks that ReadFile and WriteFile share; null with the last error set on failure.
std::shared_ptr<FileObject> LookupForTransfer(HANDLE handle, const void* buffer, DWORD bytes,
                                              LPOVERLAPPED overlapped, DWORD access) {
    auto file = Lookup(handle);
    if (!file) return nullptr;
    if (overlapped != nullptr || (buffer == nullptr && bytes != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!(file->access & access)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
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
    // O_NONBLOCK: opening a FIFO never waits for its other end (it is cleared again below).
    const auto openOnce = [&](int extra) {
        int fd;
        do {
            fd = ::open(fileName, (flags & ~O_CREAT) | extra | O_NONBLOCK, 0666);
        } while (fd < 0 && errno == EINTR);
        return fd;
    };
    if (flags & O_CREAT) {
        if (flags & O_EXCL) {
            file->fd = openOnce(O_CREAT | O_EXCL);
        } else {
            // An existing file is opened (a symbolic link to one followed); a missing one is
            // created only where no link stands, so nothing is ever created through a link.
            file->fd = openOnce(0);
            if (file->fd < 0 && errno == ENOENT) {
                file->fd = openOnce(O_CREAT | O_EXCL);
                if (file->fd < 0 && errno == EEXIST) {
                    file->fd = openOnce(0);
                    if (file->fd < 0 && errno == ENOENT) {
                        SetLastError(ERROR_CANT_RESOLVE_FILENAME);  // a dangling link
                        return INVALID_HANDLE_VALUE;
                    }
                }
            }
        }
    } else {
        file->fd = openOnce(0);
    }
    if (file->fd < 0) {
        FailFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    const int statusFlags = ::fcntl(file->fd, F_GETFL);
    if (statusFlags >= 0) ::fcntl(file->fd, F_SETFL, statusFlags & ~O_NONBLOCK);
    struct stat st{};
    if (::fstat(file->fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);  // a directory is not a file
        return INVALID_HANDLE_VALUE;
    }
    // The lock comes before any truncation, so a refused open destroys nothing. Devices and
    // FIFOs are shared by nature and never locked.
    if (S_ISREG(st.st_mode) &&
        ::flock(file->fd, (shareMode == 0 ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        FailFromErrno(errno);  // EWOULDBLOCK: ERROR_SHARING_VIOLATION
        return INVALID_HANDLE_VALUE;
    }
    if (truncate && S_ISREG(st.st_mode) && ::ftruncate(file->fd, 0) != 0) {
        FailFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    file->gather = write && !read && shareMode == 0 && S_ISREG(st.st_mode);
    const bool reportExisting =
        existed && (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS);
    HANDLE handle = Files().Add(std::move(file));
    SetLastError(reportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped) {
    if (bytesRead != nullptr) *bytesRead = 0;
    auto file = LookupForTransfer(handle, buffer, bytesToRead, overlapped, GENERIC_READ);
    if (!file) return FALSE;
    Flushed flushed(*file);
    if (flushed.Error()) {
        FailFromErrno(flushed.Error());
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
    auto file = LookupForTransfer(handle, buffer, bytesToWrite, overlapped, GENERIC_WRITE);
    if (!file) return FALSE;
    auto in = static_cast<const char*>(buffer);
    std::unique_lock<std::mutex> lock;
    if (file->gather) {
        lock = std::unique_lock<std::mutex>(file->mutex);
        int err = 0;
        bool taken = file->GatherLocked(in, bytesToWrite, err);
        if (taken || err) {
            if (err) {
                FailFromErrno(err);
                return FALSE;
            }
            if (bytesWritten != nullptr) *bytesWritten = bytesToWrite;
            return TRUE;
        }
        if ((err = file->FlushLocked()) != 0) {  // keep the order of the bytes
            FailFromErrno(err);
            return FALSE;
        }
    }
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
    Flushed flushed(*file);
    if (flushed.Error()) {
        FailFromErrno(flushed.Error());
        return INVALID_SET_FILE_POINTER;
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
    Flushed flushed(*file);
    if (flushed.Error()) {
        FailFromErrno(flushed.Error());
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
    Flushed flushed(*file);
    if (flushed.Error()) {
        FailFromErrno(flushed.Error());
        return INVALID_FILE_SIZE;
    }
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

DWORD GetFileType(HANDLE handle) {
    auto file = Lookup(handle);
    if (!file) return FILE_TYPE_UNKNOWN;
    struct stat st{};
    if (::fstat(file->fd, &st) != 0) {
        FailFromErrno(errno);
        return FILE_TYPE_UNKNOWN;
    }
    SetLastError(ERROR_SUCCESS);
    if (S_ISREG(st.st_mode)) return FILE_TYPE_DISK;
    if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
    return FILE_TYPE_UNKNOWN;
}

BOOL CloseHandle(HANDLE handle) {
    auto file = Files().Remove(handle);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    int err = 0;
    if (file->gather) {
        std::lock_guard<std::mutex> guard(file->mutex);
        err = file->FlushLocked();
        // Give back the space reserved past the end.
        struct stat st{};
        if (file->reservedTo > 0 && ::fstat(file->fd, &st) == 0 && file->reservedTo > st.st_size)
            ::ftruncate(file->fd, st.st_size);
    }
    // The descriptor's own close may report a write error that the file system held back;
    // when another call still uses the descriptor, it closes when that call returns.
    if (file.use_count() == 1 && file->fd >= 0) {
        const int fd = file->fd;
        file->fd = -1;
        if (::close(fd) != 0 && errno != EINTR && err == 0) err = errno;
    }
    if (err) {
        FailFromErrno(err);
        return FALSE;
    }
    return TRUE;
}

// ---- extended attributes ------------------------------------------------------------------
// Only regular files carry them: the attribute calls on a device (a download into /dev/null)
// or a pipe would reach that object, not a file of the user's.

namespace {

std::atomic<int> g_attributeFault{0};

// The open regular file behind handle, or null with the last error set.
std::shared_ptr<FileObject> LookupForAttributes(HANDLE handle, LPCSTR name) {
    auto file = Lookup(handle);
    if (!file) return nullptr;
    if (name == nullptr || *name == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (int fault = g_attributeFault.load(std::memory_order_relaxed); fault != 0) {
        FailFromErrno(fault);
        return nullptr;
    }
    struct stat st{};
    if (::fstat(file->fd, &st) != 0) {
        FailFromErrno(errno);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return file;
}

}  // namespace

void SetFileExtendedAttributeFault(int err) { g_attributeFault.store(err, std::memory_order_relaxed); }

BOOL SetFileExtendedAttribute(HANDLE handle, LPCSTR name, LPCVOID value, DWORD valueSize) {
    if (value == nullptr && valueSize != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto file = LookupForAttributes(handle, name);
    if (!file) return FALSE;
    if (::fsetxattr(file->fd, name, value, valueSize, 0) != 0) {
        FailFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL GetFileExtendedAttribute(HANDLE handle, LPCSTR name, LPVOID value, LPDWORD valueSize) {
    if (valueSize == nullptr || (value == nullptr && *valueSize != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto file = LookupForAttributes(handle, name);
    if (!file) return FALSE;
    for (;;) {
        ssize_t n = *valueSize == 0 ? ::fgetxattr(file->fd, name, nullptr, 0)
                                    : ::fgetxattr(file->fd, name, value, *valueSize);
        if (n >= 0 && *valueSize != 0) {
            *valueSize = static_cast<DWORD>(n);
            return TRUE;
        }
        if (n >= 0) {  // the size alone was asked for
            *valueSize = static_cast<DWORD>(n);
            if (n == 0) return TRUE;
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        if (errno != ERANGE) {
            FailFromErrno(errno);
            return FALSE;
        }
        // Too small: report the size needed (the value may change in between; ask again then).
        ssize_t needed = ::fgetxattr(file->fd, name, nullptr, 0);
        if (needed < 0) {
            FailFromErrno(errno);
            return FALSE;
        }
        if (static_cast<size_t>(needed) <= *valueSize) continue;
        *valueSize = static_cast<DWORD>(needed);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
}

BOOL RemoveFileExtendedAttribute(HANDLE handle, LPCSTR name) {
    auto file = LookupForAttributes(handle, name);
    if (!file) return FALSE;
    if (::fremovexattr(file->fd, name) != 0) {
        FailFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}
