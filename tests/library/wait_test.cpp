// The wait helper of the notification-driven mode, against the project's test server: the
// result it returns is the exchange's own, for the plain class and for a subclass whose
// OnOperationComplete does not call the base; a wait that runs out leaves the exchange going;
// a cancel from another thread ends the wait; and the object may go as soon as it returned.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "library_test_util.h"
#include "support/servers.h"

namespace {

using namespace Vantrel;

constexpr HRESULT kInvalidHeader = static_cast<HRESULT>(0x80072F79u);
constexpr HRESULT kCancelled = static_cast<HRESULT>(0x80072EF1u);

std::wstring Wide(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}

// Ends the exchange itself, as the sample's class does: its own release and deletion, and a
// record of what it was given, without the base's OnOperationComplete.
class OwnCompletion : public CSyncDownloader {
public:
    ~OwnCompletion() override { DetachFromNotifications(); }  // before the members below go
    HRESULT OnOperationComplete(HRESULT hr, HINTERNET, DWORD, LPVOID, DWORD) override
    {
        ReleaseResources();
        if (hr != S_OK) {
            DeleteDownloadFile();
        }
        m_hrGiven = hr;
        return S_OK;
    }
    std::optional<HRESULT> m_hrGiven;  // written on a platform thread, read after the wait
};

struct Case {
    const char* name;
    bool bOwnCompletion;
    const char* query;  // of /bytes
    HRESULT hr;
    bool bCancel;       // the body stalls; another thread closes the handle
};

TEST(WaitForCompletion, ReturnsTheExchangesResult)
{
    const Case cases[] = {
        {"Plain", false, "size=150000&seed=51&trickle=30000&trickle_ms=20", S_OK, false},
        {"OwnCompletion", true, "size=150000&seed=51&trickle=30000&trickle_ms=20", S_OK, false},
        {"NotFound", false, "size=10&status=404", kInvalidHeader, false},
        {"NotFoundOwnCompletion", true, "size=10&status=404", kInvalidHeader, false},
        {"Cancelled", false, "size=150000&seed=51&stall_after=10000&stall_ms=60000", kCancelled, true},
        {"CancelledOwnCompletion", true, "size=150000&seed=51&stall_after=10000&stall_ms=60000",
         kCancelled, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vantrel_test::TempDir dir;
        const auto file = dir.Path("download.bin");
        CSession session;
        ASSERT_EQ(session.Initialize(L"vantrel-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr,
                                     WINHTTP_FLAG_ASYNC),
                  S_OK);
        CConnection connection;
        ASSERT_EQ(connection.Initialize(session, L"127.0.0.1",
                                        static_cast<INTERNET_PORT>(vtest::PythonServer::Shared().Port())),
                  S_OK);
        auto request = c.bOwnCompletion ? std::unique_ptr<CSyncDownloader>(new OwnCompletion)
                                        : std::make_unique<CSyncDownloader>();
        request->m_sDownloadFile = file.wstring();
        const std::string tag = vtest::UniqueTag();
        const std::wstring path = Wide(std::string("/bytes?") + c.query + "&tag=" + tag);
        ASSERT_EQ(request->Initialize(connection, path.c_str(), L"GET", nullptr, nullptr, 0), S_OK);
        EXPECT_EQ(request->WaitForCompletion(0), S_OK) << "nothing runs yet: at once";
        ASSERT_EQ(request->SendRequest(nullptr, 0, request->BuildRequestHeaders()), S_OK);

        std::thread canceller;
        if (c.bCancel) {
            // The body stalls for a minute after its first bytes: until a cancel, every wait
            // runs out, and the exchange goes on after each.
            while (request->GetProgress().nBytesReceived == 0) {
                EXPECT_EQ(request->WaitForCompletion(10), kWaitTimedOut);
            }
            EXPECT_EQ(request->WaitForCompletion(0), kWaitTimedOut);
            EXPECT_TRUE(request->IsExchangeRunning());
            // A cancel from another thread than the waiting one.
            canceller = std::thread([&request] { request->Close(); });
        }
        const HRESULT hr = request->WaitForCompletion();
        if (canceller.joinable()) {
            canceller.join();
        }
        EXPECT_EQ(hr, c.hr);
        EXPECT_FALSE(request->IsExchangeRunning());
        EXPECT_EQ(request->WaitForCompletion(0), hr) << "a second wait gives the same at once";
        if (c.bOwnCompletion) {
            EXPECT_EQ(static_cast<OwnCompletion&>(*request).m_hrGiven, std::optional<HRESULT>(c.hr));
        }
        if (hr == S_OK) {
            EXPECT_EQ(vtest::ReadFile(file.string()), vtest::ExpectedBytes(150000, 51));
        } else {
            EXPECT_FALSE(std::filesystem::exists(file)) << "a failed download leaves no file";
        }
        EXPECT_EQ(vtest::PythonServer::Shared().RequestLog(tag).size(), 1u);
        // Destroyed at once after the wait, with the handle perhaps still closing.
        request.reset();
    }
}

}  // namespace
