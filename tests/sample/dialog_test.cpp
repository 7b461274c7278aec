// The main dialog on the console back end: the form on opening, its lists, the validation
// order and messages, and the status box.
#include <gtest/gtest.h>

#include <thread>

#include "SampleHarness.h"

using namespace stest;

namespace {

// Run opens the dialog and hands it to the lambda while its controls exist, so checks on fields
// sit inside. What the harness recorded, the status lines and message boxes, outlives the dialog
// and can be compared after Run returns. The same split is used in the tests below.
TEST(Dialog, OpensWithTheDefaults) {
    DialogRun run;
    CTestVantrelDlg dlg;
    run.Run(dlg, [&](CTestVantrelDlg& d) {
        EXPECT_EQ(Text(d, IDC_STATUS), "Status of download will appear here\r\n");
        EXPECT_EQ(Text(d, IDC_ACCEPT_TYPES), "*/*");
        EXPECT_EQ(Text(d, IDC_RESUME_OFFSET), "0");
        EXPECT_EQ(Text(d, IDC_LIMIT_SPEED), "0");
        // The streamed id is what tells a failing field apart, since the loop shares a single
        // expectation line.
        for (int id : {IDC_URL, IDC_FILE_TO_DOWNLOAD_INTO, IDC_FILE_TO_UPLOAD, IDC_HTTP_USERNAME, IDC_HTTP_PASSWORD,
                       IDC_PROXY_SERVER, IDC_PROXY_USERNAME, IDC_PROXY_PASSWORD, IDC_HTTP_VERB, IDC_REFERRER})
            EXPECT_EQ(Text(d, id), "") << id;
        EXPECT_TRUE(Ticked(d, IDC_USE_HTTP_PREAUTHENTICATION));
        EXPECT_TRUE(Ticked(d, IDC_USE_PROXY_PREAUTHENTICATION));
        EXPECT_TRUE(Ticked(d, IDC_ASYNC_DOWNLOAD));
        EXPECT_FALSE(Ticked(d, IDC_NO_URL_REDIRECT));
        for (int id : {IDC_CONNECTION_TYPE, IDC_PROXY_PREAUTH_SCHEME, IDC_HTTP_PREAUTH_SCHEME})
            EXPECT_EQ(Selected(d, id), 0) << id;
        EXPECT_EQ(FocusedId(), IDC_URL);
        EXPECT_EQ(Text(d, IDC_DOWNLOAD), "&Download");
        EXPECT_EQ(Text(d, IDCANCEL), "Ok");
        // Both icons are the application icon 128, which is also the drag cursor.
        EXPECT_NE(d.m_hIcon, nullptr);
        EXPECT_EQ(run.backend.Icon(d.m_hWnd, ICON_BIG), d.m_hIcon);
        EXPECT_EQ(run.backend.Icon(d.m_hWnd, ICON_SMALL), d.m_hIcon);
        EXPECT_EQ(reinterpret_cast<HICON>(d.SendMessage(WM_QUERYDRAGICON)), d.m_hIcon);
    });
    // The recorded line has no line ending although the status box holds "\r\n" after it: the
    // harness keeps one entry per status line, and the opening text counts as the first. Tests
    // that count or index lines have to allow for that entry.
    EXPECT_EQ(run.lines, std::vector<std::string>{"Status of download will appear here"});
    EXPECT_TRUE(run.messages.empty());
}

TEST(Dialog, ListsHoldTheirItemsInOrder) {
    DialogRun run;
    CTestVantrelDlg dlg;
    // Reads a combo box back through window messages, in index order, so the result reflects what
    // the control holds and not what the dialog meant to put there.
    auto items = [](CDialog& d, int id) {
        std::vector<std::string> out;
        HWND h = Item(d, id);
        auto n = ::SendMessage(h, CB_GETCOUNT);
        for (LRESULT i = 0; i < n; ++i) {
            // The reported length leaves out the terminating zero, so the string serves just to
            // carry that length and the buffer is one byte larger: "Basic" reports 5 and needs 6
            // bytes.
            std::string s(static_cast<std::size_t>(::SendMessage(h, CB_GETLBTEXTLEN, static_cast<WPARAM>(i))), '\0');
            std::vector<char> buf(s.size() + 1);
            ::SendMessage(h, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(buf.data()));
            out.emplace_back(buf.data());
        }
        return out;
    };
    run.Run(dlg, [&](CTestVantrelDlg& d) {
        // The order is part of the behaviour, because a transfer turns the selected index into a
        // bit: "Basic" at 0 becomes 1 and "Negotiate" at 4 becomes 16. Inserting or sorting items
        // would silently select other schemes.
        std::vector<std::string> schemes = {"Basic", "NTLM", "Passport", "Digest", "Negotiate"};
        // These positions are the connection types the rest of the program works with: 0 for the
        // preconfigured settings, 1 for direct, 2 for the named proxy. Index 2 is also the one
        // that makes the proxy field mandatory.
        EXPECT_EQ(items(d, IDC_CONNECTION_TYPE),
                  (std::vector<std::string>{"Use Preconfigued WinHttp Settings (ProxyCfg)", "Use Direct Connection",
                                            "Use Proxy Server Connection"}));
        EXPECT_EQ(items(d, IDC_PROXY_PREAUTH_SCHEME), schemes);
        EXPECT_EQ(items(d, IDC_HTTP_PREAUTH_SCHEME), schemes);
    });
}

// Every text and every list index typed here differs from the others, so two fields bound to each
// other's members would show up. The check boxes are each set to the opposite of their opening
// state, so a box that is not read at all fails too.
TEST(Dialog, SavingReadsEveryField) {
    DialogRun run;
    CTestVantrelDlg dlg;
    run.Run(dlg, [&](CTestVantrelDlg& d) {
        Type(d, IDC_URL, "http://127.0.0.1:1/x");
        Type(d, IDC_FILE_TO_DOWNLOAD_INTO, "/tmp/in");
        Type(d, IDC_FILE_TO_UPLOAD, "/tmp/up");
        Type(d, IDC_HTTP_USERNAME, "hu");
        Type(d, IDC_HTTP_PASSWORD, "hp");
        Type(d, IDC_PROXY_SERVER, "proxy:3128");
        Type(d, IDC_PROXY_USERNAME, "pu");
        Type(d, IDC_PROXY_PASSWORD, "pp");
        // The largest value 32 bits can hold, 2^32 - 1. One more is refused, as the OffsetTooLarge
        // row further down shows.
        Type(d, IDC_RESUME_OFFSET, "4294967295");
        Type(d, IDC_HTTP_VERB, "PUT");
        // Type 2 makes an empty proxy server an error, so this save passes because the proxy field
        // was filled above.
        Select(d, IDC_CONNECTION_TYPE, 2);
        // Blanks around a number are accepted, and the value is the inclusive top of the permitted
        // range. It is a whole number that a double holds exactly, so the plain equality below is
        // sound.
        Type(d, IDC_LIMIT_SPEED, " 200000000 ");
        Type(d, IDC_REFERRER, "http://ref/");
        // The member keeps this text as typed, empty parts and trailing comma included. Splitting
        // it into tokens is left to TokenizeAcceptTypes when a request is made.
        Type(d, IDC_ACCEPT_TYPES, "text/html;;image/png,");
        Select(d, IDC_PROXY_PREAUTH_SCHEME, 3);
        Select(d, IDC_HTTP_PREAUTH_SCHEME, 4);
        Tick(d, IDC_NO_URL_REDIRECT, true);
        Tick(d, IDC_USE_HTTP_PREAUTHENTICATION, false);
        Tick(d, IDC_USE_PROXY_PREAUTHENTICATION, false);
        Tick(d, IDC_ASYNC_DOWNLOAD, false);
        // A failed save would leave some members at their old values and make the comparisons
        // below meaningless, so the lambda stops here in that case.
        ASSERT_TRUE(d.UpdateData(TRUE));
        EXPECT_EQ(d.m_sURL, "http://127.0.0.1:1/x");
        EXPECT_EQ(d.m_sFileToDownloadInto, "/tmp/in");
        EXPECT_EQ(d.m_sFileToUpload, "/tmp/up");
        EXPECT_EQ(d.m_sHTTPUserName, "hu");
        EXPECT_EQ(d.m_sHTTPPassword, "hp");
        EXPECT_EQ(d.m_sProxyServer, "proxy:3128");
        EXPECT_EQ(d.m_sProxyServerUserName, "pu");
        EXPECT_EQ(d.m_sProxyServerPassword, "pp");
        EXPECT_EQ(d.m_dwResumeOffset, 4294967295u);
        EXPECT_EQ(d.m_sVerb, "PUT");
        EXPECT_EQ(d.m_nConnectionType, 2);
        EXPECT_EQ(d.m_dLimitSpeed, 200000000.0);
        EXPECT_EQ(d.m_sReferrer, "http://ref/");
        EXPECT_EQ(d.m_sAcceptTypes, "text/html;;image/png,");
        EXPECT_EQ(d.m_nProxyPreauthScheme, 3);
        EXPECT_EQ(d.m_nHTTPPreauthScheme, 4);
        EXPECT_EQ(d.m_bNoURLRedirect, TRUE);
        EXPECT_EQ(d.m_bUseHTTPPreauthentication, FALSE);
        EXPECT_EQ(d.m_bUseProxyPreauthentication, FALSE);
        EXPECT_EQ(d.m_bAsyncDownload, FALSE);
        EXPECT_TRUE(run.messages.empty());
    });
}

// One row: what is typed, and which message and field the save stops at (none: it passes).
struct ValidationCase {
    const char* name;
    // Control id and text, typed in this order. A field that is not listed keeps its opening
    // value, which is "0" for the resume offset and the speed limit, so a row fails just for what
    // it names.
    std::vector<std::pair<int, std::string>> typed;
    int connectionType;
    const char* message;  // nullptr: the save succeeds
    // Control expected to hold the focus after a failed save. Rows without a message put 0 here,
    // and the test returns before reading it.
    int focus;
};

class Validation : public ::testing::TestWithParam<ValidationCase> {};

// Fills the form from the row, saves once, and checks three effects of a refusal together: a
// single message, the focus on the offending field, and its text selected. A row without a message
// must save silently.
TEST_P(Validation, StopsAtTheFirstFailingCheck) {
    const ValidationCase& c = GetParam();
    DialogRun run;
    CTestVantrelDlg dlg;
    run.Run(dlg, [&](CTestVantrelDlg& d) {
        for (const auto& [id, text] : c.typed) Type(d, id, text);
        Select(d, IDC_CONNECTION_TYPE, c.connectionType);
        ::SetFocus(Item(d, IDC_ACCEPT_TYPES));
        // The focus was just parked on the accept types field, which no row names as its target.
        // Without that, rows expecting the URL field could pass merely because the dialog opens
        // with the focus there.
        BOOL ok = d.UpdateData(TRUE);
        if (!c.message) {
            EXPECT_TRUE(ok);
            EXPECT_TRUE(run.messages.empty());
            return;
        }
        EXPECT_FALSE(ok);
        // Has to stop the lambda on failure, since the next check indexes the first message. A
        // second message would mean the save went on after the first failing check.
        ASSERT_EQ(run.messages.size(), 1u) << "exactly one message";
        EXPECT_EQ(run.messages[0], c.message);
        EXPECT_EQ(FocusedId(), c.focus);
        // The field to correct has its whole text selected.
        auto [start, end] = Selection(d, c.focus);
        EXPECT_EQ(start, 0u);
        // The selection end is exclusive, so it equals the text length: "200000000.5" must be
        // selected from 0 to 11, and an empty field from 0 to 0.
        EXPECT_EQ(end, Text(d, c.focus).size());
    });
}

// Kept as a string of its own because the rows store a bare pointer from c_str(); the text must
// live as long as the test parameters do.
const std::string kRange = AfxFormatRealRangeMessage(0, 200000000);

// Rows with two faults pin the order of the checks. EmptyUrlBeforeProxy leaves both URL and proxy
// blank under type 2 and expects the URL message; OffsetBeforeSpeed has two bad numbers and
// expects the offset to be reported. The first member of a row becomes the test's name, so it must
// be unique and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Dialog, Validation,
    ::testing::Values(
        ValidationCase{"EmptyUrlBeforeProxy", {}, 2, "Please enter a non-empty URL to download", IDC_URL},
        ValidationCase{"EmptyProxyWithNamedProxy", {{IDC_URL, "http://h/"}}, 2, "Please enter a non-empty Proxy Server",
                       IDC_PROXY_SERVER},
        ValidationCase{"EmptyProxyWithDefaultProxy", {{IDC_URL, "http://h/"}}, 0, nullptr, 0},
        ValidationCase{"EmptyProxyWithDirect", {{IDC_URL, "http://h/"}}, 1, nullptr, 0},
        ValidationCase{"SpeedAtTheTop", {{IDC_URL, "u"}, {IDC_LIMIT_SPEED, "200000000"}}, 0, nullptr, 0},
        ValidationCase{"SpeedAboveTheTop", {{IDC_URL, "u"}, {IDC_LIMIT_SPEED, "200000000.5"}}, 0, kRange.c_str(),
                       IDC_LIMIT_SPEED},
        ValidationCase{"NegativeSpeed", {{IDC_URL, "u"}, {IDC_LIMIT_SPEED, "-1"}}, 0, kRange.c_str(), IDC_LIMIT_SPEED},
        ValidationCase{"SpeedNotANumber", {{IDC_URL, "u"}, {IDC_LIMIT_SPEED, "fast"}}, 0, AFX_MSG_PARSE_REAL,
                       IDC_LIMIT_SPEED},
        ValidationCase{"SpeedNotFinite", {{IDC_URL, "u"}, {IDC_LIMIT_SPEED, "nan"}}, 0, AFX_MSG_PARSE_REAL,
                       IDC_LIMIT_SPEED},
        ValidationCase{"OffsetTooLarge", {{IDC_URL, "u"}, {IDC_RESUME_OFFSET, "4294967296"}}, 0, AFX_MSG_PARSE_UINT,
                       IDC_RESUME_OFFSET},
        ValidationCase{"OffsetNegative", {{IDC_URL, "u"}, {IDC_RESUME_OFFSET, "-1"}}, 0, AFX_MSG_PARSE_UINT,
                       IDC_RESUME_OFFSET},
        ValidationCase{"OffsetEmpty", {{IDC_URL, "u"}, {IDC_RESUME_OFFSET, ""}}, 0, AFX_MSG_PARSE_UINT,
                       IDC_RESUME_OFFSET},
        // The exchanges run before the URL check: a bad number is reported even without a URL.
        ValidationCase{"OffsetBeforeUrl", {{IDC_RESUME_OFFSET, "x"}}, 2, AFX_MSG_PARSE_UINT, IDC_RESUME_OFFSET},
        ValidationCase{"OffsetBeforeSpeed", {{IDC_RESUME_OFFSET, "x"}, {IDC_LIMIT_SPEED, "x"}}, 0, AFX_MSG_PARSE_UINT,
                       IDC_RESUME_OFFSET}),
    [](const ::testing::TestParamInfo<ValidationCase>& info) { return std::string(info.param.name); });

// Members are written one after another during the exchange, and a failure does not roll back
// those already written. Code that runs after a failed save must therefore not treat the members
// as a consistent set.
TEST(Dialog, FailedSaveLeavesLaterMembersUnchanged) {
    DialogRun run;
    CTestVantrelDlg dlg;
    run.Run(dlg, [&](CTestVantrelDlg& d) {
        Type(d, IDC_URL, "http://h/");
        Type(d, IDC_HTTP_VERB, "POST");
        Type(d, IDC_LIMIT_SPEED, "oops");
        Type(d, IDC_REFERRER, "http://r/");
        EXPECT_FALSE(d.UpdateData(TRUE));
        // Exchanged before the speed limit: saved; after it: untouched.
        EXPECT_EQ(d.m_sURL, "http://h/");
        EXPECT_EQ(d.m_sVerb, "");
        EXPECT_EQ(d.m_sReferrer, "");
    });
}

// The press saves the form first and goes no further when that fails. The untouched status box
// shows that no transfer was begun, since a started one would add a line.
TEST(Dialog, DownloadPressWithInvalidFormShowsOnlyTheMessage) {
    DialogRun run;
    CTestVantrelDlg dlg;
    run.Run(dlg, [&](CTestVantrelDlg& d) {
        Press(d, IDC_DOWNLOAD);
        EXPECT_EQ(run.messages, std::vector<std::string>{"Please enter a non-empty URL to download"});
        EXPECT_EQ(Text(d, IDC_STATUS), "Status of download will appear here\r\n");
        EXPECT_EQ(FocusedId(), IDC_URL);
    });
}

TEST(Dialog, AddStatusLineAppendsAtTheEnd) {
    DialogRun run;
    CTestVantrelDlg dlg;
    run.Run(dlg, [&](CTestVantrelDlg& d) {
        d.AddStatusLine("one");
        // The caret or a selection elsewhere does not move where lines go.
        ::SendMessage(Item(d, IDC_STATUS), EM_SETSEL, 0, 6);
        // A line ending in the text is kept and "\r\n" still follows it, so "two\n" becomes
        // "two\n\r\n" in the box. An empty line adds just "\r\n".
        d.AddStatusLine("two\n");
        d.AddStatusLine("");
        EXPECT_EQ(Text(d, IDC_STATUS), "Status of download will appear here\r\none\r\ntwo\n\r\n\r\n");
    });
    // The recorded lines are trimmed of their ending, so the line feed inside "two\n" is gone here
    // while the box text above still shows it. The empty line is recorded as an entry as well.
    EXPECT_EQ(run.lines, (std::vector<std::string>{"Status of download will appear here", "one", "two", ""}));
}

TEST(Dialog, StatusBoxHasNoTextLimit) {
    DialogRun run;
    CTestVantrelDlg dlg;
    run.Run(dlg, [&](CTestVantrelDlg& d) {
        std::string line(1000, 'x');
        for (int i = 0; i < 100; ++i) d.AddStatusLine(line);
        // Each line takes 1000 characters plus "\r\n", hence 1002. The total of over 100000 is
        // well past the 32767 at which an ordinary edit stops.
        EXPECT_EQ(Text(d, IDC_STATUS).size(), std::string("Status of download will appear here\r\n").size() + 100 * 1002);
        // An ordinary edit keeps its default limit.
        HWND url = Item(d, IDC_URL);
        ::SendMessage(url, EM_SETSEL, 0, 0);
        // Longer than the default limit. The insertion is cut to what fits instead of being
        // refused as a whole, which leaves 32767 of the 40000 characters.
        std::string big(40000, 'y');
        ::SendMessage(url, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(big.c_str()));
        EXPECT_EQ(Text(d, IDC_URL).size(), 32767u);
    });
}

TEST(Dialog, WorkerThreadLinesAreInWhenAddStatusLineReturns) {
    DialogRun run;
    CTestVantrelDlg dlg;
    run.Run(dlg, [&](CTestVantrelDlg& d) {
        constexpr int kLines = 500;
        std::atomic<int> done{0};
        // The worker reports through this flag, and the expectation on it runs on the dialog's
        // thread after the join. With a single worker the newest recorded line has to be its own;
        // a second one would break that comparison.
        std::atomic<bool> allInOnReturn{true};
        std::thread worker([&] {
            for (int i = 0; i < kLines; ++i) {
                std::string line = "worker " + std::to_string(i);
                d.AddStatusLine(line);
                // The dialog's thread appended it before AddStatusLine returned.
                if (run.lines.empty() || run.lines.back() != line) allInOnReturn = false;
                // Counted after the comparison, so when the total is reached the last line has
                // been checked too.
                ++done;
            }
        });
        // Pumping must come before the join. The worker waits inside AddStatusLine for this thread
        // to append the line, so joining first would leave both threads waiting for each other.
        EXPECT_TRUE(DialogRun::PumpUntil([&] { return done == kLines; }));
        worker.join();
        EXPECT_TRUE(allInOnReturn);
        // One more than the worker wrote: entry 0 is the opening text, which is why the loop below
        // reads from i + 1.
        ASSERT_EQ(run.lines.size(), kLines + 1u);
        for (int i = 0; i < kLines; ++i) EXPECT_EQ(run.lines[i + 1], "worker " + std::to_string(i));
    });
}

TEST(Dialog, MinimisedPaintDrawsTheIconCentred) {
    DialogRun run;
    CTestVantrelDlg dlg;
    run.Run(dlg, [&](CTestVantrelDlg& d) {
        d.SendMessage(WM_PAINT);
        EXPECT_TRUE(run.backend.DrawnIcons().empty());  // not minimised: the dialog paints itself
        run.backend.SetIconic(d.m_hWnd, true);
        d.SendMessage(WM_PAINT);
        ASSERT_EQ(run.backend.DrawnIcons().size(), 1u);
        RECT client;
        d.GetClientRect(&client);
        int cx = GetSystemMetrics(SM_CXICON), cy = GetSystemMetrics(SM_CYICON);
        // Adding 1 before halving rounds an odd gap up. A client width of 561 and an icon of 32
        // leave 529, so the icon starts at 530 / 2 = 265, the value the literal check below pins
        // independently of the metrics.
        EXPECT_EQ(run.backend.DrawnIcons()[0].x, (client.right - client.left - cx + 1) / 2);
        EXPECT_EQ(run.backend.DrawnIcons()[0].y, (client.bottom - client.top - cy + 1) / 2);
        EXPECT_EQ(run.backend.DrawnIcons()[0].x, (561 - 32 + 1) / 2);
        EXPECT_EQ(run.backend.DrawnIcons()[0].icon, d.m_hIcon);
    });
}

// Depends on the name of the test executable: renaming the build target changes the result. The
// download tests rely on the same rule for the user agent they expect.
TEST(App, NameComesFromTheProgramFile) {
    // The test binary is this program: its file name without directory and extension.
    EXPECT_STREQ(theApp.m_pszAppName, "dialog_test");
}

// InitInstance creates its own dialog, so the test cannot pass one to Run. It hooks in through
// dialogReady, which is called while the dialog is up, and must close the dialog from there or
// InitInstance would not return.
TEST(App, InitInstanceRunsTheDialogAndReturnsFalse) {
    DialogRun run;
    bool shown = false;
    run.backend.hooks.dialogReady = [&](CDialog& d) {
        // Proves that the hook ran. If the dialog were not shown, the expectations inside would be
        // skipped without a failure.
        shown = true;
        EXPECT_EQ(AfxGetMainWnd(), &d);
        EXPECT_NE(DYNAMIC_DOWNCAST(CTestVantrelDlg, AfxGetMainWnd()), nullptr);
        Press(d, IDCANCEL);  // "Ok" closes the dialog
    };
    // FALSE is the framework's way of ending the program after a dialog instead of entering the
    // main message loop.
    EXPECT_EQ(theApp.InitInstance(), FALSE);
    EXPECT_TRUE(shown);
    EXPECT_STREQ(theApp.m_pszRegistryKey, "Local AppWizard-Generated Applications");
    // The dialog is gone and so is the main window.
    EXPECT_EQ(AfxGetMainWnd(), nullptr);
}

TEST(App, HelpCommandReachesTheApplication) {
    DialogRun run;
    CTestVantrelDlg dlg;
    run.Run(dlg, [&](CTestVantrelDlg& d) {
        // The command goes to the dialog, yet the application answers it, with one message box.
        // The text of that message is not pinned, just that there is one.
        d.SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(ID_HELP), 0));
        EXPECT_EQ(run.messages.size(), 1u);
    });
}

}  // namespace
