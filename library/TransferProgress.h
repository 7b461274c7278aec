/// @file
/// How far a transfer has come, readable from any thread without waiting for the transfer.
#pragma once

#include <atomic>
#include <limits>
#include <optional>

#include "platform/wintypes.h"

namespace Vantrel {

/// One reading of a request's progress. Byte counts; each value was read on its own, so two of
/// them may be a chunk apart.
struct CTransferProgress {
    /// Response body bytes stored so far, plus the resume offset when the server answered the
    /// range (the bytes already in the file count as received).
    ULONGLONG nBytesReceived = 0;
    /// The whole download's size once the final response's Content-Length is known (the resume
    /// offset included); empty before that or when the response has none.
    std::optional<ULONGLONG> nBytesExpected;
    /// Request body bytes (optional data, then the upload file or memory block) handed to the
    /// platform in the current send; starts over when a challenge makes the body go again.
    ULONGLONG nBytesSent = 0;
    /// What the request body amounts to: optional data plus upload file or memory block.
    ULONGLONG nBytesToSend = 0;
};

/// The counters behind CTransferProgress: written by the transfer path (under the request's
/// lock, or on the owner's thread before the send), read by anyone with no lock at all. The
/// speed-limit pause holds the request's lock, so a reader must never need it.
class CProgressCounters {
public:
    static_assert(std::atomic<ULONGLONG>::is_always_lock_free);

    /// At the start of an exchange: base is the resume offset, toSend the body's full size.
    void Start(ULONGLONG nBase, ULONGLONG nToSend, ULONGLONG nSent) noexcept
    {
        m_nReceived.store(0, std::memory_order_relaxed);
        m_nExpected.store(kUnknown, std::memory_order_relaxed);
        m_nBase.store(nBase, std::memory_order_relaxed);
        m_nToSend.store(nToSend, std::memory_order_relaxed);
        m_nSent.store(nSent, std::memory_order_release);
    }
    /// The server sent the whole body instead of the range asked for: nothing before it counts.
    void DropBase() noexcept { m_nBase.store(0, std::memory_order_release); }
    /// The final response's Content-Length (the resume offset not included).
    void SetExpected(ULONGLONG nContentLength) noexcept
    {
        m_nExpected.store(nContentLength, std::memory_order_release);
    }
    /// Body bytes stored in this exchange (the resume offset not included).
    void SetReceived(ULONGLONG nReceived) noexcept
    {
        m_nReceived.store(nReceived, std::memory_order_release);
    }
    /// Request body bytes handed to the platform in the current send.
    void SetSent(ULONGLONG nSent) noexcept { m_nSent.store(nSent, std::memory_order_release); }

    /// One reading of all counters, the base added to the received and expected counts. Any
    /// thread; never waits.
    CTransferProgress Read() const noexcept
    {
        CTransferProgress progress;
        const ULONGLONG nBase = m_nBase.load(std::memory_order_acquire);
        progress.nBytesReceived = nBase + m_nReceived.load(std::memory_order_acquire);
        const ULONGLONG nExpected = m_nExpected.load(std::memory_order_acquire);
        if (nExpected != kUnknown) {
            progress.nBytesExpected = nBase + nExpected;
        }
        progress.nBytesSent = m_nSent.load(std::memory_order_acquire);
        progress.nBytesToSend = m_nToSend.load(std::memory_order_acquire);
        return progress;
    }

private:
    static constexpr ULONGLONG kUnknown = std::numeric_limits<ULONGLONG>::max();
    std::atomic<ULONGLONG> m_nBase{0};
    std::atomic<ULONGLONG> m_nReceived{0};
    std::atomic<ULONGLONG> m_nExpected{kUnknown};
    std::atomic<ULONGLONG> m_nSent{0};
    std::atomic<ULONGLONG> m_nToSend{0};
};

}  // namespace Vantrel
