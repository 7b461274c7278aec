// Resumed downloads that must never splice two versions of a file. A real process downloads
// into a file and is killed with SIGKILL half-way; the file on the server may change; then this
// process resumes at the file's size with either driver. The evidence is the bytes and the
// extended attributes on disk and the If-Range headers that reached the server.
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <utime.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <thread>

#include "download_run.h"
#include "library/FileOps.h"
#include "library_test_util.h"
#include "support/servers.h"

namespace {

using namespace Vantrel;
using namespace std::chrono_literals;

// The HRESULT a refused resume has to end in, compared for the rows of kCases whose succeeds flag
// is false.
constexpr HRESULT kInvalidHeader = static_cast<HRESULT>(0x80072F79u);
// Both versions of a file have this same length, so length alone never tells them apart. The
// literal validators in kStoredCases spell out 2097152 and seed 71, and need to change together
// with these constants.
constexpr uint64_t kSize = 2 * 1024 * 1024;  // the test server stalls after the first MiB
constexpr uint64_t kOldSeed = 71;
constexpr uint64_t kNewSeed = 72;

vtest::Nginx& SharedNginx()
{
    // Built on the first call and shared by later ones until the process exits, so a run that
    // selects no nginx case never constructs it.
    static vtest::Nginx nginx;
    return nginx;
}

using vantrel_test::Attribute;

// Counts the names in the list that listxattr fills, where each name ends in a NUL. For "user.a"
// and "user.bc" the call gives 15 bytes: i goes 0, 7, 15 and the count is 2. A failed call gives
// -1, which skips the loop and counts as 0, the same as a file with no attributes.
size_t AttributeCount(const std::filesystem::path& path)
{
    char names[4096];
    const ssize_t n = listxattr(path.c_str(), names, sizeof names);
    size_t count = 0;
    for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) {
        ++count;
    }
    return count;
}

// A file system that keeps no attributes, for as long as the object lives.
class AttributeFault {
public:
    // Acts on the test process only; the child process gets its fault through its command line.
    explicit AttributeFault(int err) { SetFileExtendedAttributeFault(err); }
    ~AttributeFault() { SetFileExtendedAttributeFault(0); }
};

enum class Server { TestServer, Nginx };
enum class Bytes { Original, NewVersion, PrefixKept };

// One row of the table: how the server behaves, what happens between the kill and the resume, and
// what must then be found on disk and in the request log.
struct Case {
    const char* name;
    Server server;
    const char* options;  // the test server's validator options
    bool changed;         // the file changes on the server while the download is dead
    int fault;            // errno of every attribute call, 0 for none
    const char* stored;   // the validator attribute on disk after the kill, or null for none
    bool ifRange;         // the resume offers a validator
    EResumeOutcome outcome;
    bool succeeds;
    Bytes bytes;
};

// GoogleTest prints parameters through this operator; without it a failing row would show up as
// raw bytes.
std::ostream& operator<<(std::ostream& os, const Case& c)
{
    return os << c.name;
}

// Rows that change the file also have a stored validator, so the resume has something to compare:
// it restarts when the server honours If-Range and is refused when the server ignores it. Rows
// that end unverified leave the server's file unchanged, which is why the appended result can be
// expected to equal the original. Fault rows have a strong ETag on offer, yet nothing can be
// stored and so nothing is offered.
const Case kCases[] = {
    {"Unchanged", Server::TestServer, "validator=strong", false, 0, "user.vantrel.etag", true,
     EResumeOutcome::Verified, true, Bytes::Original},
    {"Changed", Server::TestServer, "validator=strong", true, 0, "user.vantrel.etag", true,
     EResumeOutcome::Restarted, true, Bytes::NewVersion},
    {"WeakETagOnly", Server::TestServer, "validator=weak", false, 0, nullptr, false,
     EResumeOutcome::NotVerifiedNoValidator, true, Bytes::Original},
    {"WeakETagWithLastModified", Server::TestServer, "validator=weak_date", false, 0,
     "user.vantrel.last-modified", true, EResumeOutcome::Verified, true, Bytes::Original},
    {"LastModifiedChanged", Server::TestServer, "validator=date", true, 0,
     "user.vantrel.last-modified", true, EResumeOutcome::Restarted, true, Bytes::NewVersion},
    {"NoValidator", Server::TestServer, "validator=none", false, 0, nullptr, false,
     EResumeOutcome::NotVerifiedNoValidator, true, Bytes::Original},
    {"IfRangeIgnored", Server::TestServer, "validator=strong&ifrange=ignore", true, 0,
     "user.vantrel.etag", true, EResumeOutcome::Refused, false, Bytes::PrefixKept},
    {"IfRangeIgnoredLastModified", Server::TestServer, "validator=date&ifrange=ignore", true, 0,
     "user.vantrel.last-modified", true, EResumeOutcome::Refused, false, Bytes::PrefixKept},
    {"NoAttributesNotSupported", Server::TestServer, "validator=strong", false, ENOTSUP, nullptr,
     false, EResumeOutcome::NotVerifiedNoAttributes, true, Bytes::Original},
    {"NoAttributesNotPermitted", Server::TestServer, "validator=strong", false, EPERM, nullptr,
     false, EResumeOutcome::NotVerifiedNoAttributes, true, Bytes::Original},
    {"NoAttributesAccessDenied", Server::TestServer, "validator=strong", false, EACCES, nullptr,
     false, EResumeOutcome::NotVerifiedNoAttributes, true, Bytes::Original},
    {"NginxUnchanged", Server::Nginx, "", false, 0, "user.vantrel.etag", true,
     EResumeOutcome::Verified, true, Bytes::Original},
    {"NginxChanged", Server::Nginx, "", true, 0, "user.vantrel.etag", true,
     EResumeOutcome::Restarted, true, Bytes::NewVersion},
};

// Writes one version of the nginx file; the modification time tells the versions apart in
// its ETag even within one second.
void PutNginxVersion(const std::string& name, uint64_t seed)
{
    // Rewriting the same name keeps the URL the same while its content changes, as a resumed
    // download would see it.
    SharedNginx().AddBytesFile(name, kSize, seed);
    const std::string path = SharedNginx().Docroot() + "/" + name;
    utimbuf times{};
    // Seed 71 gives 1600255600 and seed 72 gives 1600259200, an hour apart. nginx builds its ETag
    // from modification time and size, and the size is the same for both, so the time has to
    // differ.
    times.actime = times.modtime = static_cast<time_t>(1600000000 + seed * 3600);
    ASSERT_EQ(utime(path.c_str(), &times), 0);
}

// Registers content under the tag. Download URLs refer to it as version=tag, so a second call with
// another seed changes what the same URL serves. The request carries no tag parameter of its own,
// and the tests count only the download requests in the log for that tag.
void PutTestServerVersion(const std::string& tag, uint64_t seed)
{
    vtest::HttpGet(vtest::PythonServer::Shared().Port(),
                   "/_version?name=" + tag + "&size=" + std::to_string(kSize) +
                       "&seed=" + std::to_string(seed));
}

// Holds no state of its own. The parameter pairs a table row with the driver, true for async, and
// each test builds its own directory, tag and URL.
class KilledDownload : public ::testing::TestWithParam<std::tuple<Case, bool>> {};

TEST_P(KilledDownload, ResumesWithoutSplicing)
{
    const Case& c = std::get<0>(GetParam());
    const bool bAsync = std::get<1>(GetParam());
    vantrel_test::TempDir dir;
    const std::filesystem::path file = dir.Path("download.bin");
    const std::string tag = vtest::UniqueTag();

    std::string url;
    // The unique tag in the name is also what later picks this test's lines out of the access log
    // shared by the nginx cases.
    const std::string nginxName = "slow/" + tag + ".bin";
    if (c.server == Server::TestServer) {
        PutTestServerVersion(tag, kOldSeed);
        // The body pauses for 60 seconds after 1048576 of its 2097152 bytes. That leaves a wide
        // window in which the file has passed 256 KiB but cannot be complete. The tag at the end
        // files the requests under this test.
        url = vtest::PythonServer::Shared().Url(
            "/bytes/" + tag + ".bin?version=" + tag + "&" + c.options +
            "&stall_whole=1&stall_after=1048576&stall_ms=60000&tag=" + tag);
    } else {
        PutNginxVersion(nginxName, kOldSeed);
        url = SharedNginx().Url("/" + nginxName);
    }

    // The first download, in a process of its own, dies half-way.
    vtest::ChildProcess child;
    // The order is the one the child program reads: URL, file, driver, then the optional errno.
    // The child must use the same driver and the same URL as the resume, since a validator counts
    // only for the URL it was stored with.
    std::vector<std::string> argv = {VANTREL_RESUME_CHILD, url, file.string(),
                                     bAsync ? "async" : "sync"};
    if (c.fault != 0) {
        argv.push_back(std::to_string(c.fault));
    }
    child.Start(argv);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::error_code ec;
    // Until the file exists, file_size returns the largest possible value and sets ec, so the size
    // test alone would pass at once; ec is read after the call for that reason. The wait ends at
    // 256 KiB, at the deadline or when the child exits.
    while (!(std::filesystem::file_size(file, ec) >= 256 * 1024 && !ec) &&
           std::chrono::steady_clock::now() < deadline && child.Running()) {
        std::this_thread::sleep_for(10ms);
    }
    // Catches a child that finished or failed early. A timeout with the child still running gets
    // past this and is caught by the lower bound on offset.
    ASSERT_TRUE(child.Running()) << "the download ended before it could be killed";
    // The negative pid signals the whole process group, so the downloader dies along with the
    // process that started it. This needs the child to lead a group of its own.
    ASSERT_EQ(kill(-child.Pid(), SIGKILL), 0);
    child.Wait();
    // The downloader itself may still be on its way out, holding the file, after its keeper
    // has been reaped.
    const auto released = std::chrono::steady_clock::now() + 30s;
    // The size and bytes are read only after the last holder is gone, because a process still on
    // its way out could otherwise change the file between the checks and the resume.
    while (vantrel_test::IsHeldOpen(file) && std::chrono::steady_clock::now() < released) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(vantrel_test::IsHeldOpen(file)) << "the killed download still holds the file";

    // The size at the kill varies from run to run, so the range, the hashes and the log checks
    // below are all derived from this value.
    const uint64_t offset = std::filesystem::file_size(file);
    ASSERT_GE(offset, 256u * 1024);
    // Strictly less, because a complete file would leave nothing to resume.
    ASSERT_LT(offset, kSize);
    // Shows that the prefix was intact before the resume, so a wrong hash later can only come from
    // the resume itself.
    ASSERT_EQ(vtest::FileSha256(file.string()), vtest::ExpectedBytesSha256(offset, kOldSeed))
        << "the killed download left other bytes than the first part of the file";

    // What the killed download kept with the file, written before its first body byte.
    const std::optional<std::string> stored =
        c.stored != nullptr ? Attribute(file, c.stored) : std::nullopt;
    // With a fault set, neither the URL nor a validator may have reached the disk.
    if (c.fault != 0) {
        EXPECT_EQ(AttributeCount(file), 0u);
    } else {
        EXPECT_EQ(Attribute(file, "user.xdg.origin.url"), url);
        // At most one validator is kept. In WeakETagWithLastModified the ETag must be absent and
        // the date present; in rows where stored is null both must be absent.
        EXPECT_EQ(Attribute(file, "user.vantrel.etag").has_value(),
                  c.stored != nullptr && std::string(c.stored) == "user.vantrel.etag");
        EXPECT_EQ(Attribute(file, "user.vantrel.last-modified").has_value(),
                  c.stored != nullptr && std::string(c.stored) == "user.vantrel.last-modified");
    }

    // The change has to come after the kill and before the resume, so that the prefix on disk
    // belongs to seed 71 and the server now holds seed 72.
    if (c.changed) {
        if (c.server == Server::TestServer) {
            PutTestServerVersion(tag, kNewSeed);
        } else {
            PutNginxVersion(nginxName, kNewSeed);
        }
    }

    vantrel_test::DownloadRun run;
    {
        // The optional lets only fault rows set a fault, and the block lifts it as soon as the
        // resume returns, so it does not carry over into later tests in this process.
        std::optional<AttributeFault> fault;
        if (c.fault != 0) {
            fault.emplace(c.fault);
        }
        run = vantrel_test::RunDownload(url, file.string(), bAsync, offset);
    }
    // The outcome and the result are checked separately, since verified, restarted and unverified
    // downloads all end in S_OK.
    EXPECT_EQ(run.outcome, c.outcome);
    if (c.succeeds) {
        EXPECT_EQ(run.hr, S_OK);
    } else {
        EXPECT_EQ(run.hr, kInvalidHeader);
    }
    // Hashing the whole file is what exposes a splice: a first part from seed 71 followed by a
    // rest from seed 72 has the right length but matches neither expected hash.
    switch (c.bytes) {
    case Bytes::Original:
        EXPECT_EQ(vtest::FileSha256(file.string()), vtest::ExpectedBytesSha256(kSize, kOldSeed));
        break;
    case Bytes::NewVersion:
        EXPECT_EQ(vtest::FileSha256(file.string()), vtest::ExpectedBytesSha256(kSize, kNewSeed));
        break;
    case Bytes::PrefixKept:
        // Checked apart from the hash so that a failure shows whether the file grew or shrank, or
        // kept its size with other bytes.
        EXPECT_EQ(std::filesystem::file_size(file), offset);
        EXPECT_EQ(vtest::FileSha256(file.string()), vtest::ExpectedBytesSha256(offset, kOldSeed))
            << "the file must keep exactly the bytes it had before the resume";
        break;
    }
    // Nothing was written beside the user's file.
    size_t entries = 0;
    // A restart replaces the file, so any temporary file used on the way must be gone by now,
    // whether the resume succeeded or was refused.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path(""))) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
    if (c.fault != 0) {
        EXPECT_EQ(AttributeCount(file), 0u);
    }
    // After a restart the same attribute must hold a different value, for example "v72-2097152"
    // where "v71-2097152" was. A verified or refused resume must leave the stored value as it was.
    // Rows without a stored validator take neither branch.
    if (c.outcome == EResumeOutcome::Restarted) {
        const std::optional<std::string> now = Attribute(file, c.stored);
        EXPECT_TRUE(now.has_value() && now != stored) << "the new version's validator is kept";
    } else if (c.stored != nullptr) {
        EXPECT_EQ(Attribute(file, c.stored), stored);
    }

    // The resume asked for the rest, with If-Range only when a validator was kept.
    const std::string range = "bytes=" + std::to_string(offset) + "-";
    if (c.server == Server::TestServer) {
        const auto log = vtest::PythonServer::Shared().RequestLog(tag);
        // One request from the killed child and one from the resume. A third would mean that a
        // restart or a refusal had asked the server again.
        ASSERT_EQ(log.size(), 2u);
        EXPECT_FALSE(log[0].HasHeader("range"));
        EXPECT_EQ(log[1].Header("range"), range);
        EXPECT_EQ(log[1].HasHeader("if-range"), c.ifRange);
        if (c.ifRange) {
            // The offered value must be the stored one byte for byte. The "?" makes a missing
            // attribute fail the comparison instead of reading an empty optional.
            EXPECT_EQ(log[1].Header("if-range"), stored.value_or("?"));
        }
    } else {
        // The killed request may be logged after the resume: find the resume by its range,
        // once nginx has logged it (after its answer went out).
        const auto resumedLine = [&](const std::string& log) {
            // Returns the last line that has both this test's file name and the exact range, or an
            // empty string when there is none. The killed request had no range, so it cannot
            // match.
            std::istringstream lines(log);
            std::string line;
            std::string found;
            while (std::getline(lines, line)) {
                if (line.find(nginxName) != std::string::npos &&
                    line.find("range=\"" + range + "\"") != std::string::npos) {
                    found = line;
                }
            }
            return found;
        };
        // The same search serves as the condition for waiting and then extracts the line from the
        // log that the wait returned.
        const std::string resumed = resumedLine(vtest::WaitForLog(
            [] { return SharedNginx().AccessLog(); },
            [&](const std::string& log) { return !resumedLine(log).empty(); }));
        ASSERT_FALSE(resumed.empty()) << "no resumed request in the access log";
        // nginx writes a quote as \x22.
        std::string offered = stored.value_or("-");
        // A stored "abc" with its quotes becomes \x22abc\x22 before the comparison. Each
        // replacement puts in four characters, and the search moves on past them.
        for (size_t at = 0; (at = offered.find('"', at)) != std::string::npos; at += 4) {
            offered.replace(at, 1, "\\x22");
        }
        EXPECT_EQ(resumed.find("if_range=\"" + offered + "\"") != std::string::npos, c.ifRange)
            << resumed;
        // nginx logs an absent header as a dash, so this tells a request that sent If-Range from
        // one that did not, whatever the value was.
        EXPECT_EQ(resumed.find("if_range=\"-\"") == std::string::npos, c.ifRange) << resumed;
    }
}

// Thirteen rows with two drivers give 26 tests. The generated names, such as UnchangedAsync, must
// stay unique and free of punctuation, so a new row needs a name of its own in letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, KilledDownload,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Async" : "Sync");
                         });

// Attributes that the file carries before a resume, written by anyone: only a well-formed
// validator stored for this very URL is ever offered, and nothing from them reaches a header
// line unchecked.
struct StoredCase {
    const char* name;
    // When false, the file records the URL with "&other=1" added, so the validator belongs to
    // another address.
    bool sameUrl;
    // Null leaves the file with its recorded URL but no validator.
    const char* attribute;
    std::string value;  // "@etag" and "@date" stand for the server's current ones
    bool ifRange;
    EResumeOutcome outcome;
};

std::ostream& operator<<(std::ostream& os, const StoredCase& c)
{
    return os << c.name;
}

// The server's file stays the same in every row, so each download can complete and only the
// offered header and the outcome differ. HeaderInjection, WeakETag and Unquoted carry the current
// seed and size, so it is their form that rules them out and not an outdated value.
const StoredCase kStoredCases[] = {
    {"Matching", true, "user.vantrel.etag", "@etag", true, EResumeOutcome::Verified},
    {"MatchingDate", true, "user.vantrel.last-modified", "@date", true, EResumeOutcome::Verified},
    {"OtherUrl", false, "user.vantrel.etag", "@etag", false, EResumeOutcome::NotVerifiedNoValidator},
    {"HeaderInjection", true, "user.vantrel.etag", "\"v71-2097152\"\r\nX-Injected: 1", false,
     EResumeOutcome::NotVerifiedNoValidator},
    {"WeakETag", true, "user.vantrel.etag", "W/\"v71-2097152\"", false,
     EResumeOutcome::NotVerifiedNoValidator},
    {"Unquoted", true, "user.vantrel.etag", "v71-2097152", false,
     EResumeOutcome::NotVerifiedNoValidator},
    {"NotADate", true, "user.vantrel.last-modified", "yesterday", false,
     EResumeOutcome::NotVerifiedNoValidator},
    {"NoValidatorAttribute", true, nullptr, "", false, EResumeOutcome::NotVerifiedNoValidator},
};

// Needs no killed process: the test writes the partial file and its attributes directly, then
// resumes once with the driver chosen by the bool.
class StoredAttributes : public ::testing::TestWithParam<std::tuple<StoredCase, bool>> {};

TEST_P(StoredAttributes, OnlyAWellFormedValidatorForTheSameUrlIsOffered)
{
    const StoredCase& c = std::get<0>(GetParam());
    const bool bAsync = std::get<1>(GetParam());
    vantrel_test::TempDir dir;
    const std::filesystem::path file = dir.Path("download.bin");
    const std::string tag = vtest::UniqueTag();
    PutTestServerVersion(tag, kOldSeed);
    const std::string path = "/bytes/" + tag + ".bin?version=" + tag + "&tag=" + tag;
    const std::string url = vtest::PythonServer::Shared().Url(path);
    constexpr uint64_t kOffset = 300000;
    // The prefix comes from the same seed as the server's version, so appending bytes 300000 to
    // 2097151 yields the complete file even when no validator is offered.
    vtest::WriteFile(file.string(), vtest::ExpectedBytes(kOffset, kOldSeed));

    const std::string storedUrl = c.sameUrl ? url : url + "&other=1";
    // The length is passed explicitly and leaves out the terminating NUL, so the attribute holds
    // exactly the characters of the URL.
    ASSERT_EQ(setxattr(file.c_str(), "user.xdg.origin.url", storedUrl.data(), storedUrl.size(), 0), 0);
    std::string value = c.value;
    if (value == "@etag") {
        // Gives "v71-2097152" including the quotes, which is the strong ETag the test server sends
        // for this version.
        value = "\"v" + std::to_string(kOldSeed) + "-" + std::to_string(kSize) + "\"";
    } else if (value == "@date") {
        value = vantrel_test::TestServerLastModified(kOldSeed);
    }
    if (c.attribute != nullptr) {
        ASSERT_EQ(setxattr(file.c_str(), c.attribute, value.data(), value.size(), 0), 0);
    }

    const vantrel_test::DownloadRun run =
        vantrel_test::RunDownload(url, file.string(), bAsync, kOffset);
    // An unusable validator is not an error: the download goes on as a plain range request and
    // only the outcome reports that nothing was verified.
    EXPECT_EQ(run.hr, S_OK);
    EXPECT_EQ(run.outcome, c.outcome);
    EXPECT_EQ(vtest::FileSha256(file.string()), vtest::ExpectedBytesSha256(kSize, kOldSeed));

    const auto log = vtest::PythonServer::Shared().RequestLog(tag);
    // The partial file was written locally, so the resume is the only request under this tag.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Header("range"), "bytes=" + std::to_string(kOffset) + "-");
    EXPECT_EQ(log[0].HasHeader("if-range"), c.ifRange);
    if (c.ifRange) {
        EXPECT_EQ(log[0].Header("if-range"), value);
    }
    // A stored value sent as it stands would end the If-Range line at its CR LF and start a header
    // of its own, which would appear here.
    EXPECT_FALSE(log[0].HasHeader("x-injected"));
    // An unverified append keeps no validator: the first part's version is unknown.
    if (!c.ifRange) {
        // Planted validators must be gone as well, or the next resume would offer one for bytes it
        // never covered. The recorded URL is rewritten, which in the OtherUrl row means that
        // "&other=1" has disappeared.
        EXPECT_FALSE(Attribute(file, "user.vantrel.etag").has_value());
        EXPECT_FALSE(Attribute(file, "user.vantrel.last-modified").has_value());
        EXPECT_EQ(Attribute(file, "user.xdg.origin.url"), url);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StoredAttributes,
                         ::testing::Combine(::testing::ValuesIn(kStoredCases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Async" : "Sync");
                         });

// The parameter selects the driver, true for async.
class Resend : public ::testing::TestWithParam<bool> {};

// A challenge answered by sending the request again: the resent request offers the validator
// too, and the answer to it is what is judged.
TEST_P(Resend, OffersTheValidatorAgain)
{
    const bool bAsync = GetParam();
    vantrel_test::TempDir dir;
    const std::filesystem::path file = dir.Path("download.bin");
    const std::string tag = vtest::UniqueTag();
    PutTestServerVersion(tag, kOldSeed);
    // The content is the version registered under the tag, so the complete file is expected to
    // have kSize bytes, not the one byte that size=1 suggests.
    const std::string url = vtest::PythonServer::Shared().Url(
        "/auth/basic?size=1&version=" + tag + "&user=u&pass=p&tag=" + tag);
    constexpr uint64_t kOffset = 100000;
    vtest::WriteFile(file.string(), vtest::ExpectedBytes(kOffset, kOldSeed));
    const std::string etag = "\"v" + std::to_string(kOldSeed) + "-" + std::to_string(kSize) + "\"";
    // Both attributes are needed: the ETag is offered only if the recorded URL equals the one
    // being resumed.
    ASSERT_EQ(setxattr(file.c_str(), "user.xdg.origin.url", url.data(), url.size(), 0), 0);
    ASSERT_EQ(setxattr(file.c_str(), "user.vantrel.etag", etag.data(), etag.size(), 0), 0);

    const vantrel_test::DownloadRun run =
        vantrel_test::RunDownload(url, file.string(), bAsync, kOffset, L"u", L"p");
    EXPECT_EQ(run.hr, S_OK);
    EXPECT_EQ(run.outcome, EResumeOutcome::Verified);
    EXPECT_EQ(vtest::FileSha256(file.string()), vtest::ExpectedBytesSha256(kSize, kOldSeed));
    const auto log = vtest::PythonServer::Shared().RequestLog(tag);
    ASSERT_EQ(log.size(), 2u);
    // The first request goes out without credentials although they were supplied, and only the
    // answer to the challenge carries them. This order proves that a resend took place.
    EXPECT_EQ(log[0].auth, "none");
    EXPECT_EQ(log[1].auth, "ok");
    // Both requests must carry both headers. A resend without If-Range could not end as Verified,
    // and one without the range would ask for the whole file.
    for (const auto& entry : log) {
        EXPECT_EQ(entry.Header("range"), "bytes=" + std::to_string(kOffset) + "-");
        EXPECT_EQ(entry.Header("if-range"), etag);
    }
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, Resend, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Async" : "Sync"; });

// The accepted forms are the usual HTTP date, the older one with a full weekday and two-digit
// year, where 94 means 1994, and the C asctime layout, which pads a one-digit day with a space.
// The first three rows name the same moment, so they must give the same number of seconds.
TEST(HttpDate, TheThreeFormsAndNothingElse)
{
    const struct {
        const char* text;
        bool ok;
        long long seconds;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true, 784111777},
        {"Sun Nov  6 08:49:37 1994", true, 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
        {"Sun, 06 Nov 1994 08:49 GMT", false, 0},
        {"Sun, 32 Nov 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 Foo 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
        {"1994-11-06T08:49:37Z", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        // Starts at -1 so that a parser which accepts the text without writing a result fails,
        // even for the 1970 row whose correct answer is 0. For rejected text only the return value
        // is checked.
        long long seconds = -1;
        EXPECT_EQ(detail::ParseHttpDate(c.text, seconds), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }
}

}  // namespace
