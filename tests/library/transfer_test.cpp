// The offline half of the transfer: the sink to file and memory with its reservation rule,
// the speed limit's pause, and the upload source's end.
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <csignal>

#include "library_test_util.h"

namespace {

using namespace Vantrel;
using vantrel_test::OfflineConnection;
using vantrel_test::OpenRequest;
using vantrel_test::PatternBytes;
using vantrel_test::ReadFileBytes;
using vantrel_test::TempDir;

// One row for ComputeSpeedLimitPause: the limit in bytes per millisecond, the bytes received, the
// milliseconds since the send, and the pause in milliseconds that must come out.
struct PauseCase {
    const char* name;
    double limit;
    ULONGLONG bytes;
    ULONGLONG elapsed;
    DWORD pause;
};

TEST(SpeedLimit, PauseIsComputedFromTheAverageSinceTheSend)
{
    const PauseCase cases[] = {
        {"the example", 100, 200000, 1000, 1000},
        {"at the limit", 100, 100000, 1000, 0},
        {"below the limit", 100, 99999, 1000, 0},
        {"just above", 100, 100150, 1000, 1},    // 1.5 ms
        {"truncated toward zero", 3, 10, 1, 2},   // 10/3 - 1 = 2.33
        {"off at zero", 0, 200000, 1000, 0},
        {"off below zero", -5, 200000, 1000, 0},
        {"off when not a number", std::nan(""), 200000, 1000, 0},
        {"no time has passed", 100, 200000, 0, 2000},  // all due from the send
        {"nothing yet, no time passed", 100, 0, 0, 0},
        {"no time has passed, truncated", 3, 10, 0, 3},
        {"nothing received", 100, 0, 1000, 0},
        {"fractional limit", 0.5, 1000, 1000, 1000},
        {"largest that fits", 1, 4294967294ull + 1, 1, 4294967294u},
        {"would be INFINITE", 1, 4294967295ull + 1, 1, 0xFFFFFFFEu},
        {"past 32 bits", 1, 4294967296ull + 1, 1, 0xFFFFFFFEu},
        {"far past 32 bits", 1e-9, 1ull << 40, 10, 0xFFFFFFFEu},
        {"infinite pause", 5e-324, 1ull << 40, 10, 0xFFFFFFFEu},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(ComputeSpeedLimitPause(tc.limit, tc.bytes, tc.elapsed), tc.pause) << tc.name;
    }
}

TEST(SpeedLimit, ApplySpeedLimitSleepsUntilTheBytesFallDue)
{
    // Sent 100 ms ago, and sent just now: bytes buffered before the first tick are held too.
    for (const ULONGLONG nSentAgo : {100ull, 0ull}) {
        SCOPED_TRACE(nSentAgo);
        OfflineConnection c;
        CAsyncDownloader r;
        ASSERT_EQ(OpenRequest(r, c), S_OK);
        r.m_dSpeedLimit = 100;  // bytes per millisecond
        r.m_nBytesReceived = 30000;  // due 300 ms after the send
        r.m_nStartTick = GetTickCount64() - nSentAgo;
        r.ApplySpeedLimit();
        // At the limit on return; truncation of the pause may give away one tick.
        EXPECT_GE(GetTickCount64() - r.m_nStartTick, 299u);
    }
}

TEST(StoreReceivedData, WritesToTheOpenFileAndCounts)
{
    TempDir dir;
    OfflineConnection c;
    CAsyncDownloader r;
    // The file name has to be set before the request is opened, since opening the request is what
    // opens the download file.
    r.m_sDownloadFile = dir.WidePath("sink");
    ASSERT_EQ(OpenRequest(r, c), S_OK);
    // Different seeds give the two chunks different contents, so a chunk written twice or over the
    // other would show. Together they make 8096 + 13 = 8109 bytes.
    const auto a = PatternBytes(8096, 1);
    const auto b = PatternBytes(13, 2);
    ASSERT_EQ(r.StoreReceivedData(a.data(), 8096), S_OK);
    ASSERT_EQ(r.StoreReceivedData(b.data(), 13), S_OK);
    EXPECT_EQ(r.m_nBytesReceived, 8109u);
    EXPECT_TRUE(r.m_ResponseBody.empty());
    r.ReleaseResources();
    auto expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(ReadFileBytes(dir.Path("sink")), expected);
}

// One row for the first append in memory. A contentLength of nullopt means that the response
// announced no length, which is not the same as an announced length of 0.
struct ReserveCase {
    const char* name;
    std::optional<ULONGLONG> contentLength;
    size_t presentCapacity;
    size_t expectedCapacity;  // after a first chunk of 10 bytes
};

TEST(StoreReceivedData, FirstChunkInMemoryReservesWhatIsDueUpToACap)
{
    // The cap is half of physical memory, never below 64 MiB.
    const size_t halfOfMemory = static_cast<size_t>(sysconf(_SC_PHYS_PAGES)) *
                                static_cast<size_t>(sysconf(_SC_PAGESIZE)) / 2;
    // With 16 GiB of physical memory the cap is 8 GiB. The row that expects 1 GiB in one
    // reservation therefore needs a machine with at least 2 GiB.
    const size_t cap = std::max<size_t>(halfOfMemory, 64u * 1024 * 1024);
    const ReserveCase cases[] = {
        {"known length", 1000000, 0, 1000000},
        {"no length: one read buffer", std::nullopt, 0, 8096},
        {"length 0: nothing reserved", 0, 0, 10},
        {"larger capacity kept", 1000000, 2000000, 2000000},
        {"a large body in one reservation", 1ull << 30, 0, 1u << 30},
        {"announced beyond the cap", 1ull << 40, 0, cap},
        {"exactly the cap", cap, 0, cap},
    };
    OfflineConnection c;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        CAsyncDownloader r;
        ASSERT_EQ(OpenRequest(r, c), S_OK);
        r.m_ResponseBody.reserve(tc.presentCapacity);
        r.m_ContentLength = tc.contentLength;
        const auto first = PatternBytes(10, 3);
        ASSERT_EQ(r.StoreReceivedData(first.data(), 10), S_OK);
        // An exact comparison works because libstdc++'s reserve() allocates just what is asked
        // for; the standard promises only "at least".
        EXPECT_EQ(r.m_ResponseBody.capacity(), tc.expectedCapacity);
        // Later chunks never reserve.
        const size_t capacity = r.m_ResponseBody.capacity();
        const auto second = PatternBytes(5, 4);
        ASSERT_EQ(r.StoreReceivedData(second.data(), 5), S_OK);
        // In the row with length 0 the capacity is 10, too small for 10 + 5 bytes. The vector has
        // to grow there, so only its contents are checked.
        if (capacity >= 15) {
            EXPECT_EQ(r.m_ResponseBody.capacity(), capacity);
        }
        auto expected = first;
        expected.insert(expected.end(), second.begin(), second.end());
        EXPECT_EQ(r.m_ResponseBody, expected);
        EXPECT_EQ(r.m_nBytesReceived, 15u);
    }
}

TEST(StoreReceivedData, GrowthInMemoryStopsAtTheKnownLength)
{
    OfflineConnection c;
    CAsyncDownloader r;
    ASSERT_EQ(OpenRequest(r, c), S_OK);
    const ULONGLONG length = 100ull * 1024 * 1024;
    r.m_ContentLength = length;
    // A body that began in a smaller reservation (one refused at first, say): 1 MiB
    // arrived, and 64 MiB reserved.
    const std::vector<BYTE> chunk(1024 * 1024, 0x5A);
    r.m_ResponseBody.reserve(64u * 1024 * 1024);
    // Assigning 1 MiB fits into the reserved 64 MiB and keeps that storage, so the 63 chunks of
    // the loop fill it to the last byte.
    r.m_ResponseBody.assign(chunk.begin(), chunk.end());
    for (int i = 1; i < 64; ++i) {  // fills it
        ASSERT_EQ(r.StoreReceivedData(chunk.data(), static_cast<DWORD>(chunk.size())), S_OK);
    }
    EXPECT_EQ(r.m_ResponseBody.capacity(), 64u * 1024 * 1024);
    // These ten bytes no longer fit. Plain doubling would go to 128 MiB, but the announced length
    // limits the growth to 100 MiB.
    ASSERT_EQ(r.StoreReceivedData(chunk.data(), 10), S_OK);
    EXPECT_EQ(r.m_ResponseBody.capacity(), length);  // not twice what arrived
    EXPECT_EQ(r.m_ResponseBody.size(), 64u * 1024 * 1024 + 10);
}

TEST(StoreReceivedData, ABodyOfKnownLengthIsNeverCopied)
{
    OfflineConnection c;
    CAsyncDownloader r;
    ASSERT_EQ(OpenRequest(r, c), S_OK);
    const ULONGLONG length = 200ull * 1024 * 1024;
    r.m_ContentLength = length;
    const std::vector<BYTE> chunk(1024 * 1024, 0x5A);
    ASSERT_EQ(r.StoreReceivedData(chunk.data(), static_cast<DWORD>(chunk.size())), S_OK);
    // The address is taken after the first chunk, when the reservation has been made. If it is
    // unchanged after the other 199 chunks, no reallocation has moved the body.
    const BYTE* storage = r.m_ResponseBody.data();
    for (int i = 1; i < 200; ++i) {
        ASSERT_EQ(r.StoreReceivedData(chunk.data(), static_cast<DWORD>(chunk.size())), S_OK);
    }
    EXPECT_EQ(r.m_ResponseBody.data(), storage);
    EXPECT_EQ(r.m_ResponseBody.capacity(), length);
    EXPECT_EQ(r.m_ResponseBody.size(), length);
}

TEST(StoreReceivedData, FailedWriteIsCountedAndPausedBeforeItReturns)
{
    TempDir dir;
    OfflineConnection c;
    CAsyncDownloader r;
    r.m_sDownloadFile = dir.WidePath("limited");
    ASSERT_EQ(OpenRequest(r, c), S_OK);
    ASSERT_TRUE(r.m_DownloadFile.IsOpen());
    // A file size limit of 4096 bytes: the write of the chunk fails with "file too large",
    // which is the disk-full error (a device as download file is refused now).
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write returns
    // an error that the code under test can report.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous;
    // Only the soft limit is lowered. The hard limit stays as it was, so an unprivileged process
    // can raise the soft one again afterwards.
    limited.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    r.m_dSpeedLimit = 100;
    r.m_nStartTick = GetTickCount64() - 50;
    const auto chunk = PatternBytes(8096, 5);
    // 20000 bytes at 100 per millisecond are due at 200 ms, and 50 have passed, so the failed call
    // still has to wait about 150 ms.
    r.m_nBytesReceived = 20000 - 8096;  // with this chunk: due 200 ms after the send
    const HRESULT hrStore = r.StoreReceivedData(chunk.data(), 8096);
    // Limit and handler belong to the whole process, so they are restored before the checks, which
    // may write output themselves.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(hrStore, HResultFromWindowsError(ERROR_DISK_FULL));
    EXPECT_EQ(r.m_nBytesReceived, 20000u);
    EXPECT_GE(GetTickCount64() - r.m_nStartTick, 199u);
    r.ReleaseResources();
}

TEST(SendNextUploadChunk, NoBodyWritesNothing)
{
    CAsyncDownloader r;  // not even a request: a write would fail
    OfflineConnection c;
    ASSERT_EQ(OpenRequest(r, c), S_OK);
    // S_FALSE tells the caller that nothing is left to send; it is a success code, not an error.
    EXPECT_EQ(r.SendNextUploadChunk(), S_FALSE);
    EXPECT_EQ(r.m_nBytesUploaded, 0u);
}

TEST(SendNextUploadChunk, AFileThatShrankEndsTheBodyInsteadOfWritingEmptyChunks)
{
    TempDir dir;
    OfflineConnection c;
    const auto path = dir.Path("shrinks");
    vantrel_test::WriteFileBytes(path, PatternBytes(5000));
    CAsyncDownloader r;
    r.m_sUploadFile = path.wstring();
    ASSERT_EQ(OpenRequest(r, c), S_OK);
    // The size was recorded when the request was opened. The cut comes after that, so the request
    // still counts on 5000 bytes that the file no longer has.
    ASSERT_EQ(r.m_nUploadFileSize, 5000u);
    ASSERT_EQ(truncate(path.c_str(), 0), 0);  // someone cut it behind our back
    EXPECT_EQ(r.SendNextUploadChunk(), HResultFromWindowsError(ERROR_HANDLE_EOF));
    // This is the same error as a number: ERROR_HANDLE_EOF is 38, or 0x26. The second call also
    // shows that the error repeats and does not turn into a normal end.
    EXPECT_EQ(r.SendNextUploadChunk(), static_cast<HRESULT>(0x80070026u));
    EXPECT_EQ(r.m_nBytesUploaded, 0u);
}

}  // namespace
