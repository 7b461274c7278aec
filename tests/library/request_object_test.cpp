// The request object's data and lifecycle: defaults, Initialize on files, ReleaseResources,
// DeleteDownloadFile (with the cut-back when resuming) and destruction.
#include "library_test_util.h"
#include "platform/http/handle_table.h"

namespace {

using namespace Vantrel;
using vantrel_test::FileSize;
using vantrel_test::IsHeldOpen;
using vantrel_test::OfflineConnection;
using vantrel_test::OpenRequest;
using vantrel_test::PatternBytes;
using vantrel_test::ReadFileBytes;
using vantrel_test::TempDir;
using vantrel_test::WriteFileBytes;

// The low word of an HRESULT in the 0x8007 form is the Win32 error number: 2 here, 0x20 in the
// next constant. The cast is needed because the unsigned literal lies beyond the positive range of
// the signed 32-bit HRESULT.
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002u);
constexpr HRESULT kSharingViolation = static_cast<HRESULT>(0x80070020u);

TEST(RequestObject, FreshObjectHasTheDefaults)
{
    CSyncDownloader r;
    EXPECT_EQ(r.m_hInternet, nullptr);
    EXPECT_TRUE(r.m_sServerUserName.empty());
    EXPECT_TRUE(r.m_sServerPassword.empty());
    EXPECT_TRUE(r.m_sProxyUserName.empty());
    EXPECT_TRUE(r.m_sProxyPassword.empty());
    // 16 is the Negotiate bit, the scheme that both preauthentication switches use unless the
    // caller picks another.
    EXPECT_EQ(r.m_dwProxyPreauthScheme, 16u);
    EXPECT_EQ(r.m_dwServerPreauthScheme, 16u);
    EXPECT_TRUE(r.m_bProxyPreauth);
    EXPECT_TRUE(r.m_bServerPreauth);
    EXPECT_EQ(r.m_nResumeOffset, 0u);
    EXPECT_FALSE(r.m_bDisableRedirects);
    EXPECT_TRUE(r.m_sUploadFile.empty());
    EXPECT_TRUE(r.m_sDownloadFile.empty());
    EXPECT_TRUE(r.m_ResponseBody.empty());
    EXPECT_EQ(r.m_pUploadData, nullptr);
    EXPECT_EQ(r.m_dwUploadDataSize, 0u);
    EXPECT_EQ(r.m_dSpeedLimit, 0.0);
    EXPECT_TRUE(r.m_ReadBuffer.empty());
    EXPECT_FALSE(r.m_DownloadFile.IsOpen());
    EXPECT_TRUE(r.m_UploadBuffer.empty());
    EXPECT_FALSE(r.m_UploadFile.IsOpen());
    EXPECT_EQ(r.m_nUploadFileSize, 0u);
    EXPECT_EQ(r.m_nBytesUploaded, 0u);
    EXPECT_EQ(r.m_Lock.prepared, 0);
    EXPECT_FALSE(r.m_ContentLength.has_value());
    EXPECT_EQ(r.m_pOptionalData, nullptr);
    EXPECT_EQ(r.m_dwOptionalDataSize, 0u);
    EXPECT_EQ(r.m_dwProxyAuthSchemeInUse, 0u);
    EXPECT_EQ(r.m_nBytesReceived, 0u);
    EXPECT_EQ(r.m_nStartTick, 0u);
    EXPECT_FALSE(r.m_bCallbackInstalled);
    EXPECT_FALSE(r.m_LastStatusCode.has_value());

    // Starts as true, so the false expected below can only have been written by the call. The
    // returned 0 alone would not tell a missing status from a stored one.
    bool bHasValue = true;
    EXPECT_EQ(r.GetLastStatusCode(bHasValue), 0u);
    EXPECT_FALSE(bHasValue);
    // Setting the field by hand stands in for a received answer, so no exchange is needed to see
    // the getter's other branch.
    r.m_LastStatusCode = 206;
    EXPECT_EQ(r.GetLastStatusCode(bHasValue), 206u);
    EXPECT_TRUE(bHasValue);
}

TEST(RequestObject, InitializeWithoutPathsPreparesOnlyTheReadBuffer)
{
    OfflineConnection c;
    CAsyncDownloader r;
    ASSERT_EQ(OpenRequest(r, c), S_OK);
    EXPECT_NE(r.m_hInternet, nullptr);
    EXPECT_TRUE(r.m_bCallbackInstalled);
    // Comparing with a whole vector checks the size of 8096 and the zero filling at once.
    EXPECT_EQ(r.m_ReadBuffer, std::vector<BYTE>(8096, 0));
    EXPECT_TRUE(r.m_UploadBuffer.empty());
    EXPECT_FALSE(r.m_DownloadFile.IsOpen());
    EXPECT_FALSE(r.m_UploadFile.IsOpen());
}

// One row of the resume table: the state of the disk before opening and the offset asked for.
struct ResumeCase {
    const char* name;
    size_t existing;  // bytes in the file before; SIZE_MAX: no file
    ULONGLONG offset;
};

// Three paths share the table. An offset past the end is refused, offset 0 over an existing file
// leaves that file alone, and the remaining rows write directly into the file, cut to the offset.
TEST(RequestObject, InitializeCutsTheDownloadFileToTheResumeOffsetAndRefusesOnePastItsEnd)
{
    const ResumeCase cases[] = {
        {"keeps until success", 1000, 0},
        {"cuts", 1000, 500},
        {"keeps", 1000, 1000},
        {"refuses one byte past the end", 1000, 1001},
        {"refuses far past the end", 1000, 3000},
        {"creates", SIZE_MAX, 0},
        {"refuses a missing file", SIZE_MAX, 77},
    };
    TempDir dir;
    OfflineConnection c;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const auto path = dir.Path(std::string("download-") + tc.name);
        // A missing file counts as empty here, so the pastEnd test below needs no case of its own
        // for it: offset 77 against 0 bytes is past the end, offset 0 is not.
        const auto before = PatternBytes(tc.existing == SIZE_MAX ? 0 : tc.existing);
        if (tc.existing != SIZE_MAX) {
            WriteFileBytes(path, before);
        }
        // The comparison is strict because resuming exactly at the end is allowed: 1000 against
        // 1000 bytes appends, 1001 is refused.
        const bool pastEnd = tc.offset > before.size();
        CAsyncDownloader r;
        r.m_sDownloadFile = path.wstring();
        r.m_nResumeOffset = tc.offset;
        if (pastEnd) {
            // Nothing is created, extended or cut: the disk is as it was.
            EXPECT_EQ(OpenRequest(r, c), kResumeOffsetPastEnd);
            EXPECT_FALSE(r.m_DownloadFile.IsOpen());
            // A refused row must neither create the missing file nor remove the existing one, so
            // existence has to match what the row started with.
            EXPECT_EQ(std::filesystem::exists(path), tc.existing != SIZE_MAX);
            if (tc.existing != SIZE_MAX) {
                EXPECT_EQ(ReadFileBytes(path), before);
                EXPECT_FALSE(IsHeldOpen(path));
            }
            continue;
        }
        ASSERT_EQ(OpenRequest(r, c), S_OK);
        ASSERT_TRUE(r.m_DownloadFile.IsOpen());
        const BYTE marker = 0xA5;
        if (tc.offset == 0 && tc.existing != SIZE_MAX) {
            // A whole download into a file that is there goes to a replacement beside it: the
            // file stays as it was, held, until the exchange succeeds, and without a success
            // the replacement goes.
            EXPECT_EQ(ReadFileBytes(path), before);
            EXPECT_TRUE(IsHeldOpen(path));
            // This byte goes into the replacement, which is why the unchanged contents checked
            // after the release say something: a direct write would have shown up in the file.
            ASSERT_EQ(r.StoreReceivedData(&marker, 1), S_OK);
            r.ReleaseResources();
            EXPECT_EQ(ReadFileBytes(path), before);
            // The rows' own files start with "download-", so a name with a leading dot can only be
            // a leftover replacement. The directory is shared by the rows, so the listing covers
            // earlier rows too.
            for (const auto& entry : std::filesystem::directory_iterator(dir.Path(""))) {
                EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
            }
            continue;
        }
        // The "creates" row also arrives here: with no file to protect, the download is written
        // under its final name, and the size is 0 before the first byte.
        EXPECT_EQ(FileSize(path), tc.offset);
        // The pointer is at the offset: the next byte stored lands there.
        ASSERT_EQ(r.StoreReceivedData(&marker, 1), S_OK);
        r.ReleaseResources();
        const auto after = ReadFileBytes(path);
        // One marker byte after the offset: 501 bytes for "cuts", 1001 for "keeps" and 1 for
        // "creates".
        ASSERT_EQ(after.size(), tc.offset + 1);
        EXPECT_EQ(after.back(), marker);
        // The part before the offset must survive byte for byte. The size and the marker alone
        // would also pass if the file had been emptied and extended again.
        EXPECT_TRUE(std::equal(before.begin(), before.begin() + tc.offset, after.begin()));
    }
}

TEST(RequestObject, NonAsciiPathsSurviveTheConversion)
{
    TempDir dir;
    OfflineConnection c;
    CAsyncDownloader r;
    // The folder's name is ASCII; the file's is not.
    r.m_sDownloadFile = dir.WidePath("") + L"/t\u00e9l\u00e9chargement-\u4e0b\u8f7d.bin";
    ASSERT_EQ(OpenRequest(r, c), S_OK);
    r.ReleaseResources();
    // The expected name is spelled as UTF-8 bytes, so the check does not go through the conversion
    // under test. The literal is split after \xa9 because a hex escape takes in as many hex digits
    // as follow, and the "c" of "chargement" is one.
    EXPECT_TRUE(std::filesystem::exists(dir.Path("") / "t\xc3\xa9l\xc3\xa9" "chargement-\xe4\xb8\x8b\xe8\xbd\xbd.bin"));
}

// A refusal has to come before any file is touched. If the bad character were swapped for a
// substitute, the transfer would open, and perhaps overwrite, a different file that really exists.
TEST(RequestObject, PathsWithoutAnAnsiFormAreRefusedNeverReplaced)
{
    // Beside each refused path stands a file of the name a lenient conversion would make.
    struct Case {
        const wchar_t* name;
        bool upload;
    };
    const Case cases[] = {
        {L"a\xDCFF.bin", false},    // an unpaired surrogate
        {L"b\xD800.bin", true},
        {L"c\x110000.bin", false},  // past U+10FFFF
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.upload ? "upload" : "download");
        // A new directory for each row keeps the count at the end exact: five files are put in,
        // and five must be found.
        TempDir dir;
        OfflineConnection c;
        // The two substitutes a converter commonly uses are "?" and U+FFFD, the latter written
        // here as its UTF-8 bytes EF BF BD.
        for (const char* replacement : {"a?.bin", "b?.bin", "c?.bin", "a\xEF\xBF\xBD.bin", "b\xEF\xBF\xBD.bin"}) {
            WriteFileBytes(dir.Path(replacement), {'k', 'e', 'e', 'p'});
        }
        CAsyncDownloader r;
        (tc.upload ? r.m_sUploadFile : r.m_sDownloadFile) = dir.WidePath("") + L"/" + tc.name;
        // Stays S_OK when nothing is thrown, so a plain return from the open, even one with an
        // error code, fails the comparison below.
        HRESULT thrown = S_OK;
        try {
            OpenRequest(r, c);
        } catch (const CHResultError& e) {
            thrown = e.Result();
        }
        EXPECT_EQ(thrown, HResultFromWindowsError(ERROR_NO_UNICODE_TRANSLATION));
        // Releasing must also work on an object whose opening ended in an exception.
        r.ReleaseResources();
        size_t files = 0;
        // The count catches a file that was created, the contents catch one that was opened and
        // cut or overwritten.
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path(""))) {
            ++files;
            EXPECT_EQ(ReadFileBytes(entry.path()), (std::vector<BYTE>{'k', 'e', 'e', 'p'})) << entry.path();
        }
        EXPECT_EQ(files, 5u) << "nothing was created";
    }
}

// The download file is opened before the upload file, and a failure of the second does not undo
// the first. After a failed open the caller therefore still has to call ReleaseResources to let go
// of the download file.
TEST(RequestObject, MissingUploadFileFailsAndLeavesTheDownloadFileOpen)
{
    TempDir dir;
    OfflineConnection c;
    CAsyncDownloader r;
    r.m_sDownloadFile = dir.WidePath("download");
    r.m_sUploadFile = dir.WidePath("no-such-upload");
    EXPECT_EQ(OpenRequest(r, c), kFileNotFound);
    EXPECT_TRUE(r.m_bCallbackInstalled);
    EXPECT_EQ(r.m_ReadBuffer.size(), 8096u);
    EXPECT_TRUE(r.m_DownloadFile.IsOpen());
    EXPECT_TRUE(IsHeldOpen(dir.Path("download")));
    r.ReleaseResources();
    EXPECT_FALSE(r.m_DownloadFile.IsOpen());
    EXPECT_FALSE(IsHeldOpen(dir.Path("download")));
}

// The first object must stay alive and unreleased until the second has tried, since its open file
// is what causes the refusal.
TEST(RequestObject, HeldDownloadFileGivesTheSharingViolation)
{
    TempDir dir;
    OfflineConnection c;
    CAsyncDownloader first;
    first.m_sDownloadFile = dir.WidePath("shared");
    ASSERT_EQ(OpenRequest(first, c), S_OK);
    CAsyncDownloader second;
    second.m_sDownloadFile = dir.WidePath("shared");
    EXPECT_EQ(OpenRequest(second, c), kSharingViolation);
    EXPECT_FALSE(second.m_DownloadFile.IsOpen());
}

struct UploadSizeCase {
    ULONGLONG size;
};

TEST(RequestObject, UploadFileIsMeasuredInSixtyFourBits)
{
    TempDir dir;
    OfflineConnection c;
    // The sizes sit on the edges: an empty file, one byte more than the 8096-byte buffer, and both
    // sides of the 32-bit limit. Cut to 32 bits, 0x100000000 would read as 0 and 0x1234567890 as
    // 0x34567890.
    for (ULONGLONG size : {0ull, 8097ull, 0xFFFFFFFFull, 0x100000000ull, 0x1234567890ull}) {
        SCOPED_TRACE(size);
        const auto path = dir.Path("upload-" + std::to_string(size));
        // A sparse file reports its full length without taking up that much disk, which makes the
        // sizes of 4 GiB and more practical.
        vantrel_test::MakeSparseFile(path, size);
        CAsyncDownloader r;
        r.m_sUploadFile = path.wstring();
        ASSERT_EQ(OpenRequest(r, c), S_OK);
        EXPECT_TRUE(r.m_UploadFile.IsOpen());
        EXPECT_EQ(r.m_nUploadFileSize, size);
        // The buffer does not depend on the file's size; the empty file gets one too.
        EXPECT_EQ(r.m_UploadBuffer, std::vector<BYTE>(8096, 0));
        r.ReleaseResources();
        std::filesystem::remove(path);
    }
}

// A caller may set the memory body before opening the request. Opening clears the optional data
// but leaves the body alone, while ReleaseResources drops both, so the body has to be set again
// for a later transfer.
TEST(RequestObject, MemoryBodyBeforeInitializeIsKeptAndStaysUntilRelease)
{
    OfflineConnection c;
    const BYTE block[300] = {};
    CAsyncDownloader r;
    r.m_pUploadData = block;
    r.m_dwUploadDataSize = sizeof(block);
    r.m_pOptionalData = const_cast<BYTE*>(block);
    r.m_dwOptionalDataSize = 5;
    ASSERT_EQ(OpenRequest(r, c), S_OK);
    EXPECT_EQ(r.m_pUploadData, block);
    EXPECT_EQ(r.m_dwUploadDataSize, sizeof(block));
    // 300, the memory body alone: the 5 optional bytes set above do not count.
    EXPECT_EQ(r.GetRequestTotalLength(), sizeof(block));
    // The rest of the send's bookkeeping is cleared as before.
    EXPECT_EQ(r.m_pOptionalData, nullptr);
    EXPECT_EQ(r.m_dwOptionalDataSize, 0u);

    // The fields get values other than their defaults, so that after the release a cleared field
    // can be told from a kept one.
    r.m_pUploadData = block;
    r.m_dwUploadDataSize = sizeof(block);
    r.m_pOptionalData = const_cast<BYTE*>(block);
    r.m_dwOptionalDataSize = 5;
    r.m_nBytesUploaded = 9;
    r.m_nBytesReceived = 11;
    r.m_ResponseBody = {1, 2, 3};
    r.m_LastStatusCode = 200;
    r.m_ContentLength = 3;
    r.m_dwProxyAuthSchemeInUse = 8;
    r.m_nStartTick = 1234;
    r.ReleaseResources();
    EXPECT_EQ(r.m_pUploadData, nullptr);
    EXPECT_EQ(r.m_dwUploadDataSize, 0u);
    EXPECT_EQ(r.m_pOptionalData, nullptr);
    EXPECT_EQ(r.m_dwOptionalDataSize, 0u);
    // The two counters part ways here: the uploaded count is reset with the send's bookkeeping,
    // while the received count belongs to the results and stays 11.
    EXPECT_EQ(r.m_nBytesUploaded, 0u);
    EXPECT_TRUE(r.m_ReadBuffer.empty());
    // The results of the finished transfer stay readable.
    EXPECT_EQ(r.m_nBytesReceived, 11u);
    EXPECT_EQ(r.m_ResponseBody, (std::vector<BYTE>{1, 2, 3}));
    EXPECT_EQ(r.m_LastStatusCode, 200u);
    EXPECT_EQ(r.m_ContentLength, 3u);
    EXPECT_EQ(r.m_dwProxyAuthSchemeInUse, 8u);
    EXPECT_EQ(r.m_nStartTick, 1234u);
    // ReleaseResources lets go of files and buffers but not of the request handle or its callback;
    // closing those takes Close, another opening or the destructor.
    EXPECT_NE(r.m_hInternet, nullptr);
    EXPECT_TRUE(r.m_bCallbackInstalled);

    r.ReleaseResources();  // a second time changes nothing
    EXPECT_EQ(r.m_ResponseBody, (std::vector<BYTE>{1, 2, 3}));
    EXPECT_NE(r.m_hInternet, nullptr);
}

TEST(RequestObject, DeleteDownloadFileResults)
{
    TempDir dir;
    OfflineConnection c;
    CAsyncDownloader r;
    ASSERT_EQ(OpenRequest(r, c), S_OK);
    EXPECT_EQ(r.DeleteDownloadFile(), S_OK);  // no path: nothing to do

    // The path is changed after opening, so no file is held and the result comes from the disk
    // alone.
    r.m_sDownloadFile = dir.WidePath("missing");
    EXPECT_EQ(r.DeleteDownloadFile(), kFileNotFound);

    r.Close();
    r.m_sDownloadFile = dir.WidePath("held");
    ASSERT_EQ(OpenRequest(r, c), S_OK);
    EXPECT_EQ(r.DeleteDownloadFile(), kSharingViolation);  // still open without sharing
    EXPECT_TRUE(std::filesystem::exists(dir.Path("held")));
    // The path outlives the release, which is what lets the deletion below find the file. The
    // order matters: release first, then delete.
    r.ReleaseResources();
    EXPECT_EQ(r.DeleteDownloadFile(), S_OK);
    EXPECT_FALSE(std::filesystem::exists(dir.Path("held")));
}

// A failed resumed transfer gives the file back as it was before, instead of deleting what
// earlier transfers had stored.
TEST(RequestObject, DeleteDownloadFileCutsBackWhenResuming)
{
    TempDir dir;
    OfflineConnection c;
    const auto path = dir.Path("resumed");
    const auto before = PatternBytes(4000);
    WriteFileBytes(path, before);

    CAsyncDownloader r;
    r.m_sDownloadFile = path.wstring();
    r.m_nResumeOffset = 1500;
    ASSERT_EQ(OpenRequest(r, c), S_OK);
    const auto chunk = PatternBytes(700, 9);
    // Stored at the offset, the 700 bytes make the file 1500 + 700 = 2200 long, the size seen
    // after the release.
    ASSERT_EQ(r.StoreReceivedData(chunk.data(), static_cast<DWORD>(chunk.size())), S_OK);
    EXPECT_EQ(r.DeleteDownloadFile(), kSharingViolation);  // the rules of deletion stay
    r.ReleaseResources();
    EXPECT_EQ(FileSize(path), 2200u);
    // The resume offset is still set after the release and selects cutting over removal: 2200
    // bytes go back to 1500. The 2500 old bytes beyond the offset were already lost when the
    // request was opened.
    EXPECT_EQ(r.DeleteDownloadFile(), S_OK);
    EXPECT_EQ(ReadFileBytes(path), std::vector<BYTE>(before.begin(), before.begin() + 1500));

    // A file that someone left shorter than the offset is not the library's to cut or remove.
    WriteFileBytes(path, PatternBytes(100));
    // 100 bytes are fewer than the offset of 1500, so there is nothing to cut. Extending the file
    // to the offset would be just as wrong as deleting it.
    EXPECT_EQ(r.DeleteDownloadFile(), S_OK);
    EXPECT_EQ(ReadFileBytes(path), PatternBytes(100));
    std::filesystem::remove(path);
    EXPECT_EQ(r.DeleteDownloadFile(), kFileNotFound);
}

TEST(RequestObject, ReinitializeAfterCloseServesTheNextTransfer)
{
    TempDir dir;
    OfflineConnection c;
    CAsyncDownloader r;
    r.m_sDownloadFile = dir.WidePath("again");
    ASSERT_EQ(OpenRequest(r, c), S_OK);
    r.ReleaseResources();
    // Kept so that the closed handle can be probed later; the release before it leaves the handle
    // in place.
    HINTERNET first = r.m_hInternet;
    ASSERT_NE(first, nullptr);
    r.Close();
    ASSERT_EQ(OpenRequest(r, c), S_OK);
    EXPECT_NE(r.m_hInternet, nullptr);
    EXPECT_NE(r.m_hInternet, first);
    EXPECT_TRUE(r.m_DownloadFile.IsOpen());
    // The old handle was closed: the platform no longer knows it, while the new one answers.
    SetLastError(0);
    // The last error is set to 0 just before, so the ERROR_INVALID_HANDLE read afterwards must
    // come from this call.
    EXPECT_EQ(WinHttpSetStatusCallback(first, nullptr, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0),
              WINHTTP_INVALID_STATUS_CALLBACK);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The function returns the callback that was registered before. Getting the thunk back shows
    // that the second opening had installed it on the new handle.
    EXPECT_EQ(WinHttpSetStatusCallback(r.m_hInternet, &CHandle::StatusCallbackThunk,
                                       WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0),
              &CHandle::StatusCallbackThunk);
}

TEST(RequestObject, InitializeAgainClosesTheHandleItReplaces)
{
    TempDir dir;
    // Runs once with a synchronous and once with an asynchronous session, since the replaced
    // handle must be closed in both modes.
    for (DWORD flags : {0u, static_cast<DWORD>(WINHTTP_FLAG_ASYNC)}) {
        SCOPED_TRACE(flags);
        OfflineConnection c(flags);
        CAsyncDownloader r;
        r.m_sDownloadFile = dir.WidePath("again");
        ASSERT_EQ(OpenRequest(r, c), S_OK);
        // The baseline is taken after the first opening, so it already includes this request's
        // handle. A replaced handle left open would raise the count by one in the first round.
        const size_t live = vantrel::http::LiveHandleCount();
        HINTERNET previous = nullptr;
        for (int i = 0; i < 2000; ++i) {
            previous = r.m_hInternet;
            ASSERT_EQ(OpenRequest(r, c), S_OK) << i;  // no Close in between
            ASSERT_NE(r.m_hInternet, previous);
            ASSERT_EQ(vantrel::http::LiveHandleCount(), live) << i;
        }
        // The handle replaced last is gone for the platform.
        SetLastError(0);
        EXPECT_EQ(WinHttpSetStatusCallback(previous, nullptr, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0),
                  WINHTTP_INVALID_STATUS_CALLBACK);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        // Another opening has to let go of the object's own hold on the file first, or it would
        // run into the sharing violation that a second object gets.
        EXPECT_TRUE(r.m_DownloadFile.IsOpen());
        r.ReleaseResources();
    }
}

TEST(RequestObject, DestroyingANeverInitializedObjectTouchesNothing)
{
    auto* r = new CSyncDownloader();
    // Deleting through the base pointer relies on a virtual destructor in the base class; without
    // one the delete would be undefined behaviour.
    CAsyncDownloader* base = r;
    delete base;  // through a base pointer, nothing to remove or close
    // There is no state left to check: reaching this line without a crash is the result.
    SUCCEED();
}

TEST(RequestObject, DestructorClosesBothFilesAndTheHandle)
{
    TempDir dir;
    OfflineConnection c;
    // The upload file has to exist beforehand, because opening fails on a missing one, whereas the
    // download file is created.
    vantrel_test::MakeSparseFile(dir.Path("up"), 10);
    // Declared outside the inner block so that the handle's value is still at hand once the object
    // is destroyed.
    HINTERNET handle = nullptr;
    {
        CAsyncDownloader r;
        r.m_sDownloadFile = dir.WidePath("down");
        r.m_sUploadFile = dir.WidePath("up");
        ASSERT_EQ(OpenRequest(r, c), S_OK);
        handle = r.m_hInternet;
        EXPECT_TRUE(IsHeldOpen(dir.Path("down")));
        EXPECT_TRUE(IsHeldOpen(dir.Path("up")));
    }
    EXPECT_FALSE(IsHeldOpen(dir.Path("down")));
    EXPECT_FALSE(IsHeldOpen(dir.Path("up")));
    DWORD feature = WINHTTP_DISABLE_REDIRECTS;
    // Setting an option fails on a closed handle, which shows that the destructor closed it
    // without any call to Close or ReleaseResources.
    EXPECT_FALSE(WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof feature));
}

TEST(RequestObject, RedirectSwitchIsAcceptedOnTheRequest)
{
    OfflineConnection c;
    CAsyncDownloader r;
    // Has to be set before opening. Only the acceptance of the option is checked here, as no
    // request is sent and no redirect is met.
    r.m_bDisableRedirects = true;
    EXPECT_EQ(OpenRequest(r, c), S_OK);
}

}  // namespace
