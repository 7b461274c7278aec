// The end of an exchange and the destruction of a request object while its notifications
// still come: loops of start, cancel and destroy against real servers on loopback, the wait
// for a callback running on another thread, destruction from inside the object's own
// completion, and late notifications of an object that has gone.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <thread>

#include "library_test_util.h"
#include "support/servers.h"

namespace {

using namespace Vantrel;
using namespace std::chrono_literals;

constexpr HRESULT kCancelled = static_cast<HRESULT>(0x80072EF1u);

vtest::Nginx& SharedNginx()
{
    static vtest::Nginx nginx;
    return nginx;
}

vtest::PythonServer& Py()
{
    return vtest::PythonServer::Shared();
}

std::wstring Wide(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}

// What outlives a request object: the test thread reads it after the object has gone.
struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    int completions = 0;
    HRESULT hr = S_OK;
    bool runningInCompletion = false;  // IsExchangeRunning() seen inside OnOperationComplete
    bool runningInNotification = false;
    bool deleted = false;               // the object deleted itself in its completion
    std::atomic<int> callbacksOnDeadObject{0};

    template <typename Pred>
    bool WaitFor(Pred pred, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, pred);
    }
};

constexpr std::uint64_t kAlive = 0x616c697665ull;
constexpr std::uint64_t kGone = 0x676f6e65ull;

enum class OnComplete { Base, Replace, ReplaceAndDelete };

// A request whose completion replaces the base's entirely (as the sample's does), or calls
// it, or deletes the object from inside its own callback.
class LoopRequest : public CSyncDownloader {
public:
    LoopRequest(std::shared_ptr<Outcome> outcome, OnComplete onComplete)
        : m_outcome(std::move(outcome)), m_onComplete(onComplete)
    {
    }
    ~LoopRequest() override
    {
        DetachFromNotifications();  // m_outcome is used by the callbacks
        m_magic = kGone;
    }

    HRESULT OnStatusCallback(HINTERNET h, DWORD status, LPVOID info, DWORD length) override
    {
        if (m_magic != kAlive) {
            ++m_outcome->callbacksOnDeadObject;  // only reachable if the routing failed
            return S_FALSE;
        }
        if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST && IsExchangeRunning()) {
            std::lock_guard lock(m_outcome->mutex);
            m_outcome->runningInNotification = true;
        }
        return CSyncDownloader::OnStatusCallback(h, status, info, length);
    }

    HRESULT OnOperationComplete(HRESULT hr, HINTERNET h, DWORD s, LPVOID i, DWORD l) override
    {
        if (m_magic != kAlive) {
            ++m_outcome->callbacksOnDeadObject;
            return S_OK;
        }
        if (m_onComplete == OnComplete::Base) {
            CSyncDownloader::OnOperationComplete(hr, h, s, i, l);
        } else {
            ReleaseResources();
            if (hr != S_OK) {
                DeleteDownloadFile();
            }
        }
        std::shared_ptr<Outcome> outcome = m_outcome;  // the object may go below
        {
            std::lock_guard lock(outcome->mutex);
            ++outcome->completions;
            outcome->hr = hr;
            outcome->runningInCompletion = IsExchangeRunning();
        }
        if (m_onComplete == OnComplete::ReplaceAndDelete) {
            delete this;
            std::lock_guard lock(outcome->mutex);
            outcome->deleted = true;
        }
        outcome->changed.notify_all();
        return S_OK;
    }

private:
    std::shared_ptr<Outcome> m_outcome;
    OnComplete m_onComplete;
    volatile std::uint64_t m_magic = kAlive;
};

struct Target {
    std::wstring host = L"127.0.0.1";
    INTERNET_PORT port = 0;
    std::wstring path;
};

Target NginxFile(const std::string& name, size_t size)
{
    SharedNginx().AddBytesFile(name, size, 3);
    return Target{L"127.0.0.1", static_cast<INTERNET_PORT>(SharedNginx().Port()), Wide("/" + name)};
}

Target PyPath(const std::string& pathAndQuery)
{
    return Target{L"127.0.0.1", static_cast<INTERNET_PORT>(Py().Port()), Wide(pathAndQuery)};
}

struct Connection {
    CSession session;
    CConnection connection;
    Connection(const Target& t, bool async)
    {
        EXPECT_EQ(session.Initialize(L"vantrel-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr,
                                     async ? WINHTTP_FLAG_ASYNC : 0),
                  S_OK);
        EXPECT_EQ(connection.Initialize(session, t.host.c_str(), t.port), S_OK);
    }
};

// How one loop ends the object's life.
enum class Ending {
    CloseThenDestroy,           // Close, then delete at once
    CloseHandleThenDestroy,     // WinHttpCloseHandle on the handle (as the sample cancels)
    DestroyAfterCompletion,     // cancel, wait for OnOperationComplete, delete at once
    DeleteInsideCompletion,     // cancel; the completion deletes the object itself
    DestroyWhileRunning,        // no cancel: the destructor ends it
};
constexpr int kEndingCount = 5;

// 1,000 times: start a download, cancel it at a random point, destroy the object in one of
// the ways above. The sanitizer builds run this too; any notification that reached a freed
// object, or a race on one, fails them.
TEST(RequestLifetime, StartCancelDestroyLoops)
{
    vantrel_test::TempDir dir;
    const Target target = NginxFile("loop.bin", 256 * 1024);
    Connection c(target, true);
    std::mt19937 random(20261222);
    int completed = 0;
    for (int i = 0; i < 1000; ++i) {
        const auto ending = static_cast<Ending>(i % kEndingCount);
        const bool toFile = (i / kEndingCount) % 2 == 0;
        auto outcome = std::make_shared<Outcome>();
        const OnComplete onComplete = ending == Ending::DeleteInsideCompletion ? OnComplete::ReplaceAndDelete
                                      : i % 3 == 0                           ? OnComplete::Base
                                                                             : OnComplete::Replace;
        auto* r = new LoopRequest(outcome, onComplete);
        if (toFile) {
            r->m_sDownloadFile = dir.WidePath("loop-" + std::to_string(i));
        }
        ASSERT_EQ(r->Initialize(c.connection, target.path.c_str(), L"GET", nullptr, nullptr, 0), S_OK) << i;
        const HINTERNET hRequest = r->m_hInternet;
        ASSERT_EQ(r->SendRequest(nullptr, 0, r->BuildRequestHeaders()), S_OK) << i;
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));

        switch (ending) {
        case Ending::CloseThenDestroy:
            r->Close();
            delete r;
            break;
        case Ending::CloseHandleThenDestroy:
            WinHttpCloseHandle(r->m_hInternet);
            delete r;
            break;
        case Ending::DestroyAfterCompletion:
            r->Close();
            ASSERT_TRUE(outcome->WaitFor([&] { return outcome->completions > 0; }, 30s)) << i;
            delete r;
            break;
        case Ending::DeleteInsideCompletion:
            // The object may have deleted itself already; a closed handle is simply refused.
            WinHttpCloseHandle(hRequest);
            ASSERT_TRUE(outcome->WaitFor([&] { return outcome->deleted; }, 30s)) << i;
            break;
        case Ending::DestroyWhileRunning:
            delete r;
            break;
        }
        std::lock_guard lock(outcome->mutex);
        EXPECT_LE(outcome->completions, 1) << i;
        if (outcome->completions == 1) {
            ++completed;
            EXPECT_TRUE(outcome->runningInCompletion) << i;
            EXPECT_TRUE(outcome->hr == S_OK || outcome->hr < 0) << i;
        }
        EXPECT_EQ(outcome->callbacksOnDeadObject.load(), 0) << i;
    }
    // Two of the five endings always wait for a completion.
    EXPECT_GE(completed, 400);
}

// The destructor waits for a callback of the object that runs on another thread, and only
// returns once that callback has.
TEST(RequestLifetime, DestructorWaitsForACallbackOnAnotherThread)
{
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false, release = false, returned = false;
    };
    class Blocking : public CSyncDownloader {
    public:
        explicit Blocking(std::shared_ptr<Gate> gate) : m_gate(std::move(gate)) {}
        ~Blocking() override { DetachFromNotifications(); }
        HRESULT OnStatusCallback(HINTERNET h, DWORD status, LPVOID info, DWORD length) override
        {
            if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST) {
                std::unique_lock lock(m_gate->mutex);
                m_gate->entered = true;
                m_gate->changed.notify_all();
                m_gate->changed.wait(lock, [this] { return m_gate->release; });
                m_gate->returned = true;
            }
            return CSyncDownloader::OnStatusCallback(h, status, info, length);
        }

    private:
        std::shared_ptr<Gate> m_gate;
    };

    const Target target = NginxFile("wait.bin", 1000);
    Connection c(target, true);
    auto gate = std::make_shared<Gate>();
    auto* r = new Blocking(gate);
    ASSERT_EQ(r->Initialize(c.connection, target.path.c_str(), L"GET", nullptr, nullptr, 0), S_OK);
    ASSERT_EQ(r->SendRequest(nullptr, 0, r->BuildRequestHeaders()), S_OK);
    {
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, 30s, [&] { return gate->entered; }));
    }
    std::atomic<bool> destroying{false};
    std::thread releaser([&] {
        while (!destroying) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(50ms);  // let the destructor reach its wait
        std::lock_guard lock(gate->mutex);
        gate->release = true;
        gate->changed.notify_all();
    });
    destroying = true;
    delete r;
    {
        std::lock_guard lock(gate->mutex);
        EXPECT_TRUE(gate->returned) << "the destructor returned before the running callback";
    }
    releaser.join();
}

// The exchange record in both drivers, whatever the completion does: running from the send
// (seen inside a notification and inside the completion), ended once the driver is done.
struct RecordCase {
    const char* name;
    bool async;
    OnComplete onComplete;
    std::string query;
    HRESULT hr;
};

class ExchangeRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(ExchangeRecord, RunsFromTheSendToTheEnd)
{
    const RecordCase& tc = GetParam();
    const std::string tag = vtest::UniqueTag();
    const Target target = PyPath(tc.query + "&tag=" + tag);
    Connection c(target, tc.async);
    auto outcome = std::make_shared<Outcome>();
    LoopRequest r(outcome, tc.onComplete);
    EXPECT_FALSE(r.IsExchangeRunning());
    EXPECT_TRUE(r.WaitForExchangeEnd(0));
    ASSERT_EQ(r.Initialize(c.connection, target.path.c_str(), L"GET", nullptr, nullptr, 0), S_OK);
    if (tc.async) {
        ASSERT_EQ(r.SendRequest(nullptr, 0, r.BuildRequestHeaders()), S_OK);
        ASSERT_TRUE(r.WaitForExchangeEnd(60000));
        std::lock_guard lock(outcome->mutex);
        EXPECT_EQ(outcome->completions, 1);
        EXPECT_EQ(outcome->hr, tc.hr);
        EXPECT_TRUE(outcome->runningInCompletion);
    } else {
        EXPECT_EQ(r.SendRequestSync(nullptr, 0), tc.hr);
        std::lock_guard lock(outcome->mutex);
        EXPECT_EQ(outcome->completions, 0);
    }
    EXPECT_FALSE(r.IsExchangeRunning());
    EXPECT_TRUE(r.WaitForExchangeEnd(0));
    EXPECT_EQ(r.GetLastExchangeResult(), tc.hr);
    std::lock_guard lock(outcome->mutex);
    EXPECT_TRUE(outcome->runningInNotification);
    EXPECT_EQ(Py().RequestLog(tag).size(), 1u);
}

const RecordCase kRecordCases[] = {
    {"SyncOk", false, OnComplete::Base, "/bytes?size=20000", S_OK},
    {"SyncNotFound", false, OnComplete::Base, "/nothing?x=1", static_cast<HRESULT>(0x80072F79u)},
    {"AsyncOkBase", true, OnComplete::Base, "/bytes?size=20000", S_OK},
    {"AsyncOkReplaced", true, OnComplete::Replace, "/bytes?size=20000", S_OK},
    {"AsyncNotFoundReplaced", true, OnComplete::Replace, "/nothing?x=1", static_cast<HRESULT>(0x80072F79u)},
    {"AsyncCutShortReplaced", true, OnComplete::Replace, "/bytes?size=50000&cut=1000",
     static_cast<HRESULT>(0x80072EFEu)},
};

INSTANTIATE_TEST_SUITE_P(BothDrivers, ExchangeRecord, ::testing::ValuesIn(kRecordCases),
                         [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

// A subclass that swallows the cancel's REQUEST_ERROR still sees its exchange end: after
// HANDLE_CLOSING of the exchange's handle nothing can follow.
TEST(RequestLifetime, HandleClosingEndsAnExchangeNoCompletionEnded)
{
    class Swallowing : public LoopRequest {
    public:
        using LoopRequest::LoopRequest;
        HRESULT OnStatusCallback(HINTERNET h, DWORD status, LPVOID info, DWORD length) override
        {
            if (status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) {
                return S_FALSE;
            }
            return LoopRequest::OnStatusCallback(h, status, info, length);
        }
    };
    const Target target = PyPath("/bytes?size=1000&delay_headers_ms=20000&tag=" + vtest::UniqueTag());
    Connection c(target, true);
    auto outcome = std::make_shared<Outcome>();
    Swallowing r(outcome, OnComplete::Replace);
    ASSERT_EQ(r.Initialize(c.connection, target.path.c_str(), L"GET", nullptr, nullptr, 0), S_OK);
    ASSERT_EQ(r.SendRequest(nullptr, 0, r.BuildRequestHeaders()), S_OK);
    r.Close();
    ASSERT_TRUE(r.WaitForExchangeEnd(30000));
    EXPECT_EQ(r.GetLastExchangeResult(), kCancelled);
    std::lock_guard lock(outcome->mutex);
    EXPECT_EQ(outcome->completions, 1);
    EXPECT_EQ(outcome->hr, kCancelled);
}

// A late notification of a gone object's handle never reaches a newer object that lives at
// the same address, while a notification of the newer object's own does.
TEST(RequestLifetime, LateNotificationOfAGoneObjectReachesNoNewerOne)
{
    struct Counting : CSyncDownloader {
        int notifications = 0;
        HRESULT OnStatusCallback(HINTERNET, DWORD, LPVOID, DWORD) override
        {
            ++notifications;
            return S_FALSE;
        }
    };
    vantrel_test::OfflineConnection c{WINHTTP_FLAG_ASYNC};
    alignas(Counting) unsigned char storage[sizeof(Counting)];
    auto* first = new (storage) Counting();
    ASSERT_EQ(vantrel_test::OpenRequest(*first, c), S_OK);
    const HINTERNET old = first->m_hInternet;
    first->~Counting();

    auto* second = new (storage) Counting();
    ASSERT_EQ(vantrel_test::OpenRequest(*second, c), S_OK);
    WINHTTP_ASYNC_RESULT result{API_READ_DATA, ERROR_WINHTTP_OPERATION_CANCELLED};
    const auto context = reinterpret_cast<DWORD_PTR>(static_cast<CHandle*>(second));
    CHandle::StatusCallbackThunk(old, context, WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, &result, sizeof result);
    CHandle::StatusCallbackThunk(old, context, WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, nullptr, 0);
    EXPECT_EQ(second->notifications, 0);
    CHandle::StatusCallbackThunk(second->m_hInternet, context, WINHTTP_CALLBACK_STATUS_RESOLVING_NAME, nullptr, 0);
    EXPECT_EQ(second->notifications, 1);
    second->~Counting();
}

}  // namespace
