// The example programs, run as a user runs them, against the project's test server: what they
// print, their exit status, the bytes they leave on disk and what reached the server.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "library/Vantrel.h"
#include "support/servers.h"

namespace {

std::string Example(const std::string& name)
{
    return std::string(VANTREL_EXAMPLES_DIR) + "/" + name;
}

// The cases and the other tests here share this one server, so its log mixes their requests; only
// the tag in a URL tells which run a request belongs to.
vtest::PythonServer& Py()
{
    return vtest::PythonServer::Shared();
}

// What an example prints on failure for hr.
std::string FailureText(HRESULT hr)
{
    // The text is "0x", eight hex digits and the terminator, 11 characters in all. The cast to
    // unsigned matches %X, since a failure HRESULT is negative: kCannotConnect ends its text with
    // "(0x80072EFD)".
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(hr));
    return Vantrel::DescribeError(hr) + " (" + code + ")";
}

// The examples use the default proxy (the environment): keep loopback traffic direct.
class NoProxyEnvironment : public ::testing::Environment {
public:
    // GoogleTest calls this once before the first test. The variables are removed from the test
    // process itself, and the examples inherit its environment. Both spellings are cleared because
    // either may be the one that is read.
    void SetUp() override
    {
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            unsetenv(name);
        }
    }
};
// The initialiser is what matters: it registers the environment during static initialisation,
// before the tests run. GoogleTest owns the object from then on, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const g_noProxy =
    ::testing::AddGlobalTestEnvironment(new NoProxyEnvironment);

// The state of one run of an example. The folder and the tag are made on construction, the command
// builder puts input files in the folder and the tag in the URL, and the checks use the same two
// to find the results.
struct ExampleRun {
    std::string dir = vtest::TempDir();
    std::string tag = vtest::UniqueTag();
    std::string output;  // stdout and stderr together
    // Starts at a value that no exit status (0 to 255) can equal, so a run that was never made
    // cannot pass for a success.
    int exitCode = -1;
    std::string Path(const std::string& name) const { return dir + "/" + name; }
};

// One row of the table that the parameterised test runs: how to build the command, then what must
// hold once it has ended.
struct Case {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // The command line (after env assignments), given the run's folder and tag.
    std::function<std::vector<std::string>(ExampleRun&)> command;
    int exitCode;
    // Each text is searched for on its own in the whole output; their order and what stands
    // between them do not matter.
    std::vector<std::string> printed;  // texts the output must contain
    // May be nullptr when exit status and output say enough.
    std::function<void(ExampleRun&)> check;   // the bytes on disk, the server's log
};

// These codes have the top bit set, so each is written as an unsigned literal and cast to HRESULT.
// FailureText casts back and prints the same eight digits.
constexpr HRESULT kInvalidHeader = static_cast<HRESULT>(0x80072F79u);
constexpr HRESULT kConnectionError = static_cast<HRESULT>(0x80072EFEu);
constexpr HRESULT kCannotConnect = static_cast<HRESULT>(0x80072EFDu);
constexpr HRESULT kLoginFailure = static_cast<HRESULT>(0x80072EEFu);
constexpr HRESULT kCancelled = static_cast<HRESULT>(0x80072EF1u);
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002u);

// The query comes without a leading "?" or a trailing "&", as the tag is appended to it:
// "size=10&status=404" gives "/bytes?size=10&status=404&tag=" and the run's tag.
std::string Bytes(ExampleRun& run, const std::string& query)
{
    return Py().Url("/bytes?" + query + "&tag=" + run.tag);
}

// Without the file the command still names up.bin, which makes the example fail on opening it. The
// password travels in the environment set by env, while the user name is the last argument.
std::vector<std::string> Upload(ExampleRun& run, const char* password, bool withFile)
{
    if (withFile) {
        // The size 70000 and the seed 12 must stay the same as in the checks, which compare the
        // hash of the body the server received with these bytes.
        vtest::WriteFile(run.Path("up.bin"), vtest::ExpectedBytes(70000, 12));
    }
    return {"env", std::string("VANTREL_PASSWORD=") + password, Example("upload_file"),
            Py().Url("/auth/basic?user=me&pass=secret&tag=" + run.tag), run.Path("up.bin"), "me"};
}

std::vector<std::string> Put(ExampleRun& run, const char* password)
{
    vtest::WriteFile(run.Path("up.bin"), vtest::ExpectedBytes(70000, 12));
    return {"env", std::string("VANTREL_PASSWORD=") + password, Example("fetch_put"),
            Py().Url("/auth/basic?user=me&pass=secret&tag=" + run.tag), run.Path("up.bin"), "me"};
}

// Built on the first call and kept. The expected texts are computed then, but the lambdas run only
// inside their test, so a row needs no server, port or folder until it is run.
const std::vector<Case>& Cases()
{
    static const std::vector<Case> cases = {
        {"DownloadFile",
         [](ExampleRun& run) {
             // Size and seed together determine the body, so the check can compute the expected
             // hash without asking the server. Change them in both places.
             return std::vector<std::string>{Example("download_file"), Bytes(run, "size=300000&seed=7"),
                                             run.Path("out.bin")};
         },
         0, {"300000 bytes", "HTTP status 200"},
         [](ExampleRun& run) { EXPECT_EQ(vtest::FileSha256(run.Path("out.bin")), vtest::ExpectedBytesSha256(300000, 7)); }},
        {"DownloadFileNotFound",
         [](ExampleRun& run) {
             // The error answer has a body of 10 bytes, so the check shows that the body of a
             // failed request does not end up as the output file.
             return std::vector<std::string>{Example("download_file"), Bytes(run, "size=10&status=404"),
                                             run.Path("out.bin")};
         },
         1, {FailureText(kInvalidHeader), "HTTP status 404"},
         [](ExampleRun& run) { EXPECT_FALSE(std::filesystem::exists(run.Path("out.bin"))); }},
        {"DownloadFileCutShort",
         [](ExampleRun& run) {
             return std::vector<std::string>{Example("download_file"), Bytes(run, "size=50000&cut=1000"),
                                             run.Path("out.bin")};
         },
         1, {FailureText(kConnectionError)},
         [](ExampleRun& run) { EXPECT_FALSE(std::filesystem::exists(run.Path("out.bin"))); }},
        {"DownloadMemory",
         [](ExampleRun& run) {
             // This example prints the size and the hash of what it holds in memory, so the output
             // alone proves the content and no check is needed.
             return std::vector<std::string>{Example("download_memory"), Bytes(run, "size=200000&seed=8")};
         },
         0, {"200000 " + vtest::ExpectedBytesSha256(200000, 8)}, nullptr},
        {"DownloadMemoryRefused",
         [](ExampleRun&) {
             return std::vector<std::string>{
                 Example("download_memory"), "http://127.0.0.1:" + std::to_string(vtest::FreePort()) + "/"};
         },
         1, {FailureText(kCannotConnect)}, nullptr},
        {"UploadFile", [](ExampleRun& run) { return Upload(run, "secret", true); }, 0,
         {"\"auth\": \"ok\"", "HTTP status 200"},
         [](ExampleRun& run) {
             const auto log = Py().RequestLog(run.tag);
             ASSERT_EQ(log.size(), 1u);  // the Basic credentials went with the first request
             EXPECT_EQ(log[0].method, "PUT");
             EXPECT_EQ(log[0].auth, "ok");
             EXPECT_EQ(log[0].bodySha256, vtest::ExpectedBytesSha256(70000, 12));
         }},
        {"UploadFileWrongPassword", [](ExampleRun& run) { return Upload(run, "wrong", true); }, 1,
         {FailureText(kLoginFailure), "HTTP status 401"},
         [](ExampleRun& run) {
             const auto log = Py().RequestLog(run.tag);
             // Without this an empty log would skip the loop below and the test would pass
             // although no login had been tried.
             ASSERT_FALSE(log.empty());
             for (const auto& entry : log) {
                 EXPECT_NE(entry.auth, "ok");
             }
         }},
        {"DownloadAsync",
         [](ExampleRun& run) {
             // The server takes at least two seconds, so a one-second wait runs out at least once.
             return std::vector<std::string>{
                 Example("download_async"), Bytes(run, "size=600000&seed=9&trickle=60000&trickle_ms=200"),
                 run.Path("out.bin")};
         },
         0, {"of 600000 bytes", "HTTP status 200"},
         [](ExampleRun& run) { EXPECT_EQ(vtest::FileSha256(run.Path("out.bin")), vtest::ExpectedBytesSha256(600000, 9)); }},
        {"DownloadAsyncNotFound",
         [](ExampleRun& run) {
             return std::vector<std::string>{Example("download_async"), Bytes(run, "size=10&status=404"),
                                             run.Path("out.bin")};
         },
         1, {FailureText(kInvalidHeader), "HTTP status 404"},
         [](ExampleRun& run) { EXPECT_FALSE(std::filesystem::exists(run.Path("out.bin"))); }},
        {"UploadFileMissing", [](ExampleRun& run) { return Upload(run, "secret", false); }, 1,
         {FailureText(kFileNotFound)},
         [](ExampleRun& run) { EXPECT_TRUE(Py().RequestLog(run.tag).empty()) << "nothing was to be sent"; }},

        // The one-call API's examples.
        {"FetchFile",
         [](ExampleRun& run) {
             return std::vector<std::string>{Example("fetch_file"), Bytes(run, "size=300000&seed=7"), run.Path("out.bin")};
         },
         0, {"300000 bytes, HTTP status 200"},
         [](ExampleRun& run) { EXPECT_EQ(vtest::FileSha256(run.Path("out.bin")), vtest::ExpectedBytesSha256(300000, 7)); }},
        {"FetchMemory",
         [](ExampleRun& run) {
             // In the script $0 is the example, $1 the URL and $2 the file that takes stdout. The
             // body therefore goes to stdout.bin, and the output searched for the summary line
             // holds only stderr. With exec the example replaces the shell, so the exit status is
             // its own.
             return std::vector<std::string>{"sh", "-c", "exec \"$0\" \"$1\" > \"$2\"", Example("fetch_memory"),
                                             Bytes(run, "size=200000&seed=8"), run.Path("stdout.bin")};
         },
         0, {"fetch_memory: 200000 bytes"},
         [](ExampleRun& run) { EXPECT_EQ(vtest::FileSha256(run.Path("stdout.bin")), vtest::ExpectedBytesSha256(200000, 8)); }},
        {"FetchPut", [](ExampleRun& run) { return Put(run, "secret"); }, 0, {"\"auth\": \"ok\""},
         [](ExampleRun& run) {
             const auto log = Py().RequestLog(run.tag);
             ASSERT_EQ(log.size(), 1u);  // the Basic credentials went with the first request
             EXPECT_EQ(log[0].method, "PUT");
             EXPECT_EQ(log[0].auth, "ok");
             EXPECT_EQ(log[0].bodySha256, vtest::ExpectedBytesSha256(70000, 12));
         }},
        {"FetchPutWrongPassword", [](ExampleRun& run) { return Put(run, "wrong"); }, 1,
         {"fetch_put: the server refused the login (401 Unauthorized)"},
         [](ExampleRun& run) {
             for (const auto& entry : Py().RequestLog(run.tag)) {
                 EXPECT_NE(entry.auth, "ok");
             }
         }},
        {"FetchAsync",
         [](ExampleRun& run) {
             return std::vector<std::string>{Example("fetch_async"), Bytes(run, "size=600000&seed=9&trickle=60000&trickle_ms=50"),
                                             run.Path("out.bin")};
         },
         0, {"600000 bytes: success"},
         [](ExampleRun& run) { EXPECT_EQ(vtest::FileSha256(run.Path("out.bin")), vtest::ExpectedBytesSha256(600000, 9)); }},
        {"FetchAsyncCancelledFromAnotherThread",
         [](ExampleRun& run) {
             // The server holds the rest back for a minute: only the cancel can end it soon.
             return std::vector<std::string>{Example("fetch_async"),
                                             Bytes(run, "size=600000&seed=9&stall_after=100000&stall_ms=60000"),
                                             run.Path("out.bin"), "100000"};
         },
         1, {"100000 bytes: the operation was cancelled"},
         [](ExampleRun& run) { EXPECT_FALSE(std::filesystem::exists(run.Path("out.bin"))); }},
        {"FetchResume",
         [](ExampleRun& run) {
             // Leaves the first 100000 bytes of the body in place. This works because the same
             // seed gives the same leading bytes at either size, so the part on disk and the rest
             // from the server join into the 300000 bytes hashed below.
             vtest::WriteFile(run.Path("out.bin"), vtest::ExpectedBytes(100000, 13));
             return std::vector<std::string>{Example("fetch_resume"), Bytes(run, "size=300000&seed=13"), run.Path("out.bin")};
         },
         0, {"resumed at 100000: not verified"},
         [](ExampleRun& run) {
             EXPECT_EQ(vtest::FileSha256(run.Path("out.bin")), vtest::ExpectedBytesSha256(300000, 13));
             const auto log = Py().RequestLog(run.tag);
             ASSERT_EQ(log.size(), 1u);
             // Offsets count from zero: the file holds bytes 0 to 99999, so the first one to ask
             // for is 100000, with an open end.
             EXPECT_EQ(log[0].Header("range"), "bytes=100000-");
         }},
        {"FetchResumeMissingFile",
         [](ExampleRun& run) {
             // No file is written first, so there is nothing to resume: the offset is 0 and the
             // whole body is asked for without a Range header.
             return std::vector<std::string>{Example("fetch_resume"), Bytes(run, "size=3000&seed=13"), run.Path("out.bin")};
         },
         0, {"resumed at 0: not verified"},
         [](ExampleRun& run) {
             EXPECT_EQ(vtest::FileSha256(run.Path("out.bin")), vtest::ExpectedBytesSha256(3000, 13));
             const auto log = Py().RequestLog(run.tag);
             ASSERT_EQ(log.size(), 1u);
             EXPECT_FALSE(log[0].HasHeader("range"));
         }},
    };
    return cases;
}

class Examples : public ::testing::TestWithParam<Case> {};

TEST_P(Examples, RunAgainstTheTestServer)
{
    const Case& c = GetParam();
    ExampleRun run;
    // The builder runs first and may write input files into the run's folder; then the program
    // runs to its end and fills the output. A wrong status or a missing text does not stop the
    // test, so one run reports every mismatch.
    run.exitCode = vtest::RunCommand(c.command(run), &run.output);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    for (const std::string& text : c.printed) {
        EXPECT_NE(run.output.find(text), std::string::npos) << "missing: " << text << "\n" << run.output;
    }
    // Calling an empty std::function would throw, and some rows pass nullptr.
    if (c.check) {
        c.check(run);
    }
}

// Ctrl+C during the download: the example cancels, says so and leaves no file.
TEST(ExamplesCancel, DownloadAsyncInterrupted)
{
    ExampleRun run;
    vtest::SpawnOptions options;
    // Keeps the error text apart from stdout, where the progress lines are awaited.
    options.stderrPath = run.Path("stderr.txt");
    vtest::ChildProcess child;
    // A body that the server holds back for a minute after its first bytes.
    child.Start({Example("download_async"),
                 Bytes(run, "size=600000&seed=10&stall_after=20000&stall_ms=60000"), run.Path("out.bin")},
                options);
    // A progress line shows that the download is under way, so the signal lands in the middle of
    // it. The wait of 30 seconds is shorter than the server's pause of 60, so the body cannot have
    // ended by then.
    ASSERT_TRUE(child.WaitForLine("progress ", std::chrono::seconds(30)).has_value());
    // The program runs under a keeper process (its child): the Ctrl+C goes to the program.
    std::istringstream children(vtest::ReadFile("/proc/" + std::to_string(child.Pid()) + "/task/" +
                                                std::to_string(child.Pid()) + "/children"));
    pid_t program = 0;
    // The read must succeed before the kill below: with a process ID of 0, kill would send SIGINT
    // to the test's own process group.
    ASSERT_TRUE(children >> program);
    ASSERT_EQ(kill(program, SIGINT), 0);
    const int status = child.Wait();
    // The example has to handle the signal and exit by itself with status 1; a death by SIGINT
    // would fail here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string err = vtest::ReadFile(run.Path("stderr.txt"));
    EXPECT_NE(err.find(FailureText(kCancelled)), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(run.Path("out.bin")));
}

// The names make single rows selectable, for instance
// All/Examples.RunAgainstTheTestServer/FetchPut.
INSTANTIATE_TEST_SUITE_P(All, Examples, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// What a failure prints, for each kind a user meets first: the text names the cause, with the
// host and port where they matter. Each run leaves no file behind.


// A network namespace of its own with only a loopback that is down, and an empty resolver
// configuration: no name lookup can leave the machine. False where namespaces are not allowed.
bool CanIsolate()
{
    // Tries the same flags as the real run on a command that does nothing: -r maps the user to
    // root, which the mount needs, -n gives the network namespace and -m keeps the mount private
    // to it.
    return vtest::RunCommand({"unshare", "-rnm", "true"}) == 0;
}

// The text is built from the URL that was really used, because the port is known only at run time.
// The loop therefore calls url once and hands its result to text.
struct FailureCase {
    const char* what;
    std::function<std::string(ExampleRun&)> url;
    std::function<std::string(const std::string& url)> text;
    bool isolated = false;  // run in a namespace without a network or a resolver
};

TEST(ExampleFailures, EachKindSaysWhatHappened)
{
    const FailureCase cases[] = {
        {"missing host", [](ExampleRun&) { return std::string("http://nosuch.invalid/file.bin"); },
         [](const std::string&) { return std::string("the server name nosuch.invalid could not be resolved"); }, true},
        {"refused port", [](ExampleRun&) { return "http://127.0.0.1:" + std::to_string(vtest::FreePort()) + "/file.bin"; },
         [](const std::string& url) { return "could not connect to " + vtest::HostPortWords(url) + " (refused or unreachable)"; }},
        {"404", [](ExampleRun& run) { return Bytes(run, "size=10&status=404"); },
         [](const std::string&) { return std::string("the server answered 404 Not Found"); }},
        {"unknown CA", [](ExampleRun&) { return vtest::PythonServer::SharedTls(vtest::CertKind::SelfSigned).Url("/hello"); },
         [](const std::string& url) { return "the certificate of " + vtest::HostPortWords(url) + " is from an untrusted authority"; }},
        {"expired certificate", [](ExampleRun&) { return vtest::PythonServer::SharedTls(vtest::CertKind::Expired).Url("/hello"); },
         [](const std::string& url) { return "the certificate of " + vtest::HostPortWords(url) + " has expired or is not yet valid"; }},
        {"body cut short", [](ExampleRun& run) { return Bytes(run, "size=50000&cut=1000"); },
         [](const std::string& url) {
             // The server announces 50000 bytes and closes after 1000, which leaves 49000 missing.
             return "the connection to " + vtest::HostPortWords(url) +
                    " closed 49000 bytes before the end of the body (1000 of 50000 bytes received)";
         }},
    };
    // The children trust the test CA, so that only the certificate itself can be refused.
    setenv("SSL_CERT_FILE", vtest::TestCerts::Shared().CaFile().c_str(), 1);
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        ExampleRun run;
        const std::string url = c.url(run);
        std::vector<std::string> command{Example("fetch_file"), url, run.Path("out.bin")};
        if (c.isolated) {
            // Fails the test rather than passing over the case in silence, and goes on with the
            // next one, since a lookup outside the namespace could reach a real resolver.
            if (!CanIsolate()) {
                ADD_FAILURE() << "unshare -rnm is not allowed here: the missing host cannot be tried offline";
                continue;
            }
            // A bind mount needs an existing file as its source, even an empty one.
            vtest::WriteFile(run.Path("resolv.conf"), "");
            // Here $0 is the empty file and "$@" the example with its arguments. The mount covers
            // /etc/resolv.conf only inside the new namespace, and the && keeps the example from
            // running if the mount fails.
            command = {"unshare", "-rnm", "sh", "-c", "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                       run.Path("resolv.conf"), Example("fetch_file"), url, run.Path("out.bin")};
        }
        run.exitCode = vtest::RunCommand(command, &run.output);
        EXPECT_EQ(run.exitCode, 1) << run.output;
        // The program's name in front and the line break behind pin the whole message: extra words
        // after the expected text would fail the search.
        const std::string line = "fetch_file: " + c.text(url) + "\n";
        EXPECT_NE(run.output.find(line), std::string::npos) << "missing: " << line << run.output;
        EXPECT_FALSE(std::filesystem::exists(run.Path("out.bin")));
    }
}

}  // namespace
