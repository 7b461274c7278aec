// The console run in this process, as the program drives it: the dialog on the console back
// end with a ConsoleSession pressing its button, so that the sanitizers see the session's
// timers beside the transfer's threads (--max-time closing a blocking transfer from its timer,
// pressing Cancel for an asynchronous one, --cancel-after).
#include <gtest/gtest.h>

#include "SampleHarness.h"
#include "sample/SampleOptions.h"
#include "servers.h"

namespace {

int RunSession(std::vector<const char*> args) {
    args.insert(args.begin(), "vantrel-sample");
    SampleOptions options;
    std::string error;
    EXPECT_TRUE(ParseSampleOptions(static_cast<int>(args.size()), args.data(), options, error)) << error;
    afx::ConsoleBackend backend{nullptr, nullptr};
    int code = -1;
    {
        ConsoleSession session(backend, options);
        afx::SetBackend(&backend);
        {
            CTestVantrelDlg dlg;
            theApp.m_pMainWnd = &dlg;
            dlg.DoModal();
            theApp.m_pMainWnd = nullptr;
        }
        code = session.ExitCode();
    }
    afx::SetBackend(nullptr);
    return code;
}

TEST(ConsoleSession, MaxTimeAndCancelAfterEndTheRunWithTheirCodes) {
    const std::string trickle = vtest::PythonServer::Shared().Url("/bytes?size=2000000&trickle=4000&trickle_ms=20");
    const std::string silent = vtest::PythonServer::Shared().Url("/bytes?size=10&delay_headers_ms=30000");
    const std::string quick = vtest::PythonServer::Shared().Url("/bytes?size=1000");
    struct Case {
        std::vector<const char*> args;
        int exitCode;
    };
    const Case cases[] = {
        {{"-s", "--sync", "-m", "0.5", trickle.c_str()}, 28},
        {{"-s", "-m", "0.5", trickle.c_str()}, 28},
        {{"-s", "--sync", "-m", "0.5", silent.c_str()}, 28},
        {{"-s", "--cancel-after", "300", trickle.c_str()}, 42},
        {{"-s", "-m", "30", "--cancel-after", "10000", quick.c_str()}, 0},
        {{"-s", "--sync", "-m", "30", quick.c_str()}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.args[1]) + " " + c.args[2] + " " + c.args[3]);
        EXPECT_EQ(RunSession(c.args), c.exitCode);
    }
}

}  // namespace
