// Cancelling an asynchronous transfer: repeated presses, a press that the form's validation
// stops, closing the dialog while the transfer runs, and a new transfer after a cancelled one.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "SampleHarness.h"
#include "sample/SampleOptions.h"
#include "servers.h"

using namespace stest;

namespace {

// About 10 s of body at 200 KB/s: long enough to be cancelled half way.
std::string SlowUrl() { return vtest::PythonServer::Shared().Url("/bytes?size=2000000&seed=3&trickle=4000&trickle_ms=20"); }

// The outcome line: the last "HTTP response retrieved" or failure line (a handle's closing
// notification may still follow it).
std::string Outcome(const std::vector<std::string>& lines) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->rfind("HTTP response retrieved", 0) == 0 || it->rfind("Failed to ", 0) == 0) return *it;
    return std::string();
}

int Count(const std::vector<std::string>& lines, const std::string& text) {
    int n = 0;
    for (const auto& l : lines) n += l == text;
    return n;
}

bool Has(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

TEST(Cancel, RepeatedPressesEachLogAndOnlyTheFirstCloses) {
    std::string path = vtest::TempDir() + "/cancelled.bin";
    DialogRun run;
    CTestVantrelDlg dlg;
    run.Run(dlg, [&](CTestVantrelDlg& d) {
        Type(d, IDC_URL, SlowUrl());
        Type(d, IDC_FILE_TO_DOWNLOAD_INTO, path);
        Press(d, IDC_DOWNLOAD);
        ASSERT_TRUE(d.m_bDownloading);
        ASSERT_TRUE(DialogRun::PumpUntil([&] { return Has(run.lines, "Data was successfully read from the server"); }));

        Press(d, IDC_DOWNLOAD);
        EXPECT_EQ(d.m_Request.m_hInternet, nullptr);
        EXPECT_TRUE(d.m_bDownloading);  // only the completion ends it
        EXPECT_EQ(Text(d, IDC_DOWNLOAD), "Cancel");
        Press(d, IDC_DOWNLOAD);
        Press(d, IDC_DOWNLOAD);
        EXPECT_EQ(Count(run.lines, "Cancelling download"), 3);

        ASSERT_TRUE(DialogRun::PumpUntil([&] { return !d.m_bDownloading; }));
        EXPECT_EQ(Text(d, IDC_DOWNLOAD), "Download");
    });
    // The completion carries the closed request's report; the partial file is gone.
    // Cancelled (12017), also when a handler's next call finds the closed handle (6).
    EXPECT_TRUE(std::regex_match(Outcome(run.lines),
                                 std::regex("Failed to obtain HTTP response, Last HTTP Status Code:200, "
                                            "Error:80072EF1")))
        << Outcome(run.lines);
    int outcomes = 0;
    for (const auto& l : run.lines) outcomes += l.rfind("Failed to obtain", 0) == 0 || l.rfind("HTTP response", 0) == 0;
    EXPECT_EQ(outcomes, 1);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Cancel, InvalidFormBlocksTheCancel) {
    DialogRun run;
    CTestVantrelDlg dlg;
    run.Run(dlg, [&](CTestVantrelDlg& d) {
        Type(d, IDC_URL, vtest::PythonServer::Shared().Url("/bytes?size=300000&trickle=30000&trickle_ms=20"));
        Press(d, IDC_DOWNLOAD);
        ASSERT_TRUE(d.m_bDownloading);
        Type(d, IDC_URL, "");
        Press(d, IDC_DOWNLOAD);
        EXPECT_EQ(run.messages, std::vector<std::string>{"Please enter a non-empty URL to download"});
        EXPECT_EQ(Count(run.lines, "Cancelling download"), 0);
        EXPECT_NE(d.m_Request.m_hInternet, nullptr);
        ASSERT_TRUE(DialogRun::PumpUntil([&] { return !d.m_bDownloading; }));
    });
    EXPECT_TRUE(std::regex_match(Outcome(run.lines), std::regex("HTTP response retrieved, Time Taken:[0-9]+ ms")))
        << Outcome(run.lines);
}

TEST(Cancel, ClosingDuringATransferWaitsForItsEnd) {
    DialogRun run;
    CTestVantrelDlg dlg;
    bool ended = false;
    run.Run(dlg, [&](CTestVantrelDlg& d) {
        Type(d, IDC_URL, SlowUrl());
        Press(d, IDC_DOWNLOAD);
        ASSERT_TRUE(DialogRun::PumpUntil([&] { return Has(run.lines, "Data was successfully read from the server"); }));
        // "Ok": the dialog cancels, handles messages until the completion, then ends.
        Press(d, IDCANCEL);
        ended = !d.m_bDownloading;
        EXPECT_EQ(Text(d, IDC_DOWNLOAD), "Download");
    });
    EXPECT_TRUE(ended);
    EXPECT_EQ(Outcome(run.lines).rfind("Failed to obtain HTTP response, ", 0), 0u) << Outcome(run.lines);
    // The cancelled handle's last notification was waited for before the dialog went.
    EXPECT_EQ(run.lines.back().rfind("Handle closing, Handle:", 0), 0u) << run.lines.back();
    // Nothing reaches the dialog once it is gone: the queue holds nothing for it.
    afx::DrainQueue();
}

TEST(Cancel, ANewTransferAfterACancelledOne) {
    DialogRun run;
    CTestVantrelDlg dlg;
    run.Run(dlg, [&](CTestVantrelDlg& d) {
        Type(d, IDC_URL, SlowUrl());
        Press(d, IDC_DOWNLOAD);
        Press(d, IDC_DOWNLOAD);
        ASSERT_TRUE(DialogRun::PumpUntil([&] { return !d.m_bDownloading; }));
        Type(d, IDC_URL, vtest::PythonServer::Shared().Url("/bytes?size=5000&seed=8"));
        Press(d, IDC_DOWNLOAD);
        ASSERT_TRUE(DialogRun::PumpUntil([&] { return !d.m_bDownloading; }));
        EXPECT_EQ(std::string(d.m_Request.m_ResponseBody.begin(), d.m_Request.m_ResponseBody.end()),
                  vtest::ExpectedBytes(5000, 8));
        // The box was cleared for the second transfer.
        EXPECT_EQ(Text(d, IDC_STATUS).rfind("Starting download\r\n", 0), 0u) << Text(d, IDC_STATUS);
    });
    EXPECT_TRUE(std::regex_match(Outcome(run.lines), std::regex("HTTP response retrieved, Time Taken:[0-9]+ ms")));
}

TEST(Cancel, HandlesThatNeverStartedDoNotHoldTheTeardown) {
    // A request opened but never sent (its preauthentication fails), closed by the next press,
    // then the dialog closes: nothing is left to wait for.
    DialogRun run;
    CTestVantrelDlg dlg;
    run.Run(dlg, [&](CTestVantrelDlg& d) {
        Type(d, IDC_URL, vtest::PythonServer::Shared().Url("/bytes?size=10"));
        Type(d, IDC_HTTP_USERNAME, "erin");
        Select(d, IDC_HTTP_PREAUTH_SCHEME, 2);  // Passport
        Press(d, IDC_DOWNLOAD);
        EXPECT_EQ(Outcome(run.lines), "Failed to start download, Error:80070032");
        Press(d, IDC_DOWNLOAD);
        EXPECT_FALSE(d.m_bDownloading);
        Press(d, IDCANCEL);
    });
    EXPECT_EQ(Outcome(run.lines), "Failed to start download, Error:80070032");
}

}  // namespace
