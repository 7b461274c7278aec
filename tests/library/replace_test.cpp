// A whole download into a file that is already there never destroys it: the new version is
// written beside it and renamed over it only when the exchange succeeds. A 404, a refused
// connection, a cut, a cancel and a kill all leave the old bytes as they were, and nothing
// stays beside the file (a hidden leftover of a kill goes with the next download into that
// path). Evidence: the bytes, mode, inode and attributes on disk, what the directory holds, the
// server's log, and what a process holds open.
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "download_run.h"
#include "library_test_util.h"
#include "support/servers.h"

namespace {

using namespace Vantrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80072F79u);
constexpr HRESULT kCannotConnect = static_cast<HRESULT>(0x80072EFDu);
constexpr HRESULT kConnectionError = static_cast<HRESULT>(0x80072EFEu);
constexpr HRESULT kCancelled = static_cast<HRESULT>(0x80072EF1u);
constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005u);
constexpr uint64_t kOldSize = 250000;
constexpr uint64_t kOldSeed = 40;
constexpr uint64_t kNewSeed = 41;

vtest::PythonServer& Py()
{
    return vtest::PythonServer::Shared();
}

enum class Naming { Unnamed, Hidden };

// Where the file system cannot make a file without a name, for as long as the object lives.
class NamingFault {
public:
    explicit NamingFault(Naming naming)
    {
        if (naming == Naming::Hidden) {
            SetUnnamedReplacementFault(EOPNOTSUPP);
        }
    }
    ~NamingFault() { SetUnnamedReplacementFault(0); }
    NamingFault(const NamingFault&) = delete;
    NamingFault& operator=(const NamingFault&) = delete;
};

std::vector<std::string> Entries(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool IsHiddenReplacement(const std::string& name, const std::string& of)
{
    const std::string prefix = "." + of + ".vantrel-";
    return name.size() == prefix.size() + 1 && name.compare(0, prefix.size(), prefix) == 0 &&
           name.back() >= '0' && name.back() <= '7';
}

// The files in dir that any process holds open, by the name the kernel gives them ("#inode
// (deleted)" for one without a name), with their sizes.
std::vector<std::pair<std::string, uintmax_t>> OpenFilesIn(const fs::path& dir)
{
    std::vector<std::pair<std::string, uintmax_t>> found;
    const std::string prefix = fs::canonical(dir).string() + "/";
    std::error_code ec;
    for (const auto& process : fs::directory_iterator("/proc", ec)) {
        const std::string pid = process.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code fdEc;
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", fdEc)) {
            std::error_code linkEc;
            const std::string target = fs::read_symlink(fd.path(), linkEc).string();
            if (linkEc || target.compare(0, prefix.size(), prefix) != 0) {
                continue;
            }
            struct stat st{};
            if (stat(fd.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                found.emplace_back(target.substr(prefix.size()), static_cast<uintmax_t>(st.st_size));
            }
        }
    }
    return found;
}

// The replacement being written in dir: its size, once some process holds one open.
std::optional<uintmax_t> ReplacementSize(const fs::path& dir, Naming naming)
{
    for (const auto& [name, size] : OpenFilesIn(dir)) {
        const bool unnamed = name.front() == '#' && name.find(" (deleted)") != std::string::npos;
        if (naming == Naming::Unnamed ? unnamed : IsHiddenReplacement(name, "download.bin")) {
            return size;
        }
    }
    return std::nullopt;
}

struct FileState {
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
};

FileState StateOf(const fs::path& path)
{
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return {st.st_ino, st.st_mode & 07777, st.st_uid, st.st_gid};
}

std::optional<std::string> Attribute(const fs::path& path, const char* name)
{
    char buffer[1024];
    const ssize_t n = getxattr(path.c_str(), name, buffer, sizeof buffer);
    if (n < 0) {
        return std::nullopt;
    }
    return std::string(buffer, static_cast<size_t>(n));
}

// A good copy of the old version at path, mode 0640, owned by another user where the test may
// give it one.
void PutOldVersion(const fs::path& path)
{
    vtest::WriteFile(path.string(), vtest::ExpectedBytes(kOldSize, kOldSeed));
    if (geteuid() == 0) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
}

std::string RefusedUrl()
{
    return "http://127.0.0.1:" + std::to_string(vtest::FreePort()) + "/bytes?size=10";
}

// ---- an existing file and every way a download into it can end ----

// Run once on the thread that stores the body, when 768 KiB of it have been stored (so a
// gathered block has reached the replacement), while the exchange still runs.
std::function<void()> g_midBody;

class CMidBodyCheck : public vantrel_test::CWaitableDownload {
public:
    HRESULT StoreReceivedData(const BYTE* pData, DWORD dwSize) override
    {
        const HRESULT hr = CWaitableDownload::StoreReceivedData(pData, dwSize);
        if (g_midBody && !m_bChecked && m_nBytesReceived >= 768 * 1024) {
            m_bChecked = true;
            g_midBody();
        }
        return hr;
    }

private:
    bool m_bChecked = false;
};

enum class Ending { Success, NotFound, Refused, CutMidBody, CancelledMidBody };

struct Case {
    const char* name;
    Ending ending;
    const char* query;  // on the test server; none for the refused connection
    HRESULT hr;
};

const Case kCases[] = {
    {"Succeeds", Ending::Success, "/bytes?size=300000&seed=41", S_OK},
    {"NotFound", Ending::NotFound, "/no-such-thing?size=1", kNotFound},
    {"Refused", Ending::Refused, nullptr, kCannotConnect},
    {"CutMidBody", Ending::CutMidBody, "/bytes?size=400000&seed=41&cut=200000", kConnectionError},
    {"CancelledMidBody", Ending::CancelledMidBody,
     "/bytes?size=2000000&seed=41&stall_after=1048576&stall_ms=60000", kCancelled},
};

class ExistingFile : public ::testing::TestWithParam<std::tuple<Case, bool, Naming>> {};

TEST_P(ExistingFile, IsReplacedOnlyBySuccess)
{
    const auto& [tc, async, naming] = GetParam();
    vantrel_test::TempDir dir;
    const fs::path file = dir.Path("download.bin");
    PutOldVersion(file);
    const FileState before = StateOf(file);
    const std::string tag = vtest::UniqueTag();
    const std::string url =
        tc.query != nullptr ? Py().Url(std::string(tc.query) + "&tag=" + tag) : RefusedUrl();
    NamingFault fault(naming);

    bool checkedMidBody = false;
    if (tc.ending == Ending::CancelledMidBody) {
        g_midBody = [&] {
            // A good part of the body is in the replacement; the file itself is untouched and
            // held. (The cancel comes once the server stalls, after 1 MiB.)
            checkedMidBody = true;
            const std::optional<uintmax_t> written = ReplacementSize(dir.Path(""), naming);
            EXPECT_TRUE(written.has_value()) << "no replacement is being written";
            EXPECT_GT(written.value_or(0), 0u);
            EXPECT_EQ(vtest::FileSha256(file.string()), vtest::ExpectedBytesSha256(kOldSize, kOldSeed));
            EXPECT_TRUE(vantrel_test::IsHeldOpen(file));
            const std::vector<std::string> entries = Entries(dir.Path(""));
            if (naming == Naming::Unnamed) {
                EXPECT_EQ(entries, std::vector<std::string>{"download.bin"});
            } else {
                ASSERT_EQ(entries.size(), 2u);
                EXPECT_TRUE(IsHiddenReplacement(entries[0], "download.bin")) << entries[0];
            }
        };
    }
    const vantrel_test::DownloadRun run = vantrel_test::RunDownload<CMidBodyCheck>(
        url, file.string(), async, 0, L"", L"", nullptr,
        tc.ending == Ending::CancelledMidBody ? 1048576 : 0);
    g_midBody = nullptr;
    EXPECT_EQ(checkedMidBody, tc.ending == Ending::CancelledMidBody);
    EXPECT_EQ(run.hr, tc.hr) << std::hex << run.hr;

    EXPECT_EQ(Entries(dir.Path("")), std::vector<std::string>{"download.bin"});
    EXPECT_FALSE(vantrel_test::IsHeldOpen(file));
    const FileState after = StateOf(file);
    EXPECT_EQ(after.mode, 0640u) << "the file's mode";
    EXPECT_EQ(after.owner, before.owner) << "the file's owner";
    EXPECT_EQ(after.group, before.group);
    if (tc.ending == Ending::Success) {
        EXPECT_EQ(vtest::FileSha256(file.string()), vtest::ExpectedBytesSha256(300000, kNewSeed));
        EXPECT_NE(after.inode, before.inode) << "written in place, not beside the file";
        // The validator was kept on the new version before it took the old one's place.
        EXPECT_EQ(Attribute(file, "user.xdg.origin.url"), url);
        EXPECT_EQ(Attribute(file, "user.vantrel.etag"), "\"v41-300000\"");
    } else {
        EXPECT_EQ(vtest::FileSha256(file.string()), vtest::ExpectedBytesSha256(kOldSize, kOldSeed))
            << "the good file was changed";
        EXPECT_EQ(after.inode, before.inode);
    }
    if (tc.query != nullptr) {
        EXPECT_EQ(Py().RequestLog(tag).size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExistingFile,
    ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool(),
                       ::testing::Values(Naming::Unnamed, Naming::Hidden)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Async" : "Sync") +
               (std::get<2>(info.param) == Naming::Unnamed ? "Unnamed" : "Hidden");
    });

// ---- links ----

class Links : public ::testing::TestWithParam<bool> {};

// A symbolic link stays a link: the new version goes beside the file it names, in that file's
// directory. A file with a second hard link is written in place, so both names show it.
TEST_P(Links, ASymbolicLinkStaysAndAHardLinkSeesTheNewVersion)
{
    const bool async = GetParam();
    vantrel_test::TempDir linkDir, fileDir;
    const fs::path link = linkDir.Path("link.bin");
    const fs::path real = fileDir.Path("real.bin");
    for (const bool found : {false, true}) {
        SCOPED_TRACE(found ? "success" : "404");
        PutOldVersion(real);
        fs::remove(link);
        fs::create_symlink(real, link);
        const std::string query = found ? "/bytes?size=300000&seed=41" : "/no-such-thing";
        const vantrel_test::DownloadRun run =
            vantrel_test::RunDownload(Py().Url(query), link.string(), async, 0);
        EXPECT_EQ(run.hr, found ? S_OK : kNotFound);
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), real);
        EXPECT_EQ(vtest::FileSha256(real.string()),
                  found ? vtest::ExpectedBytesSha256(300000, kNewSeed)
                        : vtest::ExpectedBytesSha256(kOldSize, kOldSeed));
        EXPECT_EQ(StateOf(real).mode, 0640u);
        EXPECT_EQ(Entries(linkDir.Path("")), std::vector<std::string>{"link.bin"});
        EXPECT_EQ(Entries(fileDir.Path("")), std::vector<std::string>{"real.bin"});
    }

    const fs::path alias = fileDir.Path("alias.bin");
    PutOldVersion(real);
    fs::create_hard_link(real, alias);
    const ino_t inode = StateOf(real).inode;
    const vantrel_test::DownloadRun run =
        vantrel_test::RunDownload(Py().Url("/bytes?size=300000&seed=41"), real.string(), async, 0);
    EXPECT_EQ(run.hr, S_OK);
    for (const fs::path& name : {real, alias}) {
        EXPECT_EQ(vtest::FileSha256(name.string()), vtest::ExpectedBytesSha256(300000, kNewSeed)) << name;
        EXPECT_EQ(StateOf(name).inode, inode) << name;
    }
    EXPECT_EQ(Entries(fileDir.Path("")), (std::vector<std::string>{"alias.bin", "real.bin"}));
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, Links, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Async" : "Sync"; });

// ---- a replacement that no exchange used ----

// Made by Initialize and never sent: it goes with the next Initialize, with the destructor and
// with DeleteDownloadFile, which never removes the file itself.
TEST(UnusedReplacement, GoesWithoutTouchingTheFile)
{
    for (const Naming naming : {Naming::Unnamed, Naming::Hidden}) {
        SCOPED_TRACE(naming == Naming::Unnamed ? "unnamed" : "hidden");
        NamingFault fault(naming);
        vantrel_test::TempDir dir;
        const fs::path file = dir.Path("download.bin");
        PutOldVersion(file);
        const std::string oldSha = vtest::ExpectedBytesSha256(kOldSize, kOldSeed);
        vantrel_test::OfflineConnection c;
        const BYTE chunk[100] = {1};
        const size_t expectedEntries = naming == Naming::Unnamed ? 1 : 2;
        {
            CSyncDownloader r;
            r.m_sDownloadFile = file.wstring();
            ASSERT_EQ(vantrel_test::OpenRequest(r, c), S_OK);
            ASSERT_EQ(r.StoreReceivedData(chunk, sizeof chunk), S_OK);
            EXPECT_EQ(Entries(dir.Path("")).size(), expectedEntries);
            r.Close();
            ASSERT_EQ(vantrel_test::OpenRequest(r, c), S_OK);  // the first replacement goes
            EXPECT_EQ(Entries(dir.Path("")).size(), expectedEntries);
            EXPECT_EQ(r.DeleteDownloadFile(), S_OK);  // the replacement, never the file
            EXPECT_EQ(Entries(dir.Path("")), std::vector<std::string>{"download.bin"});
            r.ReleaseResources();
            EXPECT_EQ(r.DeleteDownloadFile(), S_OK);
            EXPECT_EQ(vtest::FileSha256(file.string()), oldSha);
            r.Close();
            ASSERT_EQ(vantrel_test::OpenRequest(r, c), S_OK);
            ASSERT_EQ(r.StoreReceivedData(chunk, sizeof chunk), S_OK);
        }  // destroyed while its replacement is open
        EXPECT_EQ(Entries(dir.Path("")), std::vector<std::string>{"download.bin"});
        EXPECT_EQ(vtest::FileSha256(file.string()), oldSha);
        EXPECT_FALSE(vantrel_test::IsHeldOpen(file));
    }
}

// ---- a kill ----

class KilledReplacement : public ::testing::TestWithParam<std::tuple<bool, Naming>> {};

TEST_P(KilledReplacement, LeavesTheFileAndTheNextDownloadClearsUp)
{
    const auto& [async, naming] = GetParam();
    vantrel_test::TempDir dir;
    const fs::path file = dir.Path("download.bin");
    PutOldVersion(file);
    const std::string oldSha = vtest::ExpectedBytesSha256(kOldSize, kOldSeed);
    const std::string tag = vtest::UniqueTag();
    const std::string url =
        Py().Url("/bytes?size=2000000&seed=41&stall_after=1048576&stall_ms=60000&tag=" + tag);

    vtest::ChildProcess child;
    std::vector<std::string> argv = {VANTREL_RESUME_CHILD, url, file.string(), async ? "async" : "sync"};
    if (naming == Naming::Hidden) {
        argv.push_back("named");
    }
    child.Start(argv);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (ReplacementSize(dir.Path(""), naming).value_or(0) < 512 * 1024 &&
           std::chrono::steady_clock::now() < deadline && child.Running()) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(child.Running()) << "the download ended before it could be killed";
    ASSERT_GE(ReplacementSize(dir.Path(""), naming).value_or(0), 512u * 1024);
    EXPECT_EQ(vtest::FileSha256(file.string()), oldSha);
    ASSERT_EQ(kill(-child.Pid(), SIGKILL), 0);
    child.Wait();
    const auto released = std::chrono::steady_clock::now() + 30s;
    while (vantrel_test::IsHeldOpen(file) && std::chrono::steady_clock::now() < released) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(vantrel_test::IsHeldOpen(file)) << "the killed download still holds the file";

    EXPECT_EQ(vtest::FileSha256(file.string()), oldSha) << "the kill changed the good file";
    const std::vector<std::string> left = Entries(dir.Path(""));
    if (naming == Naming::Unnamed) {
        EXPECT_EQ(left, std::vector<std::string>{"download.bin"}) << "a kill leaves nothing";
    } else {
        ASSERT_EQ(left.size(), 2u);
        EXPECT_TRUE(IsHiddenReplacement(left[0], "download.bin")) << left[0];
    }

    // The next download into that path, even a failing one, takes the leftover away.
    const vantrel_test::DownloadRun next =
        vantrel_test::RunDownload(Py().Url("/no-such-thing?tag=" + tag), file.string(), async, 0);
    EXPECT_EQ(next.hr, kNotFound);
    EXPECT_EQ(Entries(dir.Path("")), std::vector<std::string>{"download.bin"});
    EXPECT_EQ(vtest::FileSha256(file.string()), oldSha);
    EXPECT_EQ(Py().RequestLog(tag).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, KilledReplacement,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(Naming::Unnamed, Naming::Hidden)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Async" : "Sync") +
                                    (std::get<1>(info.param) == Naming::Unnamed ? "Unnamed" : "Hidden");
                         });

// ---- as a user who may not write everything ----

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

std::string Hex(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(hr));
    return text;
}

std::vector<std::string> AsNobody(std::vector<std::string> argv)
{
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    return argv;
}

// Why the unprivileged runs cannot be made here, or "" when they can.
std::string UnprivilegedUnavailable(const fs::path& dir)
{
    if (geteuid() != 0) {
        return "the test does not run as root, so it cannot hand files to another user";
    }
    std::string output;
    if (vtest::RunCommand(AsNobody({"test", "-x", VANTREL_RESUME_CHILD}), &output) != 0) {
        return "setpriv cannot run the download as nobody: " + output;
    }
    if (vtest::RunCommand(AsNobody({"test", "-w", dir.string()}), &output) != 0) {
        return "nobody cannot reach the test's directory";
    }
    return "";
}

class Unprivileged : public ::testing::TestWithParam<bool> {};

// A file the user may not write is refused as it always was, even in a directory that would
// let a rename replace it. Where no replacement can be made beside the file, the download
// goes into the file itself.
TEST_P(Unprivileged, ReadOnlyFileRefusedAndNoRoomForAReplacementWritesInPlace)
{
    const bool async = GetParam();
    vantrel_test::TempDir top;
    ASSERT_EQ(chmod(top.Path("").c_str(), 0755), 0);
    const fs::path writable = top.Path("writable");
    const fs::path closed = top.Path("closed");
    fs::create_directory(writable);
    fs::create_directory(closed);
    ASSERT_EQ(chown(writable.c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(chmod(closed.c_str(), 0755), 0);  // root's: nobody creates nothing here
    if (const std::string why = UnprivilegedUnavailable(writable); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string oldSha = vtest::ExpectedBytesSha256(kOldSize, kOldSeed);

    // Read-only, nobody's own, in nobody's writable directory.
    const fs::path readOnly = writable / "download.bin";
    vtest::WriteFile(readOnly.string(), vtest::ExpectedBytes(kOldSize, kOldSeed));
    ASSERT_EQ(chown(readOnly.c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
    const std::string tag = vtest::UniqueTag();
    {
        vtest::ChildProcess child;
        child.Start(AsNobody({VANTREL_RESUME_CHILD, Py().Url("/bytes?size=300000&seed=41&tag=" + tag),
                              readOnly.string(), async ? "async" : "sync"}));
        const std::optional<std::string> result = child.WaitForLine("RESULT ", 60s);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->substr(0, 8), Hex(kAccessDenied)) << *result;
        child.Wait();
    }
    EXPECT_EQ(vtest::FileSha256(readOnly.string()), oldSha);
    EXPECT_EQ(StateOf(readOnly).mode, 0444u);
    EXPECT_EQ(Entries(writable), std::vector<std::string>{"download.bin"});
    EXPECT_TRUE(Py().RequestLog(tag).empty()) << "a refused file, yet something was sent";

    // Writable, nobody's own, in a directory nobody may not write: in place, same inode.
    const fs::path inPlace = closed / "download.bin";
    vtest::WriteFile(inPlace.string(), vtest::ExpectedBytes(kOldSize, kOldSeed));
    ASSERT_EQ(chown(inPlace.c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(chmod(inPlace.c_str(), 0644), 0);
    const ino_t inode = StateOf(inPlace).inode;
    {
        vtest::ChildProcess child;
        child.Start(AsNobody({VANTREL_RESUME_CHILD, Py().Url("/bytes?size=300000&seed=41"),
                              inPlace.string(), async ? "async" : "sync"}));
        const std::optional<std::string> result = child.WaitForLine("RESULT ", 60s);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->substr(0, 8), Hex(S_OK)) << *result;
        child.Wait();
    }
    EXPECT_EQ(vtest::FileSha256(inPlace.string()), vtest::ExpectedBytesSha256(300000, kNewSeed));
    EXPECT_EQ(StateOf(inPlace).inode, inode);
    EXPECT_EQ(Entries(closed), std::vector<std::string>{"download.bin"});

    // Writable, in a writable directory: replaced, as for any caller.
    const fs::path replaced = writable / "replaced.bin";
    vtest::WriteFile(replaced.string(), vtest::ExpectedBytes(kOldSize, kOldSeed));
    ASSERT_EQ(chown(replaced.c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(chmod(replaced.c_str(), 0600), 0);
    const ino_t replacedInode = StateOf(replaced).inode;
    {
        vtest::ChildProcess child;
        child.Start(AsNobody({VANTREL_RESUME_CHILD, Py().Url("/bytes?size=300000&seed=41"),
                              replaced.string(), async ? "async" : "sync"}));
        const std::optional<std::string> result = child.WaitForLine("RESULT ", 60s);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->substr(0, 8), Hex(S_OK)) << *result;
        child.Wait();
    }
    EXPECT_EQ(vtest::FileSha256(replaced.string()), vtest::ExpectedBytesSha256(300000, kNewSeed));
    EXPECT_NE(StateOf(replaced).inode, replacedInode);
    EXPECT_EQ(StateOf(replaced).mode, 0600u);
    EXPECT_EQ(StateOf(replaced).owner, kNobody);
    EXPECT_EQ(Entries(writable), (std::vector<std::string>{"download.bin", "replaced.bin"}));
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, Unprivileged, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Async" : "Sync"; });

}  // namespace
