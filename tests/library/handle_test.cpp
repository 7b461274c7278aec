// The handle classes, the routing of notifications to objects, and the HRESULT rule.
#include <new>
#include <stdexcept>
#include <vector>

#include "library_test_util.h"

namespace {

using namespace Vantrel;

// One table row checked through two entry points: the error passed as an argument, and the same
// error read back from the calling thread's last error.
struct ConversionCase {
    DWORD error;
    HRESULT expected;
};

TEST(HResultConversion, FollowsTheWindowsRule)
{
    // 12015 is 0x2EEF, so it becomes 0x80070000 | 0x2EEF = 0x80072EEF. Zero has to stay S_OK and
    // not turn into 0x80070000, and a value with the top bit set passes through unchanged.
    const ConversionCase cases[] = {
        {5, static_cast<HRESULT>(0x80070005u)},
        {12015, static_cast<HRESULT>(0x80072EEFu)},
        {0x0012ABCDu, static_cast<HRESULT>(0x8007ABCDu)},  // only the low 16 bits stay
        {0, S_OK},
        {0x80004005u, static_cast<HRESULT>(0x80004005u)},  // already an HRESULT
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HResultFromWindowsError(c.error), c.expected) << c.error;
        SetLastError(c.error);
        EXPECT_EQ(HResultFromLastError(), c.expected) << c.error;
    }
}

// One record serves both callbacks. Only the info pointer is kept, not what it points to, so tests
// compare its address and do not read through it.
struct Notification {
    HRESULT hr;  // for completions
    HINTERNET handle;
    DWORD status;
    LPVOID info;
    DWORD length;
};

// Answers every notification with a chosen result (or exception) and records both calls.
class RecordingHandle : public CHandle {
public:
    // S_FALSE is not negative, so an object left at its defaults records the notification without
    // a completion following.
    HRESULT result = S_FALSE;
    int throwKind = 0;  // 1 bad_alloc, 2 runtime_error, 3 an int
    bool throwInCompletion = false;
    std::vector<Notification> notifications;
    std::vector<Notification> completions;

    HRESULT OnStatusCallback(HINTERNET h, DWORD s, LPVOID i, DWORD l) override
    {
        // Recorded before any throw, so a handler that fails still leaves proof that it was
        // called.
        notifications.push_back({0, h, s, i, l});
        if (throwKind == 1) throw std::bad_alloc();
        if (throwKind == 2) throw std::runtime_error("handler failed");
        if (throwKind == 3) throw 42;
        return result;
    }
    HRESULT OnOperationComplete(HRESULT hr, HINTERNET h, DWORD s, LPVOID i, DWORD l) override
    {
        // Also recorded before the throw: the exception test counts this entry although the
        // completion itself fails.
        completions.push_back({hr, h, s, i, l});
        if (throwInCompletion) throw std::runtime_error("completion failed");
        return S_OK;
    }
};

// A made-up value that serves only to show the same handle comes out of the routing as went in.
HINTERNET FakeHandle(std::uintptr_t v)
{
    return reinterpret_cast<HINTERNET>(v);
}

// The reference converts a derived object to its CHandle part before the address becomes an
// integer. An integer carries no type, so no later step could make that adjustment.
DWORD_PTR ContextOf(CHandle& object)
{
    return reinterpret_cast<DWORD_PTR>(&object);
}

TEST(StatusCallbackThunk, ContextZeroReachesNoObject)
{
    RecordingHandle object;
    CHandle::StatusCallbackThunk(FakeHandle(0x10), 0, WINHTTP_CALLBACK_STATUS_REQUEST_ERROR,
                                 nullptr, 0);
    EXPECT_TRUE(object.notifications.empty());
    EXPECT_TRUE(object.completions.empty());
}

struct RoutingCase {
    HRESULT result;
    bool completes;
};

TEST(StatusCallbackThunk, OnlyANegativeResultCompletes)
{
    // The value 2 is a success code other than S_OK and S_FALSE. It tells a test for "negative"
    // apart from a test for "not S_OK".
    const RoutingCase cases[] = {
        {S_OK, false},
        {S_FALSE, false},
        {2, false},
        {static_cast<HRESULT>(0x80070005u), true},
        {E_FAIL, true},
    };
    for (const auto& c : cases) {
        // A fresh object for each case, so the counts of exactly one below cannot include calls
        // from an earlier row.
        RecordingHandle object;
        object.result = c.result;
        DWORD info = 1234;
        CHandle::StatusCallbackThunk(FakeHandle(0x20), ContextOf(object),
                                     WINHTTP_CALLBACK_STATUS_READ_COMPLETE, &info, 77);
        ASSERT_EQ(object.notifications.size(), 1u);
        EXPECT_EQ(object.notifications[0].handle, FakeHandle(0x20));
        EXPECT_EQ(object.notifications[0].status, WINHTTP_CALLBACK_STATUS_READ_COMPLETE);
        EXPECT_EQ(object.notifications[0].info, &info);
        EXPECT_EQ(object.notifications[0].length, 77u);
        if (!c.completes) {
            EXPECT_TRUE(object.completions.empty()) << c.result;
            continue;
        }
        ASSERT_EQ(object.completions.size(), 1u) << c.result;
        EXPECT_EQ(object.completions[0].hr, c.result);
        EXPECT_EQ(object.completions[0].handle, FakeHandle(0x20));
        EXPECT_EQ(object.completions[0].status, WINHTTP_CALLBACK_STATUS_READ_COMPLETE);
        EXPECT_EQ(object.completions[0].info, &info);
        EXPECT_EQ(object.completions[0].length, 77u);
    }
}

TEST(StatusCallbackThunk, AnExceptionEndsTheExchangeInsteadOfEscaping)
{
    // The int is not derived from std::exception, so it reaches E_FAIL only if the routing catches
    // every type. bad_alloc keeps a result of its own.
    const std::pair<int, HRESULT> cases[] = {{1, E_OUTOFMEMORY}, {2, E_FAIL}, {3, E_FAIL}};
    for (const auto& [kind, expected] : cases) {
        RecordingHandle object;
        object.throwKind = kind;
        object.throwInCompletion = true;  // and nothing escapes from the completion either
        EXPECT_NO_THROW(CHandle::StatusCallbackThunk(FakeHandle(0x30), ContextOf(object),
                                                     WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE,
                                                     nullptr, 0));
        // Exactly one: an exception from the completion must not lead to a second completion call.
        ASSERT_EQ(object.completions.size(), 1u) << kind;
        EXPECT_EQ(object.completions[0].hr, expected) << kind;
        EXPECT_EQ(object.completions[0].status, WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE);
    }
}

TEST(StatusCallbackThunk, SessionAndConnectionAnswerSFalse)
{
    // Neither object is initialized, so their default answers need no open handle. S_FALSE is also
    // what keeps the thunk from going on to the completion.
    CSession session;
    CConnection connection;
    EXPECT_EQ(session.OnStatusCallback(nullptr, WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, nullptr, 0), S_FALSE);
    EXPECT_EQ(connection.OnStatusCallback(nullptr, WINHTTP_CALLBACK_STATUS_READ_COMPLETE, nullptr, 0), S_FALSE);
    EXPECT_EQ(session.OnOperationComplete(E_FAIL, nullptr, 0, nullptr, 0), E_NOTIMPL);
    // Through the thunk nothing further happens (and nothing crashes).
    CHandle::StatusCallbackThunk(nullptr, ContextOf(session), WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, nullptr, 0);
    CHandle::StatusCallbackThunk(nullptr, ContextOf(connection), WINHTTP_CALLBACK_STATUS_READ_COMPLETE, nullptr, 0);
}

TEST(Handles, CloseIsIdempotent)
{
    CSession empty;
    empty.Close();
    empty.Close();
    EXPECT_EQ(empty.m_hInternet, nullptr);

    CSession session;
    ASSERT_EQ(session.Initialize(L"vantrel-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0), S_OK);
    // Copied before Close, which sets the member to null; the copy is needed to ask the platform
    // about the handle afterwards.
    HINTERNET held = session.m_hInternet;
    ASSERT_NE(held, nullptr);
    session.Close();
    EXPECT_EQ(session.m_hInternet, nullptr);
    session.Close();
    // The handle is really closed: the platform no longer knows it.
    EXPECT_EQ(WinHttpConnect(held, L"127.0.0.1", 9, 0), nullptr);
}

TEST(Handles, FailedInitializeLeavesTheHandleAndReportsTheError)
{
    vantrel_test::OfflineConnection c;
    // This handle is already open, so the comparison below shows that a failed second Initialize
    // neither replaces nor clears it.
    HINTERNET before = c.session.m_hInternet;
    const HRESULT hr = c.session.Initialize(L"x", 2 /* no such access type */, nullptr, nullptr, 0);
    EXPECT_LT(hr, 0);
    // Reads the thread's last error, so nothing that could overwrite it may be put between
    // Initialize and this check.
    EXPECT_EQ(hr, HResultFromLastError());
    EXPECT_EQ(c.session.m_hInternet, before);

    CSession closed;  // no handle
    CConnection connection;
    const HRESULT hrConnect = connection.Initialize(closed, L"127.0.0.1", 80);
    // Either error is accepted for the null session handle. What is fixed is that the call fails
    // with one of them and the connection stays without a handle.
    EXPECT_TRUE(hrConnect == HResultFromWindowsError(ERROR_INVALID_HANDLE) ||
                hrConnect == HResultFromWindowsError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE))
        << std::hex << hrConnect;
    EXPECT_EQ(connection.m_hInternet, nullptr);
}

TEST(Handles, EachObjectClosesOnlyItsOwnHandle)
{
    // On the heap so that the test chooses when the session ends.
    auto* c = new vantrel_test::OfflineConnection();
    HINTERNET session = c->session.m_hInternet;
    c->connection.Close();
    EXPECT_EQ(c->session.m_hInternet, session);
    // The session is still usable after the connection went.
    CConnection again;
    EXPECT_EQ(again.Initialize(c->session, L"127.0.0.1", 9), S_OK);
    // The second connection is still in scope here, so its own destruction comes after that of the
    // session it was opened on.
    delete c;
}

}  // namespace
