// An allocation failure while a chunk is stored in memory is a result, not an exception.
// This executable replaces the global allocator so that one allocation can be made to fail.
#include <atomic>
#include <cstdlib>
#include <new>

#include "library_test_util.h"

namespace {
// Allocations of at least this many bytes fail while it is not 0.
std::atomic<size_t> g_failFrom{0};
}  // namespace

void* operator new(size_t size)
{
    const size_t failFrom = g_failFrom.load(std::memory_order_relaxed);
    if (failFrom != 0 && size >= failFrom) {
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
// g++ cannot see that these pair with the operator new above.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using namespace Vantrel;

TEST(StoreReceivedData, AllocationFailureInMemoryGivesOutOfMemory)
{
    vantrel_test::OfflineConnection c;
    CAsyncDownloader r;
    ASSERT_EQ(vantrel_test::OpenRequest(r, c), S_OK);
    r.m_ResponseBody.assign(1 << 20, 7);
    r.m_ResponseBody.shrink_to_fit();  // the next append must grow the storage
    const auto chunk = vantrel_test::PatternBytes(100);

    g_failFrom = (1 << 20) + 1;
    const HRESULT hr = r.StoreReceivedData(chunk.data(), 100);
    g_failFrom = 0;

    EXPECT_EQ(hr, E_OUTOFMEMORY);
    EXPECT_EQ(r.m_nBytesReceived, 100u);  // counted, as a failed file write is
    EXPECT_EQ(r.m_ResponseBody.size(), 1u << 20);  // nothing half-appended
    // The lock was left: the next chunk goes through.
    EXPECT_EQ(r.StoreReceivedData(chunk.data(), 100), S_OK);
    EXPECT_EQ(r.m_ResponseBody.size(), (1u << 20) + 100);
}

TEST(StoreReceivedData, FirstReservationFailureGivesOutOfMemory)
{
    vantrel_test::OfflineConnection c;
    CAsyncDownloader r;
    ASSERT_EQ(vantrel_test::OpenRequest(r, c), S_OK);
    r.m_ContentLength = 32u << 20;
    const auto chunk = vantrel_test::PatternBytes(10);
    g_failFrom = 16u << 20;
    const HRESULT hr = r.StoreReceivedData(chunk.data(), 10);
    g_failFrom = 0;
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    EXPECT_TRUE(r.m_ResponseBody.empty());
}

TEST(StoreReceivedData, ALargeReservationRefusedStartsSmaller)
{
    // Address space refused for a large known length: the body starts in a small
    // reservation and the chunk is stored.
    vantrel_test::OfflineConnection c;
    CAsyncDownloader r;
    ASSERT_EQ(vantrel_test::OpenRequest(r, c), S_OK);
    r.m_ContentLength = 1ull << 30;
    const auto chunk = vantrel_test::PatternBytes(10);
    g_failFrom = 512u << 20;
    const HRESULT hr = r.StoreReceivedData(chunk.data(), 10);
    g_failFrom = 0;
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(r.m_ResponseBody.capacity(), kMaxInitialBodyReservation);
    EXPECT_EQ(r.m_ResponseBody, chunk);
}

}  // namespace
