// Short spins for the hand-offs between the I/O thread and the readers: the other side
// usually answers within microseconds, and a thread that stays awake spares both the
// futex sleep and the wake-up system call.
#pragma once

#include <mutex>

#include "platform/http/limits.h"

namespace vantrel::http {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Takes a mutex that is held for a few lines at a time: tries a while, then blocks.
inline std::unique_lock<std::mutex> LockSpinning(std::mutex& m) {
    std::unique_lock<std::mutex> lock(m, std::try_to_lock);
    for (int i = 0; !lock.owns_lock() && i < 100; ++i) {
        CpuRelax();
        lock.try_lock();
    }
    if (!lock.owns_lock()) lock.lock();
    return lock;
}

}  // namespace vantrel::http
