// The receive buffer's copy with cache-bypassing stores: every alignment of the target,
// lengths around its 16- and 64-byte steps and its threshold, and copies that wrap around
// the end of the ring, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/http/receive_ring.h"

namespace {

using vantrel::http::ReceiveRing;

std::vector<char> Pattern(std::size_t n, unsigned seed) {
    std::vector<char> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : v) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return v;
}

TEST(ReceiveRing, StreamCopyIsExactAtEveryAlignmentAndLength) {
    const std::size_t lengths[] = {0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 4095, 4096, 4097, 65537};
    for (std::size_t length : lengths) {
        for (std::size_t offset = 0; offset < 20; ++offset) {
            SCOPED_TRACE("length " + std::to_string(length) + " offset " + std::to_string(offset));
            const auto source = Pattern(length + 3, static_cast<unsigned>(length + offset));
            std::vector<char> target(length + 64, '\x5A');
            ReceiveRing::StreamCopy(target.data() + offset, source.data() + 1, length);
            ReceiveRing::StreamFence();
            for (std::size_t i = 0; i < offset; ++i) ASSERT_EQ(target[i], '\x5A') << "written before the target";
            ASSERT_EQ(0, std::memcmp(target.data() + offset, source.data() + 1, length));
            for (std::size_t i = offset + length; i < target.size(); ++i)
                ASSERT_EQ(target[i], '\x5A') << "written past the target";
        }
    }
}

TEST(ReceiveRing, BytesComeOutAsTheyWentInAcrossTheRingsEnd) {
    // Pieces large enough to be streamed and small ones, taken out in the reader's 8096 bytes,
    // so the positions go round the ring at every offset.
    constexpr std::size_t kCapacity = 3 * 65536 + 40;
    ReceiveRing ring(kCapacity);
    ASSERT_TRUE(ring.Ensure());
    const std::size_t pieces[] = {5000, 70001, 4096, 12, 65536, 9000, 4095, 100003};
    std::vector<char> sent, received;
    unsigned seed = 1;
    for (int round = 0; round < 40; ++round) {
        for (std::size_t n : pieces) {
            if (ring.Free() < n) {
                std::vector<char> out(8096);
                while (ring.Buffered() > 0) {
                    const std::size_t k = ring.Take(out.data(), out.size());
                    received.insert(received.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k));
                }
            }
            const auto piece = Pattern(n, seed++);
            ring.CopyIn(ring.Tail(), piece.data(), n);
            ring.Commit(n);
            sent.insert(sent.end(), piece.begin(), piece.end());
        }
    }
    std::vector<char> out(8096);
    while (ring.Buffered() > 0) {
        const std::size_t k = ring.Take(out.data(), out.size());
        received.insert(received.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k));
    }
    ASSERT_EQ(sent.size(), received.size());
    EXPECT_TRUE(sent == received);
}

}  // namespace
