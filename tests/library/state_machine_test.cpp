// The notification handlers' offline behaviour: dispatch, request errors, the zero read and
// the completion, driven through the status callback as the platform drives them.
#include <thread>

#include "library_test_util.h"

namespace {

using namespace Vantrel;
using vantrel_test::OfflineConnection;
using vantrel_test::OpenRequest;
using vantrel_test::TempDir;

// Notes each completion and then passes it on to the base class, so the normal cleanup still runs.
// The length of the vectors tells how often an exchange was ended.
class CompletionRecorder : public CSyncDownloader {
public:
    std::vector<HRESULT> completions;
    std::vector<DWORD> completionStatus;
    HRESULT OnOperationComplete(HRESULT hr, HINTERNET h, DWORD s, LPVOID i, DWORD l) override
    {
        completions.push_back(hr);
        completionStatus.push_back(s);
        return CSyncDownloader::OnOperationComplete(hr, h, s, i, l);
    }
};

void Notify(CAsyncDownloader& r, DWORD status, LPVOID info, DWORD length)
{
    // The cast to CHandle comes before the conversion to an integer, because a base class part may
    // have another address than the whole object. The call runs on the test's own thread, so its
    // effects can be checked as soon as it returns.
    CHandle::StatusCallbackThunk(r.m_hInternet, reinterpret_cast<DWORD_PTR>(static_cast<CHandle*>(&r)),
                                 status, info, length);
}

// The order of the members matters: download is built from dir, and r is destroyed before the
// connection and the directory it uses.
struct Fixture {
    TempDir dir;
    OfflineConnection connection{WINHTTP_FLAG_ASYNC};
    CompletionRecorder r;
    std::filesystem::path download = dir.Path("download");

    // Without a resume the file is created by Initialize (one that was there is replaced only
    // on success, see below); a resume continues 2000 bytes that are there.
    void Open(ULONGLONG resumeOffset = 0, bool existing = false)
    {
        if (resumeOffset != 0 || existing) {
            vantrel_test::WriteFileBytes(download, vantrel_test::PatternBytes(2000));
        }
        r.m_sDownloadFile = download.wstring();
        r.m_nResumeOffset = resumeOffset;
        // A failed ASSERT_EQ leaves only Open, not the test that called it.
        ASSERT_EQ(OpenRequest(r, connection), S_OK);
    }
};

TEST(StateMachine, OtherNotificationsAreNotActedOn)
{
    Fixture f;
    f.Open();
    DWORD value = 5;
    for (DWORD status : {WINHTTP_CALLBACK_STATUS_RESOLVING_NAME, WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE,
                         WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, WINHTTP_CALLBACK_STATUS_DETECTING_PROXY,
                         WINHTTP_CALLBACK_STATUS_INTERMEDIATE_RESPONSE, 0x80000000u}) {
        // The direct call shows the handler's own answer. The Notify after it shows that the thunk
        // does not take S_FALSE for a failed step and end the exchange.
        EXPECT_EQ(f.r.OnStatusCallback(f.r.m_hInternet, status, &value, 4), S_FALSE) << status;
        Notify(f.r, status, &value, 4);
    }
    EXPECT_TRUE(f.r.completions.empty());
    EXPECT_TRUE(f.r.m_DownloadFile.IsOpen());
}

struct ErrorCase {
    const char* name;
    bool withInfo;
    DWORD error;
    HRESULT outcome;
    bool fileKept;
};

TEST(StateMachine, RequestErrorEndsTheExchangeWithItsError)
{
    // The outcome is the Win32 error wrapped as an HRESULT: ERROR_WINHTTP_CONNECTION_ERROR is
    // 12030, or 0x2EFE, which gives 0x80072EFE. Error 0 wraps to S_OK, so that case counts as a
    // success and keeps the file.
    const ErrorCase cases[] = {
        {"no information", false, 0, E_UNEXPECTED, false},
        {"error 0", true, 0, S_OK, true},
        {"cancelled", true, ERROR_WINHTTP_OPERATION_CANCELLED, static_cast<HRESULT>(0x80072EF1u), false},
        {"connection lost", true, ERROR_WINHTTP_CONNECTION_ERROR, static_cast<HRESULT>(0x80072EFEu), false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Fixture f;
        f.Open();
        WINHTTP_ASYNC_RESULT result{API_READ_DATA, tc.error};
        Notify(f.r, WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, tc.withInfo ? &result : nullptr,
               tc.withInfo ? sizeof(result) : 0);
        ASSERT_EQ(f.r.completions.size(), 1u);
        EXPECT_EQ(f.r.completions[0], tc.outcome);
        EXPECT_EQ(f.r.completionStatus[0], WINHTTP_CALLBACK_STATUS_REQUEST_ERROR);
        EXPECT_FALSE(f.r.m_DownloadFile.IsOpen());
        EXPECT_TRUE(f.r.m_ReadBuffer.empty());
        EXPECT_EQ(std::filesystem::exists(f.download), tc.fileKept);
    }
}

TEST(StateMachine, ZeroReadCompletesWithSuccessAndKeepsTheFile)
{
    Fixture f;
    f.Open();
    // A read of length 0 is how WinHTTP reports the end of the body. Nothing was stored before it,
    // so the file that is kept is empty.
    Notify(f.r, WINHTTP_CALLBACK_STATUS_READ_COMPLETE, f.r.m_ReadBuffer.data(), 0);
    ASSERT_EQ(f.r.completions, std::vector<HRESULT>{S_OK});
    EXPECT_FALSE(f.r.m_DownloadFile.IsOpen());
    EXPECT_EQ(vantrel_test::FileSize(f.download), 0u);
}

TEST(StateMachine, EveryResultButSOkDeletesTheDownloadFile)
{
    // S_FALSE and 2 are not negative, so a cleanup that tested only for hr < 0 would wrongly keep
    // the file for them.
    for (HRESULT hr : {S_FALSE, static_cast<HRESULT>(2), E_FAIL}) {
        Fixture f;
        f.Open();
        // The qualified name calls the base version directly, past the recorder. It returns S_OK
        // whatever result it is given, as that reports on the handling and not on the exchange.
        EXPECT_EQ(f.r.CAsyncDownloader::OnOperationComplete(hr, nullptr, 0, nullptr, 0), S_OK);
        EXPECT_FALSE(std::filesystem::exists(f.download)) << hr;
    }
}

// A file that was there stays as it was after every result but S_OK, and nothing is left
// beside it; S_OK (the zero read) puts the new body in its place.
TEST(StateMachine, AnExistingFileIsReplacedOnlyOnSuccess)
{
    // The first byte is 7 and the other 299 are zero. Being shorter than the 2000 bytes already
    // there, it would reveal an overwrite that left the old tail behind.
    const BYTE chunk[300] = {7};
    for (HRESULT hr : {S_FALSE, static_cast<HRESULT>(2), E_FAIL, S_OK}) {
        SCOPED_TRACE(hr);
        Fixture f;
        f.Open(0, true);
        ASSERT_EQ(f.r.StoreReceivedData(chunk, sizeof chunk), S_OK);
        // Even after data has been stored, the path still shows the old content. The new body must
        // not become visible there before the exchange succeeds.
        EXPECT_EQ(vantrel_test::ReadFileBytes(f.download), vantrel_test::PatternBytes(2000));
        if (hr == S_OK) {
            Notify(f.r, WINHTTP_CALLBACK_STATUS_READ_COMPLETE, f.r.m_ReadBuffer.data(), 0);
            ASSERT_EQ(f.r.completions, std::vector<HRESULT>{S_OK});
            EXPECT_EQ(vantrel_test::ReadFileBytes(f.download), std::vector<BYTE>(chunk, chunk + 300));
        } else {
            EXPECT_EQ(f.r.CAsyncDownloader::OnOperationComplete(hr, nullptr, 0, nullptr, 0), S_OK);
            EXPECT_EQ(vantrel_test::ReadFileBytes(f.download), vantrel_test::PatternBytes(2000));
        }
        // One entry means that whatever held the unfinished body is gone, after a success as after
        // a failure.
        size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(f.dir.Path(""))) {
            ++entries;
        }
        EXPECT_EQ(entries, 1u) << "something was left beside the file";
    }
}

TEST(StateMachine, FailureWhileResumingCutsTheFileBack)
{
    Fixture f;
    // The file starts with 2000 bytes and the resume drops the 800 after the offset. 1200 + 300
    // stored bytes give the 1500 checked below.
    f.Open(1200);
    const BYTE chunk[300] = {};
    ASSERT_EQ(f.r.StoreReceivedData(chunk, sizeof chunk), S_OK);
    Notify(f.r, WINHTTP_CALLBACK_STATUS_READ_COMPLETE, nullptr, 0);  // completes with S_OK
    ASSERT_EQ(vantrel_test::FileSize(f.download), 1500u);

    f.r.Close();
    // The offset field still holds 1200, so the 300 bytes kept by the first run are cut off before
    // new ones are stored.
    ASSERT_EQ(OpenRequest(f.r, f.connection), S_OK);  // resumes at 1200 again
    ASSERT_EQ(f.r.StoreReceivedData(chunk, sizeof chunk), S_OK);
    WINHTTP_ASYNC_RESULT lost{API_READ_DATA, ERROR_WINHTTP_CONNECTION_ERROR};
    Notify(f.r, WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, &lost, sizeof lost);
    // A failed resume neither deletes the file nor keeps the 300 new bytes: it returns to the 1200
    // that were there before this attempt.
    EXPECT_EQ(vantrel_test::FileSize(f.download), 1200u);
}

TEST(StateMachine, AFailingStepEndsTheExchangeOnceThroughTheCallback)
{
    // A read issued on a request that was never sent fails; the thunk ends the exchange.
    Fixture f;
    f.Open();
    const BYTE chunk[10] = {};
    // Stands in for a read that filled the buffer, which must hold at least the 10 bytes that the
    // notification reports.
    f.r.m_ReadBuffer.assign(chunk, chunk + 10);
    Notify(f.r, WINHTTP_CALLBACK_STATUS_READ_COMPLETE, f.r.m_ReadBuffer.data(), 10);
    ASSERT_EQ(f.r.completions.size(), 1u);
    // Only the sign is checked, since the code depends on how the platform refuses the read.
    EXPECT_LT(f.r.completions[0], 0);
    EXPECT_EQ(f.r.completionStatus[0], WINHTTP_CALLBACK_STATUS_READ_COMPLETE);
    EXPECT_EQ(f.r.m_nBytesReceived, 10u);  // stored before the next read failed
    EXPECT_FALSE(std::filesystem::exists(f.download));
}

}  // namespace

namespace {

// A step that throws on the platform's thread: the exchange ends through the completion.
class ThrowingSink : public CompletionRecorder {
public:
    // Chooses the exception: bad_alloc must come out as E_OUTOFMEMORY, the logic_error as E_FAIL.
    bool allocationFailure = true;
    HRESULT StoreReceivedData(const BYTE*, DWORD) override
    {
        if (allocationFailure) {
            throw std::bad_alloc();
        }
        throw std::logic_error("broken sink");
    }
};

TEST(StateMachine, AnExceptionFromAStepEndsTheExchangeInsteadOfEscaping)
{
    for (bool allocation : {true, false}) {
        TempDir dir;
        OfflineConnection connection{WINHTTP_FLAG_ASYNC};
        ThrowingSink r;
        r.allocationFailure = allocation;
        r.m_sDownloadFile = dir.WidePath("download");
        ASSERT_EQ(OpenRequest(r, connection), S_OK);
        // The length must not be 0, or the exchange would complete normally without reaching the
        // sink. An exception that escaped would unwind into the platform code that made the
        // callback.
        EXPECT_NO_THROW(Notify(r, WINHTTP_CALLBACK_STATUS_READ_COMPLETE, r.m_ReadBuffer.data(), 100));
        ASSERT_EQ(r.completions.size(), 1u);
        EXPECT_EQ(r.completions[0], allocation ? E_OUTOFMEMORY : E_FAIL);
        EXPECT_FALSE(std::filesystem::exists(dir.Path("download")));
        // The guard left the lock on the way out: another thread can take it.
        std::thread([&] {
            // A critical section can be entered again by the thread that owns it, so a try from
            // the test's own thread would succeed even with the lock still held.
            EXPECT_TRUE(TryEnterCriticalSection(&r.m_Lock));
            LeaveCriticalSection(&r.m_Lock);
        }).join();
    }
}

}  // namespace
