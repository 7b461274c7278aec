// The console sample killed half-way through a download and run again with
// --resume-offset auto: the line before the outcome says how the resume went.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "platform/kernel.h"
#include "servers.h"

namespace {

using namespace std::chrono_literals;

// Runs the console sample as a child process against a shared Python server and checks what an
// automatic resume reports, writes and requests. The main test lets a download stall, kills it,
// may replace the content on the server, and repeats the command with an automatic offset. The
// file must be released after the kill before the second run opens it. Two further tests cover a
// file that is already complete and one that does not exist. Output lines, file hashes and the
// server's log of Range headers are the evidence.
constexpr uint64_t kSize = 2 * 1024 * 1024;  // the server stalls a whole download after 1 MiB

// Without the environment variable the path is taken from the current directory.
std::string Program() {
    const char* bin = std::getenv("VANTREL_BINARY_DIR");
    return std::string(bin ? bin : ".") + "/sample/vantrel-sample";
}

// One server answers all the tests here, so they put a unique tag in their URLs to find their own
// requests in its log.
vtest::PythonServer& Server() { return vtest::PythonServer::Shared(); }

// A GET with a side effect: it sets the content served under this name. Calling it again with
// another seed changes the file while its URL stays the same.
void PutVersion(const std::string& name, uint64_t seed) {
    vtest::HttpGet(Server().Port(), "/_version?name=" + name + "&size=" + std::to_string(kSize) +
                                        "&seed=" + std::to_string(seed));
}

// Whether someone holds the file open without sharing.
bool HeldOpen(const std::string& path) {
    // Share mode 0 asks for exclusive use, which fails with a sharing violation while another
    // handle is in the way. The probe closes its own handle at once so that it does not become the
    // holder.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Another error, such as a missing file, counts as not held.
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(h);
    return false;
}

// Ends at the first wait that yields no line. The 60 s limit applies to a single line, not to the
// whole run.
std::vector<std::string> Lines(vtest::ChildProcess& child) {
    std::vector<std::string> out;
    while (auto line = child.WaitForLine("", 60s)) out.push_back(*line);
    return out;
}

struct Case {
    const char* name;
    const char* validator;
    bool changed;
    std::string resumedLine;  // "%" stands for the offset
    // The content the finished file must have: 5 is what the first run fetched from, 6 is the
    // replacement.
    uint64_t finalSeed;
};

// Lets a failing test show the case by its name.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

const Case kCases[] = {
    {"Unchanged", "strong", false, "Resumed at %: verified", 5},
    {"Changed", "strong", true, "The file changed on the server: downloaded again from the start", 6},
    {"NoValidator", "none", false, "Resumed at %: not verified, no validator was stored for this URL", 5},
};

class ResumeAuto : public ::testing::TestWithParam<std::tuple<Case, bool>> {};

TEST_P(ResumeAuto, ReportsHowTheResumeWentBeforeTheOutcome) {
    const Case& c = std::get<0>(GetParam());
    // Both modes need a string in this place of the argument list; for the asynchronous one it is
    // a switch that concerns only redirects.
    const char* mode = std::get<1>(GetParam()) ? "--sync" : "--no-url-redirect";
    const std::string file = vtest::TempDir() + "/resumed.bin";
    const std::string tag = vtest::UniqueTag();
    PutVersion(tag, 5);
    // The server pauses for 60 s after 1048576 of the 2097152 bytes, which keeps the first run
    // alive and unfinished while the test prepares to kill it.
    const std::string url = Server().Url("/bytes/" + tag + "?version=" + tag + "&validator=" + c.validator +
                                         "&stall_whole=1&stall_after=1048576&stall_ms=60000&tag=" + tag);

    vtest::ChildProcess first;
    first.Start({Program(), "--console", mode, "--url", url, "--file-to-download-into", file});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::error_code ec;
    // Waits for 256 KiB, well below the 1 MiB at which the server stalls. When file_size fails it
    // returns the largest possible number, which would pass the size test, so the error code has
    // to be checked too.
    while (!(std::filesystem::file_size(file, ec) >= 256 * 1024 && !ec) && std::chrono::steady_clock::now() < deadline &&
           first.Running())
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(first.Running()) << "the download ended before it could be killed";
    // The negative number addresses the whole process group, and SIGKILL gives the program no
    // chance to tidy up its partial file.
    ASSERT_EQ(kill(-first.Pid(), SIGKILL), 0);
    first.Wait();
    // Measured after the kill, because more bytes may have arrived since the loop last looked.
    const uint64_t offset = std::filesystem::file_size(file);
    ASSERT_LT(offset, kSize);
    // Comes after the first run has ended, so the partial file holds only bytes of seed 5.
    if (c.changed) PutVersion(tag, 6);

    // The killed process may still hold the file for a moment after its keeper is reaped.
    const auto released = std::chrono::steady_clock::now() + 30s;
    while (HeldOpen(file) && std::chrono::steady_clock::now() < released) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(HeldOpen(file));

    vtest::ChildProcess second;
    vtest::SpawnOptions options;
    options.holdStdin = false;
    second.Start({Program(), "--console", mode, "--url", url, "--file-to-download-into", file, "--resume-offset", "auto"},
                 options);
    const std::vector<std::string> out = Lines(second);
    const int status = second.Wait();
    // The exit status has a meaning only if the process ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Protects the index size() - 2, which would wrap around for fewer than two lines.
    ASSERT_GE(out.size(), 2u);
    std::string expected = c.resumedLine;
    // With an offset of 1048576, "Resumed at %: verified" becomes "Resumed at 1048576: verified".
    // The line for a changed file has no "%" and stays as it is.
    if (auto at = expected.find('%'); at != std::string::npos) expected.replace(at, 1, std::to_string(offset));
    EXPECT_EQ(out[out.size() - 2], expected);
    EXPECT_TRUE(std::regex_match(out.back(), std::regex("HTTP response retrieved, Time Taken:[0-9]+ ms"))) << out.back();
    // A file with old bytes at the front and new ones behind would have the right size, so the
    // hash is compared.
    EXPECT_EQ(vtest::FileSha256(file), vtest::ExpectedBytesSha256(kSize, c.finalSeed));

    const auto log = Server().RequestLog(tag);
    // One request per run, even when the file changed: the answer to the ranged request already
    // brings the new content.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].Header("range"), "bytes=" + std::to_string(offset) + "-");
}

INSTANTIATE_TEST_SUITE_P(Table, ResumeAuto, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Sync" : "Async");
                         });

class ResumeAutoComplete : public ::testing::TestWithParam<bool> {};

// A file that is whole already: the server's 416 names its size, and nothing is fetched.
TEST_P(ResumeAutoComplete, SaysSoAndLeavesTheFile) {
    const char* mode = GetParam() ? "--sync" : "--no-url-redirect";
    const std::string file = vtest::TempDir() + "/complete.bin";
    const std::string tag = vtest::UniqueTag();
    vtest::WriteFile(file, vtest::ExpectedBytes(5000, 3));
    vtest::ChildProcess run;
    vtest::SpawnOptions options;
    options.holdStdin = false;
    run.Start({Program(), "--console", mode, "--url", Server().Url("/bytes?size=5000&seed=3&tag=" + tag),
               "--file-to-download-into", file, "--resume-offset", "auto"},
              options);
    std::vector<std::string> out = Lines(run);
    EXPECT_EQ(WEXITSTATUS(run.Wait()), 0);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2], "Resumed at 5000: the file is complete already, nothing to fetch");
    EXPECT_TRUE(std::regex_match(out.back(), std::regex("HTTP response retrieved, Time Taken:[0-9]+ ms"))) << out.back();
    EXPECT_EQ(vtest::FileSha256(file), vtest::ExpectedBytesSha256(5000, 3));
    const auto log = Server().RequestLog(tag);
    ASSERT_EQ(log.size(), 1u);
    // The bytes are numbered 0 to 4999, so a range from 5000 begins just past the end.
    EXPECT_EQ(log[0].Header("range"), "bytes=5000-");
}

INSTANTIATE_TEST_SUITE_P(BothModes, ResumeAutoComplete, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sync" : "Async"; });

TEST(ResumeAuto, AMissingFileIsAWholeDownload) {
    const std::string file = vtest::TempDir() + "/fresh.bin";
    const std::string tag = vtest::UniqueTag();
    vtest::ChildProcess run;
    vtest::SpawnOptions options;
    options.holdStdin = false;
    run.Start({Program(), "--console", "--url", Server().Url("/bytes?size=5000&seed=3&tag=" + tag),
               "--file-to-download-into", file, "--resume-offset", "auto"},
              options);
    std::vector<std::string> out = Lines(run);
    EXPECT_EQ(WEXITSTATUS(run.Wait()), 0);
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(std::regex_match(out.back(), std::regex("HTTP response retrieved, Time Taken:[0-9]+ ms")));
    EXPECT_EQ(out[out.size() - 2].rfind("Resumed", 0), std::string::npos) << "no resume, no resume line";
    EXPECT_EQ(vtest::FileSha256(file), vtest::ExpectedBytesSha256(5000, 3));
    const auto log = Server().RequestLog(tag);
    ASSERT_EQ(log.size(), 1u);
    // With no partial file the request carries no Range header at all, not a range from 0.
    EXPECT_FALSE(log[0].HasHeader("range"));
}

}  // namespace
