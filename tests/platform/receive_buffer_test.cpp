// A transfer's receive buffer: the share of the session's budget it takes for each number
// of transfers, curl's block for each number of contending requests, and the bound on what
// it can hold, from tables; and its cap always leaves room for one more block of curl's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/diagnostics.h"
#include "platform/http/receive_buffer.h"

namespace {

using vantrel::http::ReceiveBuffer;
using vantrel::http::ReceiveBufferBound;

constexpr std::size_t KiB = 1024;

TEST(ReceiveBuffer, ShareOfTheSessionBudget) {
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 1024 * KiB}, {1, 1024 * KiB}, {2, 1024 * KiB}, {3, 1024 * KiB}, {4, 768 * KiB},
        {6, 512 * KiB},  {192, 16 * KiB}, {1000, 16 * KiB},
    };
    for (const auto& [receiving, cap] : cases) {
        SCOPED_TRACE(receiving);
        EXPECT_EQ(ReceiveBuffer::ShareCap(receiving), cap);
    }
}

TEST(ReceiveBuffer, CurlBlockForContendingRequests) {
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 256 * KiB}, {1, 256 * KiB}, {3, 256 * KiB}, {4, 192 * KiB}, {12, 64 * KiB},
        {96, 8 * KiB},  {97, 8 * KiB},  {100000, 8 * KiB},
    };
    for (const auto& [contending, block] : cases) {
        SCOPED_TRACE(contending);
        EXPECT_EQ(ReceiveBuffer::CurlBlock(contending), block);
    }
}

TEST(ReceiveBuffer, OneBoundForWhatItHolds) {
    EXPECT_EQ(ReceiveBufferBound(), ReceiveBuffer::Bound(1024 * KiB, 256 * KiB));
    // Whatever the share and block, the cap leaves a block's room in the ring, and the ring
    // the buffer holds is within twice the bound.
    const std::size_t counts[] = {1, 2, 4, 8, 40, 300, 5000};
    for (std::size_t contending : counts) {
        for (std::size_t receiving : counts) {
            SCOPED_TRACE(std::to_string(contending) + " contending, " + std::to_string(receiving) + " receiving");
            ReceiveBuffer b;
            b.SetBlock(ReceiveBuffer::CurlBlock(contending));
            b.Follow(receiving);
            EXPECT_EQ(b.Cap(), ReceiveBuffer::ShareCap(receiving));
            EXPECT_FALSE(b.Full(b.Block()));
            EXPECT_TRUE(b.Ensure());
            EXPECT_GE(b.Free(), ReceiveBuffer::Bound(b.Cap(), b.Block()));
            EXPECT_LE(b.Free(), 2 * ReceiveBuffer::Bound(b.Cap(), b.Block()));
        }
    }
}

TEST(ReceiveBuffer, FullAtTheCapAndWhenABlockDoesNotFit) {
    ReceiveBuffer b;
    b.SetBlock(8 * KiB);
    b.Follow(1000);  // 16 KiB cap in a 24 KiB ring
    ASSERT_EQ(b.Cap(), 16 * KiB);
    ASSERT_TRUE(b.Ensure());
    const std::vector<char> data(24 * KiB, 'x');
    struct Step {
        std::size_t commit;   // added before the check
        std::size_t next;     // the block asked about
        bool full, atCap, resume;
    };
    const Step steps[] = {
        {0, 8 * KiB, false, false, true},
        {8 * KiB, 8 * KiB, false, false, true},
        {1, 8 * KiB, false, false, false},
        {8 * KiB - 1, 8 * KiB, true, true, false},   // at the cap
        {8 * KiB, 1, true, true, false},             // past it, the ring's end
    };
    std::size_t total = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(total + s.commit);
        b.CopyIn(b.Tail(), data.data(), s.commit);
        b.Commit(s.commit);
        total += s.commit;
        EXPECT_EQ(b.Buffered(), total);
        EXPECT_EQ(b.Full(s.next), s.full);
        EXPECT_EQ(b.AtCap(), s.atCap);
        EXPECT_EQ(b.DrainedForResume(), s.resume);
    }
    // A share that changes while bytes wait moves the cap, not the ring.
    b.Follow(1);
    EXPECT_EQ(b.Cap(), 16 * KiB);  // within the ring it has: 24 KiB less a block
    EXPECT_EQ(b.Free(), 0u);
}

}  // namespace
