// The vantrel-sample executable on the console: its output lines and exit codes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "servers.h"

namespace {

std::string Program() {
    const char* bin = std::getenv("VANTREL_BINARY_DIR");
    return std::string(bin ? bin : ".") + "/sample/vantrel-sample";
}

struct SampleRun {
    int exitCode = -1;
    std::vector<std::string> out;
    std::string err;
};

SampleRun RunSample(std::vector<std::string> args) {
    args.insert(args.begin(), Program());
    std::string errPath = vtest::TempDir() + "/stderr.txt";
    vtest::ChildProcess child;
    vtest::SpawnOptions options;
    options.stderrPath = errPath;
    options.holdStdin = false;
    child.Start(args, options);
    SampleRun r;
    while (auto line = child.WaitForLine("", std::chrono::seconds(60))) r.out.push_back(*line);
    int status = child.Wait();
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream err(errPath);
    std::stringstream ss;
    ss << err.rdbuf();
    r.err = ss.str();
    return r;
}

vtest::PythonServer& Server() { return vtest::PythonServer::Shared(); }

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

TEST(Console, FailureLineExitsOne) {
    SampleRun r = RunSample({"--console", "--url", Server().Url("/bytes?size=10&status=403")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out.back(), "Failed to obtain HTTP response, Last HTTP Status Code:403, Error:80072F79");
    r = RunSample({"--console", "--url", "gopher://127.0.0.1/"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out.back(), "Failed to parse URL, Error:12006");
}

TEST(Console, ValidationMessageGoesToStandardErrorAndExitsTwo) {
    SampleRun r = RunSample({"--console", "--connection-type", "proxy"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "Please enter a non-empty URL to download\n");
    r = RunSample({"--console", "--url", "http://127.0.0.1/", "--connection-type", "proxy"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "Please enter a non-empty Proxy Server\n");
    r = RunSample({"--console", "--url", "http://127.0.0.1/", "--limit-speed", "200000001"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "Please enter a number from 0 to 200000000.\n");
}

TEST(Console, UsageErrorsExitTwoAndHelpExitsZero) {
    SampleRun r = RunSample({"--console", "--http-password", "hunter2"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
    EXPECT_NE(r.err.find("VANTREL_HTTP_PASSWORD"), std::string::npos);
    r = RunSample({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(r.out.empty());
}

TEST(Console, CancelAfterPressesAgain) {
    SampleRun r = RunSample({"--console", "--cancel-after", "300", "--url",
                       Server().Url("/bytes?size=2000000&trickle=4000&trickle_ms=20")});
    EXPECT_EQ(r.exitCode, 1);
    int cancelling = 0;
    for (const auto& line : r.out) cancelling += line == "Cancelling download";
    EXPECT_EQ(cancelling, 1);
    EXPECT_TRUE(std::regex_match(r.out.back(), std::regex("Failed to obtain HTTP response, Last HTTP Status Code:200, "
                                                          "Error:(80072EF1|80070006)")))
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

}  // namespace
