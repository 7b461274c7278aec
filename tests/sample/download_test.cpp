// The Download command against the project's Python test server on loopback, in both modes:
// downloads into a file and into memory, a resumed download, an upload, failures at every
// step with their exact outcome lines, redirects, credentials, the request's options as the
// server saw them, and the speed limit.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "SampleHarness.h"
#include "platform/kernel.h"
#include "sample/Format.h"
#include "sample/SampleOptions.h"
#include "servers.h"

using namespace stest;

namespace {

// One server is shared by all tests here, so its request log mixes their traffic. Tests that
// inspect the log put a unique tag into the URL and ask for the entries of that tag alone.
vtest::PythonServer& Server() { return vtest::PythonServer::Shared(); }

// A copy of what a press left behind. The dialog, its request and the harness are gone when
// RunTransfer returns, so anything a test wants to check must be copied in here first.
struct Transfer {
    std::vector<std::string> lines;
    std::vector<std::string> messages;
    std::string outcome;  // the last status line
    std::vector<BYTE> body;
    // The scheme as a bit, not as the list index: index 3 in the form arrives here as 8.
    DWORD serverScheme = 0;
    DWORD proxyScheme = 0;
    ULONGLONG resumeOffset = 0;
    std::string button;
    // Counts both showing and restoring, so one blocking transfer gives 2.
    int waitCursorChanges = 0;
    bool waitCursor = false;  // still shown after the press
};

// Fills the form as the options say, presses Download once and waits for the outcome.
Transfer RunTransfer(const SampleOptions& options, bool async) {
    Transfer t;
    DialogRun run;
    CTestVantrelDlg dlg;
    run.Run(dlg, [&](CTestVantrelDlg& d) {
        ApplyOptionsToForm(d, options);
        // Set after the options are applied, so the mode under test wins over whatever the options
        // put into the form.
        Tick(d, IDC_ASYNC_DOWNLOAD, async);
        Press(d, IDC_DOWNLOAD);
        // A blocking press returns with the transfer finished, and an asynchronous one that could
        // not start is finished as well. Just a transfer still in progress needs pumping, and
        // finding one in blocking mode is an error.
        if (d.m_bDownloading) {
            EXPECT_TRUE(async);
            EXPECT_EQ(Text(d, IDC_DOWNLOAD), "Cancel");
            // The transfer's completion is handled on this thread, so it has to keep dispatching
            // messages while waiting. The limit of 60 seconds turns a hang into a failed
            // expectation.
            EXPECT_TRUE(DialogRun::PumpUntil([&] { return !d.m_bDownloading; }, std::chrono::seconds(60)));
        }
        // Read inside the lambda, while the dialog that owns the request is still open.
        t.body = d.m_Request.m_ResponseBody;
        t.serverScheme = d.m_Request.m_dwServerPreauthScheme;
        t.proxyScheme = d.m_Request.m_dwProxyPreauthScheme;
        t.resumeOffset = d.m_Request.m_nResumeOffset;
        t.button = Text(d, IDC_DOWNLOAD);
        t.waitCursorChanges = run.backend.WaitCursorChanges();
        t.waitCursor = run.backend.WaitCursorShown();
    });
    t.lines = run.lines;
    t.messages = run.messages;
    // Stays empty when nothing was recorded, which then fails the outcome comparison instead of
    // reading past the vector.
    if (!t.lines.empty()) t.outcome = t.lines.back();
    return t;
}

// The smallest valid form: a URL and the default for everything else, which means no download
// file, no credentials and connection type 0.
SampleOptions Form(const std::string& url) {
    SampleOptions o;
    o.texts.emplace_back(IDC_URL, url);
    return o;
}

// Adds an entry without looking for an earlier one with the same id, and changes the options
// passed in. The returned reference is that same object.
SampleOptions& With(SampleOptions& o, int id, const std::string& text) {
    o.texts.emplace_back(id, text);
    return o;
}

// Used with regex_match, which requires the whole line to fit, so extra text before or after the
// time fails. The time itself varies and is matched as digits.
const std::regex kRetrieved("HTTP response retrieved, Time Taken:[0-9]+ ms");

// Searching backwards from position 0 can match at the start alone, so this tests for a prefix and
// not for text somewhere in the line.
bool Contains(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

// The parameter is the transfer mode: each test on this fixture runs once blocking and once
// asynchronously, and has to allow for effects found in one mode alone.
class Download : public ::testing::TestWithParam<bool> {
protected:
    bool Async() const { return GetParam(); }
};

TEST_P(Download, IntoAFile) {
    std::string tag = vtest::UniqueTag();
    std::string path = vtest::TempDir() + "/into.bin";
    // Size and seed determine the bytes served, so the expected hash is computed from the same
    // pair and no sample data has to be stored.
    SampleOptions o = Form(Server().Url("/bytes?size=300000&seed=7&tag=" + tag));
    With(o, IDC_FILE_TO_DOWNLOAD_INTO, path);
    Transfer t = RunTransfer(o, Async());
    EXPECT_TRUE(std::regex_match(t.outcome, kRetrieved)) << t.outcome;
    EXPECT_EQ(vtest::FileSha256(path), vtest::ExpectedBytesSha256(300000, 7));
    // Entry 0 is the text the dialog opens with, so the first line of the transfer itself is at 1.
    EXPECT_EQ(t.lines[1], "Starting download");
    EXPECT_TRUE(t.messages.empty());
    // Async: the button is back at "Download"; sync: it never changed.
    EXPECT_EQ(t.button, Async() ? "Download" : "&Download");
    // The blocking transfer runs under the wait cursor, restored after the outcome line.
    EXPECT_EQ(t.waitCursorChanges, Async() ? 0 : 2);
    EXPECT_FALSE(t.waitCursor);
    if (Async()) {
        // Each notification's line comes before the lines its handling causes, and the body
        // ends with a zero read before the outcome.
        auto at = [&](const std::string& prefix) {
            for (std::size_t i = 0; i < t.lines.size(); ++i)
                if (t.lines[i].rfind(prefix, 0) == 0) return i;
            // A line that was not found counts as lying behind all others. It passes as the right
            // side of a comparison but fails as the left side of the next one; the last in the
            // chain, the read line, is covered by the check on its exact place below.
            return t.lines.size();
        };
        EXPECT_LT(at("Sending the information request"), at("The request completed successfully"));
        EXPECT_LT(at("The request completed successfully"), at("The response header has been received"));
        EXPECT_LT(at("The response header has been received"), at("Data was successfully read"));
        ASSERT_GE(t.lines.size(), 2u);
        // The last entry is the outcome, so the one before it must be the read of zero bytes that
        // marks the end of the body.
        EXPECT_EQ(t.lines[t.lines.size() - 2].rfind("Data was successfully read from the server, Data Read:0,", 0), 0u);
    }
    auto log = Server().RequestLog(tag);
    ASSERT_EQ(log.size(), 1u);
    // The user agent is the application's name.
    EXPECT_EQ(log[0].Header("user-agent"), "download_test");
    // The resume offset was left at "0", which must request the whole resource and not send a
    // range starting at zero.
    EXPECT_FALSE(log[0].HasHeader("range"));
}

// With the download file field empty, the body is collected in the request's own buffer, from
// which RunTransfer copies it.
TEST_P(Download, IntoMemory) {
    Transfer t = RunTransfer(Form(Server().Url("/bytes?size=50000&seed=11")), Async());
    EXPECT_TRUE(std::regex_match(t.outcome, kRetrieved)) << t.outcome;
    EXPECT_EQ(std::string(t.body.begin(), t.body.end()), vtest::ExpectedBytes(50000, 11));
}

TEST_P(Download, ResumesAtTheOffset) {
    std::string tag = vtest::UniqueTag();
    std::string path = vtest::TempDir() + "/resume.bin";
    // The first 100000 bytes are already there, followed by bytes to be cut away.
    vtest::WriteFile(path, vtest::ExpectedBytes(100000, 5) + std::string(5000, 'z'));
    SampleOptions o = Form(Server().Url("/bytes?size=250000&seed=5&tag=" + tag));
    With(o, IDC_FILE_TO_DOWNLOAD_INTO, path);
    // The file holds 105000 bytes at this point. It is to be cut to 100000, and the server then
    // delivers the remaining 150000 of the 250000. Appending behind the 5000 filler bytes would
    // give another hash than the one expected below.
    With(o, IDC_RESUME_OFFSET, "100000");
    Transfer t = RunTransfer(o, Async());
    EXPECT_TRUE(std::regex_match(t.outcome, kRetrieved)) << t.outcome;
    EXPECT_EQ(t.resumeOffset, 100000u);
    EXPECT_EQ(vtest::FileSha256(path), vtest::ExpectedBytesSha256(250000, 5));
    auto log = Server().RequestLog(tag);
    ASSERT_EQ(log.size(), 1u);
    // The range is left open at the end: the transfer asks for everything from the offset on
    // without knowing the total size.
    EXPECT_EQ(log[0].Header("range"), "bytes=100000-");
}

TEST_P(Download, UploadsAFile) {
    std::string tag = vtest::UniqueTag();
    std::string upload = vtest::TempDir() + "/upload.bin";
    std::string body = vtest::ExpectedBytes(70000, 9);
    vtest::WriteFile(upload, body);
    SampleOptions o = Form(Server().Url("/upload?tag=" + tag));
    With(o, IDC_FILE_TO_UPLOAD, upload);
    With(o, IDC_HTTP_VERB, "PUT");
    Transfer t = RunTransfer(o, Async());
    EXPECT_TRUE(std::regex_match(t.outcome, kRetrieved)) << t.outcome;
    // The server answers an upload with a report on what it received. No download file is set, so
    // that report arrives in memory and shows the method, length and content as seen from the far
    // end.
    vtest::UploadReport report = vtest::ParseUploadReport(std::string(t.body.begin(), t.body.end()));
    EXPECT_EQ(report.method, "PUT");
    EXPECT_EQ(report.length, 70000u);
    EXPECT_EQ(report.sha256, vtest::Sha256Hex(body));
    // Written notifications reach the status box in asynchronous mode; the blocking mode has no
    // such line to look for.
    if (Async()) {
        EXPECT_TRUE(Contains(t.lines, "Data was successfully written to the server, Data Written:"));
    }
}

// One failing press: the form, and the exact outcome line.
struct FailureCase {
    const char* name;
    // A function and not a finished form, because the table is built at program start. Calling it
    // inside the test delays starting the server and choosing ports until a case needs them.
    std::function<SampleOptions()> form;
    // An empty result is a marker, not an expectation: it stands for the one failure whose wording
    // depends on the mode, which the test then fills in.
    std::function<std::string()> line;
    // Whether the download file is still on disk after the failure. OnlyAsync means it stays after
    // an asynchronous press and is deleted after a blocking one.
    enum Remains { No, Yes, OnlyAsync } downloadFileRemains;
};

// Combines each row with both modes, so a new row in the table adds two tests.
class Failure : public ::testing::TestWithParam<std::tuple<FailureCase, bool>> {};

TEST_P(Failure, EndsWithItsLine) {
    const auto& [c, async] = GetParam();
    std::string path = vtest::TempDir() + "/failed.bin";
    SampleOptions o = c.form();
    // Every case gets a download file, even those that fail before opening it, so that the
    // presence of the file tells how far the press came and whether it was cleaned up.
    With(o, IDC_FILE_TO_DOWNLOAD_INTO, path);
    Transfer t = RunTransfer(o, async);
    std::string line = c.line();
    if (line.empty()) {
        // The asynchronous start fails at once; the blocking call reports the same failure.
        line = async ? "Failed to start download, Error:80070032" : "Failed to obtain HTTP response, Error:80070032";
    }
    EXPECT_EQ(t.outcome, line);
    // A row marked No must leave no file in either mode. For OnlyAsync the expected result follows
    // the mode of the current run.
    bool remains = c.downloadFileRemains == FailureCase::Yes || (async && c.downloadFileRemains == FailureCase::OnlyAsync);
    EXPECT_EQ(std::filesystem::exists(path), remains);
    EXPECT_TRUE(t.messages.empty());
    // The button changed only for a transfer that started asynchronously.
    EXPECT_EQ(t.button, async && t.outcome.rfind("Failed to obtain", 0) == 0 ? "Download" : "&Download");
    EXPECT_FALSE(t.waitCursor);
}

std::string RefusedUrl() {
    // Chosen once and then kept, so repeated calls give the same URL. The case relies on nothing
    // listening on that port.
    static int port = vtest::FreePort();
    return "http://127.0.0.1:" + std::to_string(port) + "/nothing";
}

// The rows cover failures from parsing the URL through creating the session and the request to the
// response. The status code is part of the line when a response came back, and is absent for a
// refused connection. URL parse errors appear as a plain number such as 12006, the others as eight
// hex digits.
const FailureCase kFailures[] = {
    {"NotFound", [] { return Form(Server().Url("/bytes?size=10&status=404")); },
     [] { return std::string("Failed to obtain HTTP response, Last HTTP Status Code:404, Error:80072F79"); }, FailureCase::No},
    {"ServerError", [] { return Form(Server().Url("/bytes?size=10&status=500")); },
     [] { return std::string("Failed to obtain HTTP response, Last HTTP Status Code:500, Error:80072F79"); }, FailureCase::No},
    {"Refused", [] { return Form(RefusedUrl()); },
     [] { return std::string("Failed to obtain HTTP response, Error:80072EFD"); }, FailureCase::No},
    {"RedirectNotFollowed",
     [] {
         // The target is percent-encoded so that its own question mark and equals sign stay inside
         // the "to" parameter; decoded it reads /bytes?size=10.
         SampleOptions o = Form(Server().Url("/redirect?code=302&to=%2Fbytes%3Fsize%3D10"));
         // Turns the redirect itself into the final response, so a 302 ends the transfer as a
         // failure although the target exists.
         o.bNoURLRedirect = true;
         return o;
     },
     [] { return std::string("Failed to obtain HTTP response, Last HTTP Status Code:302, Error:80072F79"); }, FailureCase::No},
    {"UnknownScheme", [] { return Form("ftp://127.0.0.1/file"); },
     [] { return std::string("Failed to parse URL, Error:12006"); }, FailureCase::No},
    {"MalformedUrl", [] { return Form("http://127.0.0.1:99999/x"); },
     [] { return std::string("Failed to parse URL, Error:12005"); }, FailureCase::No},
    {"MalformedProxyList",
     [] {
         SampleOptions o = Form(Server().Url("/bytes?size=10"));
         o.nConnectionType = 2;
         // Not empty, so it passes the form's check for connection type 2, and is rejected later
         // when the session is created. An empty text would end in a message box instead of a
         // status line.
         With(o, IDC_PROXY_SERVER, "=;=");
         return o;
     },
     [] { return std::string("Failed to create session, Error:80070057"); }, FailureCase::No},
    {"PassportPreauthentication",
     [] {
         // Passport is reported by the platform but not supported: preauthentication fails.
         SampleOptions o = Form(Server().Url("/bytes?size=10"));
         // The user name is what makes preauthentication take place. Scheme index 2 without one
         // succeeds, as SchemeIndexBecomesItsBit shows.
         With(o, IDC_HTTP_USERNAME, "dave");
         o.nHTTPPreauthScheme = 2;
         return o;
     },
     // Asynchronously the press stops after opening the file; the blocking call releases
     // and deletes it as every failed transfer does.
     [] { return std::string(); }, FailureCase::OnlyAsync},
    {"MissingUploadFile",
     [] {
         SampleOptions o = Form(Server().Url("/upload"));
         // The path lies in the test's temporary directory and is not created, so opening it fails
         // after the download file has been opened.
         With(o, IDC_FILE_TO_UPLOAD, vtest::TempDir() + "/no-such-file");
         return o;
     },
     // The download file was opened before the upload file failed; it stays, as the request
     // keeps it until the next transfer releases it.
     [] { return std::string("Failed to create request, Error:80070002"); }, FailureCase::Yes},
};

INSTANTIATE_TEST_SUITE_P(Sample, Failure, ::testing::Combine(::testing::ValuesIn(kFailures), ::testing::Bool()),
                         [](const auto& info) {
                             // Joins row name and mode, for example NotFoundAsync. The mode suffix
                             // keeps the two runs of a row apart, as test names must be unique.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Async" : "Sync");
                         });

TEST_P(Download, FollowsRedirects) {
    std::string tag = vtest::UniqueTag();
    // The target carries a query of its own, so it is encoded as a whole; otherwise its ampersands
    // would split it into parameters of the redirect.
    Transfer t = RunTransfer(Form(Server().Url("/redirect?code=302&tag=" + tag + "&to=" +
                                              vtest::UrlEncode("/bytes?size=1000&seed=2&tag=" + tag))),
                             Async());
    EXPECT_TRUE(std::regex_match(t.outcome, kRetrieved)) << t.outcome;
    // The body must be the target's, which shows that the redirect response was not taken for the
    // result.
    EXPECT_EQ(std::string(t.body.begin(), t.body.end()), vtest::ExpectedBytes(1000, 2));
    if (Async()) {
        EXPECT_TRUE(Contains(t.lines, "An HTTP request is about to automatically redirect the request to "));
    }
}

TEST_P(Download, ServerCredentials) {
    // Basic by preauthentication; the password reaches the server and never the log.
    SampleOptions basic = Form(Server().Url("/auth/basic?user=alice&pass=s3cret&size=100"));
    With(basic, IDC_HTTP_USERNAME, "alice");
    // The password has a member of its own in the options and is not one of the generic texts.
    basic.sHTTPPassword = "s3cret";
    Transfer t = RunTransfer(basic, Async());
    EXPECT_TRUE(std::regex_match(t.outcome, kRetrieved)) << t.outcome;
    EXPECT_EQ(t.body.size(), 100u);
    for (const auto& line : t.lines) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;

}

TEST_P(Download, RequestCarriesTheFormsOptions) {
    std::string tag = vtest::UniqueTag();
    SampleOptions o = Form(Server().Url("/upload?tag=" + tag));
    With(o, IDC_REFERRER, "http://referrer.example/page");
    // Both separators and empty parts are mixed on purpose. The text splits into text/html and
    // image/png, which the server then sees joined as "text/html, image/png".
    With(o, IDC_ACCEPT_TYPES, ";text/html;;image/png,");
    With(o, IDC_HTTP_VERB, "POST");
    Transfer t = RunTransfer(o, Async());
    EXPECT_TRUE(std::regex_match(t.outcome, kRetrieved)) << t.outcome;
    auto log = Server().RequestLog(tag);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].Header("referer"), "http://referrer.example/page");
    EXPECT_EQ(log[0].Header("accept"), "text/html, image/png");

    // Empty verb and referrer fields: the platform's default verb and no Referer.
    tag = vtest::UniqueTag();
    // A new tag keeps the earlier POST out of the log that is read next, so the single entry found
    // belongs to this request.
    t = RunTransfer(Form(Server().Url("/bytes?size=10&tag=" + tag)), Async());
    log = Server().RequestLog(tag);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_FALSE(log[0].HasHeader("referer"));
}

TEST_P(Download, SchemeIndexBecomesItsBit) {
    for (int i = 0; i < 5; ++i) {
        SampleOptions o = Form(Server().Url("/hello"));
        o.nHTTPPreauthScheme = i;
        // The proxy index runs against the server index, so exchanging the two would be noticed:
        // for i = 0 the server scheme is 1 and the proxy scheme 16. At i = 2 both are 4. No
        // credentials are given, so even Passport does not stop the transfer.
        o.nProxyPreauthScheme = 4 - i;
        Transfer t = RunTransfer(o, Async());
        EXPECT_TRUE(std::regex_match(t.outcome, kRetrieved)) << t.outcome;
        EXPECT_EQ(t.serverScheme, 1u << i);
        EXPECT_EQ(t.proxyScheme, 1u << (4 - i));
    }
}

TEST_P(Download, SpeedLimitHoldsTheRate) {
    // 200 KB/s is 200 bytes a millisecond. After each chunk the limit sleeps until the bytes so
    // far fall due, so the time the sample reports (the library's clock from the send) is at
    // least 240000 / 200 ms, less the one that truncating the last pause may give away, however
    // fast the bytes come. Load only adds to it.
    SampleOptions o = Form(Server().Url("/bytes?size=240000&seed=4"));
    With(o, IDC_LIMIT_SPEED, "200");
    Transfer t = RunTransfer(o, Async());
    std::smatch taken;
    ASSERT_TRUE(std::regex_match(t.outcome, taken, std::regex("HTTP response retrieved, Time Taken:([0-9]+) ms")))
        << t.outcome;
    EXPECT_EQ(std::string(t.body.begin(), t.body.end()), vtest::ExpectedBytes(240000, 4));
    EXPECT_GE(std::stoull(taken[1].str()), 240000u / 200 - 1);
}

INSTANTIATE_TEST_SUITE_P(Sample, Download, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Async" : "Sync"); });

TEST(DownloadTls, HttpsUrlOpensASecureRequest) {
    // SSL_CERT_FILE is pointed at the test authority's certificate so that the server's own can be
    // verified. The variable applies to the whole process and is removed at the end, so later
    // tests do not inherit it.
    vtest::PythonServer& tls = vtest::PythonServer::SharedTls();
    ::setenv("SSL_CERT_FILE", vtest::TestCerts::Shared().CaFile().c_str(), 1);
    for (bool async : {false, true}) {
        Transfer t = RunTransfer(Form(tls.Url("/bytes?size=20000&seed=1")), async);
        EXPECT_TRUE(std::regex_match(t.outcome, kRetrieved)) << t.outcome;
        EXPECT_EQ(std::string(t.body.begin(), t.body.end()), vtest::ExpectedBytes(20000, 1));
        // The same port spoken to without TLS fails: the flag is what made it secure.
        std::string plain = "http://127.0.0.1:" + std::to_string(tls.Port()) + "/bytes?size=10";
        t = RunTransfer(Form(plain), async);
        // Just the beginning of the line is compared, leaving open which error a plain request to
        // a TLS port produces.
        EXPECT_EQ(t.outcome.rfind("Failed to obtain HTTP response, ", 0), 0u) << t.outcome;
    }
    ::unsetenv("SSL_CERT_FILE");
}

// The three connection types against a real proxy on loopback.
TEST(DownloadProxy, ConnectionTypeChoosesTheRoute) {
    // The proxy variables belong to the process environment. Both spellings of no_proxy are
    // cleared because an exemption for loopback would bypass the proxy, and http_proxy is set for
    // type 0 to pick up.
    vtest::Squid& squid = vtest::Squid::SharedNoAuth();
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    ::setenv("http_proxy", squid.ProxyUrl().c_str(), 1);
    struct Route {
        int connectionType;
        bool viaProxy;
    };
    for (bool async : {false, true}) {
        // Type 0 takes the proxy from the environment, type 1 must go direct even though
        // http_proxy is set, and type 2 uses the proxy named in the form.
        for (Route r : {Route{0, true}, Route{1, false}, Route{2, true}}) {
            std::string tag = vtest::UniqueTag();
            SampleOptions o = Form(Server().Url("/bytes?size=3000&seed=1&tag=" + tag));
            o.nConnectionType = r.connectionType;
            // The name is given for type 2 alone. There it is mandatory, and giving it to the
            // others would blur where their route came from.
            if (r.connectionType == 2) With(o, IDC_PROXY_SERVER, squid.HostPort());
            Transfer t = RunTransfer(o, async);
            EXPECT_TRUE(std::regex_match(t.outcome, kRetrieved)) << t.outcome << " type " << r.connectionType;
            auto log = Server().RequestLog(tag);
            ASSERT_EQ(log.size(), 1u);
            // The proxy announces itself to the origin server.
            EXPECT_EQ(log[0].HasHeader("via"), r.viaProxy) << "type " << r.connectionType;
        }
    }
    ::unsetenv("http_proxy");
}

TEST(DownloadProxy, ProxyCredentials) {
    vtest::Squid& squid = vtest::Squid::Shared();
    for (bool async : {false, true}) {
        SampleOptions o = Form(Server().Url("/bytes?size=2000&seed=2"));
        o.nConnectionType = 2;
        With(o, IDC_PROXY_SERVER, squid.HostPort());
        Transfer t = RunTransfer(o, async);
        // The proxy's refusal is reported as an HTTP status, 407, so the connection to the proxy
        // itself worked and just the credentials are lacking.
        EXPECT_EQ(t.outcome, "Failed to obtain HTTP response, Last HTTP Status Code:407, Error:80072EEF") << async;

        // The same options are extended and sent again, so the credentials are the sole difference
        // between the failing and the succeeding transfer.
        With(o, IDC_PROXY_USERNAME, squid.User());
        o.sProxyPassword = squid.Password();
        t = RunTransfer(o, async);
        EXPECT_TRUE(std::regex_match(t.outcome, kRetrieved)) << t.outcome;
        EXPECT_EQ(std::string(t.body.begin(), t.body.end()), vtest::ExpectedBytes(2000, 2));
        for (const auto& line : t.lines) EXPECT_EQ(line.find(squid.Password()), std::string::npos) << line;
    }
}

TEST(DownloadTokens, AcceptTypesTokenizer) {
    const std::vector<std::pair<std::string, std::vector<std::wstring>>> cases = {
        {"*/*", {L"*/*"}},
        {"text/html;;image/png,", {L"text/html", L"image/png"}},
        {",;,;", {}},
        {"", {}},
        {";a,b;", {L"a", L"b"}},
        {" text/plain , image/*", {L" text/plain ", L" image/*"}},  // blanks stay in the token
        {"application/json;q=0.9", {L"application/json", L"q=0.9"}},
        {"caf\xc3\xa9/x", {L"caf\u00e9/x"}},
    };
    for (const auto& [text, tokens] : cases) EXPECT_EQ(TokenizeAcceptTypes(text), tokens) << text;
}

TEST(DownloadTokens, AccessTypes) {
    EXPECT_EQ(AccessTypeFromConnectionType(0), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY);
    EXPECT_EQ(AccessTypeFromConnectionType(1), WINHTTP_ACCESS_TYPE_NO_PROXY);
    EXPECT_EQ(AccessTypeFromConnectionType(2), WINHTTP_ACCESS_TYPE_NAMED_PROXY);
    // Values outside the three list entries, including -1 for no selection, fall back to the
    // default proxy setting.
    EXPECT_EQ(AccessTypeFromConnectionType(3), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY);
    EXPECT_EQ(AccessTypeFromConnectionType(-1), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY);
}

}  // namespace
