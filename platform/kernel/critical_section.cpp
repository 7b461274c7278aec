/*
 * Provides Windows critical sections on top of recursive pthread mutexes, with a prepared mark
 * that tells initialization and deletion whether there is a mutex to destroy. Entering, trying and
 * leaving do not look at that mark, so a successful initialization must come first.
 */
#include <cstring>

#include "platform/kernel.h"

BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION section, DWORD /*spinCount*/, DWORD flags) {
    if (section == nullptr || flags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Prepared anew: callers guarantee that no thread holds it now.
    if (section->prepared) pthread_mutex_destroy(&section->mutex);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // A Windows critical section may be entered again by its owner; a default mutex could deadlock
    // there.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&section->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        // Clears prepared too, so a later delete does not destroy a mutex that was never created.
        std::memset(section, 0, sizeof *section);
        SetLastError(Win32ErrorFromErrno(rc));
        return FALSE;
    }
    section->prepared = 1;
    return TRUE;
}

void InitializeCriticalSection(LPCRITICAL_SECTION section) { InitializeCriticalSectionEx(section, 0, 0); }

void EnterCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_lock(&section->mutex); }

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    return pthread_mutex_trylock(&section->mutex) == 0 ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_unlock(&section->mutex); }

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    if (section == nullptr || !section->prepared) return;
    pthread_mutex_destroy(&section->mutex);
    std::memset(section, 0, sizeof *section);
}
