// A transfer's receive buffer: the ring, the cap at which curl is paused, curl's block
// size, and the session's budget they are cut from, with one formula for how much it
// can ever hold. Guarded by the request's mutex, except the producer's CopyIn (see
// ReceiveRing).
#pragma once

#include <algorithm>
#include <cstddef>

#include "platform/http/limits.h"
#include "platform/http/receive_ring.h"

namespace vantrel::http {

class ReceiveBuffer : private ReceiveRing {
public:
    ReceiveBuffer() : ReceiveRing(Bound(kReceiveCap, kCurlBuffer) + kReceiveRingSlack) {}

    // The most a transfer ever holds: its cap, and one block of curl's that came on top
    // of it (curl hands over a whole block, and the cap is only checked before it).
    static constexpr std::size_t Bound(std::size_t cap, std::size_t block) { return cap + block; }
    // The cap for a transfer while so many transfers of the session receive: an even share
    // of the session's budget, within [kMinReceiveCap, kReceiveCap].
    static std::size_t ShareCap(std::size_t receiving) {
        return std::clamp(kSessionReceiveBudget / std::max<std::size_t>(1, receiving), kMinReceiveCap, kReceiveCap);
    }
    // curl's block for a transfer that starts while so many requests contend: a quarter of
    // an even share, within [kMinCurlBuffer, kCurlBuffer].
    static std::size_t CurlBlock(std::size_t contending) {
        return std::clamp(kSessionReceiveBudget / std::max<std::size_t>(1, contending) / 4, kMinCurlBuffer,
                          kCurlBuffer);
    }

    std::size_t Cap() const { return m_cap; }
    std::size_t Block() const { return m_block; }
    void SetBlock(std::size_t block) { m_block = block; }
    // Takes this transfer's share for so many receiving transfers: the cap follows at once,
    // within the ring; the ring is made anew to fit Bound while it is empty, and kept while
    // it is no more than twice that.
    void Follow(std::size_t receiving) {
        const std::size_t want = ShareCap(receiving);
        if (Buffered() == 0) {
            const std::size_t size = Bound(want, m_block);
            if (Capacity() < size || Capacity() > 2 * size) Resize(size);
        }
        const std::size_t capacity = Capacity();
        m_cap = std::min(want, capacity > m_block ? capacity - m_block : capacity / 2);
    }
    // curl must stop before a block of n: the cap is reached, or n does not fit.
    bool Full(std::size_t n) const { return Buffered() >= m_cap || Free() < n; }
    bool AtCap() const { return Buffered() >= m_cap; }
    // A paused transfer may go on once the reader has taken the buffer down to half the cap.
    bool DrainedForResume() const { return Buffered() <= m_cap / 2; }

    using ReceiveRing::Buffered;
    using ReceiveRing::Clear;
    using ReceiveRing::Commit;
    using ReceiveRing::CopyIn;
    using ReceiveRing::Ensure;
    using ReceiveRing::Free;
    using ReceiveRing::Held;
    using ReceiveRing::Release;
    using ReceiveRing::Tail;
    using ReceiveRing::Take;

private:
    std::size_t m_cap = kReceiveCap;  // the reader resumes curl at half
    std::size_t m_block = kCurlBuffer;
};

}  // namespace vantrel::http
