// The window's status box under a flood of lines: a worker appends N lines through
// AddStatusLine, as a transfer's notifications do, while a 10 ms timer on the user-interface
// thread records the longest gap between its ticks (how long the window could not answer).
// Needs a display: xvfb-run -a build-bench/bench/bench_status_box [LINES...]
//   prints per count: the worker's time, the time until the view shows every line, the
//   longest stall of the user-interface thread and the peak RSS so far.
#include <sys/resource.h>

// The framework's Windows types come before GTK's, whose TRUE and FALSE are macros.
#include "sample/TestVantrel.h"
#include "sample/TestVantrelDlg.h"
#include "sample/framework/wx/StatusView.h"
#include "sample/framework/wx/WxBackend.h"
#include "sample/resource.h"

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/timer.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long PeakRssKib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct Result {
    double appendedMs = 0, shownMs = 0, longestStallMs = 0;
    bool complete = false;
};

Result Run(int lines) {
    Result result;
    afx::WxBackend backend;
    afx::SetBackend(&backend);
    CTestVantrelDlg dlg;
    theApp.m_pMainWnd = &dlg;
    std::atomic<bool> appended{false};
    std::thread worker;
    wxTimer ticker;
    Clock::time_point start, lastTick;
    ticker.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        Clock::time_point now = Clock::now();
        if (lastTick != Clock::time_point()) result.longestStallMs = std::max(result.longestStallMs, Ms(now - lastTick));
        lastTick = now;
        auto* status = dynamic_cast<afx::StatusView*>(
            static_cast<wxWindow*>(afx::FindWindowRecord(::GetDlgItem(dlg.m_hWnd, IDC_STATUS))->view));
        if (appended && status && status->LineCount() == static_cast<std::size_t>(lines) + 1) {
            result.shownMs = Ms(now - start);
            result.complete = true;
            ticker.Stop();
            dlg.EndDialog(IDOK);
        } else if (Ms(now - start) > 600000) {
            ticker.Stop();
            dlg.EndDialog(IDCANCEL);
        }
    });
    backend.dialogShown = [&](CDialog&, wxDialog&) {
        start = Clock::now();
        ticker.Start(10);
        worker = std::thread([&] {
            for (int i = 0; i < lines; ++i)
                dlg.AddStatusLine("Data was successfully read from the server, Data Read:8096, Handle:0x" +
                                  std::to_string(0x5a0000 + i % 4096));
            result.appendedMs = Ms(Clock::now() - start);
            appended = true;
        });
    };
    dlg.DoModal();
    if (worker.joinable()) worker.join();
    theApp.m_pMainWnd = nullptr;
    afx::SetBackend(nullptr);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {100000, 1000000};
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    if (!afx::WxInitialize(wxArgc, wxArgv)) {
        std::fprintf(stderr, "bench_status_box: no display (run under xvfb-run -a)\n");
        return 1;
    }
    int rc = 0;
    std::printf("%-10s %12s %12s %16s %14s\n", "lines", "appended_ms", "shown_ms", "longest_stall_ms", "peak_rss_kib");
    for (int lines : counts) {
        Result r = Run(lines);
        if (!r.complete) rc = 1;
        std::printf("%-10d %12.0f %12.0f %16.1f %14ld%s\n", lines, r.appendedMs, r.shownMs, r.longestStallMs,
                    PeakRssKib(), r.complete ? "" : "  (did not finish)");
        std::fflush(stdout);
    }
    afx::WxShutdown();
    return rc;
}
