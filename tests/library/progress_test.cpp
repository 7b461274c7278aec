// The progress accessor against real transfers from the project's test server, which trickles
// the body. At every chunk a second thread reads the progress while the request's lock is held
// (as the speed-limit pause holds it), so each reading must come without that lock and must
// match exactly what has been stored or handed over by then.
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "library_test_util.h"
#include "support/servers.h"

namespace {

using namespace Vantrel;
using namespace std::chrono_literals;

std::wstring Wide(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}

struct Reading {
    ULONGLONG nStored = 0;    // body bytes stored, or body bytes handed over, at the reading
    CTransferProgress progress;
};

class ProgressProbe : public CSyncDownloader {
public:
    std::vector<Reading> received;
    std::vector<Reading> sent;
    bool blocked = false;  // a reading did not come while the lock was held

    HRESULT StoreReceivedData(const BYTE* pData, DWORD dwSize) override
    {
        HRESULT hr = S_OK;
        const Reading reading = ReadUnderLock(
            [&] {
                hr = CSyncDownloader::StoreReceivedData(pData, dwSize);
                m_nStored += dwSize;
                return m_nStored;
            });
        received.push_back(reading);
        return hr;
    }

    HRESULT SendNextUploadChunk() override
    {
        HRESULT hr = S_OK;
        const Reading reading = ReadUnderLock([&] {
            hr = CSyncDownloader::SendNextUploadChunk();
            return m_nBytesUploaded;
        });
        sent.push_back(reading);
        return hr;
    }

    HRESULT OnStatusCallback(HINTERNET h, DWORD status, LPVOID info, DWORD length) override
    {
        const HRESULT hr = CSyncDownloader::OnStatusCallback(h, status, info, length);
        if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
            std::lock_guard lock(m_mutex);  // notified under it: the waiter may destroy us next
            m_closing = true;
            m_changed.notify_all();
        }
        return hr;
    }

    HRESULT OnOperationComplete(HRESULT hr, HINTERNET h, DWORD s, LPVOID i, DWORD l) override
    {
        const HRESULT result = CSyncDownloader::OnOperationComplete(hr, h, s, i, l);
        std::lock_guard lock(m_mutex);
        m_completion = hr;
        m_changed.notify_all();
        return result;
    }

    std::optional<HRESULT> WaitForEnd()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, 120s, [this] { return m_completion.has_value(); });
        return m_completion;
    }
    bool WaitForClosing()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [this] { return m_closing; });
    }

private:
    // Runs step under the request's lock, then, still holding it, has another thread read the
    // progress. The reading thread is joined after the lock is left, so a reader that wrongly
    // waited for the lock shows as blocked instead of hanging the test.
    template <typename Step>
    Reading ReadUnderLock(Step&& step)
    {
        Reading reading;
        std::future<CTransferProgress> future;
        bool ready = false;
        {
            CLockGuard lock(m_Lock);
            reading.nStored = step();
            future = std::async(std::launch::async, [this] { return GetProgress(); });
            ready = future.wait_for(30s) == std::future_status::ready;
        }
        blocked = blocked || !ready;
        reading.progress = future.get();
        return reading;
    }

    ULONGLONG m_nStored = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<HRESULT> m_completion;
    bool m_closing = false;
};

enum class Mode { Sync, Async };

struct Case {
    const char* name;
    Mode mode;
    const char* query;       // of /bytes, beyond size, seed and the trickle
    ULONGLONG nResumeOffset;  // the first bytes are in the download file already
    bool bToMemory;
    ULONGLONG nBase;          // what the received count starts at: the offset when answered
    bool bLengthKnown;
};

constexpr ULONGLONG kSize = 100000;
constexpr unsigned kSeed = 31;

// The session, connection and request for a URL of the shared test server, run to its end.
HRESULT RunTransfer(ProgressProbe& probe, Mode mode, const std::string& pathAndQuery, LPCWSTR verb)
{
    CSession session;
    EXPECT_EQ(session.Initialize(L"vantrel-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr,
                                 mode == Mode::Async ? WINHTTP_FLAG_ASYNC : 0),
              S_OK);
    CConnection connection;
    EXPECT_EQ(connection.Initialize(session, L"127.0.0.1",
                                    static_cast<INTERNET_PORT>(vtest::PythonServer::Shared().Port())),
              S_OK);
    HRESULT hr = probe.Initialize(connection, Wide(pathAndQuery).c_str(), verb, nullptr, nullptr, 0);
    if (hr < 0) {
        return hr;
    }
    if (mode == Mode::Sync) {
        hr = probe.SendRequestSync(nullptr, 0);
        probe.Close();
        return hr;
    }
    hr = probe.SendRequest(nullptr, 0, probe.BuildRequestHeaders());
    if (hr >= 0) {
        const std::optional<HRESULT> end = probe.WaitForEnd();
        EXPECT_TRUE(end.has_value()) << "no completion";
        hr = end.value_or(E_UNEXPECTED);
    }
    probe.Close();
    EXPECT_TRUE(probe.WaitForClosing()) << "no HANDLE_CLOSING";
    return hr;
}

TEST(Progress, DownloadReadingsMatchWhatWasStored)
{
    const Case cases[] = {
        {"SyncFile", Mode::Sync, "", 0, false, 0, true},
        {"AsyncMemory", Mode::Async, "", 0, true, 0, true},
        {"SyncResumedFile", Mode::Sync, "", 30000, false, 30000, true},
        {"AsyncResumedMemory", Mode::Async, "", 30000, true, 30000, true},
        // The server ignores the range: the whole body comes and nothing before it counts.
        {"AsyncRangeIgnored", Mode::Async, "&norange=1", 30000, false, 0, true},
        {"SyncChunked", Mode::Sync, "&chunked=1&chunk=7000", 0, false, 0, false},
        {"AsyncNoLength", Mode::Async, "&nolength=1", 0, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vantrel_test::TempDir dir;
        const auto file = dir.Path("download.bin");
        ProgressProbe probe;
        if (!c.bToMemory) {
            probe.m_sDownloadFile = file.wstring();
        }
        if (c.nResumeOffset != 0) {
            vtest::WriteFile(file.string(), vtest::ExpectedBytes(c.nResumeOffset, kSeed));
            probe.m_nResumeOffset = c.nResumeOffset;
        }
        const std::string path = "/bytes?size=" + std::to_string(kSize) + "&seed=" +
                                 std::to_string(kSeed) + "&trickle=16384&trickle_ms=20&tag=" +
                                 vtest::UniqueTag() + c.query;
        ASSERT_EQ(RunTransfer(probe, c.mode, path, L"GET"), S_OK);

        // The bytes themselves: what the progress counted is what arrived.
        const ULONGLONG nBody = kSize - c.nBase;
        const std::string expected = vtest::ExpectedBytes(nBody, kSeed, c.nBase);
        if (c.bToMemory) {
            EXPECT_EQ(std::string(probe.m_ResponseBody.begin(), probe.m_ResponseBody.end()), expected);
        } else {
            EXPECT_EQ(vtest::ReadFile(file.string()), vtest::ExpectedBytes(kSize, kSeed));
        }

        EXPECT_FALSE(probe.blocked) << "a reading waited for the request's lock";
        // Read at most 8096 bytes at a time, the body comes in at least this many chunks.
        ASSERT_GE(probe.received.size(), (nBody + kReadBufferSize - 1) / kReadBufferSize);
        for (const Reading& r : probe.received) {
            EXPECT_EQ(r.progress.nBytesReceived, c.nBase + r.nStored);
            if (c.bLengthKnown) {
                EXPECT_EQ(r.progress.nBytesExpected, std::optional<ULONGLONG>(kSize));
            } else {
                EXPECT_EQ(r.progress.nBytesExpected, std::nullopt);
            }
            EXPECT_EQ(r.progress.nBytesSent, 0u);
            EXPECT_EQ(r.progress.nBytesToSend, 0u);
        }
        EXPECT_EQ(probe.received.back().nStored, nBody);
        // After the end the last counts stay readable.
        EXPECT_EQ(probe.GetProgress().nBytesReceived, kSize);
    }
}

TEST(Progress, UploadReadingsMatchWhatWasHandedOver)
{
    struct UploadCase {
        const char* name;
        Mode mode;
        const char* path;
        bool bChallenged;  // a 401 first: the body starts over at the resend
    };
    const UploadCase cases[] = {
        {"SyncPut", Mode::Sync, "/upload?read_trickle=16384&read_trickle_ms=20", false},
        {"AsyncPut", Mode::Async, "/upload?read_trickle=16384&read_trickle_ms=20", false},
        {"AsyncPutAfterChallenge", Mode::Async, "/auth/basic?user=u&pass=p", true},
    };
    constexpr size_t kUpload = 50000;
    for (const UploadCase& c : cases) {
        SCOPED_TRACE(c.name);
        vantrel_test::TempDir dir;
        const std::vector<BYTE> data = vantrel_test::PatternBytes(kUpload, 9);
        vantrel_test::WriteFileBytes(dir.Path("upload.bin"), data);
        ProgressProbe probe;
        probe.m_sUploadFile = dir.WidePath("upload.bin");
        if (c.bChallenged) {
            probe.m_sServerUserName = L"u";
            probe.m_sServerPassword = L"p";
            probe.m_bServerPreauth = false;
        }
        const std::string tag = vtest::UniqueTag();
        ASSERT_EQ(RunTransfer(probe, c.mode, std::string(c.path) + "&tag=" + tag, L"PUT"), S_OK);

        // The server received the whole file, once accepted.
        const vtest::UploadReport report = vtest::ParseUploadReport(
            std::string(probe.m_ResponseBody.begin(), probe.m_ResponseBody.end()));
        EXPECT_EQ(report.length, kUpload);
        EXPECT_EQ(report.sha256, vtest::Sha256Hex(data.data(), data.size()));

        EXPECT_FALSE(probe.blocked) << "a reading waited for the request's lock";
        ASSERT_GE(probe.sent.size(), 7u);  // 50000 bytes in chunks of 8096
        bool bStartedOver = false;
        for (size_t i = 0; i < probe.sent.size(); ++i) {
            const Reading& r = probe.sent[i];
            EXPECT_EQ(r.progress.nBytesSent, r.nStored);
            EXPECT_EQ(r.progress.nBytesToSend, kUpload);
            bStartedOver = bStartedOver || (i > 0 && r.nStored < probe.sent[i - 1].nStored);
        }
        EXPECT_EQ(probe.GetProgress().nBytesSent, kUpload);
        if (c.bChallenged) {
            const auto log = vtest::PythonServer::Shared().RequestLog(tag);
            ASSERT_GE(log.size(), 2u);
            EXPECT_EQ(log.back().auth, "ok");
            EXPECT_TRUE(bStartedOver) << "the resent body did not start over";
        }
    }
}

}  // namespace
