// The framework under the dialog: messages to windows that are gone, and the main window's
// teardown waiting for the workers that still act on it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "SampleHarness.h"

using namespace stest;

namespace {

TEST(Framework, MessagesToAWindowThatIsGone) {
    DialogRun run;
    CTestVantrelDlg dlg;
    HWND status = nullptr;
    HWND dialog = nullptr;
    run.Run(dlg, [&](CTestVantrelDlg& d) {
        status = Item(d, IDC_STATUS);
        dialog = d.m_hWnd;
        EXPECT_TRUE(IsWindow(status));
    });
    EXPECT_FALSE(IsWindow(status));
    EXPECT_EQ(SendMessage(status, WM_GETTEXTLENGTH), 0);
    EXPECT_EQ(PostMessage(dialog, WM_NULL), FALSE);
    // A handle is never reused: a new dialog's windows have other handles.
    CTestVantrelDlg again;
    run.Run(again, [&](CTestVantrelDlg& d) {
        EXPECT_NE(d.m_hWnd, dialog);
        EXPECT_NE(Item(d, IDC_STATUS), status);
    });
}

TEST(Framework, ASenderWaitingOnADestroyedWindowIsReleased) {
    DialogRun run;
    CTestVantrelDlg dlg;
    std::atomic<bool> sending{false};
    LRESULT result = -1;
    std::thread worker;
    run.Run(dlg, [&](CTestVantrelDlg& d) {
        HWND status = Item(d, IDC_STATUS);
        worker = std::thread([&, status] {
            sending = true;
            result = SendMessage(status, WM_GETTEXTLENGTH);
        });
        while (!sending) std::this_thread::yield();
        // The dialog ends without handling the worker's message: destroying the window
        // answers it with 0 instead of leaving the worker waiting forever.
        d.EndDialog(IDCANCEL);
    });
    worker.join();
    // Either the teardown still handled it (the box's length) or the window was gone.
    EXPECT_TRUE(result == 0 || result == static_cast<LRESULT>(std::string("Status of download will appear here\r\n").size()))
        << result;
}

// With a hook that may run anywhere, the console takes a worker's status-box messages on the
// worker's own thread; what the box holds and prints must be what the round trip gave.
TEST(Framework, StatusLinesTakenOnTheWorkersThreadAreInOnReturnAndInOrder) {
    DialogRun run;
    run.backend.hooks.statusLineOnAnyThread = true;
    CTestVantrelDlg dlg;
    run.Run(dlg, [&](CTestVantrelDlg& d) {
        constexpr int kLines = 2000;
        std::atomic<int> done{0};
        std::atomic<bool> allInOnReturn{true};
        std::string expected = "Status of download will appear here\r\n";
        std::thread worker([&] {
            for (int i = 0; i < kLines; ++i) {
                std::string line = "worker " + std::to_string(i);
                d.AddStatusLine(line);
                if (run.lines.empty() || run.lines.back() != line) allInOnReturn = false;
                ++done;
            }
        });
        for (int i = 0; i < kLines; ++i) expected += "worker " + std::to_string(i) + "\r\n";
        EXPECT_TRUE(DialogRun::PumpUntil([&] { return done == kLines; }));
        worker.join();
        EXPECT_TRUE(allInOnReturn);
        EXPECT_EQ(Text(d, IDC_STATUS), expected);
        ASSERT_EQ(run.lines.size(), kLines + 1u);
        for (int i = 0; i < kLines; ++i) EXPECT_EQ(run.lines[i + 1], "worker " + std::to_string(i));
        // The dialog's own line goes after them.
        d.AddStatusLine("last");
        EXPECT_EQ(run.lines.back(), "last");
    });
}

// A console run keeps no status line once printed: the box's length still counts every
// line, but what it holds stays one line long however long the log grows; a box that keeps
// its text holds every line.
TEST(Framework, AStatusBoxThatForgetsPrintedLinesHoldsNoneOfThem) {
    for (bool keep : {true, false}) {
        DialogRun run;
        run.backend.hooks.statusLineOnAnyThread = true;
        run.backend.keepStatusText = keep;
        CTestVantrelDlg dlg;
        run.Run(dlg, [&](CTestVantrelDlg& d) {
            HWND status = Item(d, IDC_STATUS);
            constexpr int kLines = 20000;
            std::size_t length = std::string("Status of download will appear here\r\n").size();
            std::atomic<int> done{0};
            std::thread worker([&] {
                for (int i = 0; i < kLines; ++i) {
                    d.AddStatusLine("worker line " + std::to_string(i));
                    ++done;
                }
            });
            for (int i = 0; i < kLines; ++i) length += ("worker line " + std::to_string(i) + "\r\n").size();
            EXPECT_TRUE(DialogRun::PumpUntil([&] { return done == kLines; }));
            worker.join();
            d.AddStatusLine("last");
            length += 6;
            EXPECT_EQ(static_cast<std::size_t>(SendMessage(status, WM_GETTEXTLENGTH)), length) << keep;
            afx::WindowRecord* rec = afx::FindWindowRecord(status);
            ASSERT_NE(rec, nullptr);
            {
                std::lock_guard modelLock(rec->modelMutex);
                if (keep)
                    EXPECT_EQ(rec->model.text.size(), length);
                else
                    EXPECT_EQ(rec->model.text.size(), 0u);
            }
            // Every line was printed, in order, either way.
            ASSERT_EQ(run.lines.size(), kLines + 2u);
            EXPECT_EQ(run.lines[kLines], "worker line " + std::to_string(kLines - 1));
            EXPECT_EQ(run.lines.back(), "last");
            // Replacing the text starts the count anew.
            d.m_ctrlStatus.SetWindowText("Starting download\r\n");
            EXPECT_EQ(SendMessage(status, WM_GETTEXTLENGTH), 19);
            EXPECT_EQ(run.lines.back(), "Starting download");
        });
    }
}

TEST(Framework, AWorkersStatusLineWaitsBehindAMessageQueuedBeforeIt) {
    DialogRun run;
    run.backend.hooks.statusLineOnAnyThread = true;
    CTestVantrelDlg dlg;
    run.Run(dlg, [&](CTestVantrelDlg& d) {
        static const char kReset[] = "Reset\r\n";
        HWND status = Item(d, IDC_STATUS);
        std::atomic<bool> resetDone{false}, lineDone{false};
        // Queued for the dialog's thread, which does not pump yet.
        std::thread first([&] {
            ::SendMessage(status, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(kReset));
            resetDone = true;
        });
        while (!afx::QueueHasMessages()) std::this_thread::yield();
        std::thread second([&] {
            d.AddStatusLine("after");
            lineDone = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Taking the line on its own thread now would put it before the reset.
        EXPECT_FALSE(lineDone);
        EXPECT_TRUE(DialogRun::PumpUntil([&] { return resetDone && lineDone; }));
        first.join();
        second.join();
        EXPECT_EQ(Text(d, IDC_STATUS), "Reset\r\nafter\r\n");
        ASSERT_GE(run.lines.size(), 2u);
        EXPECT_EQ(run.lines[run.lines.size() - 2], "Reset");
        EXPECT_EQ(run.lines.back(), "after");
    });
}

TEST(Framework, NoStatusLineReachesTheBoxOnceTheDialogIsGone) {
    DialogRun run;
    run.backend.hooks.statusLineOnAnyThread = true;
    std::atomic<bool> gone{false};
    std::atomic<bool> late{false};
    run.backend.hooks.statusLine = [&](HWND, const std::string&) {
        if (gone) late = true;
    };
    CTestVantrelDlg dlg;
    std::thread worker;
    std::atomic<int> sent{0};
    run.Run(dlg, [&](CTestVantrelDlg& d) {
        HWND status = Item(d, IDC_STATUS);
        worker = std::thread([&, status] {
            // Appends until the box is gone (its length reads 0 then).
            for (;;) {
                ::SendMessage(status, EM_SETSEL, static_cast<WPARAM>(-1), -1);
                ::SendMessage(status, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>("line\r\n"));
                ++sent;
                if (::SendMessage(status, WM_GETTEXTLENGTH) == 0) return;
            }
        });
        while (sent < 100) std::this_thread::yield();
    });
    gone = true;
    worker.join();
    EXPECT_FALSE(late);
}

TEST(Framework, TeardownWaitsForWorkersOnTheMainWindow) {
    DialogRun run;
    CTestVantrelDlg dlg;
    std::atomic<bool> holding{false};
    std::atomic<bool> released{false};
    std::thread worker;
    run.Run(dlg, [&](CTestVantrelDlg&) {
        worker = std::thread([&] {
            CMainWndRef mainWnd = AfxLockMainWnd();
            ASSERT_TRUE(mainWnd);
            holding = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // The dialog's thread is in its teardown, and still handles this line.
            DYNAMIC_DOWNCAST(CTestVantrelDlg, mainWnd.get())->AddStatusLine("late line");
            released = true;
        });
        while (!holding) std::this_thread::yield();
    });
    // DoModal returned only after the worker gave the main window back.
    EXPECT_TRUE(released);
    worker.join();
    EXPECT_EQ(run.lines.back(), "late line");
    // Once it is gone nobody gets it.
    EXPECT_FALSE(AfxLockMainWnd());
}

}  // namespace
