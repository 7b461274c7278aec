/// @file
/// Scoped ownership of a critical section: entered on construction, left on every way out.
#pragma once

#include "platform/kernel.h"

namespace Vantrel {

/// Enters the critical section on construction and leaves it on destruction; the section is
/// not owned and must outlive the guard. Not copyable.
class CLockGuard {
public:
    /// Enters section (it must have been initialized), waiting for it.
    explicit CLockGuard(CRITICAL_SECTION& section) noexcept : m_pSection(&section)
    {
        EnterCriticalSection(m_pSection);
    }
    /// Leaves the section.
    ~CLockGuard() { LeaveCriticalSection(m_pSection); }

    CLockGuard(const CLockGuard&) = delete;
    CLockGuard& operator=(const CLockGuard&) = delete;

private:
    CRITICAL_SECTION* m_pSection;  ///< not owned; outlives the guard
};

}  // namespace Vantrel
