// Timeouts: a silent server trips them; a reader that stops reading never does.
#include "http_client.h"
#include "servers.h"

using namespace htest;
using Clock = std::chrono::steady_clock;

namespace {

vtest::PythonServer& Py() { return vtest::PythonServer::Shared(); }

TEST(HttpTimeout, SilentServerBeforeHeaders) {
    Session s(L"127.0.0.1", Py().Port());
    Request r(s, L"/bytes?size=10&delay_headers_ms=5000");
    ASSERT_TRUE(WinHttpSetTimeouts(r.h, 0, 5000, 5000, 300));
    auto start = Clock::now();
    ASSERT_TRUE(r.Send()) << GetLastError();
    EXPECT_FALSE(r.Receive());
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_TIMEOUT);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
}

TEST(HttpTimeout, StallMidBodyFailsTheRead) {
    Session s(L"127.0.0.1", Py().Port());
    // Inherited from the session.
    ASSERT_TRUE(WinHttpSetTimeouts(s.session, 0, 5000, 5000, 300));
    Request r(s, L"/bytes?size=100000&seed=4&stall_after=1000&stall_ms=5000");
    ASSERT_TRUE(r.Send());
    ASSERT_TRUE(r.Receive());
    std::string body;
    EXPECT_EQ(r.ReadAll(body), ERROR_WINHTTP_TIMEOUT);
    EXPECT_EQ(body, vtest::ExpectedBytes(1000, 4));
}

TEST(HttpTimeout, PausedReaderNeverTimesOut) {
    // 8 MiB fill the receive buffer long before the reader is back; curl waits paused,
    // which must not count toward the 300 ms receive timeout.
    const uint64_t size = 8 * 1024 * 1024;
    Session s(L"127.0.0.1", Py().Port());
    Request r(s, W("/bytes?seed=9&size=" + std::to_string(size)));
    ASSERT_TRUE(WinHttpSetTimeouts(r.h, 0, 5000, 5000, 300));
    ASSERT_TRUE(r.Send());
    ASSERT_TRUE(r.Receive());
    std::string body;
    int pauses = 0;
    DWORD error = r.ReadAll(body, 8096, [&] {
        if (body.size() == 8096 || (body.size() > 4 * 1024 * 1024 && pauses == 1)) {
            ++pauses;
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        }
    });
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(pauses, 2);
    // Memory stayed flat: the buffer never held more than its bound.
    EXPECT_GT(vantrel::http::PeakReceiveBuffered(), 0u);
    EXPECT_LE(vantrel::http::PeakReceiveBuffered(), vantrel::http::ReceiveBufferBound());
    EXPECT_EQ(vtest::Sha256Hex(body), vtest::ExpectedBytesSha256(size, 9));
}

TEST(HttpTimeout, SlowUploadWriterNeverTimesOut) {
    Session s(L"127.0.0.1", Py().Port());
    Request r(s, L"/upload", L"POST");
    ASSERT_TRUE(WinHttpSetTimeouts(r.h, 0, 5000, 300, 300));
    ASSERT_TRUE(r.Send(L"", "", 2000));
    for (int i = 0; i < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        DWORD n = 0;
        std::string piece(1000, static_cast<char>('a' + i));
        ASSERT_TRUE(WinHttpWriteData(r.h, piece.data(), 1000, &n)) << GetLastError();
    }
    ASSERT_TRUE(r.Receive()) << GetLastError();
    EXPECT_EQ(r.Status(), 200u);
}

TEST(HttpTimeout, AResumeSlowToReachTheIoThreadIsStillTheCallersWait) {
    // The caller's resume (the read that drains the paused buffer, a write after a long gap)
    // reaches the I/O thread 1100 ms late, well past the 300 ms timeouts: until curl has
    // resumed, the wait is the caller's and never counts.
    {
        const uint64_t size = 8 * 1024 * 1024;
        Session s(L"127.0.0.1", Py().Port());
        Request r(s, W("/bytes?seed=9&size=" + std::to_string(size)));
        ASSERT_TRUE(WinHttpSetTimeouts(r.h, 0, 5000, 5000, 300));
        ASSERT_TRUE(r.Send());
        ASSERT_TRUE(r.Receive());
        std::string body;
        DWORD error = r.ReadAll(body, 8096, [&] {
            if (body.size() == 8096) {
                vantrel::http::DelayNextResumeHandOff(1100);
                std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the buffer fills
            }
        });
        EXPECT_EQ(error, 0u);
        EXPECT_EQ(vtest::Sha256Hex(body), vtest::ExpectedBytesSha256(size, 9));
    }
    {
        Session s(L"127.0.0.1", Py().Port());
        Request r(s, L"/upload", L"POST");
        ASSERT_TRUE(WinHttpSetTimeouts(r.h, 0, 5000, 300, 300));
        ASSERT_TRUE(r.Send(L"", "", 2000));
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        vantrel::http::DelayNextResumeHandOff(1100);
        DWORD n = 0;
        const std::string piece(2000, 'w');
        ASSERT_TRUE(WinHttpWriteData(r.h, piece.data(), 2000, &n)) << GetLastError();
        ASSERT_TRUE(r.Receive()) << GetLastError();
        EXPECT_EQ(r.Status(), 200u);
        std::string report;
        EXPECT_EQ(r.ReadAll(report), 0u);
        EXPECT_NE(report.find(vtest::Sha256Hex(piece)), std::string::npos) << report;
    }
    vantrel::http::DelayNextResumeHandOff(0);
}

}  // namespace
