// The console sample with curl's --retry: a 5 MB file over a link that drops after every
// megabyte arrives whole, each retry resumed at the file's size; a 404 is tried once; the exit
// code is the last try's.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <regex>

#include "servers.h"

namespace {

using namespace std::chrono_literals;

// Runs the console sample with its retry options against a shared Python server and checks the
// tries, the waits, the resume offsets and the exit code. The URL's query tells the server how to
// fail, and a unique tag in it lets a test find its own requests in the server's log. The retry
// lines are picked from the collected output and must number one less than the requests. The tests
// run in both modes, with --sync added for one of them.
constexpr uint64_t kMiB = 1024 * 1024;

std::string Program() {
    const char* bin = std::getenv("VANTREL_BINARY_DIR");
    return std::string(bin ? bin : ".") + "/sample/vantrel-sample";
}

vtest::PythonServer& Server() { return vtest::PythonServer::Shared(); }

// Collects the output until a wait of 60 s yields no further line, and only then waits for the
// process and stores its exit code.
std::vector<std::string> RunSample(const std::vector<std::string>& argv, int& exitCode) {
    vtest::ChildProcess run;
    vtest::SpawnOptions options;
    options.holdStdin = false;
    run.Start(argv, options);
    std::vector<std::string> out;
    while (auto line = run.WaitForLine("", 60s)) out.push_back(*line);
    exitCode = WEXITSTATUS(run.Wait());
    return out;
}

// Keeps the order of the output, so the position of a retry line tells which try it announces.
std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}

class RetryConsole : public ::testing::TestWithParam<bool> {};

TEST_P(RetryConsole, CutEveryMegabyteArrivesWhole) {
    const uint64_t kSize = 5 * kMiB;
    const std::string file = vtest::TempDir() + "/retried.bin";
    const std::string tag = vtest::UniqueTag();
    // --retry counts the repeats after the first try, so 5 allows six tries in all, one more than
    // this download needs.
    std::vector<std::string> argv = {Program(), "--console", "--retry", "5", "--retry-delay", "0.01",
                                     "--url", Server().Url("/bytes?size=" + std::to_string(kSize) + "&seed=61&cut=" +
                                                           std::to_string(kMiB) + "&tag=" + tag),
                                     "--file-to-download-into", file};
    if (GetParam()) argv.push_back("--sync");
    int code = -1;
    const std::vector<std::string> out = RunSample(argv, code);
    EXPECT_EQ(code, 0);
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(std::regex_match(out.back(), std::regex("HTTP response retrieved, Time Taken:[0-9]+ ms"))) << out.back();
    const std::vector<std::string> retries = Matching(out, "Retrying in ");
    // The file is 5 MiB and the connection is cut after each 1 MiB, so five requests are needed,
    // with four retries between them.
    ASSERT_EQ(retries.size(), 4u);
    for (size_t i = 0; i < retries.size(); ++i)
        EXPECT_EQ(retries[i], "Retrying in 0.01 s (try " + std::to_string(i + 2) + " of 6): the connection was lost");
    EXPECT_EQ(vtest::FileSha256(file), vtest::ExpectedBytesSha256(kSize, 61));
    const auto log = Server().RequestLog(tag);
    ASSERT_EQ(log.size(), 5u);
    EXPECT_FALSE(log[0].HasHeader("range"));
    // The first request asks for the whole file; the later ones start where the file ends. Request
    // i = 1 asks for "bytes=1048576-" and i = 4 for "bytes=4194304-".
    for (size_t i = 1; i < log.size(); ++i) {
        EXPECT_EQ(log[i].Header("range"), "bytes=" + std::to_string(i * kMiB) + "-");
        // Sends back the entity tag with its quotes, here "v61-5242880". By the rules of HTTP a
        // server whose file no longer matches it sends the whole file, so pieces of two versions
        // are not joined.
        EXPECT_EQ(log[i].Header("if-range"), "\"v61-" + std::to_string(kSize) + "\"");
    }
}

// What is not curable is tried once; when the tries run out, the exit code is the last one's.
TEST_P(RetryConsole, ExitCodeIsTheLastTrys) {
    struct Row {
        const char* query;
        int code;
        // With --retry 2 the limit is three tries: 3 means they were used up, 1 means the failure
        // was not retried.
        size_t requests;
    };
    // The failing rows cannot recover within three tries. At 1000 bytes a try the second row gets
    // at most 3000 of its 300000 bytes, and the third fails up to nine times.
    const Row rows[] = {
        {"/nothing?x=1", 22, 1},                                  // 404: HTTP status
        {"/bytes?size=300000&seed=62&cut=1000", 56, 3},           // lost every time
        {"/bytes?size=1000&seed=63&fail_times=9&fail=503", 22, 3},  // 503 every time
    };
    for (const Row& row : rows) {
        // Adds the row's query to a failure message, since all the rows share the same checks.
        SCOPED_TRACE(row.query);
        const std::string tag = vtest::UniqueTag();
        // The tag also names the file, so a row cannot resume from a partial file that another row
        // left behind.
        std::vector<std::string> argv = {Program(), "--console", "--retry", "2", "--retry-delay", "0.01",
                                         "--url", Server().Url(std::string(row.query) + "&tag=" + tag),
                                         "--file-to-download-into", vtest::TempDir() + "/" + tag};
        if (GetParam()) argv.push_back("--sync");
        int code = -1;
        const std::vector<std::string> out = RunSample(argv, code);
        EXPECT_EQ(code, row.code);
        EXPECT_EQ(Matching(out, "Retrying in ").size(), row.requests - 1);
        EXPECT_EQ(Server().RequestLog(tag).size(), row.requests);
    }
}

// A 503 with Retry-After: the server's wait, not --retry-delay, comes before the next try.
TEST_P(RetryConsole, RetryAfterIsTheWait) {
    const std::string tag = vtest::UniqueTag();
    const std::string file = vtest::TempDir() + "/after.bin";
    std::vector<std::string> argv = {Program(), "--console", "--retry", "2", "--retry-delay", "0.01", "--url",
                                     Server().Url("/bytes?size=1000&seed=64&fail_times=1&retry_after=1&tag=" + tag),
                                     "--file-to-download-into", file};
    if (GetParam()) argv.push_back("--sync");
    int code = -1;
    const std::vector<std::string> out = RunSample(argv, code);
    EXPECT_EQ(code, 0);
    const std::vector<std::string> retries = Matching(out, "Retrying in ");
    ASSERT_EQ(retries.size(), 1u);
    // The wait is the 1 s from retry_after and not the 0.01 s on the command line. fail_times=1
    // makes only the first request fail, so try 2 of the 3 allowed succeeds.
    EXPECT_EQ(retries[0], "Retrying in 1 s (try 2 of 3): the server answered 503 Service Unavailable");
    EXPECT_EQ(vtest::FileSha256(file), vtest::ExpectedBytesSha256(1000, 64));
}

INSTANTIATE_TEST_SUITE_P(BothModes, RetryConsole, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sync" : "Async"; });

}  // namespace
