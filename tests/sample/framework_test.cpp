// The framework under the dialog: messages to windows that are gone, and the main window's
// teardown waiting for the workers that still act on it.
#include <gtest/gtest.h>

#include <atomic>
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
