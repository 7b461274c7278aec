// write() failing with EIO once one file has taken a given number of bytes: the error a
// failing disk gives, which no real file system here can be made to give on demand.
//   LD_PRELOAD=<this library> VANTREL_EIO_FILE=<absolute path> VANTREL_EIO_AFTER=<bytes> program
// Writes to every other descriptor pass unchanged. The bytes up to the limit are written;
// the write that would pass it writes what still fits, the next one fails.
// The same for read() of one file: VANTREL_EIO_READ_FILE, VANTREL_EIO_READ_AFTER.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using WriteFunction = ssize_t (*)(int, const void*, size_t);

std::atomic<long long> g_written{0};

bool IsTarget(int fd, const char* target)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) {
        return false;
    }
    path[n] = '\0';
    return std::strcmp(path, target) == 0;
}

// The call on a target descriptor: what still fits under the limit, then EIO.
template <typename Buffer, typename Function>
ssize_t FailAfterLimit(Function real, int fd, Buffer buffer, size_t count, const char* target,
                       long long limit, std::atomic<long long>& done)
{
    if (target == nullptr || count == 0 || !IsTarget(fd, target)) {
        return real(fd, buffer, count);
    }
    const long long so_far = done.load();
    if (so_far >= limit) {
        errno = EIO;
        return -1;
    }
    const size_t allowed = static_cast<size_t>(std::min<long long>(static_cast<long long>(count), limit - so_far));
    const ssize_t n = real(fd, buffer, allowed);
    if (n > 0) {
        done += n;
    }
    return n;
}

long long LimitFromEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::atoll(value) : 0;
}

using ReadFunction = ssize_t (*)(int, void*, size_t);

std::atomic<long long> g_read{0};

}  // namespace

extern "C" ssize_t write(int fd, const void* buffer, size_t count)
{
    static const auto real = reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "write"));
    static const char* target = std::getenv("VANTREL_EIO_FILE");
    static const long long limit = LimitFromEnvironment("VANTREL_EIO_AFTER");
    return FailAfterLimit(real, fd, buffer, count, target, limit, g_written);
}

extern "C" ssize_t read(int fd, void* buffer, size_t count)
{
    static const auto real = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
    static const char* target = std::getenv("VANTREL_EIO_READ_FILE");
    static const long long limit = LimitFromEnvironment("VANTREL_EIO_READ_AFTER");
    return FailAfterLimit(real, fd, buffer, count, target, limit, g_read);
}
