// The offline half of sending: header texts, total lengths, scheme choice, credentials and the
// judging of status codes that do not challenge.
#include "library_test_util.h"

namespace {

using namespace Vantrel;
using vantrel_test::OfflineConnection;
using vantrel_test::OpenRequest;
using vantrel_test::TempDir;

constexpr HRESULT kInvalidHeader = static_cast<HRESULT>(0x80072F79u);

struct HeaderCase {
    const char* name;
    ULONGLONG resumeOffset;
    long long uploadFileSize;  // -1: no upload file
    DWORD memoryBody;          // bytes of an in-memory body
    const wchar_t* headers;
    DWORD totalLength;
};

// Opens r with an upload file of that size (none for -1), made sparse under dir.
void OpenWithUploadFile(CAsyncDownloader& r, TempDir& dir, const OfflineConnection& c, const char* name,
                        long long uploadFileSize)
{
    if (uploadFileSize >= 0) {
        const auto path = dir.Path(std::string("upload-") + name);
        vantrel_test::MakeSparseFile(path, static_cast<ULONGLONG>(uploadFileSize));
        r.m_sUploadFile = path.wstring();
    }
    ASSERT_EQ(OpenRequest(r, c), S_OK);
}

TEST(RequestHeaders, TextAndTotalLengthFollowTheOpenSources)
{
    const HeaderCase cases[] = {
        {"nothing", 0, -1, 0, L"", 0},
        {"resume only", 1024, -1, 0, L"Range: bytes=1024-\r\n", 0},
        {"resume and upload", 1024, 5000, 0, L"Range: bytes=1024-\r\nContent-Length: 5000\r\n", 5000},
        {"empty upload file", 0, 0, 0, L"Content-Length: 0\r\n", 0},
        {"memory body", 0, -1, 300, L"", 300},
        {"file wins over memory", 0, 10, 300, L"Content-Length: 10\r\n", 10},
        {"largest 32-bit total", 0, 4294967295ll, 0, L"Content-Length: 4294967295\r\n", 4294967295u},
        {"past 32 bits", 0, 4294967296ll, 0, L"Content-Length: 4294967296\r\n", 0},
        {"past 32 bits, resumed", 18446744073709551615ull, 8589934593ll, 0,
         L"Range: bytes=18446744073709551615-\r\nContent-Length: 8589934593\r\n", 0},
    };
    TempDir dir;
    OfflineConnection c;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        CAsyncDownloader r;
        OpenWithUploadFile(r, dir, c, tc.name, tc.uploadFileSize);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        // Set after Initialize, so the download file is not cut to a huge offset.
        r.m_nResumeOffset = tc.resumeOffset;
        std::vector<BYTE> block(tc.memoryBody);
        r.m_pUploadData = block.data();
        r.m_dwUploadDataSize = tc.memoryBody;
        EXPECT_EQ(r.BuildRequestHeaders(), tc.headers);
        EXPECT_EQ(r.GetRequestTotalLength(), tc.totalLength);
    }
}

TEST(RequestHeaders, AnUploadPathWithoutAnOpenFileAnnouncesNothing)
{
    CAsyncDownloader r;
    r.m_sUploadFile = L"/not/opened";
    r.m_nUploadFileSize = 5000;
    EXPECT_EQ(r.BuildRequestHeaders(), L"");
    EXPECT_EQ(r.GetRequestTotalLength(), 0u);
}

struct SchemeCase {
    DWORD supported;
    DWORD chosen;
};

TEST(SelectAuthScheme, StrongestOfferedSchemeWins)
{
    const SchemeCase cases[] = {
        {0, 0},
        {1, 1},
        {9, 8},            // Basic and Digest: Digest
        {18, 16},          // NTLM and Negotiate: Negotiate
        {5, 4},            // Passport and Basic: Passport
        {2 | 8 | 1, 2},    // NTLM beats Digest and Basic
        {31, 16},
        {0xFFFFFFE0u, 0},  // only bits that are no scheme
        {0x100 | 8, 8},
    };
    CAsyncDownloader r;
    for (const auto& tc : cases) {
        for (DWORD first : {0u, 1u, 8u, 16u}) {
            for (DWORD target : {WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_TARGET_PROXY}) {
                EXPECT_EQ(r.SelectAuthScheme(tc.supported, first, target), tc.chosen)
                    << tc.supported << " first " << first << " target " << target;
            }
        }
    }
}

TEST(ApplyCredentials, EmptyUserNameSetsNothingAndAnUnknownTargetIsRefused)
{
    // No request handle: a call into the platform would fail, so S_FALSE shows none was made.
    CAsyncDownloader r;
    r.m_sServerPassword = L"secret";
    r.m_sProxyPassword = L"secret";
    EXPECT_EQ(r.ApplyCredentials(WINHTTP_AUTH_SCHEME_BASIC, 0, WINHTTP_AUTH_TARGET_SERVER), S_FALSE);
    EXPECT_EQ(r.ApplyCredentials(WINHTTP_AUTH_SCHEME_BASIC, 0, WINHTTP_AUTH_TARGET_PROXY), S_FALSE);
    r.m_sServerUserName = L"user";
    EXPECT_EQ(r.ApplyCredentials(WINHTTP_AUTH_SCHEME_BASIC, 0, 2), E_UNEXPECTED);
    EXPECT_LT(r.ApplyCredentials(WINHTTP_AUTH_SCHEME_BASIC, 0, WINHTTP_AUTH_TARGET_SERVER), 0);
}

TEST(SendRequest, FailedPreauthenticationStopsBeforeAnyReset)
{
    // Preauthentication with empty user names is no failure; a negative one stops the send
    // before anything is reset.
    CAsyncDownloader r;
    r.m_nBytesReceived = 5;
    r.m_ResponseBody = {1};
    r.m_LastStatusCode = 200;
    r.m_sServerUserName = L"user";  // and no request handle: the server credentials fail
    const HRESULT hr = r.SendRequest(nullptr, 0, L"");
    EXPECT_LT(hr, 0);
    EXPECT_EQ(r.m_nBytesReceived, 5u);
    EXPECT_EQ(r.m_ResponseBody.size(), 1u);
    EXPECT_EQ(r.m_LastStatusCode, 200u);
}

struct TotalCase {
    const char* name;
    DWORD optional;
    long long uploadFileSize;  // -1: no upload file
    DWORD memoryBody;
};

TEST(SendRequest, ATotalThatCannotBeAnnouncedIsRefusedBeforeSending)
{
    // The optional data and the body after them are announced together in 32 bits; a file past
    // 32 bits is announced by its Content-Length line alone, which cannot count optional data.
    const TotalCase cases[] = {
        {"optional and memory past 32 bits", 2, -1, 0xFFFFFFFFu},
        {"optional and file past 32 bits together", 1, 4294967295ll, 0},
        {"optional before a file past 32 bits", 1, 4294967296ll, 0},
    };
    TempDir dir;
    OfflineConnection c;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        CAsyncDownloader r;
        OpenWithUploadFile(r, dir, c, tc.name, tc.uploadFileSize);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        static const BYTE kNeverRead = 0;  // the send is refused before the block is read
        r.m_pUploadData = tc.memoryBody != 0 ? &kNeverRead : nullptr;
        r.m_dwUploadDataSize = tc.memoryBody;
        BYTE optional[2] = {1, 2};
        EXPECT_EQ(r.SendRequest(optional, tc.optional, r.BuildRequestHeaders()),
                  static_cast<HRESULT>(0x80070057u));
        EXPECT_FALSE(r.IsExchangeRunning());
        r.ReleaseResources();
    }
}

struct StatusCase {
    DWORD code;
    HRESULT expected;
};

TEST(CheckStatusCode, OnlyTwoHundredsSucceed)
{
    const StatusCase cases[] = {
        {200, S_OK}, {206, S_OK}, {299, S_OK}, {204, S_OK},
        {199, kInvalidHeader}, {300, kInvalidHeader}, {302, kInvalidHeader},
        {304, kInvalidHeader}, {404, kInvalidHeader}, {500, kInvalidHeader},
        {100, kInvalidHeader}, {0, kInvalidHeader}, {0xFFFFFFFFu, kInvalidHeader},
        {400, kInvalidHeader}, {402, kInvalidHeader}, {408, kInvalidHeader},
    };
    CAsyncDownloader r;
    for (const auto& tc : cases) {
        r.m_LastStatusCode = tc.code;
        EXPECT_EQ(r.CheckStatusCode(), tc.expected) << tc.code;
    }
    r.m_LastStatusCode.reset();
    EXPECT_THROW(r.CheckStatusCode(), std::bad_optional_access);
}

}  // namespace
