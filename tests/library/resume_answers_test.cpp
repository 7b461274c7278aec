// What a resumed download makes of each answer a server can give it: the file on disk ends as
// the server's file (or its correct first part), or the exchange fails and keeps what it had.
// Every row runs with both drivers against the project's test server (some over HTTPS, some
// against nginx); the evidence is the SHA-256 of the bytes on disk and the server's log.
#include <sys/xattr.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include "download_run.h"
#include "library_test_util.h"
#include "support/servers.h"

namespace {

using namespace Vantrel;

constexpr HRESULT kInvalidHeader = static_cast<HRESULT>(0x80072F79u);
constexpr HRESULT kInvalidServerResponse = static_cast<HRESULT>(0x80072F78u);
constexpr HRESULT kConnectionError = static_cast<HRESULT>(0x80072EFEu);
constexpr uint64_t kSeed = 41;
constexpr uint64_t kNoFile = ~0ull;

enum class Stored { None, ETag, LastModified };

struct Answer {
    const char* name;
    std::string options;             // the test server's switches for /bytes
    uint64_t size = 1000;            // the file on the server
    uint64_t offset = 500;           // the resume offset
    uint64_t existing = 500;         // the server file's first bytes on disk before; kNoFile
    Stored stored = Stored::None;    // the validator kept with the file before
    const wchar_t* headers = nullptr;  // the caller's header text instead of the library's
    bool tls = false;
    HRESULT hr = S_OK;
    EResumeOutcome outcome = EResumeOutcome::NotResumed;
    std::optional<uint64_t> kept{};  // the file afterwards holds the server file's first bytes;
                                     // nullopt: there is no file
};

std::ostream& operator<<(std::ostream& os, const Answer& a)
{
    return os << a.name;
}

std::string ETagOf(uint64_t size)
{
    return "\"v" + std::to_string(kSeed) + "-" + std::to_string(size) + "\"";
}

std::string LastModifiedText()
{
    return vantrel_test::TestServerLastModified(kSeed);
}

using vantrel_test::Attribute;

// The file holds the server file's first `existing` bytes, with the validator of `stored`
// kept for url as a download would have kept it.
void PrepareFile(const std::filesystem::path& file, const std::string& url, uint64_t existing,
                 Stored stored, uint64_t size)
{
    if (existing == kNoFile) {
        return;
    }
    vtest::WriteFile(file.string(), vtest::ExpectedBytes(existing, kSeed));
    if (stored == Stored::None) {
        return;
    }
    ASSERT_EQ(setxattr(file.c_str(), "user.xdg.origin.url", url.data(), url.size(), 0), 0);
    const bool bETag = stored == Stored::ETag;
    const std::string value = bETag ? ETagOf(size) : LastModifiedText();
    ASSERT_EQ(setxattr(file.c_str(), bETag ? "user.vantrel.etag" : "user.vantrel.last-modified",
                       value.data(), value.size(), 0),
              0);
}

void ExpectFile(const std::filesystem::path& file, const std::optional<uint64_t>& kept)
{
    if (!kept) {
        EXPECT_FALSE(std::filesystem::exists(file));
        return;
    }
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(std::filesystem::file_size(file), *kept);
    EXPECT_EQ(vtest::FileSha256(file.string()), vtest::ExpectedBytesSha256(*kept, kSeed));
}

class ResumeAnswer : public ::testing::TestWithParam<std::tuple<Answer, bool>> {
protected:
    void SetUp() override { setenv("SSL_CERT_FILE", vtest::TestCerts::Shared().CaFile().c_str(), 1); }
};

TEST_P(ResumeAnswer, EndsInTheServersFileOrKeepsThePrefix)
{
    const Answer& a = std::get<0>(GetParam());
    const bool bAsync = std::get<1>(GetParam());
    vantrel_test::TempDir dir;
    const std::filesystem::path file = dir.Path("download.bin");
    const std::string tag = vtest::UniqueTag();
    vtest::PythonServer& server =
        a.tls ? vtest::PythonServer::SharedTls() : vtest::PythonServer::Shared();
    const std::string url = server.Url("/bytes/" + tag + ".bin?size=" + std::to_string(a.size) +
                                       "&seed=" + std::to_string(kSeed) + "&" + a.options +
                                       "&tag=" + tag);
    PrepareFile(file, url, a.existing, a.stored, a.size);

    std::wstring sHeaders = a.headers != nullptr ? a.headers : L"";
    const vantrel_test::DownloadRun run = vantrel_test::RunDownload(
        url, file.string(), bAsync, a.offset, L"", L"", a.headers != nullptr ? &sHeaders : nullptr);
    EXPECT_EQ(run.hr, a.hr);
    EXPECT_EQ(run.outcome, a.outcome);
    ExpectFile(file, a.kept);

    // One request, with the Range asked for and the validator offered.
    const auto log = server.RequestLog(tag);
    ASSERT_EQ(log.size(), 1u);
    if (a.headers == nullptr) {
        EXPECT_EQ(log[0].Header("range"),
                  a.offset != 0 ? "bytes=" + std::to_string(a.offset) + "-" : "");
    }
    EXPECT_EQ(log[0].HasHeader("if-range"), a.stored != Stored::None);

    // A verified part leaves its validator for the next resume; a restart keeps the new one.
    if (a.kept && a.outcome == EResumeOutcome::Verified) {
        EXPECT_EQ(Attribute(file, a.stored == Stored::ETag ? "user.vantrel.etag"
                                                           : "user.vantrel.last-modified"),
                  a.stored == Stored::ETag ? ETagOf(a.size) : LastModifiedText());
    }
    if (a.kept && (a.outcome == EResumeOutcome::Restarted ||
                   a.outcome == EResumeOutcome::RestartedWholeBody)) {
        EXPECT_EQ(Attribute(file, "user.vantrel.etag"), ETagOf(a.size));
    }
}

std::string Name(const ::testing::TestParamInfo<std::tuple<Answer, bool>>& info)
{
    return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Async" : "Sync");
}

// Any 2xx but 206 to a resume: the whole representation starts the file over; no body or a
// delta fails and keeps the first part.
const Answer kStatusAnswers[] = {
    {.name = "Whole200", .options = "norange=1", .outcome = EResumeOutcome::RestartedWholeBody,
     .kept = 1000},
    {.name = "Created201", .options = "status=201", .outcome = EResumeOutcome::RestartedWholeBody,
     .kept = 1000},
    {.name = "Accepted202", .options = "status=202", .stored = Stored::ETag,
     .outcome = EResumeOutcome::Restarted, .kept = 1000},
    {.name = "NonAuthoritative203", .options = "status=203", .stored = Stored::LastModified,
     .outcome = EResumeOutcome::Restarted, .kept = 1000},
    {.name = "Created201Chunked", .options = "status=201&chunked=1&chunk=333",
     .outcome = EResumeOutcome::RestartedWholeBody, .kept = 1000},
    {.name = "NoContent204", .options = "status=204", .hr = kInvalidHeader, .kept = 500},
    {.name = "ResetContent205", .options = "status=205", .stored = Stored::ETag,
     .hr = kInvalidHeader, .kept = 500},
    {.name = "ImUsed226", .options = "status=226", .hr = kInvalidHeader, .kept = 500},
    {.name = "ImUsed226WithValidator", .options = "status=226", .stored = Stored::ETag,
     .hr = kInvalidHeader, .kept = 500},
};
INSTANTIATE_TEST_SUITE_P(StatusAnswers, ResumeAnswer,
                         ::testing::Combine(::testing::ValuesIn(kStatusAnswers), ::testing::Bool()),
                         Name);

// A 206 holds exactly the bytes of its Content-Range (500 here), however it is framed; after a
// verified one a failure keeps what was stored, else the file goes back to the offset.
const Answer kFraming[] = {
    {.name = "ChunkedExact", .options = "chunked=1", .stored = Stored::ETag,
     .outcome = EResumeOutcome::Verified, .kept = 1000},
    {.name = "ChunkedTooManyVerified", .options = "chunked=1&rangebody=800",
     .stored = Stored::ETag, .hr = kInvalidServerResponse, .outcome = EResumeOutcome::Verified,
     .kept = 1000},
    {.name = "ChunkedTooManyInTinyChunks", .options = "chunked=1&chunk=7&rangebody=503",
     .stored = Stored::ETag, .hr = kInvalidServerResponse, .outcome = EResumeOutcome::Verified,
     .kept = 1000},
    {.name = "ChunkedTooManyUnverified", .options = "chunked=1&rangebody=800",
     .hr = kInvalidServerResponse, .outcome = EResumeOutcome::NotVerifiedNoValidator, .kept = 500},
    {.name = "ChunkedTooFewVerified", .options = "chunked=1&rangebody=200",
     .stored = Stored::ETag, .hr = kConnectionError, .outcome = EResumeOutcome::Verified,
     .kept = 700},
    {.name = "ChunkedTooFewUnverified", .options = "chunked=1&rangebody=200",
     .hr = kConnectionError, .outcome = EResumeOutcome::NotVerifiedNoValidator, .kept = 500},
    {.name = "ChunkedEmpty", .options = "chunked=1&rangebody=0", .stored = Stored::ETag,
     .hr = kConnectionError, .outcome = EResumeOutcome::Verified, .kept = 500},
    {.name = "CloseDelimitedExact", .options = "nolength=1",
     .outcome = EResumeOutcome::NotVerifiedNoValidator, .kept = 1000},
    {.name = "CloseDelimitedTooManyVerified", .options = "nolength=1&rangebody=800",
     .stored = Stored::LastModified, .hr = kInvalidServerResponse,
     .outcome = EResumeOutcome::Verified, .kept = 1000},
    {.name = "CloseDelimitedTooFewVerified", .options = "nolength=1&rangebody=200",
     .stored = Stored::ETag, .hr = kConnectionError, .outcome = EResumeOutcome::Verified,
     .kept = 700},
    {.name = "CloseDelimitedTooFewUnverified", .options = "nolength=1&rangebody=200",
     .hr = kConnectionError, .outcome = EResumeOutcome::NotVerifiedNoValidator, .kept = 500},
    // A Content-Length that disagrees with the range is refused before any byte is stored.
    {.name = "LengthDisagrees", .options = "rangebody=800", .stored = Stored::ETag,
     .hr = kInvalidHeader, .kept = 500},
    {.name = "HttpsChunkedTooManyVerified", .options = "chunked=1&rangebody=800",
     .stored = Stored::ETag, .tls = true, .hr = kInvalidServerResponse,
     .outcome = EResumeOutcome::Verified, .kept = 1000},
    {.name = "HttpsCloseDelimitedTooFewUnverified", .options = "nolength=1&rangebody=200",
     .tls = true, .hr = kConnectionError, .outcome = EResumeOutcome::NotVerifiedNoValidator,
     .kept = 500},
    {.name = "HttpsChunkedExact", .options = "chunked=1", .stored = Stored::ETag, .tls = true,
     .outcome = EResumeOutcome::Verified, .kept = 1000},
};
INSTANTIATE_TEST_SUITE_P(Framing, ResumeAnswer,
                         ::testing::Combine(::testing::ValuesIn(kFraming), ::testing::Bool()), Name);

// A 206 that stops before the known end is not the whole file: it fails once its bytes are
// stored, and keeps them when verified. With an unknown total its own end is the end.
const Answer kShortParts[] = {
    {.name = "StopsEarlyVerified", .options = "rangemax=500", .size = 2000,
     .stored = Stored::ETag, .hr = kInvalidServerResponse, .outcome = EResumeOutcome::Verified,
     .kept = 1000},
    {.name = "StopsEarlyChunkedVerified", .options = "rangemax=500&chunked=1", .size = 2000,
     .stored = Stored::LastModified, .hr = kInvalidServerResponse,
     .outcome = EResumeOutcome::Verified, .kept = 1000},
    {.name = "StopsEarlyUnverified", .options = "rangemax=500", .size = 2000,
     .hr = kInvalidServerResponse, .outcome = EResumeOutcome::NotVerifiedNoValidator, .kept = 500},
    {.name = "StopsEarlyWithTooMany", .options = "rangemax=500&rangebody=600&chunked=1",
     .size = 2000, .stored = Stored::ETag, .hr = kInvalidServerResponse,
     .outcome = EResumeOutcome::Verified, .kept = 1000},
    {.name = "ReachesTheEnd", .options = "rangemax=1500", .size = 2000, .stored = Stored::ETag,
     .outcome = EResumeOutcome::Verified, .kept = 2000},
    {.name = "UnknownTotal", .options = "crange=bytes%20500-999/*&rangebody=500", .size = 2000,
     .stored = Stored::ETag, .outcome = EResumeOutcome::Verified, .kept = 1000},
    {.name = "UnknownTotalTooFew", .options = "crange=bytes%20500-999/*&rangebody=400&nolength=1",
     .size = 2000, .hr = kConnectionError, .outcome = EResumeOutcome::NotVerifiedNoValidator,
     .kept = 500},
    {.name = "HttpsStopsEarlyVerified", .options = "rangemax=500", .size = 2000,
     .stored = Stored::ETag, .tls = true, .hr = kInvalidServerResponse,
     .outcome = EResumeOutcome::Verified, .kept = 1000},
    {.name = "HttpsStopsEarlyUnverifiedChunked", .options = "rangemax=500&chunked=1",
     .size = 2000, .tls = true, .hr = kInvalidServerResponse,
     .outcome = EResumeOutcome::NotVerifiedNoValidator, .kept = 500},
};
INSTANTIATE_TEST_SUITE_P(ShortParts, ResumeAnswer,
                         ::testing::Combine(::testing::ValuesIn(kShortParts), ::testing::Bool()),
                         Name);

// A 206 to a request that asked for no range is taken only when it covers the whole file; a
// caller's own Range gets its part.
const Answer kUnrangedAnswers[] = {
    {.name = "PartOfTheFile", .options = "status=206&crange=bytes%200-499/1000&rangebody=500",
     .offset = 0, .existing = kNoFile, .hr = kInvalidHeader},
    {.name = "WholeFile", .options = "status=206&crange=bytes%200-999/1000", .offset = 0,
     .existing = kNoFile, .kept = 1000},
    {.name = "WholeFileTooManyChunked",
     .options = "status=206&crange=bytes%200-999/1000&rangebody=1300&chunked=1", .offset = 0,
     .existing = kNoFile, .hr = kInvalidServerResponse},
    {.name = "UnknownTotal", .options = "status=206&crange=bytes%200-999/*", .offset = 0,
     .existing = kNoFile, .hr = kInvalidHeader},
    {.name = "NoContentRange", .options = "status=206", .offset = 0, .existing = kNoFile,
     .hr = kInvalidHeader},
    {.name = "CallersRange", .options = "", .offset = 0, .existing = kNoFile,
     .headers = L"Range: bytes=0-499\r\n", .kept = 500},
    {.name = "CallersRangeInLowerCase", .options = "", .offset = 0, .existing = kNoFile,
     .headers = L"X-Other: range: no\r\nrange: bytes=0-299\r\n", .kept = 300},
    {.name = "RangeOnlyInsideAnotherHeader", .options = "status=206&crange=bytes%200-499/1000",
     .offset = 0, .existing = kNoFile, .headers = L"X-Note: Range: bytes=0-499\r\n",
     .hr = kInvalidHeader},
};
INSTANTIATE_TEST_SUITE_P(UnrangedAnswers, ResumeAnswer,
                         ::testing::Combine(::testing::ValuesIn(kUnrangedAnswers), ::testing::Bool()),
                         Name);

// A resume at the file's own size: a 416 that names that size as the whole is success with
// the file untouched; any other 416 fails and keeps the file.
const Answer kRangeNotSatisfiable[] = {
    {.name = "AlreadyComplete", .options = "", .offset = 1000, .existing = 1000,
     .stored = Stored::ETag, .outcome = EResumeOutcome::AlreadyComplete, .kept = 1000},
    {.name = "AlreadyCompleteNoValidator", .options = "", .offset = 1000, .existing = 1000,
     .outcome = EResumeOutcome::AlreadyComplete, .kept = 1000},
    {.name = "ServerFileSmaller", .options = "", .size = 800, .offset = 1000, .existing = 1000,
     .hr = kInvalidHeader, .kept = 1000},
    {.name = "NoContentRange", .options = "status=416", .offset = 1000, .existing = 1000,
     .hr = kInvalidHeader, .kept = 1000},
    {.name = "OtherSizeNamed", .options = "status=416&header=Content-Range:bytes%20*/999",
     .offset = 1000, .existing = 1000, .hr = kInvalidHeader, .kept = 1000},
    {.name = "HttpsAlreadyComplete", .options = "", .offset = 1000, .existing = 1000,
     .stored = Stored::ETag, .tls = true, .outcome = EResumeOutcome::AlreadyComplete,
     .kept = 1000},
};
INSTANTIATE_TEST_SUITE_P(RangeNotSatisfiable, ResumeAnswer,
                         ::testing::Combine(::testing::ValuesIn(kRangeNotSatisfiable),
                                            ::testing::Bool()),
                         Name);

class ResumeDriver : public ::testing::TestWithParam<std::tuple<bool, bool>> {
protected:
    void SetUp() override { setenv("SSL_CERT_FILE", vtest::TestCerts::Shared().CaFile().c_str(), 1); }
};

// Parts that stop before the end, each verified: every resume at the file's size goes on from
// there, until the last part completes the file.
TEST_P(ResumeDriver, PartsThatStopEarlyAddUpToTheFile)
{
    const bool bTls = std::get<0>(GetParam());
    const bool bAsync = std::get<1>(GetParam());
    vantrel_test::TempDir dir;
    const std::filesystem::path file = dir.Path("download.bin");
    const std::string tag = vtest::UniqueTag();
    vtest::PythonServer& server =
        bTls ? vtest::PythonServer::SharedTls() : vtest::PythonServer::Shared();
    const std::string url = server.Url("/bytes/" + tag + ".bin?size=2000&seed=" +
                                       std::to_string(kSeed) + "&rangemax=600&tag=" + tag);
    PrepareFile(file, url, 500, Stored::ETag, 2000);
    for (const uint64_t offset : {500, 1100, 1700}) {
        const vantrel_test::DownloadRun run =
            vantrel_test::RunDownload(url, file.string(), bAsync, offset);
        const uint64_t end = std::min<uint64_t>(offset + 600, 2000);
        EXPECT_EQ(run.hr, end == 2000 ? S_OK : kInvalidServerResponse) << offset;
        EXPECT_EQ(run.outcome, EResumeOutcome::Verified) << offset;
        ExpectFile(file, end);
    }
    const auto log = server.RequestLog(tag);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].Header("range"), "bytes=500-");
    EXPECT_EQ(log[1].Header("range"), "bytes=1100-");
    EXPECT_EQ(log[2].Header("range"), "bytes=1700-");
    for (const auto& entry : log) {
        EXPECT_EQ(entry.Header("if-range"), ETagOf(2000));
    }
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, ResumeDriver,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Https" : "Http") +
                                    (std::get<1>(info.param) ? "Async" : "Sync");
                         });

// A 206 without Last-Modified proves nothing about the version that a stored Last-Modified
// names: appended, reported not verified, and the stored validator goes. One without the
// ETag offered is refused as before.
struct EvidenceCase {
    const char* name;
    Stored stored;
    bool changed;  // the server's file changed meanwhile (and it ignores If-Range)
    HRESULT hr;
    EResumeOutcome outcome;
};

std::ostream& operator<<(std::ostream& os, const EvidenceCase& c)
{
    return os << c.name;
}

const EvidenceCase kEvidence[] = {
    {"LastModifiedSameVersion", Stored::LastModified, false, S_OK,
     EResumeOutcome::NotVerifiedNoValidator},
    {"LastModifiedOtherVersion", Stored::LastModified, true, S_OK,
     EResumeOutcome::NotVerifiedNoValidator},
    {"ETagMissing", Stored::ETag, false, kInvalidHeader, EResumeOutcome::Refused},
};

class ResumeEvidence : public ::testing::TestWithParam<std::tuple<EvidenceCase, bool>> {};

TEST_P(ResumeEvidence, NoVerdictWithoutAValidatorInThePart)
{
    const EvidenceCase& c = std::get<0>(GetParam());
    const bool bAsync = std::get<1>(GetParam());
    constexpr uint64_t kSize = 4000;
    constexpr uint64_t kOffset = 1500;
    constexpr uint64_t kNewSeed = kSeed + 1;
    vantrel_test::TempDir dir;
    const std::filesystem::path file = dir.Path("download.bin");
    const std::string tag = vtest::UniqueTag();
    vtest::PythonServer& server = vtest::PythonServer::Shared();
    const auto putVersion = [&](uint64_t seed) {
        vtest::HttpGet(server.Port(), "/_version?name=" + tag + "&size=" + std::to_string(kSize) +
                                          "&seed=" + std::to_string(seed));
    };
    putVersion(c.changed ? kNewSeed : kSeed);
    const std::string url = server.Url("/bytes/" + tag + ".bin?version=" + tag +
                                       "&ifrange=ignore&partial_plain=1&tag=" + tag);
    PrepareFile(file, url, kOffset, c.stored, kSize);

    const vantrel_test::DownloadRun run =
        vantrel_test::RunDownload(url, file.string(), bAsync, kOffset);
    EXPECT_EQ(run.hr, c.hr);
    EXPECT_EQ(run.outcome, c.outcome);
    if (c.hr == S_OK) {
        // The tail is the server's current one, whichever version that is.
        EXPECT_EQ(vtest::FileSha256(file.string()),
                  vtest::Sha256Hex(vtest::ExpectedBytes(kOffset, kSeed) +
                                   vtest::ExpectedBytes(kSize - kOffset, c.changed ? kNewSeed : kSeed,
                                                        kOffset)));
        EXPECT_FALSE(Attribute(file, "user.vantrel.last-modified").has_value());
        EXPECT_FALSE(Attribute(file, "user.vantrel.etag").has_value());
        EXPECT_EQ(Attribute(file, "user.xdg.origin.url"), url);
    } else {
        ExpectFile(file, kOffset);
        EXPECT_EQ(Attribute(file, "user.vantrel.etag"), ETagOf(kSize));
    }
    const auto log = server.RequestLog(tag);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Header("range"), "bytes=" + std::to_string(kOffset) + "-");
    EXPECT_EQ(log[0].Header("if-range"),
              c.stored == Stored::ETag ? ETagOf(kSize) : LastModifiedText());
}

INSTANTIATE_TEST_SUITE_P(Table, ResumeEvidence,
                         ::testing::Combine(::testing::ValuesIn(kEvidence), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Async" : "Sync");
                         });

// A cancel in the middle of a 206: a verified part keeps every byte it stored, any other goes
// back to the offset.
class CancelledPart : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(CancelledPart, KeepsWhatAVerifiedPartStored)
{
    const bool bVerified = std::get<0>(GetParam());
    const bool bAsync = std::get<1>(GetParam());
    constexpr uint64_t kSize = 200000;
    constexpr uint64_t kSent = 20000;  // the part's bytes before the server stalls
    vantrel_test::TempDir dir;
    const std::filesystem::path file = dir.Path("download.bin");
    const std::string tag = vtest::UniqueTag();
    const std::string url = vtest::PythonServer::Shared().Url(
        "/bytes/" + tag + ".bin?size=" + std::to_string(kSize) + "&seed=" + std::to_string(kSeed) +
        "&stall_after=" + std::to_string(kSent) + "&stall_ms=60000&tag=" + tag);
    PrepareFile(file, url, 500, bVerified ? Stored::ETag : Stored::None, kSize);
    const vantrel_test::DownloadRun run =
        vantrel_test::RunDownload(url, file.string(), bAsync, 500, L"", L"", nullptr, 500 + kSent);
    EXPECT_EQ(run.hr, static_cast<HRESULT>(0x80072EF1u));
    EXPECT_EQ(run.outcome,
              bVerified ? EResumeOutcome::Verified : EResumeOutcome::NotVerifiedNoValidator);
    ExpectFile(file, bVerified ? 500 + kSent : 500);
    if (bVerified) {
        EXPECT_EQ(Attribute(file, "user.vantrel.etag"), ETagOf(kSize));
    }
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, CancelledPart,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Verified" : "NotVerified") +
                                    (std::get<1>(info.param) ? "Async" : "Sync");
                         });

// A subclass that takes every status as a success still gets a resume's answers judged.
class CAnyStatus : public vantrel_test::CWaitableDownload {
public:
    HRESULT CheckStatusCode() override { return S_OK; }
};

struct OverrideCase {
    const char* name;
    const char* options;
    HRESULT hr;
    EResumeOutcome outcome;
    uint64_t kept;
};

std::ostream& operator<<(std::ostream& os, const OverrideCase& c)
{
    return os << c.name;
}

const OverrideCase kOverrideCases[] = {
    {"ImUsed226", "status=226", kInvalidHeader, EResumeOutcome::NotResumed, 500},
    {"NoContent204", "status=204", kInvalidHeader, EResumeOutcome::NotResumed, 500},
    {"Created201", "status=201", S_OK, EResumeOutcome::RestartedWholeBody, 1000},
    {"ChunkedTooMany", "chunked=1&rangebody=800", kInvalidServerResponse,
     EResumeOutcome::NotVerifiedNoValidator, 500},
};

class OverriddenStatusCheck : public ::testing::TestWithParam<std::tuple<OverrideCase, bool>> {};

TEST_P(OverriddenStatusCheck, StillJudgesTheResumedAnswer)
{
    const OverrideCase& c = std::get<0>(GetParam());
    const bool bAsync = std::get<1>(GetParam());
    vantrel_test::TempDir dir;
    const std::filesystem::path file = dir.Path("download.bin");
    const std::string tag = vtest::UniqueTag();
    const std::string url = vtest::PythonServer::Shared().Url(
        "/bytes?size=1000&seed=" + std::to_string(kSeed) + "&" + c.options + "&tag=" + tag);
    PrepareFile(file, url, 500, Stored::None, 1000);
    const vantrel_test::DownloadRun run =
        vantrel_test::RunDownload<CAnyStatus>(url, file.string(), bAsync, 500);
    EXPECT_EQ(run.hr, c.hr);
    EXPECT_EQ(run.outcome, c.outcome);
    ExpectFile(file, c.kept);
    EXPECT_EQ(vtest::PythonServer::Shared().RequestLog(tag).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, OverriddenStatusCheck,
                         ::testing::Combine(::testing::ValuesIn(kOverrideCases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Async" : "Sync");
                         });

vtest::Nginx& SharedNginx()
{
    static vtest::Nginx nginx;
    return nginx;
}

// nginx answers a Range that starts at the file's size with 416 and "bytes */<size>": a
// complete file stays as it is, and one longer than the server's is not called complete.
class NginxWholeFile : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(NginxWholeFile, ResumeAtTheEnd)
{
    const bool bLonger = std::get<0>(GetParam());
    const bool bAsync = std::get<1>(GetParam());
    constexpr uint64_t kSize = 300000;
    vantrel_test::TempDir dir;
    const std::filesystem::path file = dir.Path("download.bin");
    const std::string name = "slow/" + vtest::UniqueTag() + ".bin";
    SharedNginx().AddBytesFile(name, kSize, kSeed);
    const uint64_t nOnDisk = bLonger ? kSize + 10 : kSize;
    vtest::WriteFile(file.string(), vtest::ExpectedBytes(nOnDisk, kSeed));

    const vantrel_test::DownloadRun run =
        vantrel_test::RunDownload(SharedNginx().Url("/" + name), file.string(), bAsync, nOnDisk);
    EXPECT_EQ(run.hr, bLonger ? kInvalidHeader : S_OK);
    EXPECT_EQ(run.outcome, bLonger ? EResumeOutcome::NotResumed : EResumeOutcome::AlreadyComplete);
    ExpectFile(file, nOnDisk);

    // nginx logs the request after its answer has gone out.
    std::istringstream accessLog(vtest::WaitForLog([] { return SharedNginx().AccessLog(); },
                                                   [&](const std::string& log) {
                                                       return log.find(name) != std::string::npos;
                                                   }));
    std::string line;
    size_t requests = 0;
    while (std::getline(accessLog, line)) {
        if (line.find(name) != std::string::npos) {
            ++requests;
            EXPECT_NE(line.find("\" 416 "), std::string::npos) << line;
            EXPECT_NE(line.find("range=\"bytes=" + std::to_string(nOnDisk) + "-\""),
                      std::string::npos)
                << line;
        }
    }
    EXPECT_EQ(requests, 1u);
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, NginxWholeFile,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "LongerThanServers"
                                                                        : "Complete") +
                                    (std::get<1>(info.param) ? "Async" : "Sync");
                         });

}  // namespace
