// Only regular files are opened as download and upload files (a symbolic link to one is
// followed): a FIFO, a socket, a directory, a device or a dangling link is refused at once,
// before anything is sent and without waiting on the open; /dev/null alone is accepted as a
// download file, and is never cut, locked or removed. Evidence: the server's log and what
// stands on disk afterwards.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <thread>

#include "library_test_util.h"
#include "support/servers.h"

namespace {

using namespace Vantrel;

// The unsigned literals lie above the positive range of a 32-bit HRESULT, so they are cast. The
// values come out negative, and the sign is what the tests branch on to tell a refusal from a
// success.
constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002u);
constexpr HRESULT kDanglingLink = static_cast<HRESULT>(0x80070781u);
constexpr HRESULT kNotFound404 = static_cast<HRESULT>(0x80072F79u);

// One server serves the tests in this file, so each test puts a unique tag in its URLs and asks
// for the log by that tag. Without it the counts would mix requests of different tests.
vtest::PythonServer& Py()
{
    return vtest::PythonServer::Shared();
}

enum class Kind { Fifo, Socket, Directory, DevZero, DevNull, DanglingLink, LinkToFile };
enum class Role { Download, Upload };

// Makes the thing at path (in dir); returns the path to give the request.
std::string Make(Kind kind, const vantrel_test::TempDir& dir)
{
    // The two device kinds ignore this path and return a system path instead, leaving dir empty.
    const std::string path = dir.Path("thing").string();
    switch (kind) {
    case Kind::Fifo:
        // Nobody opens the other end, so a plain blocking open of this FIFO would wait for good. A
        // request that tried it would hang the test rather than fail it.
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        return path;
    case Kind::Socket: {
        const int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(s);  // the socket file stays
        return path;
    }
    case Kind::Directory:
        std::filesystem::create_directory(path);
        return path;
    case Kind::DevZero:
        return "/dev/zero";
    case Kind::DevNull:
        return "/dev/null";
    case Kind::DanglingLink:
        // The link's target is deliberately not created here. The test later checks that it is
        // still absent.
        std::filesystem::create_symlink(dir.Path("nowhere"), path);
        return path;
    case Kind::LinkToFile:
        // This text is hashed again by the upload check, so the two literals must stay the same.
        vtest::WriteFile(dir.Path("target").string(), "the link's target\n");
        std::filesystem::create_symlink(dir.Path("target"), path);
        return path;
    }
    return path;
}

// What stands at path, to check that nothing changed it.
std::string Describe(const std::string& path)
{
    // lstat describes a link itself, not its target, so a link replaced by a regular file shows up
    // as a changed type. Permission bits are masked out. On Linux /dev/null gives "8192:0:259": a
    // character device, size 0, device number 1:3.
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) {
        return "missing";
    }
    return std::to_string(st.st_mode & S_IFMT) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_rdev);
}

struct Case {
    const char* name;
    Kind kind;
    Role role;
    HRESULT initialize;  // what Initialize returns
};

// Each kind appears once per role. The role changes the expected result for two kinds only:
// /dev/null is accepted just for a download, and a dangling link is refused with a different code
// for each role.
const Case kCases[] = {
    {"FifoDownload", Kind::Fifo, Role::Download, kNotARegularFile},
    {"FifoUpload", Kind::Fifo, Role::Upload, kNotARegularFile},
    {"SocketDownload", Kind::Socket, Role::Download, kNotARegularFile},
    {"SocketUpload", Kind::Socket, Role::Upload, kNotARegularFile},
    {"DirectoryDownload", Kind::Directory, Role::Download, kAccessDenied},
    {"DirectoryUpload", Kind::Directory, Role::Upload, kAccessDenied},
    {"DevZeroDownload", Kind::DevZero, Role::Download, kNotARegularFile},
    {"DevZeroUpload", Kind::DevZero, Role::Upload, kNotARegularFile},
    {"DevNullUpload", Kind::DevNull, Role::Upload, kNotARegularFile},
    {"DanglingLinkDownload", Kind::DanglingLink, Role::Download, kDanglingLink},
    {"DanglingLinkUpload", Kind::DanglingLink, Role::Upload, kFileNotFound},
    {"LinkToFileDownload", Kind::LinkToFile, Role::Download, S_OK},
    {"LinkToFileUpload", Kind::LinkToFile, Role::Upload, S_OK},
    {"DevNullDownload", Kind::DevNull, Role::Download, S_OK},
};

// The connection is declared after the session it belongs to, so it is destroyed first. A
// constructor cannot use ASSERT_EQ, so a failed Initialize is recorded and the test runs on.
struct Connection {
    CSession session;
    CConnection connection;
    explicit Connection(bool async)
    {
        // The flag on the session settles the mode for the requests made under it, so RunExchange
        // must be given the same async value as this constructor.
        EXPECT_EQ(session.Initialize(L"vantrel-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr,
                                     async ? WINHTTP_FLAG_ASYNC : 0),
                  S_OK);
        EXPECT_EQ(connection.Initialize(session, L"127.0.0.1", static_cast<INTERNET_PORT>(Py().Port())), S_OK);
    }
};

// Widens byte by byte, which is right for ASCII only: a UTF-8 character of two bytes would become
// two wide characters.
std::wstring Wide(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}

// The whole exchange in the mode's driver; its result.
HRESULT RunExchange(CSyncDownloader& r, bool async)
{
    if (!async) {
        return r.SendRequestSync(nullptr, 0);
    }
    const HRESULT hr = r.SendRequest(nullptr, 0, r.BuildRequestHeaders());
    // An exchange that could not be started is reported at once, without the wait.
    if (hr < 0) {
        return hr;
    }
    // The limit turns an exchange that never ends into a failed expectation instead of a hung run.
    // The result is read after the wait because an asynchronous SendRequest returns before the
    // outcome is known.
    EXPECT_TRUE(r.WaitForExchangeEnd(60000));
    return r.GetLastExchangeResult();
}

// The bool is the async mode. With 14 cases this makes 28 tests.
class SpecialFile : public ::testing::TestWithParam<std::tuple<Case, bool>> {};

TEST_P(SpecialFile, OnlyRegularFilesAndTheNullDevice)
{
    const auto& [tc, async] = GetParam();
    vantrel_test::TempDir dir;
    const std::string path = Make(tc.kind, dir);
    // Taken before the downloader exists, so that any later difference comes from the request.
    const std::string before = Describe(path);
    const std::string tag = vtest::UniqueTag();
    // Declared after dir and before r: the downloader goes first, then its connection, then the
    // directory with the files.
    Connection c(async);
    CSyncDownloader r;
    const bool upload = tc.role == Role::Upload;
    if (upload) {
        r.m_sUploadFile = Wide(path);
    } else {
        r.m_sDownloadFile = Wide(path);
    }
    // The size and seed here must match the ExpectedBytes call below, which rebuilds the same body
    // for comparison.
    const std::wstring object = Wide((upload ? "/upload?tag=" : "/bytes?size=30000&seed=5&tag=") + tag);
    EXPECT_EQ(r.Initialize(c.connection, object.c_str(), upload ? L"PUT" : L"GET", nullptr, nullptr, 0),
              tc.initialize);
    if (tc.initialize < 0) {
        r.ReleaseResources();
        r.DeleteDownloadFile();  // even asked to, it removes nothing that is not its own
        EXPECT_TRUE(Py().RequestLog(tag).empty()) << "something was sent";
        EXPECT_EQ(Describe(path), before);
        // Describe sees only the link, which would look unchanged even if an open had created the
        // file it points to. The target therefore needs a check of its own.
        if (tc.kind == Kind::DanglingLink) {
            EXPECT_FALSE(std::filesystem::exists(dir.Path("nowhere"))) << "created through the link";
        }
        return;
    }
    EXPECT_EQ(RunExchange(r, async), S_OK);
    const auto log = Py().RequestLog(tag);
    // Stops the test here unless there is exactly one entry, since log[0] is read next.
    ASSERT_EQ(log.size(), 1u);
    if (tc.kind == Kind::LinkToFile && upload) {
        EXPECT_EQ(log[0].bodySha256, vtest::Sha256Hex("the link's target\n"));
    } else if (tc.kind == Kind::LinkToFile) {
        // The body must land in the target while the link stays a link. Replacing the path itself
        // would leave the old text in the target.
        EXPECT_EQ(vtest::ReadFile(dir.Path("target").string()), vtest::ExpectedBytes(30000, 5));
        EXPECT_TRUE(std::filesystem::is_symlink(path));
    }
    if (tc.kind == Kind::DevNull) {
        EXPECT_EQ(Describe("/dev/null"), before) << "the null device was touched";
    }
}

INSTANTIATE_TEST_SUITE_P(BothModes, SpecialFile, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const auto& info) {
                             // Test names must be unique within the suite, so the mode is
                             // appended: FifoUpload becomes FifoUploadSync and FifoUploadAsync.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Async" : "Sync");
                         });

// A path is the whole path: one with a NUL inside would reach the file system as the text
// before the NUL. Refused before anything is opened or sent; the file of the shortened name is
// never opened, cut or removed, also by an object whose last download succeeded.
TEST(NulInPath, RefusedAndTheShortenedNameUntouched)
{
    constexpr HRESULT kInvalidParameter = static_cast<HRESULT>(0x80070057u);
    for (bool async : {false, true}) {
        for (Role role : {Role::Download, Role::Upload}) {
            SCOPED_TRACE(std::string(async ? "async " : "sync ") +
                         (role == Role::Upload ? "upload" : "download"));
            vantrel_test::TempDir dir;
            const std::string victim = dir.Path("victim").string();
            vtest::WriteFile(victim, "the user's own bytes\n");
            Connection c(async);
            CSyncDownloader r;
            // A good download first, so that the object has a file of its own behind it.
            const std::string tag = vtest::UniqueTag();
            r.m_sDownloadFile = Wide(dir.Path("earlier").string());
            const std::wstring good = Wide("/bytes?size=100&seed=3&tag=" + tag);
            ASSERT_EQ(r.Initialize(c.connection, good.c_str(), L"GET", nullptr, nullptr, 0), S_OK);
            ASSERT_EQ(RunExchange(r, async), S_OK);
            // Ends the finished request so that the object can be initialized again. The null
            // handle check below relies on the old handle being gone.
            r.Close();

            std::wstring nulPath = Wide(victim);
            // Appended as a character, because the literal L"\0" would be taken as an empty string
            // and add nothing. Read as a C string, the result ends at "victim".
            nulPath += L'\0';
            nulPath += L".part";
            // Just one field carries the NUL. In the upload case this also clears the path of the
            // earlier download, which the object would otherwise still hold.
            r.m_sDownloadFile = role == Role::Download ? nulPath : L"";
            r.m_sUploadFile = role == Role::Upload ? nulPath : L"";
            // Both roles use the tag of the good download, so a request sent by mistake would
            // raise the log count from 1 to 2.
            const std::wstring object = Wide("/upload?tag=" + tag);
            EXPECT_EQ(r.Initialize(c.connection, object.c_str(), L"PUT", nullptr, nullptr, 0),
                      kInvalidParameter);
            EXPECT_EQ(r.m_hInternet, nullptr) << "a request was opened";
            EXPECT_FALSE(r.m_DownloadFile.IsOpen());
            EXPECT_FALSE(r.m_UploadFile.IsOpen());
            EXPECT_FALSE(vantrel_test::IsHeldOpen(victim));
            r.ReleaseResources();
            // The delete applies the same path check and reports it. In the upload case the
            // download path is empty and the call succeeds, yet the earlier download must survive,
            // as the entry count shows.
            EXPECT_EQ(r.DeleteDownloadFile(), role == Role::Download ? kInvalidParameter : S_OK);
            EXPECT_EQ(vtest::ReadFile(victim), "the user's own bytes\n");
            EXPECT_EQ(Py().RequestLog(tag).size(), 1u) << "only the good download was sent";
            size_t entries = 0;
            for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path(""))) {
                ++entries;
            }
            EXPECT_EQ(entries, 2u) << "victim and the earlier download, nothing else";
        }
    }
}

// /dev/null twice at once, after a failing answer, and with a resume offset.
TEST(NullDevice, TakesTwoBodiesAtOnceSurvivesAFailureAndRefusesAResume)
{
    const std::string nullBefore = Describe("/dev/null");
    // The text before the first colon is the file type. If /dev/null is not a character device to
    // begin with, the later comparisons would prove nothing.
    ASSERT_EQ(nullBefore.substr(0, nullBefore.find(':')), std::to_string(S_IFCHR));
    for (bool async : {false, true}) {
        SCOPED_TRACE(async);
        Connection c(async);
        const std::string tag = vtest::UniqueTag();
        // Both are initialized before either runs, so the two requests have /dev/null as their
        // file at the same time. An exclusive lock would make the second Initialize fail.
        CSyncDownloader first, second;
        for (CSyncDownloader* r : {&first, &second}) {
            r->m_sDownloadFile = L"/dev/null";
            const std::wstring object = Wide("/bytes?size=2000000&seed=6&tag=" + tag);
            ASSERT_EQ(r->Initialize(c.connection, object.c_str(), L"GET", nullptr, nullptr, 0), S_OK);
        }
        // Starting from a failure code means that an exchange which never stored its result cannot
        // pass.
        HRESULT hrFirst = E_UNEXPECTED, hrSecond = E_UNEXPECTED;
        // A synchronous exchange blocks its caller, so the second one needs its own thread for the
        // two to overlap.
        std::thread other([&] { hrSecond = RunExchange(second, async); });
        hrFirst = RunExchange(first, async);
        // hrSecond is written by the other thread and may be read only after this join.
        other.join();
        EXPECT_EQ(hrFirst, S_OK);
        EXPECT_EQ(hrSecond, S_OK);
        EXPECT_EQ(Py().RequestLog(tag).size(), 2u);

        CSyncDownloader failing;
        failing.m_sDownloadFile = L"/dev/null";
        const std::wstring missing = Wide("/no-such-thing?tag=" + tag);
        // Initialize succeeds because the 404 is known only once the server has answered. The
        // failure then comes from the exchange.
        ASSERT_EQ(failing.Initialize(c.connection, missing.c_str(), L"GET", nullptr, nullptr, 0), S_OK);
        EXPECT_EQ(RunExchange(failing, async), kNotFound404);
        EXPECT_EQ(failing.DeleteDownloadFile(), S_OK);
        EXPECT_EQ(Describe("/dev/null"), nullBefore) << "the null device was touched";

        CSyncDownloader resuming;
        resuming.m_sDownloadFile = L"/dev/null";
        // The null device has size 0, so an offset of 5 lies past its end and Initialize refuses
        // it.
        resuming.m_nResumeOffset = 5;
        EXPECT_EQ(resuming.Initialize(c.connection, missing.c_str(), L"GET", nullptr, nullptr, 0),
                  kResumeOffsetPastEnd);
    }
    EXPECT_EQ(Describe("/dev/null"), nullBefore);
}

}  // namespace
