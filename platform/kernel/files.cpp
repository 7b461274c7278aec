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
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/http/limits.h"
#include "platform/kernel.h"

namespace {

using vantrel::http::kGatherBlock;  // the sizes: platform/http/limits.h
using vantrel::http::kGatherBudget;
using vantrel::http::kMinGatherBlock;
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
    // A replacement (CreateReplacementFileA): the directory it was made in, its hidden name
    // there (empty while it has none), the name it is to replace, and whether it still goes
    // at the end (it does unless CommitReplacementFile put it in place).
    int dirFd = -1;
    std::string hiddenName;
    std::string replacedName;
    bool removeAtEnd = false;

    ~FileObject() {
        if (block != 0) g_gatheringFiles.fetch_sub(1, std::memory_order_relaxed);
        if (removeAtEnd && !hiddenName.empty()) ::unlinkat(dirFd, hiddenName.c_str(), 0);
        if (fd >= 0) ::close(fd);
        if (dirFd >= 0) ::close(dirFd);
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

namespace {

// Writes out what was gathered and gives back the space reserved past the end; 0 or the errno.
int FinishGatheredWrites(FileObject& file) {
    if (!file.gather) return 0;
    std::lock_guard<std::mutex> guard(file.mutex);
    const int err = file.FlushLocked();
    struct stat st{};
    if (file.reservedTo > 0 && ::fstat(file.fd, &st) == 0 && file.reservedTo > st.st_size)
        ::ftruncate(file.fd, st.st_size);
    return err;
}

// The descriptor's own close may report a write error that the file system held back; when
// another call still uses the descriptor, it closes when that call returns. 0 or the errno.
int CloseDescriptor(std::shared_ptr<FileObject>& file) {
    if (file.use_count() != 1 || file->fd < 0) return 0;
    const int fd = file->fd;
    file->fd = -1;
    return ::close(fd) != 0 && errno != EINTR ? errno : 0;
}

}  // namespace

BOOL CloseHandle(HANDLE handle) {
    auto file = Files().Remove(handle);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    int err = FinishGatheredWrites(*file);
    const int closeErr = CloseDescriptor(file);
    if (err == 0) err = closeErr;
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

// ---- replacement files --------------------------------------------------------------------
// A new version of a file is written beside it and renamed over it only once complete. Where
// the file system allows, the replacement has no name until then (O_TMPFILE), so a kill leaves
// nothing; elsewhere its hidden name is the file's own behind a dot, with one of a few
// numbered tails, so that the next download can look for a leftover by name instead of reading
// the whole directory.

namespace {

std::atomic<int> g_unnamedReplacementFault{0};

// The hidden names a replacement of base may take: ".base.vantrel-0" to "-7" (base shortened so
// that the whole stays within a file name's 255 bytes). Each is created exclusively.
constexpr int kHiddenNames = 8;

std::string HiddenName(const std::string& base, int index) {
    return "." + base.substr(0, 200) + ".vantrel-" + std::to_string(index);
}

// A tail for the rare name past the numbered ones (all eight taken when an unnamed replacement
// is named): never looked for by the clean-up.
std::string RandomTail() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[8] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Never reached in practice; the exclusive create still keeps names apart.
        static std::atomic<unsigned> counter{0};
        unsigned x = static_cast<unsigned>(::getpid()) * 2654435761u + counter.fetch_add(1) * 40503u;
        for (auto& b : bytes) b = static_cast<unsigned char>(x >>= 3);
    }
    std::string tail;
    for (unsigned char b : bytes) tail += kAlphabet[b % (sizeof kAlphabet - 1)];
    return tail;
}

// The directory and the last component of fileName with every symbolic link resolved; a
// missing last component is kept as given. False with errno set when the directory is not
// there.
bool ResolveName(const char* fileName, std::string& dir, std::string& base) {
    std::string resolved;
    if (char* real = ::realpath(fileName, nullptr)) {
        resolved = real;
        std::free(real);
    } else {
        const std::string given(fileName);
        const std::size_t slash = given.rfind('/');
        const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : given.substr(0, slash);
        char* realParent = ::realpath(parent.c_str(), nullptr);
        if (realParent == nullptr) return false;
        resolved = std::string(realParent) + "/" + given.substr(slash == std::string::npos ? 0 : slash + 1);
        std::free(realParent);
    }
    const std::size_t slash = resolved.rfind('/');
    dir = slash == 0 ? "/" : resolved.substr(0, slash);
    base = resolved.substr(slash + 1);
    if (base.empty()) {
        errno = EISDIR;
        return false;
    }
    return true;
}

}  // namespace

void SetUnnamedReplacementFault(int err) {
    g_unnamedReplacementFault.store(err, std::memory_order_relaxed);
}

HANDLE CreateReplacementFileA(LPCSTR fileName, HANDLE existingFile) {
    auto existing = Lookup(existingFile);
    if (!existing) return INVALID_HANDLE_VALUE;
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st{};
    if (::fstat(existing->fd, &st) != 0) {
        FailFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    // Another hard link would go on showing the old version: such a file is not replaced.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    std::string dir, base;
    if (!ResolveName(fileName, dir, base)) {
        FailFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    auto file = std::make_shared<FileObject>();
    file->access = GENERIC_WRITE;
    file->replacedName = base;
    file->dirFd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat named{};
    if (file->dirFd < 0) {
        FailFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    // The name must still lead to the open file, or the rename would replace another one.
    if (::fstatat(file->dirFd, base.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    if (g_unnamedReplacementFault.load(std::memory_order_relaxed) == 0) {
        file->fd = ::openat(file->dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        // It gets its name through /proc at the end; without /proc it could get none.
        if (file->fd >= 0 &&
            ::access(("/proc/self/fd/" + std::to_string(file->fd)).c_str(), F_OK) != 0) {
            ::close(file->fd);
            file->fd = -1;
        }
    }
    if (file->fd < 0) {
        errno = EEXIST;
        for (int index = 0; index < kHiddenNames && file->fd < 0; ++index) {
            const std::string name = HiddenName(base, index);
            file->fd = ::openat(file->dirFd, name.c_str(),
                                O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (file->fd >= 0) {
                file->hiddenName = name;
            } else if (errno != EEXIST) {
                break;
            }
        }
        if (file->fd < 0) {
            FailFromErrno(errno);
            return INVALID_HANDLE_VALUE;
        }
    }
    file->removeAtEnd = true;
    // Held like a no-sharing open, so that a later clean-up sees it in use.
    if (::flock(file->fd, LOCK_EX | LOCK_NB) != 0) {
        FailFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    // The owner only where the caller may give it (root); the mode always, after the owner
    // (a change of owner clears set-user-ID bits).
    if (::fchown(file->fd, st.st_uid, st.st_gid) != 0) {
        // Not permitted: the file is the caller's, as a new file would be.
    }
    if (::fchmod(file->fd, st.st_mode & 07777) != 0) {
        FailFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    file->gather = true;
    HANDLE handle = Files().Add(std::move(file));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL CommitReplacementFile(HANDLE replacement) {
    auto file = Files().Remove(replacement);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    int err = FinishGatheredWrites(*file);
    if (file->dirFd < 0) {
        CloseDescriptor(file);
        SetLastError(ERROR_INVALID_PARAMETER);  // not a replacement: closed, nothing renamed
        return FALSE;
    }
    if (err == 0 && file->hiddenName.empty()) {
        // The unnamed file gets a name just before the rename.
        const std::string self = "/proc/self/fd/" + std::to_string(file->fd);
        for (int attempt = 0; attempt < kHiddenNames + 100; ++attempt) {
            const std::string name = attempt < kHiddenNames
                                         ? HiddenName(file->replacedName, attempt)
                                         : HiddenName(file->replacedName, 0) + RandomTail();
            if (::linkat(AT_FDCWD, self.c_str(), file->dirFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                file->hiddenName = name;
                break;
            }
            if (errno != EEXIST) {
                err = errno;
                break;
            }
        }
        if (err == 0 && file->hiddenName.empty()) err = EEXIST;
    }
    const int closeErr = CloseDescriptor(file);
    if (err == 0) err = closeErr;
    if (err == 0 &&
        ::renameat(file->dirFd, file->hiddenName.c_str(), file->dirFd, file->replacedName.c_str()) != 0) {
        err = errno;
    }
    if (err) {
        FailFromErrno(err);
        return FALSE;  // the replacement goes with the object; the file is as it was
    }
    file->removeAtEnd = false;
    return TRUE;
}

BOOL DeleteStaleReplacementFilesA(LPCSTR fileName) {
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string dir, base;
    if (!ResolveName(fileName, dir, base)) {
        FailFromErrno(errno);
        return FALSE;
    }
    const int dirFd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        FailFromErrno(errno);
        return FALSE;
    }
    for (int index = 0; index < kHiddenNames; ++index) {
        const std::string name = HiddenName(base, index);
        // One that somebody holds is in use; one that cannot be opened cannot be told apart.
        int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == EACCES)
            fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st{};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlinkat(dirFd, name.c_str(), 0);
        ::close(fd);
    }
    ::close(dirFd);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
