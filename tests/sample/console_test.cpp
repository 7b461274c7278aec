// The vantrel-sample executable on the console: its output lines and exit codes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "SampleProcess.h"
#include "library/Vantrel.h"
#include "servers.h"

namespace {

using namespace sproc;

vtest::PythonServer& Server() { return vtest::PythonServer::Shared(); }

// The terminal's last line as it shows, after what carriage returns overwrote.
std::string LastShownLine(const std::string& terminal) {
    std::vector<std::string> shown;
    std::string line;
    for (std::size_t i = 0; i < terminal.size(); ++i) {
        char c = terminal[i];
        if (c == '\n') {
            shown.push_back(line);
            line.clear();
        } else if (c == '\r' && i + 1 < terminal.size() && terminal[i + 1] == '\n') {
            continue;  // the terminal's line end
        } else if (c == '\r') {
            line.clear();  // what follows overwrites it; a blank overwrite leaves spaces
        } else {
            line += c;
        }
    }
    if (!line.empty()) shown.push_back(line);
    for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
        std::string trimmed = it->substr(0, it->find_last_not_of(' ') + 1);
        if (!trimmed.empty() && trimmed.rfind("Script ", 0) != 0) return trimmed;
    }
    return "";
}

const std::regex kRetrieved("HTTP response retrieved, Time Taken:[0-9]+ ms");

TEST(Console, DownloadPrintsEveryLineAndExitsZero) {
    std::string path = vtest::TempDir() + "/console.bin";
    for (const char* mode : {"--sync", "--no-url-redirect"}) {
        SampleRun r = RunSample({"--console", mode, "--url", Server().Url("/bytes?size=40000&seed=6"),
                           "--file-to-download-into", path});
        EXPECT_EQ(r.exitCode, 0) << mode;
        ASSERT_GE(r.out.size(), 3u);
        EXPECT_EQ(r.out[0], "Status of download will appear here");
        EXPECT_EQ(r.out[1], "Starting download");
        EXPECT_TRUE(std::regex_match(r.out.back(), std::regex("HTTP response retrieved, Time Taken:[0-9]+ ms")));
        // Without the trailing line feeds of the box.
        for (const auto& line : r.out) EXPECT_TRUE(line.empty() || (line.back() != '\r' && line.back() != '\n'));
        EXPECT_EQ(vtest::FileSha256(path), vtest::ExpectedBytesSha256(40000, 6));
        EXPECT_EQ(r.err, "");
    }
}

TEST(Console, WithoutADisplayTheConsoleIsUsed) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    SampleRun r = RunSample({"--url", Server().Url("/bytes?size=1000&seed=1")});
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_FALSE(r.out.empty());
    EXPECT_TRUE(std::regex_match(r.out.back(), std::regex("HTTP response retrieved, Time Taken:[0-9]+ ms")));
}

// A failure line exits with its kind's code (curl's: 22 for a refused status); a kind curl
// has no number for, as an unsupported scheme, with 1.
TEST(Console, FailureLineExitsWithItsKindsCode) {
    SampleRun r = RunSample({"--console", "--url", Server().Url("/bytes?size=10&status=403")});
    EXPECT_EQ(r.exitCode, 22);
    EXPECT_EQ(r.out.back(), "Failed to obtain HTTP response, Last HTTP Status Code:403, Error:80072F79");
    r = RunSample({"--console", "--url", "gopher://127.0.0.1/"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out.back(), "Failed to parse URL, Error:12006");
}

// The form's message, after the option that filled the field it is about, as the user spelt
// it (the long name when no option filled it).
TEST(Console, ValidationMessageGoesToStandardErrorWithItsOptionAndExitsTwo) {
    struct Case {
        std::vector<std::string> args;
        const char* err;
    };
    const Case cases[] = {
        {{"--connection-type", "proxy"}, "--url: Please enter a non-empty URL to download\n"},
        {{"--url", ""}, "--url: Please enter a non-empty URL to download\n"},
        {{"--url", "http://127.0.0.1/", "--connection-type", "proxy"}, "--proxy-server: Please enter a non-empty Proxy Server\n"},
        {{"http://127.0.0.1/", "--connection-type", "proxy", "--proxy-server", ""},
         "--proxy-server: Please enter a non-empty Proxy Server\n"},
        {{"--url", "http://127.0.0.1/", "--limit-speed", "200000001"}, "--limit-speed: Please enter a number from 0 to 200000000.\n"},
        {{"http://127.0.0.1/", "--limit-speed", "fast"}, "--limit-speed: Please enter a number.\n"},
        {{"http://127.0.0.1/", "--resume-offset", "-1"}, "--resume-offset: Please enter a whole number from 0 to 4294967295.\n"},
        {{"http://127.0.0.1/", "-C", "many"}, "-C: Please enter a whole number from 0 to 4294967295.\n"},
        {{"http://127.0.0.1/", "-Cmany"}, "-C: Please enter a whole number from 0 to 4294967295.\n"},
        // The last option given for a field is the one named.
        {{"http://127.0.0.1/", "-C", "1", "--resume-offset", "x"}, "--resume-offset: Please enter a whole number from 0 to 4294967295.\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--console");
        SampleRun r = RunSample(args);
        EXPECT_EQ(r.exitCode, 2) << c.err;
        EXPECT_EQ(r.err, c.err);
        ASSERT_EQ(r.out.size(), 1u) << c.err;  // the box's first text, nothing of a transfer
        EXPECT_EQ(r.out[0], "Status of download will appear here");
    }
}

TEST(Console, AFileNameThatIsNotValidTextIsRefusedAndNothingIsWritten) {
    const std::string dir = vtest::TempDir();
    const std::string replacement = dir + "/a\xEF\xBF\xBD.bin";  // what a lenient conversion names
    vtest::WriteFile(replacement, "somebody else's file");
    for (const char* option : {"--file-to-download-into", "--file-to-upload"}) {
        SCOPED_TRACE(option);
        const std::string tag = vtest::UniqueTag();
        SampleRun r = RunSample({"--console", "--url", Server().Url("/bytes?size=100&tag=" + tag), option,
                                 dir + "/a\xFF.bin"});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, "A file name is not valid text and cannot be used; nothing was written\n");
        EXPECT_TRUE(Server().RequestLog(tag).empty()) << "nothing is sent";
    }
    EXPECT_EQ(vtest::ReadFile(replacement), "somebody else's file");
    EXPECT_FALSE(std::filesystem::exists(dir + "/a\xFF.bin"));
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, 1u);
}

TEST(Console, TheWindowEndsAfterAValidationMessageWhenAsked) {
    // The window back end on a virtual display of this test's own, beside the console's own
    // answer.
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
    const std::string display = vtest::VirtualDisplay::Shared().Name();
    // The toolkit's own allocations that live to the exit are not ours (as for the window suite).
    const std::string suppressions = vtest::SourceDir() + "/tests/sample/lsan-gui.supp";
    const char* previous = std::getenv("LSAN_OPTIONS");
    const std::string kept = previous ? previous : "";
    setenv("LSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);
    struct Case {
        std::vector<std::string> form;
        const char* message;
    };
    const Case cases[] = {
        {{"--url", ""}, "Please enter a non-empty URL to download"},
        {{"--url", "http://127.0.0.1:1/", "--resume-offset", "-1"}, "Please enter a whole number from 0 to 4294967295."},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.form.size());
        std::vector<std::string> args = {"env", "-u", "WAYLAND_DISPLAY", "DISPLAY=" + display, "GDK_BACKEND=x11",
                                         Program(), "--press-download", "--exit-after-outcome"};
        args.insert(args.end(), tc.form.begin(), tc.form.end());
        std::string output;
        EXPECT_EQ(vtest::RunCommand(args, &output), 2) << output;
        std::vector<std::string> console = {"--console"};
        console.insert(console.end(), tc.form.begin(), tc.form.end());
        SampleRun r = RunSample(console);
        EXPECT_EQ(r.exitCode, 2);
        ASSERT_FALSE(r.err.empty());
        // The window prints the form's message as it is; the console names the option before it.
        const std::string prefix = tc.form[tc.form.size() - 2] + ": ";
        ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
        const std::string message = r.err.substr(prefix.size());
        EXPECT_NE(output.find(message), std::string::npos) << output;
        EXPECT_EQ(output.find(prefix), std::string::npos) << output;
        EXPECT_EQ(message, std::string(tc.message) + "\n");
    }
    if (previous) setenv("LSAN_OPTIONS", kept.c_str(), 1);
    else unsetenv("LSAN_OPTIONS");
}

TEST(Console, UsageErrorsExitTwoAndHelpExitsZero) {
    SampleRun r = RunSample({"--console", "--http-password", "hunter2"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
    EXPECT_NE(r.err.find("VANTREL_HTTP_PASSWORD"), std::string::npos);
    r = RunSample({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(r.out.empty());
    EXPECT_EQ(r.out[0].rfind("Usage: ", 0), 0u);
    EXPECT_EQ(r.err, "");
    // The library's version, from the one place the project states it.
    r = RunSample({"--version"});
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_EQ(r.out.size(), 1u);
    EXPECT_EQ(r.out[0], std::string("vantrel-sample ") + VANTREL_VERSION_STRING);
    EXPECT_EQ(r.err, "");
}

// A mistake on the command line gets a short answer: what is wrong and where to look, on
// standard error, and exit 2; nothing on standard output, no transfer.
TEST(Console, BadCommandLinesGetAtMostThreeLinesAndExitTwo) {
    const std::vector<std::vector<std::string>> bad = {
        {"--bogus"},
        {"--console", "--url"},                                  // a missing value
        {"--console", "--connection-type", "tunnel"},            // a malformed value
        {"--console", "--http-preauth-scheme=kerberos"},
        {"--console", "--cancel-after", "soon"},
        {"--console", "--sync=yes"},                             // a value for a switch
        {"--console", "--sync", "--cancel-after", "100"},        // a blocking transfer cannot be cancelled
        {"--console", "--cancel-after=100", "--sync", "--url", "http://127.0.0.1:1/"},
        {"--console", "--http-password", "hunter2"},
    };
    for (const auto& args : bad) {
        SampleRun r = RunSample(args);
        std::string shown = args[1 < args.size() ? 1 : 0];
        EXPECT_EQ(r.exitCode, 2) << shown;
        EXPECT_TRUE(r.out.empty()) << shown;
        std::vector<std::string> err = Lines(r.err);
        EXPECT_GE(err.size(), 1u) << shown;
        EXPECT_LE(err.size(), 3u) << shown << ": " << r.err;
        if (!err.empty()) EXPECT_EQ(err.back(), "Try 'vantrel-sample --help'") << shown;
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
    }
}

// The form's own fields stay the form's to judge: its message, and exit 2.
TEST(Console, FormFieldsAreJudgedByTheForm) {
    SampleRun r = RunSample({"--console", "--url", "http://127.0.0.1:1/", "--resume-offset", "many"});
    EXPECT_EQ(r.exitCode, 2);
    std::vector<std::string> err = Lines(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_EQ(err[0].find("Try "), std::string::npos);
}

// On a terminal, standard error shows a progress line with a percentage, redrawn in place,
// and a summary after it; standard output is unchanged, and the outcome stays its last line.
// Through a pipe or into a file there is no progress line and no carriage return at all.
TEST(Console, ProgressOnATerminalOnly) {
    std::string url = Server().Url("/bytes?size=600000&trickle=60000&trickle_ms=100&seed=3");
    std::string file = vtest::TempDir() + "/progress.bin";
    std::string out = vtest::TempDir() + "/progress-stdout.txt";
    for (const char* mode : {"--no-url-redirect", "--sync"}) {
        std::string terminal = RunOnTerminal({"--console", mode, "--url", url, "--file-to-download-into", file}, out);
        EXPECT_NE(terminal.find("%"), std::string::npos) << mode << terminal;
        EXPECT_NE(terminal.find(" of 586 KiB"), std::string::npos) << mode << terminal;
        EXPECT_NE(terminal.find('\r'), std::string::npos) << mode;
        // The summary, last on the terminal (the outcome line went to the file).
        EXPECT_TRUE(std::regex_match(LastShownLine(terminal),
                                     std::regex("586 KiB in [0-9.]+ s, [0-9.]+ (B|KiB|MiB)/s, saved to " + file)))
            << mode << ": " << LastShownLine(terminal);
        std::string stdoutText = ReadFile(out);
        EXPECT_EQ(stdoutText.find('\r'), std::string::npos);
        std::vector<std::string> lines = Lines(stdoutText);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(std::regex_match(lines.back(), kRetrieved)) << lines.back();
        EXPECT_EQ(vtest::FileSha256(file), vtest::ExpectedBytesSha256(600000, 3));
    }
    // A resumed download counts the bytes already there in its progress, and sums up only
    // what came in this run.
    vtest::WriteFile(file, vtest::ExpectedBytes(300000, 3));
    std::string resumed = RunOnTerminal(
        {"--console", "--url", url, "--file-to-download-into", file, "--resume-offset", "300000"}, out);
    EXPECT_NE(resumed.find(" of 586 KiB"), std::string::npos) << resumed;
    EXPECT_EQ(resumed.find(" 0% "), std::string::npos) << resumed;  // it starts at half
    EXPECT_TRUE(std::regex_match(LastShownLine(resumed), std::regex("293 KiB in [0-9.]+ s, .*, saved to " + file)))
        << LastShownLine(resumed);
    EXPECT_EQ(vtest::FileSha256(file), vtest::ExpectedBytesSha256(600000, 3));
    // An upload shows the bytes of the body sent (the platform takes a body this small at once).
    std::string body = vtest::TempDir() + "/progress-upload.bin";
    vtest::WriteFile(body, vtest::ExpectedBytes(400000, 4));
    std::string upload = RunOnTerminal({"--console", "--verb", "PUT", "--file-to-upload", body, "--url",
                                        Server().Url("/upload?read_trickle=65536&read_trickle_ms=100")},
                                       out);
    EXPECT_NE(upload.find("\rsent "), std::string::npos) << upload;
    EXPECT_TRUE(std::regex_match(LastShownLine(upload), std::regex("sent 391 KiB, received [0-9.]+ (B|KiB) in .*, kept in memory")))
        << LastShownLine(upload);
    // Status lines and progress on one terminal: the outcome is still the last line shown.
    std::string both = RunOnTerminal({"--console", "--url", url});
    EXPECT_NE(both.find("%"), std::string::npos);
    EXPECT_NE(both.find("kept in memory"), std::string::npos);
    EXPECT_TRUE(std::regex_match(LastShownLine(both), kRetrieved)) << LastShownLine(both);
    // --no-progress: nothing but the lines.
    std::string quiet = RunOnTerminal({"--console", "--no-progress", "--url", url}, out);
    EXPECT_EQ(quiet.find('%'), std::string::npos) << quiet;
    EXPECT_EQ(quiet.find("kept in memory"), std::string::npos) << quiet;
    // A pipe for standard output, a file for standard error: no progress, no carriage return.
    SampleRun r = RunSample({"--console", "--url", url});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    for (const std::string& line : r.out) EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_TRUE(std::regex_match(r.out.back(), kRetrieved));
}

// Whatever the mode and the outcome, the outcome line is the last one on standard output;
// a failure is described in words on standard error before it.
TEST(Console, TheOutcomeLineIsLastInEveryMode) {
    struct Case {
        std::vector<std::string> args;
        std::string outcome;      // a regular expression
        std::string description;  // on standard error, "" for none
    };
    std::string file = vtest::TempDir() + "/last.bin";
    const std::vector<Case> cases = {
        {{"--url", Server().Url("/bytes?size=5000")}, "HTTP response retrieved, Time Taken:[0-9]+ ms", ""},
        {{"--sync", "--url", Server().Url("/bytes?size=5000"), "--file-to-download-into", file},
         "HTTP response retrieved, Time Taken:[0-9]+ ms", ""},
        {{"--url", Server().Url("/bytes?size=10&status=404")},
         "Failed to obtain HTTP response, Last HTTP Status Code:404, Error:80072F79", "Error 80072F79: the server answered 404"},
        {{"--sync", "--url", Server().Url("/bytes?size=10&status=404")},
         "Failed to obtain HTTP response, Last HTTP Status Code:404, Error:80072F79", "Error 80072F79: the server answered 404"},
        {{"--url", "gopher://127.0.0.1/"}, "Failed to parse URL, Error:12006", "Error 80072EE6: "},
        {{"--cancel-after", "200", "--url", Server().Url("/bytes?size=2000000&trickle=4000&trickle_ms=20")},
         "Failed to obtain HTTP response, Last HTTP Status Code:200, Error:80072EF1", "Error 8007"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--console");
        SampleRun r = RunSample(args);
        ASSERT_FALSE(r.out.empty()) << c.outcome;
        EXPECT_TRUE(std::regex_match(r.out.back(), std::regex(c.outcome))) << r.out.back();
        // Exactly one outcome line.
        int outcomes = 0;
        for (const std::string& line : r.out)
            outcomes += line.rfind("HTTP response retrieved", 0) == 0 || line.rfind("Failed to ", 0) == 0;
        EXPECT_EQ(outcomes, 1) << c.outcome;
        if (c.description.empty()) {
            EXPECT_EQ(r.err, "") << c.outcome;
        } else {
            std::vector<std::string> err = Lines(r.err);
            ASSERT_EQ(err.size(), 1u) << r.err;
            EXPECT_EQ(err[0].rfind(c.description, 0), 0u) << err[0];
            EXPECT_GT(err[0].size(), c.description.size() + 3) << err[0];
        }
    }
}

// Lines come through a pipe as they happen: on a transfer that trickles for about five
// seconds the first read line is there within a second, long before the end.
TEST(Console, LinesReachAPipeAsTheyHappen) {
    SampleRun r = RunSample({"--console", "--url", Server().Url("/bytes?size=1000&trickle=40&trickle_ms=200")});
    ASSERT_EQ(r.exitCode, 0) << (r.out.empty() ? "" : r.out.back());
    std::size_t first = r.out.size(), last = r.out.size();
    for (std::size_t i = 0; i < r.out.size(); ++i) {
        if (r.out[i].rfind("Data was successfully read from the server", 0) != 0) continue;
        if (first == r.out.size()) first = i;
        last = i;
    }
    ASSERT_LT(first, r.out.size());
    EXPECT_LT(r.outAt[first] - r.startedAt, std::chrono::seconds(1));
    // The reads were spread over the transfer, not held back to its end.
    EXPECT_GT(r.outAt[last] - r.outAt[first], std::chrono::seconds(3));
}

// The log on standard output is not the product, the file is: a reader that stops after the
// first line (`| head -1`) leaves the transfer to its end, and the exit code is the transfer's.
// The server holds the body back after its first part, so the lines after the pause meet a
// pipe whose reader has gone.
TEST(Console, AClosedOutputPipeLeavesTheTransferToItsEnd) {
    struct Case {
        const char* mode;
        const char* query;  // after the stall: the rest of the body, or a cut
        int exitCode;
    };
    const Case cases[] = {
        {"--sync", "", 0},
        {"--no-url-redirect", "", 0},
        {"--sync", "&cut=200000", 56},  // the connection lost
        {"--no-url-redirect", "&cut=200000", 56},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + c.query);
        const std::string dir = vtest::TempDir();
        const std::string file = dir + "/piped.bin";
        const std::string url = Server().Url("/bytes?size=300000&seed=12&stall_after=100000&stall_ms=1500" +
                                             std::string(c.query));
        auto quote = [](const std::string& s) { return "'" + s + "'"; };
        // `timeout` bounds a hang; bash gives the sample's own status beside head's.
        std::string script = "timeout 60 " + quote(Program()) + " --console " + c.mode + " --url " + quote(url) +
                             " --file-to-download-into " + quote(file) + " 2>" + quote(dir + "/err") +
                             " | head -1 >" + quote(dir + "/first") + "; echo ${PIPESTATUS[0]} >" +
                             quote(dir + "/code");
        std::string output;
        ASSERT_EQ(vtest::RunCommand({"bash", "-c", script}, &output), 0) << output;
        EXPECT_EQ(vtest::ReadFile(dir + "/first"), "Status of download will appear here\n");
        EXPECT_EQ(vtest::ReadFile(dir + "/code"), std::to_string(c.exitCode) + "\n");
        if (c.exitCode == 0)
            EXPECT_EQ(vtest::FileSha256(file), vtest::ExpectedBytesSha256(300000, 12));
        else
            EXPECT_FALSE(std::filesystem::exists(file));
        std::string err = vtest::ReadFile(dir + "/err");
        if (c.exitCode == 0) EXPECT_EQ(err, "");
        else EXPECT_EQ(err.rfind("Error 80072EFE: ", 0), 0u) << err;
    }
}

TEST(Console, CancelAfterPressesAgain) {
    SampleRun r = RunSample({"--console", "--cancel-after", "300", "--url",
                       Server().Url("/bytes?size=2000000&trickle=4000&trickle_ms=20")});
    EXPECT_EQ(r.exitCode, 42);  // cancelled
    int cancelling = 0;
    for (const auto& line : r.out) cancelling += line == "Cancelling download";
    EXPECT_EQ(cancelling, 1);
    EXPECT_TRUE(std::regex_match(r.out.back(), std::regex("Failed to obtain HTTP response, Last HTTP Status Code:200, "
                                                          "Error:80072EF1")))
        << r.out.back();
}

TEST(Console, PasswordFromStandardInputIsUsedAndNeverPrinted) {
    std::string secret = "pw-" + vtest::UniqueTag();
    ::setenv("VANTREL_HTTP_PASSWORD", secret.c_str(), 1);
    SampleRun r = RunSample({"--console", "--http-username", "carol", "--url",
                       Server().Url("/auth/basic?user=carol&pass=" + secret + "&size=64")});
    ::unsetenv("VANTREL_HTTP_PASSWORD");
    EXPECT_EQ(r.exitCode, 0) << r.out.back();
    for (const auto& line : r.out) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(r.err.find(secret), std::string::npos);
}

// Without a ticket the login is refused: curl's 67.
TEST(Console, NegotiateWithATicketExitsZeroAndWithoutOneExits67) {
    vtest::KerberosRealm& realm = vtest::KerberosRealm::Shared();
    vtest::ApacheGssapi& apache = vtest::ApacheGssapi::Shared();
    const std::string tag = vtest::UniqueTag();
    apache.AddBytesFile("negotiate/" + tag + ".bin", 3000, 9);
    const std::string cache = vtest::TempDir() + "/ccache";
    ::setenv("KRB5_CONFIG", realm.ConfigFile().c_str(), 1);
    ::setenv("KRB5CCNAME", ("FILE:" + cache).c_str(), 1);
    struct Row {
        bool ticket;
        bool sync;
        int exitCode;
    };
    for (const Row& row : {Row{true, true, 0}, Row{true, false, 0}, Row{false, true, 67}, Row{false, false, 67}}) {
        SCOPED_TRACE(std::string(row.sync ? "sync" : "async") + (row.ticket ? " with a ticket" : " without a ticket"));
        std::filesystem::remove(cache);
        if (row.ticket) realm.GetTicket(cache);
        std::vector<std::string> args = {"--console", "--http-username", realm.User(), "--no-http-preauth",
                                         "--url", apache.Url("/negotiate/" + tag + ".bin")};
        if (row.sync) args.push_back("--sync");
        SampleRun r = RunSample(args);
        EXPECT_EQ(r.exitCode, row.exitCode);
        ASSERT_FALSE(r.out.empty());
        if (row.ticket) {
            EXPECT_TRUE(std::regex_match(r.out.back(), std::regex("HTTP response retrieved, Time Taken:[0-9]+ ms")))
                << r.out.back();
        } else {
            EXPECT_EQ(r.out.back(), "Failed to obtain HTTP response, Last HTTP Status Code:401, Error:80072EEF");
        }
    }
    ::unsetenv("KRB5CCNAME");
    ::unsetenv("KRB5_CONFIG");
    std::vector<std::string> users;  // of the accepted requests
    for (int i = 0; i < 200 && users.size() < 2; ++i) {  // an entry is written after the answer went out
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        users.clear();
        for (const auto& e : apache.AccessLog())
            if (e.requestLine.find(tag) != std::string::npos && e.status == 200) users.push_back(e.user);
    }
    EXPECT_EQ(users, (std::vector<std::string>{realm.UserPrincipal(), realm.UserPrincipal()}));
}

}  // namespace

namespace {

// A password reaches only the origin the URL names, and a password in a Location is neither
// used nor printed: the sample's own output and the server's log are the evidence.
TEST(Console, CredentialsStayWithTheOriginAndRedirectPasswordsAreNotPrinted) {
    const std::string secret = "pw-" + vtest::UniqueTag();
    const std::string locationSecret = "loc-" + vtest::UniqueTag();
    const std::string other = "http://localhost:" + std::to_string(Server().Port());
    struct Case {
        const char* name;
        std::string target;  // the Location of a redirect on 127.0.0.1
        std::vector<std::string> extra;
        int exitCode;
        const char* outcome;  // the last line starts so
    } cases[] = {
        {"401 on another host", other + "/auth/basic?user=alice&pass=" + secret, {}, 22,
         "Failed to obtain HTTP response, Last HTTP Status Code:401, Error:80072F79"},
        {"preauthentication, another port", Server().AltUrl("/bytes?size=10"), {"--http-preauth-scheme", "basic"}, 0,
         "HTTP response retrieved"},
        {"password in the Location", "http://attacker:" + locationSecret + "@localhost:" +
                                         std::to_string(Server().Port()) + "/bytes?size=10",
         {}, 0, "HTTP response retrieved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = vtest::UniqueTag();
        std::string target = c.target + (c.target.find('?') == std::string::npos ? "?" : "&") + "tag=" + tag;
        ::setenv("VANTREL_HTTP_PASSWORD", secret.c_str(), 1);
        std::vector<std::string> args = {"--console", "--http-username", "alice", "--url",
                                         Server().Url("/redirect?to=" + vtest::UrlEncode(target) + "&tag=" + tag)};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        SampleRun r = RunSample(args);
        ::unsetenv("VANTREL_HTTP_PASSWORD");
        EXPECT_EQ(r.exitCode, c.exitCode);
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.back().rfind(c.outcome, 0), 0u) << r.out.back();
        bool redirectShown = false;
        for (const auto& line : r.out) {
            EXPECT_EQ(line.find(locationSecret), std::string::npos) << line;
            EXPECT_EQ(line.find("attacker"), std::string::npos) << line;
            if (line.find("redirect the request to http://") != std::string::npos) redirectShown = true;
        }
        EXPECT_TRUE(redirectShown);
        const auto log = Server().RequestLog(tag);
        ASSERT_EQ(log.size(), 2u);  // a 401 elsewhere is not answered
        EXPECT_FALSE(log[1].HasHeader("authorization")) << log[1].Header("authorization");
    }
}

}  // namespace
