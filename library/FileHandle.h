/// @file
/// The owner of one kernel file handle (CloseHandle). Null when it holds nothing.
#pragma once

#include <utility>

#include "platform/kernel.h"

namespace Vantrel {

/// The owner of one kernel file handle (closed with CloseHandle); null when it holds nothing.
/// Not copyable; a move empties the source. Used on one thread at a time.
class CFileHandle {
public:
    /// Holds nothing.
    CFileHandle() noexcept = default;
    /// Takes ownership of handle (null: nothing).
    explicit CFileHandle(HANDLE handle) noexcept : m_hFile(handle) {}
    /// Closes the handle as Close does.
    ~CFileHandle() { Close(); }

    CFileHandle(const CFileHandle&) = delete;
    CFileHandle& operator=(const CFileHandle&) = delete;
    /// Takes other's handle; other then holds nothing.
    CFileHandle(CFileHandle&& other) noexcept : m_hFile(std::exchange(other.m_hFile, nullptr)) {}
    /// Closes the handle held, then takes other's; other then holds nothing.
    CFileHandle& operator=(CFileHandle&& other) noexcept
    {
        if (this != &other) {
            Close();
            m_hFile = std::exchange(other.m_hFile, nullptr);
        }
        return *this;
    }

    /// Whether a handle is held.
    bool IsOpen() const noexcept { return m_hFile != nullptr; }
    /// The handle held (null: none); it stays owned by this object.
    HANDLE Get() const noexcept { return m_hFile; }

    /// Takes ownership of handle after closing the one held.
    void Reset(HANDLE handle) noexcept
    {
        Close();
        m_hFile = handle;
    }

    /// Gives up ownership: the handle held (null when none) is the caller's now.
    HANDLE Release() noexcept { return std::exchange(m_hFile, nullptr); }

    /// Closes the handle and reports what the close says (a write error of the last gathered
    /// bytes, or of the file system's own close); TRUE when nothing was open.
    BOOL CloseReportingErrors() noexcept
    {
        return m_hFile == nullptr ? TRUE : CloseHandle(std::exchange(m_hFile, nullptr));
    }

    /// Closes the handle, ignoring the result; the thread's last error is kept intact so
    /// that a failure being reported is not overwritten by the clean-up.
    void Close() noexcept
    {
        if (m_hFile != nullptr) {
            const DWORD lastError = GetLastError();
            CloseHandle(std::exchange(m_hFile, nullptr));
            SetLastError(lastError);
        }
    }

private:
    HANDLE m_hFile = nullptr;
};

}  // namespace Vantrel
