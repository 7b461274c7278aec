// How the sample tells how far a transfer has come: byte counts, the meter's rate and time
// left, the progress line and the summary.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "sample/Progress.h"

namespace {

// The byte counts of the progress line and the summary: three significant digits in binary
// units, the unit changing where the number would reach 1000.
TEST(Progress, ByteCounts) {
    const std::vector<std::pair<ULONGLONG, std::string>> cases = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KiB"},
        {1536, "1.50 KiB"},
        {10 * 1024, "10.0 KiB"},
        {999 * 1024, "999 KiB"},
        {1000 * 1024, "0.98 MiB"},
        {1024 * 1024, "1.00 MiB"},
        {445ull * 1024 * 1024, "445 MiB"},
        {1ull << 30, "1.00 GiB"},
        {5ull << 30, "5.00 GiB"},
        {~0ull, "16.0 EiB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(FormatByteCount(bytes), text) << bytes;
}

// The meter: the rate over the last readings, the time left from the total, a resumed file's
// first part not counted as moved, and the body's progress while it goes.
TEST(Progress, MeterRateTimeLeftAndLine) {
    using namespace std::chrono_literals;
    CTransferMeter meter;
    auto t0 = CTransferMeter::Clock::time_point() + 100s;
    Vantrel::CTransferProgress p;
    p.nBytesExpected = 2000000;
    meter.Add(p, t0);
    EXPECT_EQ(meter.Rate(), 0);
    EXPECT_FALSE(meter.SecondsLeft());
    p.nBytesReceived = 1000000;  // a resumed file's first half, all at once
    meter.Add(p, t0 + 100ms);
    EXPECT_EQ(meter.Rate(), 0);
    p.nBytesReceived = 1100000;
    meter.Add(p, t0 + 1100ms);
    EXPECT_DOUBLE_EQ(meter.Rate(), 100000);
    ASSERT_TRUE(meter.SecondsLeft());
    EXPECT_DOUBLE_EQ(*meter.SecondsLeft(), 9);
    EXPECT_EQ(FormatProgressLine(meter), " 55% 1.05 MiB of 1.91 MiB, 97.7 KiB/s, 9.0 s left");
    // Without a length: the bytes and the rate only.
    CTransferMeter unknown;
    Vantrel::CTransferProgress q;
    q.nBytesReceived = 10;
    unknown.Add(q, t0);
    q.nBytesReceived = 2058;
    unknown.Add(q, t0 + 1s);
    EXPECT_EQ(FormatProgressLine(unknown), "2.01 KiB, 2.00 KiB/s");
    // An upload: the body's bytes while it goes.
    CTransferMeter upload;
    Vantrel::CTransferProgress u;
    u.nBytesToSend = 4096;
    u.nBytesSent = 1024;
    upload.Add(u, t0);
    u.nBytesSent = 2048;
    upload.Add(u, t0 + 1s);
    EXPECT_TRUE(upload.Sending());
    EXPECT_EQ(FormatProgressLine(upload), "sent 2.00 KiB of 4.00 KiB (50%), 1.00 KiB/s, 2.0 s left");
}

TEST(Progress, Summary) {
    EXPECT_EQ(FormatTransferSummary(0, 1ull << 30, 2.3, "big.iso", true), "1.00 GiB in 2.3 s, 445 MiB/s, saved to big.iso");
    EXPECT_EQ(FormatTransferSummary(0, 2048, 0.5, "", true), "2.00 KiB in 0.5 s, 4.00 KiB/s, kept in memory");
    EXPECT_EQ(FormatTransferSummary(6ull << 20, 120, 12.0, "", false), "sent 6.00 MiB, received 120 B in 12 s, 10 B/s");
    EXPECT_EQ(FormatTransferSummary(0, 0, 0, "f", false), "0 B in 0.0 s");
}

}  // namespace
