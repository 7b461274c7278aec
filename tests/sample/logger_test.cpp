// The status logger: the line of every notification, fed through the library's status
// callback with crafted information blocks, and the completion it posts to the dialog.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <variant>

#include "SampleHarness.h"
#include "platform/kernel.h"
#include "sample/Format.h"
#include "sample/MyDownloadFileWinHTTPRequest.h"
#include "servers.h"

using namespace stest;

namespace {

// Checks the text produced for WinHTTP status notifications and what a completion does to the
// dialog. One table pairs crafted notifications with functions that build their expected lines,
// and a parameterized test pushes the rows through the status callback into a running dialog, then
// compares the status box and the lines the run collected. The notifications that would start
// further work are only formatted, by a direct call. A second table hands different results to the
// completion handler and checks the button, the download file and the single outcome line. Handles
// are made-up numbers, compared as printed text.
std::string P(const void* p) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// The number never came from WinHTTP, so it only fits where the code under test prints the handle
// or passes it on.
HINTERNET FakeHandle(std::uintptr_t v) { return reinterpret_cast<HINTERNET>(v); }

// One crafted notification: its status, its information block, its length, and its line.
struct Notification {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    DWORD status;
    // The alternative held decides what the information pointer refers to; std::monostate leaves
    // it null.
    std::variant<std::monostate, DWORD, std::wstring, HINTERNET, WINHTTP_ASYNC_RESULT> info;
    // The size of a number or handle in bytes. The text rows pass 0, so their lines have to come
    // from the terminated string and not from a length.
    DWORD length;
    // Returns the line with its final "\n", or an empty string when no text is due. It is a plain
    // function pointer, so the lambdas in the table must capture nothing; kChild is still within
    // their reach because it is a namespace-scope constant.
    std::string (*expected)(HINTERNET handle);
};

const HINTERNET kHandle = FakeHandle(0x5a5a10);
// Differs from kHandle so that a line showing the wrong one of the two handles fails the
// comparison.
const HINTERNET kChild = FakeHandle(0x77aa30);

// Must stay below kChild: both are initialized in the order they are written, and two rows copy
// kChild's value. The first row's host name holds U+00E9, which has to come out as the two UTF-8
// bytes C3 A9, so it also checks the conversion from wide text.
const Notification kNotifications[] = {
    {"ResolvingName", WINHTTP_CALLBACK_STATUS_RESOLVING_NAME, std::wstring(L"h\u00e9st.example"), 0,
     [](HINTERNET h) { return "Looking up the IP address of a server name:h\xc3\xa9st.example, Handle:" + P(h) + "\n"; }},
    {"NameResolved", WINHTTP_CALLBACK_STATUS_NAME_RESOLVED, std::wstring(L"127.0.0.1"), 0,
     [](HINTERNET h) { return "Successfully found the IP address of the server:127.0.0.1, Handle:" + P(h) + "\n"; }},
    {"Connecting", WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER, std::wstring(L"127.0.0.1"), 0,
     [](HINTERNET h) { return "Connecting to the server:127.0.0.1, Handle:" + P(h) + "\n"; }},
    {"Connected", WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER, std::wstring(L"127.0.0.1"), 0,
     [](HINTERNET h) { return "Successfully connected to the server:127.0.0.1, Handle:" + P(h) + "\n"; }},
    {"Sending", WINHTTP_CALLBACK_STATUS_SENDING_REQUEST, std::monostate{}, 0,
     [](HINTERNET h) { return "Sending the information request to the server, Handle:" + P(h) + "\n"; }},
    {"Sent", WINHTTP_CALLBACK_STATUS_REQUEST_SENT, DWORD{321}, 4,
     [](HINTERNET h) {
         // The 321 is read from the information block; the length of 4 is only the size of that
         // DWORD and must not appear.
         return "Successfully sent the information request to the server, Data Sent:321, Handle:" + P(h) + "\n";
     }},
    {"Receiving", WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE, std::monostate{}, 0,
     [](HINTERNET h) { return "Waiting for the server to respond to a request, Handle:" + P(h) + "\n"; }},
    {"Received", WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED, DWORD{654}, 4,
     [](HINTERNET h) {
         return "Successfully received a response from the server, Data Received:654, Handle:" + P(h) + "\n";
     }},
    {"Closing", WINHTTP_CALLBACK_STATUS_CLOSING_CONNECTION, std::monostate{}, 0,
     [](HINTERNET h) { return "Closing the connection to the server, Handle:" + P(h) + "\n"; }},
    {"Closed", WINHTTP_CALLBACK_STATUS_CONNECTION_CLOSED, std::monostate{}, 0,
     [](HINTERNET h) { return "Successfully closed the connection to the server, Handle:" + P(h) + "\n"; }},
    // The handle lines show the handle in the information block, here a child's.
    {"HandleCreatedChild", WINHTTP_CALLBACK_STATUS_HANDLE_CREATED, kChild, sizeof(HINTERNET),
     [](HINTERNET) { return "Handle created, Handle:" + P(kChild) + "\n"; }},
    {"HandleClosingChild", WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, kChild, sizeof(HINTERNET),
     [](HINTERNET) { return "Handle closing, Handle:" + P(kChild) + "\n"; }},
    {"Redirect", WINHTTP_CALLBACK_STATUS_REDIRECT, std::wstring(L"http://127.0.0.1:8/next?a=1"), 0,
     [](HINTERNET h) {
         return "An HTTP request is about to automatically redirect the request to http://127.0.0.1:8/next?a=1, "
                "Handle:" + P(h) + "\n";
     }},
    {"Intermediate", WINHTTP_CALLBACK_STATUS_INTERMEDIATE_RESPONSE, DWORD{102}, 4,
     [](HINTERNET h) {
         // Here the number follows the handle, while the sent and received lines put it in front.
         return "Received an intermediate (100 level) status code message from the server, Handle:" + P(h) +
                ", Status:102\n";
     }},
    {"SecureExpiredAndInvalid", WINHTTP_CALLBACK_STATUS_SECURE_FAILURE, DWORD{0x22}, 4,
     [](HINTERNET h) {
         // 0x22 combines the date flag 0x20 with the invalid-certificate flag 0x02. A single line
         // is expected, the one about the date, so the order in which flags are tested matters.
         return "SSL certificate date that was received from the server is bad. The certificate is expired, Handle:" +
                P(h) + "\n";
     }},
    {"SecureChannelAndRevocation", WINHTTP_CALLBACK_STATUS_SECURE_FAILURE, DWORD{0x80000001u}, 4,
     [](HINTERNET h) {
         // 0x80000001 is the channel error bit 0x80000000 together with the revocation bit 0x1;
         // the channel error has to win.
         return "The application experienced an internal error loading the SSL libraries, Handle:" + P(h) + "\n";
     }},
    {"SecureNone", WINHTTP_CALLBACK_STATUS_SECURE_FAILURE, DWORD{0}, 4, [](HINTERNET) { return std::string(); }},
    {"SecureRevocation", WINHTTP_CALLBACK_STATUS_SECURE_FAILURE, DWORD{0x1}, 4,
     [](HINTERNET h) {
         // The same 0x1 as in the mixed row above, now alone, so its own text appears.
         return "Certification revocation checking has been enabled, but the revocation check failed to verify "
                "whether a certificate has been revoked, Handle:" + P(h) + "\n";
     }},
    {"SecureRevoked", WINHTTP_CALLBACK_STATUS_SECURE_FAILURE, DWORD{0x4}, 4,
     [](HINTERNET h) { return "SSL certificate was revoked, Handle:" + P(h) + "\n"; }},
    {"SecureCaAndName", WINHTTP_CALLBACK_STATUS_SECURE_FAILURE, DWORD{0x18}, 4,
     [](HINTERNET h) { return "SSL certificate common name (host name field) is incorrect, Handle:" + P(h) + "\n"; }},
    {"SecureCa", WINHTTP_CALLBACK_STATUS_SECURE_FAILURE, DWORD{0x8}, 4,
     [](HINTERNET h) {
         // 0x8 alone names the authority. The 0x18 row before it adds 0x10, and there the common
         // name text takes precedence.
         return "The function is unfamiliar with the Certificate Authority that generated the server's certificate, "
                "Handle:" + P(h) + "\n";
     }},
    {"DataAvailable", WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE, DWORD{77}, 4,
     [](HINTERNET h) { return "Data is available to be retrieved, Handle:" + P(h) + ", Data Available:77\n"; }},
    {"DetectingProxyIsUnknown", WINHTTP_CALLBACK_STATUS_DETECTING_PROXY, std::monostate{}, 0,
     [](HINTERNET h) { return "Unknown status:00001000, Handle:" + P(h) + "\n"; }},
    {"UnknownHighBit", 0x80000000u, std::monostate{}, 0,
     [](HINTERNET h) { return "Unknown status:80000000, Handle:" + P(h) + "\n"; }},
};

// The five notifications that move the exchange on: their texts, without running a handler.
TEST(LoggerText, NotificationsThatDispatch) {
    DWORD written = 8096;
    BYTE chunk[16] = {};
    // Holds two numbers that could be confused: the API that failed and the error itself, which is
    // 12029.
    WINHTTP_ASYNC_RESULT error{API_RECEIVE_RESPONSE, ERROR_WINHTTP_CANNOT_CONNECT};
    EXPECT_EQ(CMyDownloadFileWinHTTPRequest::FormatStatusLine(kHandle, WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE,
                                                              nullptr, 0),
              "The response header has been received, Handle:" + P(kHandle) + "\n");
    // The read line shows the length argument, never a value at the information block.
    EXPECT_EQ(CMyDownloadFileWinHTTPRequest::FormatStatusLine(kHandle, WINHTTP_CALLBACK_STATUS_READ_COMPLETE, chunk, 4242),
              "Data was successfully read from the server, Data Read:4242, Handle:" + P(kHandle) + "\n");
    // The reverse of the read line: the count is the DWORD in the information block, 8096, and the
    // length of 4 is just its size.
    EXPECT_EQ(
        CMyDownloadFileWinHTTPRequest::FormatStatusLine(kHandle, WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE, &written, 4),
        "Data was successfully written to the server, Data Written:8096, Handle:" + P(kHandle) + "\n");
    // The error line shows the error member, never the API number.
    EXPECT_EQ(CMyDownloadFileWinHTTPRequest::FormatStatusLine(kHandle, WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, &error,
                                                              sizeof error),
              "An error occurred while sending an HTTP request, Error:12029, Handle:" + P(kHandle) + "\n");
    EXPECT_EQ(CMyDownloadFileWinHTTPRequest::FormatStatusLine(kHandle, WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE,
                                                              nullptr, 0),
              "The request completed successfully, Handle:" + P(kHandle) + "\n");
}

class LoggerLine : public ::testing::TestWithParam<Notification> {};

// Through the library's status callback, as the platform delivers it: one line in the box
// (the text's "\n" and AddStatusLine's "\r\n"), and no handler runs.
TEST_P(LoggerLine, ReachesTheStatusBox) {
    const Notification& n = GetParam();
    // The table row is const but the callback takes a non-const pointer, so the payload is copied
    // into these locals. They are declared outside the lambda and outlive both calls that read
    // them through info.
    DWORD value = 0;
    std::wstring text;
    HINTERNET handle = nullptr;
    WINHTTP_ASYNC_RESULT result{};
    LPVOID info = nullptr;
    // The variant holds one alternative, so at most one of these four tests succeeds. The
    // assignment yields the local variable itself, and its address is what info receives.
    if (auto* v = std::get_if<DWORD>(&n.info)) info = &(value = *v);
    // Points at the characters of the local copy, which end in a null character, and not at the
    // std::wstring object.
    if (auto* v = std::get_if<std::wstring>(&n.info)) info = (text = *v).data();
    if (auto* v = std::get_if<HINTERNET>(&n.info)) info = &(handle = *v);
    if (auto* v = std::get_if<WINHTTP_ASYNC_RESULT>(&n.info)) info = &(result = *v);

    DialogRun run;
    CTestVantrelDlg dlg;
    run.Run(dlg, [&](CTestVantrelDlg& d) {
        // The box may already hold text, so the test compares against this snapshot plus the new
        // line.
        std::string before = Text(d, IDC_STATUS);
        // The context is the request's address as an integer, the form in which WinHTTP gives a
        // caller's context back to its callback.
        Vantrel::CHandle::StatusCallbackThunk(kHandle, reinterpret_cast<DWORD_PTR>(&d.m_Request), n.status, info,
                                              n.length);
        // For the SecureNone row the expected text is empty, yet "\r\n" is still appended, so the
        // box gains a blank line.
        EXPECT_EQ(Text(d, IDC_STATUS), before + n.expected(kHandle) + "\r\n");
        // Repeats the notification to see the return value. It stands after the comparison of the
        // box so that whatever it adds cannot disturb that check.
        EXPECT_EQ(d.m_Request.OnStatusCallback(kHandle, n.status, info, n.length), S_FALSE);
    });
    std::string printed = n.expected(kHandle);
    // Collected lines carry no line end, so the "\n" is cut off. The guard is needed because
    // pop_back on an empty string is undefined, and SecureNone gives one.
    if (!printed.empty()) printed.pop_back();
    // Stops the test here if the count is wrong, before lines[1] is indexed.
    ASSERT_EQ(run.lines.size(), 3u);
    EXPECT_EQ(run.lines[1], printed);
}

INSTANTIATE_TEST_SUITE_P(Logger, LoggerLine, ::testing::ValuesIn(kNotifications),
                         [](const ::testing::TestParamInfo<Notification>& info) { return std::string(info.param.name); });

// One completion: its result, whether the download file survives, and the outcome line.
struct CompletionCase {
    const char* name;
    HRESULT hr;
    bool keepsFile;
    // Only the start of the line, because the success line goes on with a time that differs from
    // run to run.
    const char* linePrefix;
};

class Completion : public ::testing::TestWithParam<CompletionCase> {};

// Session, connection and request are initialized so that there is a file to keep or remove, but
// the test sends nothing: it calls the completion handler itself with the result under test.
TEST_P(Completion, PostsOneMessageAndKeepsTheFileOnlyOnSuccess) {
    const CompletionCase& c = GetParam();
    // A file that Initialize creates: the sample's completion removes it after a failure.
    std::string path = vtest::TempDir() + "/complete.bin";
    // A file left by an earlier run would distort the check for existence at the end. Removing a
    // file that is not there is no error.
    std::filesystem::remove(path);
    DialogRun run;
    CTestVantrelDlg dlg;
    run.Run(dlg, [&](CTestVantrelDlg& d) {
        ASSERT_EQ(d.m_Session.Initialize(L"logger_test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0), S_OK);
        // Nothing has to listen on this port, since a WinHTTP connection handle is made without
        // contacting the server.
        ASSERT_EQ(d.m_Connection.Initialize(d.m_Session, L"127.0.0.1", 9), S_OK);
        // Has to be set before the request is initialized, because that step creates the file.
        d.m_Request.m_sDownloadFile = AnsiToWide(path);
        ASSERT_EQ(d.m_Request.Initialize(d.m_Connection, L"/", nullptr, nullptr, nullptr, 0), S_OK);
        d.m_Request.m_nStartTick = GetTickCount64();
        // The flag and the button text are given the values of a running download, so that the
        // later checks for false and "Download" can only pass if the completion message changed
        // them.
        d.m_bDownloading = true;
        d.GetDlgItem(IDC_DOWNLOAD)->SetWindowText("Cancel");

        EXPECT_EQ(d.m_Request.OnOperationComplete(c.hr, kHandle, WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, nullptr, 0),
                  S_OK);
        // Posted, not sent: the dialog learns of it only when it handles its queue.
        EXPECT_TRUE(d.m_bDownloading);
        // Handles messages until the flag falls; the limit makes a message that never arrives a
        // failure and not a hang.
        EXPECT_TRUE(DialogRun::PumpUntil([&] { return !d.m_bDownloading; }, std::chrono::seconds(5)));
        EXPECT_EQ(Text(d, IDC_DOWNLOAD), "Download");
        // Exactly one message: nothing else arrives.
        afx::DrainQueue();
    });
    EXPECT_EQ(std::filesystem::exists(path), c.keepsFile);
    int outcomes = 0;
    for (const std::string& line : run.lines) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        if (line.rfind("HTTP response retrieved", 0) == 0 || line.rfind("Failed to obtain", 0) == 0) {
            ++outcomes;
            EXPECT_EQ(line.rfind(c.linePrefix, 0), 0u) << line;
        }
    }
    // Both kinds of outcome line are counted, so a second message that reported again would raise
    // this to 2.
    EXPECT_EQ(outcomes, 1);
}

// S_FALSE is 1, which the SUCCEEDED macro would accept; the middle case shows that here it counts
// as a failure and removes the file. 0x80072EF1 wraps Win32 error 12017, WinHTTP's code for a
// cancelled operation.
INSTANTIATE_TEST_SUITE_P(
    Logger, Completion,
    ::testing::Values(CompletionCase{"Success", S_OK, true, "HTTP response retrieved, Time Taken:"},
                      CompletionCase{"PositiveIsFailure", S_FALSE, false, "Failed to obtain HTTP response, Error:00000001"},
                      CompletionCase{"Cancelled", static_cast<HRESULT>(0x80072EF1u), false,
                                     "Failed to obtain HTTP response, Error:80072EF1"}),
    [](const ::testing::TestParamInfo<CompletionCase>& info) { return std::string(info.param.name); });

}  // namespace
