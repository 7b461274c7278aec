// Scoped ownership of a critical section: entered on construction, left on every way out.
#pragma once

#include "platform/kernel.h"

namespace Vantrel {

class CLockGuard {
public:
    explicit CLockGuard(CRITICAL_SECTION& section) noexcept : m_pSection(&section)
    {
        EnterCriticalSection(m_pSection);
    }
    ~CLockGuard() { LeaveCriticalSection(m_pSection); }

    CLockGuard(const CLockGuard&) = delete;
    CLockGuard& operator=(const CLockGuard&) = delete;

private:
    CRITICAL_SECTION* m_pSection;  // not owned; outlives the guard
};

}  // namespace Vantrel
