// The console as a curl user drives it: the lone URL, curl's short forms (each makes the same
// request as its long form, on the server's log), the password asked for on a terminal, -s
// and -S, --max-time, and the exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "SampleProcess.h"
#include "servers.h"

namespace {

using namespace sproc;

vtest::PythonServer& Server() { return vtest::PythonServer::Shared(); }

const std::regex kRetrieved("HTTP response retrieved, Time Taken:[0-9]+ ms");

// A request as the server saw it, without the tag that told the two runs apart.
struct Seen {
    std::string method, target, bodySha256;
    std::vector<std::pair<std::string, std::string>> headers;
};
std::vector<Seen> SeenWithout(const std::vector<vtest::LoggedRequest>& log, const std::string& tag) {
    std::vector<Seen> seen;
    for (const auto& e : log) {
        Seen s{e.method, e.target, e.bodySha256, e.headerList};
        for (std::size_t at; (at = s.target.find(tag)) != std::string::npos;) s.target.replace(at, tag.size(), "TAG");
        seen.push_back(std::move(s));
    }
    return seen;
}
bool operator==(const Seen& a, const Seen& b) {
    return a.method == b.method && a.target == b.target && a.bodySha256 == b.bodySha256 && a.headers == b.headers;
}
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    os << s.method << " " << s.target << " body " << s.bodySha256;
    for (const auto& [name, value] : s.headers) os << " | " << name << ": " << value;
    return os;
}

// Each short form against its long form: the same requests arrive, the same file results.
TEST(ConsoleCurl, ShortFormsMakeTheRequestsOfTheirLongForms) {
    const std::string dir = vtest::TempDir();
    const std::string upload = dir + "/upload.bin";
    vtest::WriteFile(upload, vtest::ExpectedBytes(5000, 8));
    const std::string proxy = Server().HostPort();
    // "URL" stands for the URL of the case, "FILE" for a download file that holds the first
    // 100 bytes of the body at the start of each run.
    struct Case {
        const char* name;
        std::string url;  // path and query on the server, or a whole URL
        std::vector<std::string> shortForm, longForm;
        const char* password = nullptr;  // VANTREL_HTTP_PASSWORD and VANTREL_PROXY_PASSWORD
    };
    const Case cases[] = {
        {"lone URL", "/bytes?size=300", {"URL"}, {"--url", "URL"}},
        {"-o", "/bytes?size=300&seed=2", {"-o", "FILE", "URL"}, {"--file-to-download-into", "FILE", "--url", "URL"}},
        {"-oFILE", "/bytes?size=300&seed=2", {"-oFILE", "URL"}, {"--file-to-download-into=FILE", "URL"}},
        {"-C OFFSET", "/bytes?size=300&seed=2", {"-o", "FILE", "-C", "100", "URL"},
         {"--file-to-download-into", "FILE", "--resume-offset", "100", "URL"}},
        {"-C -", "/bytes?size=300&seed=2", {"-C", "-", "-o", "FILE", "URL"},
         {"--resume-offset", "auto", "--file-to-download-into", "FILE", "URL"}},
        {"-T", "/upload", {"-T", upload, "URL"}, {"--file-to-upload", upload, "--verb", "PUT", "URL"}},
        {"-T with -X", "/upload", {"-X", "POST", "-T", upload, "URL"}, {"--file-to-upload", upload, "--verb", "POST", "URL"}},
        {"-X", "/upload", {"-XDELETE", "URL"}, {"--verb", "DELETE", "URL"}},
        {"-u", "/auth/basic?user=carol&pass=pw-c&size=10", {"-u", "carol", "URL"}, {"--http-username", "carol", "URL"}, "pw-c"},
        {"-x and -U", "http://127.0.0.1:1/bytes?size=20", {"-x", proxy, "-U", "bob", "URL"},
         {"--proxy-server", proxy, "--connection-type", "proxy", "--proxy-username", "bob", "URL"}, "pw-c"},
        {"-L", "/redirect?to=%2Fbytes%3Fsize%3D30", {"-L", "URL"}, {"URL"}},
        {"-m, --connect-timeout", "/bytes?size=40", {"-m", "30", "--connect-timeout", "1.5", "URL"},
         {"--max-time", "30", "--connect-timeout=1.5", "URL"}},
        {"a bundle", "/bytes?size=40", {"-sSLo", "FILE", "URL"}, {"--silent", "--show-error", "--file-to-download-into", "FILE", "URL"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<Seen>> seen;
        std::vector<std::string> files;
        for (const auto* form : {&c.shortForm, &c.longForm}) {
            const std::string tag = vtest::UniqueTag();
            std::string url = c.url.rfind("http", 0) == 0 ? c.url : Server().Url(c.url);
            url += (url.find('?') == std::string::npos ? "?" : "&") + std::string("tag=") + tag;
            const std::string file = dir + "/download.bin";
            vtest::WriteFile(file, vtest::ExpectedBytes(100, 2));
            std::vector<std::string> args = {"--console", "--no-progress"};
            for (std::string a : *form) {
                for (const char* word : {"URL", "FILE"}) {
                    if (std::size_t at = a.find(word); at != std::string::npos)
                        a.replace(at, std::string(word).size(), word[0] == 'U' ? url : file);
                }
                args.push_back(a);
            }
            if (c.password) {
                ::setenv("VANTREL_HTTP_PASSWORD", c.password, 1);
                ::setenv("VANTREL_PROXY_PASSWORD", c.password, 1);
            }
            SampleRun r = RunSample(args);
            ::unsetenv("VANTREL_HTTP_PASSWORD");
            ::unsetenv("VANTREL_PROXY_PASSWORD");
            EXPECT_EQ(r.exitCode, 0) << (r.out.empty() ? r.err : r.out.back());
            seen.push_back(SeenWithout(Server().RequestLog(tag), tag));
            files.push_back(vtest::FileSha256(file));
        }
        ASSERT_FALSE(seen[0].empty());
        EXPECT_EQ(seen[0], seen[1]);
        EXPECT_EQ(files[0], files[1]);
    }
}

// What the short forms mean beyond their long forms, on the server's log.
TEST(ConsoleCurl, ShortFormsMeanWhatCurlsDo) {
    const std::string tag = vtest::UniqueTag();
    const std::string upload = vtest::TempDir() + "/put.bin";
    vtest::WriteFile(upload, "twelve bytes");
    // -T alone uploads with PUT.
    SampleRun r = RunSample({"--console", "-T", upload, Server().Url("/upload?tag=" + tag)});
    EXPECT_EQ(r.exitCode, 0);
    auto log = Server().RequestLog(tag);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "PUT");
    EXPECT_EQ(log[0].bodyLength, 12u);
    // -x goes through the named proxy (the server answers a request in absolute form).
    const std::string proxied = vtest::UniqueTag();
    r = RunSample({"--console", "-x", Server().HostPort(), "http://127.0.0.1:1/bytes?size=5&tag=" + proxied});
    EXPECT_EQ(r.exitCode, 0);
    log = Server().RequestLog(proxied);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].target, "http://127.0.0.1:1/bytes?size=5&tag=" + proxied);
    // -C - resumes at the file's size: only the rest is asked for.
    const std::string file = vtest::TempDir() + "/resume.bin";
    vtest::WriteFile(file, vtest::ExpectedBytes(1000, 4));
    const std::string resumed = vtest::UniqueTag();
    r = RunSample({"--console", "-C", "-", "-o", file, Server().Url("/bytes?size=3000&seed=4&tag=" + resumed)});
    EXPECT_EQ(r.exitCode, 0);
    log = Server().RequestLog(resumed);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Header("range"), "bytes=1000-");
    EXPECT_EQ(vtest::FileSha256(file), vtest::ExpectedBytesSha256(3000, 4));
}

// Mistakes with the short forms and the lone URL: what is wrong, the hint, exit 2, nothing
// sent. A password given with -u or -U is refused and never shown again.
TEST(ConsoleCurl, UsageErrorsOfTheShortFormsAndTheLoneURL) {
    const std::string tag = vtest::UniqueTag();
    const std::string url = Server().Url("/bytes?size=10&tag=" + tag);
    struct Case {
        std::vector<std::string> args;
        const char* says;  // on the first line of standard error
    };
    const Case cases[] = {
        {{url, url}, "one URL a run"},
        {{url, "--url", url}, "one URL a run"},
        {{"--url", url, url}, "one URL a run"},
        {{"-u", "carol:hunter2", url}, "-u takes a user name only"},
        {{"-Ucarol:hunter2", url}, "-U takes a user name only"},
        {{"-q", url}, "unknown option -q"},
        {{"-sq", url}, "unknown option -q"},
        {{url, "-o"}, "-o needs a value"},
        {{"-m", "soon", url}, "-m needs a number of seconds"},
        {{"--max-time", "0", url}, "--max-time needs a number of seconds"},
        {{"--connect-timeout", "-1", url}, "--connect-timeout needs a number of seconds"},
        {{"-L=1", url}, "unknown option -="},
        {{"--silent=yes", url}, "--silent takes no value"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--console");
        SampleRun r = RunSample(args);
        EXPECT_EQ(r.exitCode, 2) << c.says;
        EXPECT_TRUE(r.out.empty()) << c.says;
        std::vector<std::string> err = Lines(r.err);
        ASSERT_FALSE(err.empty()) << c.says;
        EXPECT_LE(err.size(), 3u) << r.err;
        EXPECT_NE(err[0].find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(err.back(), "Try 'vantrel-sample --help'");
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
    }
    // The hint says where a password goes instead.
    SampleRun r = RunSample({"--console", "-u", "carol:hunter2", url});
    EXPECT_NE(r.err.find("VANTREL_HTTP_PASSWORD"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("-u USER alone"), std::string::npos) << r.err;
    EXPECT_TRUE(Server().RequestLog(tag).empty());
    // -h and -V are --help and --version.
    EXPECT_EQ(RunSample({"-h"}).out, RunSample({"--help"}).out);
    EXPECT_EQ(RunSample({"-V"}).out, RunSample({"--version"}).out);
}

// --help shows the short forms beside the long ones and ends with the exit codes.
TEST(ConsoleCurl, HelpShowsTheShortFormsAndTheExitCodes) {
    SampleRun r = RunSample({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    std::string help;
    for (const std::string& line : r.out) help += line + "\n";
    for (const char* form : {"-o, --file-to-download-into", "-C, --resume-offset", "-C -, --resume-offset auto",
                             "-T, --file-to-upload", "-X, --verb", "-u, --http-username", "-U, --proxy-username",
                             "-x, --proxy-server", "-m, --max-time", "--connect-timeout", "-s, --silent",
                             "-S, --show-error", "-h, --help", "-V, --version", "-L"})
        EXPECT_NE(help.find(form), std::string::npos) << form;
    EXPECT_NE(help.find("kept in memory"), std::string::npos);
    std::size_t table = help.find("Exit codes");
    ASSERT_NE(table, std::string::npos);
    std::vector<int> codes;
    std::regex row("  +([0-9]+)  .+");
    for (const std::string& line : Lines(help.substr(table)))
        if (std::smatch m; std::regex_match(line, m, row)) codes.push_back(std::stoi(m[1]));
    EXPECT_EQ(codes, (std::vector<int>{0, 1, 2, 3, 6, 7, 8, 22, 23, 26, 28, 35, 42, 47, 56, 60, 67, 130}));
    EXPECT_EQ(r.out.back().find("130"), 2u) << "the table ends the text";
}

// A user name without a password in the environment: the password is asked for on the
// terminal, without echo; the server gets it; it shows nowhere.
TEST(ConsoleCurl, APasswordIsAskedForOnTheTerminalAndNeverEchoed) {
    const std::string secret = "pw-" + vtest::UniqueTag();
    const std::string proxySecret = "ppw-" + vtest::UniqueTag();
    const std::string tag = vtest::UniqueTag();
    // The server is also the proxy: it checks both gates.
    const std::string url = "http://127.0.0.1:1/bytes?size=64&auth=basic&user=carol&pass=" + secret +
                            "&pauth=basic&puser=bob&ppass=" + proxySecret + "&tag=" + tag;
    for (const char* mode : {"--no-url-redirect", "--sync"}) {
        SCOPED_TRACE(mode);
        TerminalRun r = RunWithTerminal({"--console", "--no-progress", mode, "-u", "carol", "-x", Server().HostPort(),
                                         "-U", "bob", url},
                                        {{"Enter host password for user 'carol': ", secret},
                                         {"Enter proxy password for user 'bob': ", proxySecret}});
        EXPECT_EQ(r.exitCode, 0) << r.shown;
        EXPECT_NE(r.shown.find("Enter host password for user 'carol': "), std::string::npos) << r.shown;
        EXPECT_NE(r.shown.find("Enter proxy password for user 'bob': "), std::string::npos) << r.shown;
        EXPECT_EQ(r.shown.find(secret), std::string::npos) << r.shown;
        EXPECT_EQ(r.shown.find(proxySecret), std::string::npos) << r.shown;
        std::smatch m;
        EXPECT_TRUE(std::regex_search(r.shown, m, std::regex("HTTP response retrieved, Time Taken:[0-9]+ ms")));
    }
    const auto log = Server().RequestLog(tag);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().auth, "ok");
    EXPECT_EQ(log.back().pauth, "ok");
}

// No prompt when the environment has the password, nor without a terminal (the password
// stays empty, as before), nor for a run in the terminal's background.
TEST(ConsoleCurl, NoPromptWithAPasswordOrWithoutATerminal) {
    const std::string secret = "pw-" + vtest::UniqueTag();
    const std::string url = Server().Url("/auth/basic?user=carol&pass=" + secret + "&size=64");
    ::setenv("VANTREL_HTTP_PASSWORD", secret.c_str(), 1);
    TerminalRun withPassword = RunWithTerminal({"--console", "--no-progress", "-u", "carol", url});
    ::unsetenv("VANTREL_HTTP_PASSWORD");
    EXPECT_EQ(withPassword.exitCode, 0) << withPassword.shown;
    EXPECT_EQ(withPassword.shown.find("Enter "), std::string::npos) << withPassword.shown;
    EXPECT_EQ(withPassword.shown.find(secret), std::string::npos) << withPassword.shown;

    const std::string tag = vtest::UniqueTag();
    // No controlling terminal at all, and a process group of its own beside a terminal.
    for (const std::vector<std::string>& prefix : {std::vector<std::string>{"setsid", "-w"}, std::vector<std::string>{}}) {
        SampleRun r = RunSample({"--console", "-u", "carol", url + "&tag=" + tag}, prefix);
        EXPECT_EQ(r.err.find("Enter "), std::string::npos) << r.err;
        EXPECT_EQ(r.exitCode, 67);
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.back(), "Failed to obtain HTTP response, Last HTTP Status Code:401, Error:80072EEF");
    }
    // Every request of both runs, preauthenticated or answering the challenge: "carol:".
    const auto log = Server().RequestLog(tag);
    ASSERT_FALSE(log.empty());
    for (const auto& e : log) EXPECT_EQ(e.Header("authorization"), "Basic Y2Fyb2w6");
}

// -s prints nothing at all; -S brings back the error line; the exit code tells the rest.
TEST(ConsoleCurl, SilentPrintsNothingAndShowErrorTheErrorLine) {
    const std::string ok = Server().Url("/bytes?size=600000&trickle=60000&trickle_ms=50");
    const std::string notFound = Server().Url("/bytes?size=10&status=404");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string err;  // a regular expression
    };
    const std::vector<Case> cases = {
        {{"-s", ok}, 0, ""},
        {{"--silent", "--sync", ok}, 0, ""},
        {{"-s", notFound}, 22, ""},
        {{"-sS", notFound}, 22, "Error 80072F79: .+\n"},
        {{"-s", "--show-error", "--sync", notFound}, 22, "Error 80072F79: .+\n"},
        {{"-s", "http://127.0.0.1/", "-C", "x"}, 2, ""},
        {{"-sS", "http://127.0.0.1/", "-C", "x"}, 2, "-C: Please enter a whole number from 0 to 4294967295.\n"},
        {{"-s", "--cancel-after", "100", ok}, 42, ""},
        // -S alone changes nothing.
        {{"-S", notFound}, 22, "Error 80072F79: .+\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--console");
        SampleRun r = RunSample(args);
        SCOPED_TRACE(args[1] + " " + args[2]);
        EXPECT_EQ(r.exitCode, c.exitCode);
        if (args[1] == "-S") {
            ASSERT_FALSE(r.out.empty());
            EXPECT_EQ(r.out.back(), "Failed to obtain HTTP response, Last HTTP Status Code:404, Error:80072F79");
        } else {
            EXPECT_TRUE(r.out.empty()) << r.out.front();
        }
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
    }
    // On a terminal: no progress line, no summary, nothing at all (but script's own lines).
    for (const char* mode : {"--no-url-redirect", "--sync"}) {
        std::string shown;
        for (const std::string& line : Lines(RunOnTerminal({"--console", "-s", mode, ok})))
            if (line.rfind("Script ", 0) != 0) shown += line;
        EXPECT_EQ(shown, "") << mode;
    }
}

// A run past --max-time is cancelled and ends with 28, in both modes, whatever holds it up.
TEST(ConsoleCurl, MaxTimeCancelsTheRun) {
    const std::string file = vtest::TempDir() + "/max-time.bin";
    for (const char* path : {"/bytes?size=10&delay_headers_ms=30000", "/bytes?size=2000000&trickle=4000&trickle_ms=20"}) {
        for (const char* mode : {"--no-url-redirect", "--sync"}) {
            SCOPED_TRACE(std::string(path) + " " + mode);
            SampleRun r = RunSample({"--console", mode, "-m", "1", "-o", file, Server().Url(path)});
            EXPECT_EQ(r.exitCode, 28);
            ASSERT_FALSE(r.out.empty());
            EXPECT_EQ(r.out.back().rfind("Failed to obtain HTTP response", 0), 0u) << r.out.back();
            EXPECT_FALSE(std::filesystem::exists(file));
        }
    }
    // Within it, nothing changes.
    SampleRun r = RunSample({"--console", "-m", "30", Server().Url("/bytes?size=1000")});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(std::regex_match(r.out.back(), kRetrieved));
}

// Each exit code from a real failure of its kind. Nothing leaves the machine: the unknown
// host is looked up in a network namespace of its own, which has no resolver and no route.
TEST(ConsoleCurl, EachKindOfFailureHasItsExitCode) {
    vtest::PythonServer& server = Server();
    const vtest::TestCerts& certs = vtest::TestCerts::Shared();
    static vtest::PythonServer expired(vtest::PythonServerOptions{vtest::CertKind::Expired});
    static vtest::PythonServer selfSigned(vtest::PythonServerOptions{vtest::CertKind::SelfSigned});
    const std::string dir = vtest::TempDir();
    const std::string full = dir + "/full";
    std::filesystem::create_directories(full);
    const std::string upload = dir + "/unreadable.bin";
    vtest::WriteFile(upload, vtest::ExpectedBytes(200000, 3));
    const std::string program = Program();
    const std::string caFile = "SSL_CERT_FILE=" + certs.CaFile();
    struct Case {
        const char* kind;
        std::vector<std::string> prefix;  // runs the program under these
        std::vector<std::string> args;
        int exitCode;
        const char* outcome;  // the start of the last line
    };
    const std::string sh = "mount -t tmpfs -o size=64k tmpfs '" + full + "' && exec \"$0\" \"$@\"";
    const std::vector<Case> cases = {
        {"malformed URL", {}, {"http://127.0.0.1:99999/"}, 3, "Failed to parse URL, Error:12005"},
        {"unsupported scheme", {}, {"ftp://127.0.0.1/"}, 1, "Failed to parse URL, Error:12006"},
        {"host not resolved", {"unshare", "--net"}, {"http://no-such-host.invalid/"}, 6,
         "Failed to obtain HTTP response, Error:80072EE7"},
        {"connection refused", {}, {"http://127.0.0.1:" + std::to_string(vtest::FreePort()) + "/"}, 7,
         "Failed to obtain HTTP response, Error:80072EFD"},
        {"404", {}, {server.Url("/bytes?size=10&status=404")}, 22, "Failed to obtain HTTP response, Last HTTP Status Code:404"},
        {"500, blocking", {}, {"--sync", server.Url("/bytes?size=10&status=500")}, 22, "Failed to obtain HTTP response, Last HTTP Status Code:500"},
        {"a 3xx with redirects off", {}, {"--no-url-redirect", server.Url("/redirect?to=%2F")}, 22,
         "Failed to obtain HTTP response, Last HTTP Status Code:302"},
        {"a 401 left unanswered", {}, {"-u", "carol", server.Url("/redirect?to=" + vtest::UrlEncode(server.LocalhostUrl("/auth/basic")))},
         22, "Failed to obtain HTTP response, Last HTTP Status Code:401"},
        {"timeout", {}, {"-m", "2", server.Url("/bytes?size=10&delay_headers_ms=30000")}, 28, "Failed to obtain HTTP response"},
        {"timeout, blocking", {}, {"--sync", "-m", "2", server.Url("/bytes?size=10&delay_headers_ms=30000")}, 28,
         "Failed to obtain HTTP response"},
        {"TLS handshake", {}, {"https://127.0.0.1:" + std::to_string(server.Port()) + "/"}, 35,
         "Failed to obtain HTTP response, Error:80072F8F"},
        {"untrusted certificate", {"env", caFile}, {selfSigned.Url("/bytes?size=10")}, 60, "Failed to obtain HTTP response, Error:80072F8F"},
        {"expired certificate", {"env", caFile}, {expired.Url("/bytes?size=10")}, 60, "Failed to obtain HTTP response, Error:80072F8F"},
        {"write error: a full disk", {"unshare", "--mount", "sh", "-c", sh},
         {"-o", full + "/file.bin", server.Url("/bytes?size=1000000")}, 23, "Failed to obtain HTTP response, Last HTTP Status Code:200, Error:80070070"},
        {"read error: the upload file", {"env", "LD_PRELOAD=" VANTREL_EIO_SHIM, "VANTREL_EIO_READ_FILE=" + upload,
                                         "VANTREL_EIO_READ_AFTER=65536", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"},
         {"-T", upload, server.Url("/upload")}, 26, "Failed to obtain HTTP response, Error:8007045D"},
        {"read error: no upload file", {}, {"-T", dir + "/missing.bin", server.Url("/upload")}, 26,
         "Failed to create request, Error:80070002"},
        {"too many redirects", {}, {server.Url("/redirect?loop=1")}, 47, "Failed to obtain HTTP response, Error:80072F7C"},
        {"login refused", {}, {"-u", "carol", server.Url("/auth/basic?user=carol&pass=right")}, 67,
         "Failed to obtain HTTP response, Last HTTP Status Code:401, Error:80072EEF"},
        {"cancelled by --cancel-after", {}, {"--cancel-after", "200", server.Url("/bytes?size=2000000&trickle=4000&trickle_ms=20")}, 42,
         "Failed to obtain HTTP response, Last HTTP Status Code:200, Error:80072EF1"},
        {"success", {}, {server.Url("/bytes?size=10")}, 0, "HTTP response retrieved"},
    };
    ::setenv("VANTREL_HTTP_PASSWORD", "wrong", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        std::vector<std::string> args = c.prefix;
        // A sh -c script takes the program as its $0.
        args.push_back(program);
        args.push_back("--console");
        args.insert(args.end(), c.args.begin(), c.args.end());
        vtest::ChildProcess child;
        vtest::SpawnOptions options;
        options.holdStdin = false;
        const std::string errPath = dir + "/stderr-" + vtest::UniqueTag() + ".txt";
        options.stderrPath = errPath;
        child.Start(args, options);
        std::vector<std::string> out;
        while (auto line = child.WaitForLine("", std::chrono::seconds(60))) out.push_back(*line);
        int status = child.Wait();
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << ReadFile(errPath);
        ASSERT_FALSE(out.empty()) << ReadFile(errPath);
        EXPECT_EQ(out.back().rfind(c.outcome, 0), 0u) << out.back();
    }
    ::unsetenv("VANTREL_HTTP_PASSWORD");
}

// The window ends with the console's exit codes when asked to (a benchmark's run).
TEST(ConsoleCurl, TheWindowExitsWithTheConsolesCodes) {
    // On a virtual display of this test's own.
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
    const std::string display = vtest::VirtualDisplay::Shared().Name();
    // The toolkit's own allocations that live to the exit are not ours (as for the window suite).
    const std::string suppressions = vtest::SourceDir() + "/tests/sample/lsan-gui.supp";
    struct Case {
        std::string url;
        int exitCode;
    };
    const Case cases[] = {
        {Server().Url("/bytes?size=10&status=404"), 22},
        {"http://127.0.0.1:" + std::to_string(vtest::FreePort()) + "/", 7},
        {Server().Url("/bytes?size=10"), 0},
    };
    for (const Case& c : cases) {
        std::string output;
        int code = vtest::RunCommand({"env", "-u", "WAYLAND_DISPLAY", "LSAN_OPTIONS=suppressions=" + suppressions,
                                      "DISPLAY=" + display, "GDK_BACKEND=x11", Program(), "--press-download",
                                      "--exit-after-outcome", c.url},
                                     &output);
        EXPECT_EQ(code, c.exitCode) << output;
    }
}

}  // namespace
