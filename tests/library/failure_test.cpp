// The failure classifier: every HRESULT the library ends an exchange with gets a kind and a
// text naming its cause. First as a pure table of values and facts, then against real
// servers on loopback through both drivers, where the facts come from the request object.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "library_test_util.h"
#include "support/servers.h"

namespace {

using namespace Vantrel;
using namespace std::chrono_literals;

// Shortens the table rows: the cases name Win32 and WinHTTP error codes, while the classifier
// takes HRESULTs.
constexpr HRESULT W(DWORD error)
{
    return HResultFromWindowsError(error);
}

// One row of the pure table: a value and the facts that go with it, then the kind and the whole
// text expected back. A null facts function means the classifier sees default-constructed facts,
// as when nothing about the exchange is known.
struct PureCase {
    const char* what;
    HRESULT hr;
    std::function<void(CFailureFacts&)> facts;
    EFailureKind kind;
    const char* text;
};

void AtLocalhost(CFailureFacts& f)
{
    f.sHost = "127.0.0.1";
    f.nPort = 8443;
}

// Texts are compared whole, so a change of wording in the classifier needs the same change here.
// Several rows share an HRESULT and differ only in the facts, which shows which fact decides the
// kind or the words.
const PureCase kPureCases[] = {
    {"success", S_OK, nullptr, EFailureKind::NoFailure, "success"},
    {"bad URL", W(ERROR_WINHTTP_INVALID_URL), nullptr, EFailureKind::MalformedUrl, "the URL is not valid"},
    {"scheme", W(ERROR_WINHTTP_UNRECOGNIZED_SCHEME), nullptr, EFailureKind::UnsupportedScheme,
     "the URL scheme is not http or https"},
    {"no name", W(ERROR_WINHTTP_NAME_NOT_RESOLVED), [](CFailureFacts& f) { f.sHost = "nosuch.invalid"; },
     EFailureKind::HostNotResolved, "the server name nosuch.invalid could not be resolved"},
    {"no name, host unknown", W(ERROR_WINHTTP_NAME_NOT_RESOLVED), nullptr, EFailureKind::HostNotResolved,
     "the server name could not be resolved"},
    {"refused", W(ERROR_WINHTTP_CANNOT_CONNECT), AtLocalhost, EFailureKind::ConnectFailed,
     "could not connect to 127.0.0.1 port 8443 (refused or unreachable)"},
    {"cut short",
     W(ERROR_WINHTTP_CONNECTION_ERROR),
     [](CFailureFacts& f) {
         AtLocalhost(f);
         // The text is worked out from these two numbers: 50000 expected less 1000 received leaves
         // 49000 missing. The next row has the same error without an expected length and gets only
         // "was lost".
         f.expectedBodyBytes = 50000;
         f.nBodyBytesReceived = 1000;
     },
     EFailureKind::ConnectionLost,
     "the connection to 127.0.0.1 port 8443 closed 49000 bytes before the end of the body (1000 of 50000 bytes received)"},
    {"lost, no length", W(ERROR_WINHTTP_CONNECTION_ERROR), AtLocalhost, EFailureKind::ConnectionLost,
     "the connection to 127.0.0.1 port 8443 was lost"},
    {"timeout", W(ERROR_WINHTTP_TIMEOUT), AtLocalhost, EFailureKind::Timeout,
     "the server 127.0.0.1 port 8443 did not answer in time"},
    {"unknown CA", W(ERROR_WINHTTP_SECURE_FAILURE),
     [](CFailureFacts& f) {
         AtLocalhost(f);
         // The flag is what makes this a certificate failure. The same HRESULT with no flags,
         // further down, is classified as TlsHandshake.
         f.dwSecureFailureFlags = WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA;
     },
     EFailureKind::CertificateNotTrusted, "the certificate of 127.0.0.1 port 8443 is from an untrusted authority"},
    {"expired and other name: both named, the date decides", W(ERROR_WINHTTP_SECURE_FAILURE),
     [](CFailureFacts& f) {
         AtLocalhost(f);
         // With two flags set the text lists both causes, joined by a comma, but there is only one
         // kind to return: the date wins over the name.
         f.dwSecureFailureFlags = WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID | WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;
     },
     EFailureKind::CertificateExpired,
     "the certificate of 127.0.0.1 port 8443 has expired or is not yet valid, is for another name"},
    {"revoked", W(ERROR_WINHTTP_SECURE_FAILURE),
     [](CFailureFacts& f) { f.dwSecureFailureFlags = WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED; },
     EFailureKind::CertificateRejected, "the certificate was revoked"},
    {"handshake, no flags", W(ERROR_WINHTTP_SECURE_FAILURE), AtLocalhost, EFailureKind::TlsHandshake,
     "the secure connection to 127.0.0.1 port 8443 failed"},
    {"channel error", W(ERROR_WINHTTP_SECURE_FAILURE),
     [](CFailureFacts& f) { f.dwSecureFailureFlags = WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR; },
     EFailureKind::TlsHandshake, "the secure connection failed (a security channel error)"},
    {"name error without flags", W(ERROR_WINHTTP_SECURE_CERT_CN_INVALID), nullptr,
     EFailureKind::CertificateWrongName, "the certificate is for another name"},
    {"404, the server's phrase", W(ERROR_WINHTTP_INVALID_HEADER),
     [](CFailureFacts& f) {
         f.statusCode = 404;
         // The server's own phrase wins over the standard one. Without it the standard phrase for
         // the code is used, as in the next row, and a code with no known phrase, 599, leaves just
         // the number.
         f.sReasonPhrase = "Nowhere To Be Found";
     },
     EFailureKind::HttpStatus, "the server answered 404 Nowhere To Be Found"},
    {"404, no phrase (HTTP/2)", W(ERROR_WINHTTP_INVALID_HEADER), [](CFailureFacts& f) { f.statusCode = 404; },
     EFailureKind::HttpStatus, "the server answered 404 Not Found"},
    {"599, no phrase known", W(ERROR_WINHTTP_INVALID_HEADER), [](CFailureFacts& f) { f.statusCode = 599; },
     EFailureKind::HttpStatus, "the server answered 599"},
    {"206 with a bad range: no status failure", W(ERROR_WINHTTP_INVALID_HEADER),
     [](CFailureFacts& f) { f.statusCode = 206; }, EFailureKind::InvalidResponse, "unexpected HTTP status or header"},
    {"framing", W(ERROR_WINHTTP_INVALID_SERVER_RESPONSE), AtLocalhost, EFailureKind::InvalidResponse,
     "the server's response is not valid (from 127.0.0.1 port 8443)"},
    {"redirects", W(ERROR_WINHTTP_REDIRECT_FAILED), nullptr, EFailureKind::TooManyRedirects,
     "too many redirects, or one to a target that is no http or https URL"},
    {"login", W(ERROR_WINHTTP_LOGIN_FAILURE), [](CFailureFacts& f) { f.statusCode = 401; },
     EFailureKind::LoginRefused, "the server refused the login (401 Unauthorized)"},
    {"proxy login", W(ERROR_WINHTTP_LOGIN_FAILURE), [](CFailureFacts& f) { f.statusCode = 407; },
     EFailureKind::LoginRefused, "the proxy refused the login (407 Proxy Authentication Required)"},
    {"cancelled", W(ERROR_WINHTTP_OPERATION_CANCELLED), nullptr, EFailureKind::Cancelled,
     "the operation was cancelled"},
    {"disk full", W(ERROR_DISK_FULL),
     [](CFailureFacts& f) {
         // The error alone does not say which file failed. This fact picks both the kind,
         // WriteError for the download file and ReadError for the upload file, and the words of
         // the text.
         f.eFailedFile = EFailedFile::DownloadFile;
         f.sDownloadFile = "/tmp/out.bin";
     },
     EFailureKind::WriteError, "could not write the download file /tmp/out.bin: there is not enough space on the disk"},
    {"resume past the end", W(ERROR_HANDLE_EOF),
     [](CFailureFacts& f) {
         // ERROR_HANDLE_EOF means different things for the two files. For the download file it is
         // a resume offset past the end, kind Other; for the upload file in the next row it is a
         // file shorter than expected, kind ReadError.
         f.eFailedFile = EFailedFile::DownloadFile;
         f.sDownloadFile = "part.bin";
     },
     EFailureKind::Other, "the resume offset lies past the end of the download file part.bin"},
    {"the upload file shrank", W(ERROR_HANDLE_EOF), [](CFailureFacts& f) { f.eFailedFile = EFailedFile::UploadFile; },
     EFailureKind::ReadError, "could not read the upload file: the end of the file came before the expected size"},
    {"upload missing", W(ERROR_FILE_NOT_FOUND),
     [](CFailureFacts& f) {
         f.eFailedFile = EFailedFile::UploadFile;
         // A known path is put into the text after "the upload file". The row above leaves it
         // empty, and the text then goes straight on to the colon.
         f.sUploadFile = "in.bin";
     },
     EFailureKind::ReadError, "could not read the upload file in.bin: the file was not found"},
    {"a file error with no file named", W(ERROR_FILE_NOT_FOUND), nullptr, EFailureKind::Other,
     "the file was not found"},
    {"an HTTP error is never a file's", W(ERROR_WINHTTP_INTERNAL_ERROR),
     [](CFailureFacts& f) { f.eFailedFile = EFailedFile::DownloadFile; }, EFailureKind::Other,
     "internal error of the HTTP service"},
    {"argument", E_INVALIDARG, nullptr, EFailureKind::Other, "an argument is not valid"},
    {"unknown value", static_cast<HRESULT>(0x8BADF00Du), nullptr, EFailureKind::Other, "unknown error 0x8BADF00D"},
};

// Runs the table without any network. Besides kind and text it checks that the HRESULT and the
// status code come back in the result unchanged.
TEST(ClassifyFailure, KindAndTextOfEachValue)
{
    for (const PureCase& c : kPureCases) {
        SCOPED_TRACE(c.what);
        // Fresh facts for each row, so nothing set by one case leaks into the next.
        CFailureFacts facts;
        // Calling an empty std::function would throw, and rows with nullptr have one.
        if (c.facts) {
            c.facts(facts);
        }
        const CFailure failure = ClassifyFailure(c.hr, facts);
        EXPECT_EQ(failure.eKind, c.kind) << FailureKindName(failure.eKind);
        EXPECT_EQ(failure.sText, c.text);
        EXPECT_EQ(failure.hr, c.hr);
        EXPECT_EQ(failure.statusCode, facts.statusCode);
    }
}

// Walks the enum by number, so it relies on the kinds running from 0 without gaps and on Other
// staying the last one. A kind added after Other would not be checked.
TEST(ClassifyFailure, EveryKindHasItsOwnName)
{
    std::set<std::string> names;
    for (int k = 0; k <= static_cast<int>(EFailureKind::Other); ++k) {
        names.insert(FailureKindName(static_cast<EFailureKind>(k)));
    }
    // The set drops duplicates, so two kinds sharing a name make it smaller than the number of
    // kinds, which is Other + 1 because counting starts at 0.
    EXPECT_EQ(names.size(), static_cast<size_t>(EFailureKind::Other) + 1);
    // A failed handshake is a secure failure but says nothing about the certificate, so the two
    // must stay apart.
    EXPECT_TRUE(IsCertificateFailure(EFailureKind::CertificateExpired));
    EXPECT_FALSE(IsCertificateFailure(EFailureKind::TlsHandshake));
}

// ---- against real servers ----

enum class Mode { Sync, Async };

// Makes the test authority the trusted one for the whole test program, so that the certificate
// cases fail for the reason each is about and not for an unknown issuer.
class TestCaEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The last argument replaces a value already set in the caller's environment. The
        // directory variable is removed as well, so that certificates from there are not consulted
        // in addition.
        setenv("SSL_CERT_FILE", vtest::TestCerts::Shared().CaFile().c_str(), 1);
        unsetenv("SSL_CERT_DIR");
    }
};
// The initializer runs before main, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object and deletes it; the pointer here is not read again.
[[maybe_unused]] ::testing::Environment* const g_testCa =
    ::testing::AddGlobalTestEnvironment(new TestCaEnvironment);


// The inputs of one exchange. The case's setUp fills it, Classify reads it, and the case's text
// function reads it again to build the expected words. An upload file turns the request into a
// PUT; the temporary folder has to outlive the exchange that uses paths in it.
struct CaseRun {
    vantrel_test::TempDir dir;
    std::string url;
    std::wstring downloadFile;
    std::wstring uploadFile;
    std::wstring user, password;
    bool cancel = false;  // closed from another thread once the body has begun
};

// Set-up and expected text are functions because ports and temporary paths are known only when the
// case runs.
struct ServerCase {
    const char* what;
    std::function<void(CaseRun&)> setUp;
    EFailureKind kind;
    std::function<std::string(const CaseRun&)> text;
};

// Widens each byte on its own, which is right for ASCII only. A UTF-8 sequence would come out as
// several wrong characters.
std::wstring Wide(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}


// Runs one whole exchange with the chosen driver and classifies its outcome while the request
// object, the source of the facts, still exists. It returns a value, so it uses EXPECT:
// GoogleTest's ASSERT macros work only in functions returning void.
CFailure Classify(Mode mode, CaseRun& run)
{
    // A named variable, because the cracked parts point into this string and are used until the
    // request is initialized.
    const std::wstring url = Wide(run.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    // A length of -1 with a null pointer asks for pointers into the URL instead of copies. They
    // are not null-terminated, hence the strings built with a length below. The query is not asked
    // for separately, so it stays in the path: "/bytes?size=10&status=404" is passed on whole.
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = DWORD(-1);
    EXPECT_TRUE(WinHttpCrackUrl(url.c_str(), 0, 0, &parts));
    CSession session;
    CConnection connection;
    // The driver is chosen here, for the session; the call that sends the request below must match
    // it.
    EXPECT_GE(session.Initialize(L"failure-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr,
                                 mode == Mode::Async ? WINHTTP_FLAG_ASYNC : 0),
              0);
    EXPECT_GE(connection.Initialize(session, std::wstring(parts.lpszHostName, parts.dwHostNameLength).c_str(),
                                    parts.nPort),
              0);
    // Declared after the session and the connection, so it is destroyed before them.
    CSyncDownloader request;
    request.m_sDownloadFile = run.downloadFile;
    request.m_sUploadFile = run.uploadFile;
    request.m_sServerUserName = run.user;
    request.m_sServerPassword = run.password;
    request.m_dwServerPreauthScheme = WINHTTP_AUTH_SCHEME_BASIC;
    HRESULT hr = request.Initialize(connection, std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength).c_str(),
                                    run.uploadFile.empty() ? L"GET" : L"PUT", nullptr, nullptr,
                                    parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    // If Initialize already failed, nothing is sent and its HRESULT goes straight to the
    // classifier.
    if (hr >= 0) {
        std::thread canceller;
        if (run.cancel) {
            // Polls until the first body bytes have arrived, then closes the request while the
            // main thread is still waiting in it. The loop has no other exit, so a case that sets
            // cancel needs a server that delivers part of a body.
            canceller = std::thread([&request] {
                while (request.GetProgress().nBytesReceived == 0) {
                    std::this_thread::sleep_for(5ms);
                }
                request.Close();
            });
        }
        if (mode == Mode::Sync) {
            hr = request.SendRequestSync(nullptr, 0);
        } else {
            hr = request.SendRequest(nullptr, 0, request.BuildRequestHeaders());
            // The send only starts the exchange here; its final result comes from the wait. If the
            // send fails, its own error is kept.
            if (hr >= 0) {
                hr = request.WaitForCompletion();
            }
        }
        // The thread holds a reference to the request, so it must end before the request is
        // classified and destroyed. Destroying a std::thread that is still joinable would also end
        // the program.
        if (canceller.joinable()) {
            canceller.join();
        }
    }
    return ClassifyFailure(request, hr);
}

vtest::PythonServer& Py()
{
    return vtest::PythonServer::Shared();
}

// The list is built once, on the first call. The lambdas inside run later, so a server is asked
// for only when its case is set up.
const std::vector<ServerCase>& ServerCases()
{
    static const std::vector<ServerCase> cases = {
        {"404", [](CaseRun& r) { r.url = Py().Url("/bytes?size=10&status=404"); }, EFailureKind::HttpStatus,
         [](const CaseRun&) { return std::string("the server answered 404 Not Found"); }},
        {"the server's own phrase, a control byte in it",
         [](CaseRun& r) { r.url = Py().Url("/bytes?size=10&status=410&reason=Gone%07Fishing"); }, EFailureKind::HttpStatus,
         [](const CaseRun&) { return std::string("the server answered 410 Gone?Fishing"); }},
        {"503 into a file", [](CaseRun& r) {
             // The download file could be written, yet the status decides: an error answer is
             // HttpStatus whether or not the body was meant for a file.
             r.url = Py().Url("/bytes?size=10&status=503");
             r.downloadFile = r.dir.WidePath("out.bin");
         },
         EFailureKind::HttpStatus, [](const CaseRun&) { return std::string("the server answered 503 Service Unavailable"); }},
        {"refused port", [](CaseRun& r) { r.url = "http://127.0.0.1:" + std::to_string(vtest::FreePort()) + "/"; },
         EFailureKind::ConnectFailed,
         [](const CaseRun& r) { return "could not connect to " + vtest::HostPortWords(r.url) + " (refused or unreachable)"; }},
        {"body cut short", [](CaseRun& r) { r.url = Py().Url("/bytes?size=50000&cut=1000"); }, EFailureKind::ConnectionLost,
         [](const CaseRun& r) {
             // The port differs from run to run, so it is taken from the URL. The byte counts are
             // those of the query: 50000 - 1000 = 49000.
             return "the connection to " + vtest::HostPortWords(r.url) +
                    " closed 49000 bytes before the end of the body (1000 of 50000 bytes received)";
         }},
        {"unknown CA", [](CaseRun& r) { r.url = vtest::PythonServer::SharedTls(vtest::CertKind::SelfSigned).Url("/hello"); },
         EFailureKind::CertificateNotTrusted,
         [](const CaseRun& r) { return "the certificate of " + vtest::HostPortWords(r.url) + " is from an untrusted authority"; }},
        {"expired", [](CaseRun& r) { r.url = vtest::PythonServer::SharedTls(vtest::CertKind::Expired).Url("/hello"); },
         EFailureKind::CertificateExpired,
         [](const CaseRun& r) { return "the certificate of " + vtest::HostPortWords(r.url) + " has expired or is not yet valid"; }},
        {"wrong name", [](CaseRun& r) { r.url = vtest::PythonServer::SharedTls(vtest::CertKind::WrongHost).Url("/hello"); },
         EFailureKind::CertificateWrongName,
         [](const CaseRun& r) { return "the certificate of " + vtest::HostPortWords(r.url) + " is for another name"; }},
        {"login refused", [](CaseRun& r) {
             // The query tells the server which login to accept, and the request sends another
             // password. The resulting 401 must be reported as LoginRefused and not as a plain
             // HttpStatus like the 404 above.
             r.url = Py().Url("/auth/basic?user=me&pass=secret");
             r.user = L"me";
             r.password = L"wrong";
         },
         EFailureKind::LoginRefused, [](const CaseRun&) { return std::string("the server refused the login (401 Unauthorized)"); }},
        {"redirect loop", [](CaseRun& r) { r.url = Py().Url("/redirect?loop=1"); }, EFailureKind::TooManyRedirects,
         [](const CaseRun&) { return std::string("too many redirects, or one to a target that is no http or https URL"); }},
        {"download file's folder missing", [](CaseRun& r) {
             r.url = Py().Url("/bytes?size=10");
             // The "missing" folder is not created, so the file cannot be opened. The system's
             // words are "the file was not found", but the kind is still WriteError because it is
             // the download file.
             r.downloadFile = r.dir.WidePath("missing/out.bin");
         },
         EFailureKind::WriteError,
         [](const CaseRun& r) { return "could not write the download file " + r.dir.Path("missing/out.bin").string() + ": the file was not found"; }},
        {"upload file missing", [](CaseRun& r) {
             r.url = Py().Url("/upload");
             r.uploadFile = r.dir.WidePath("in.bin");
         },
         EFailureKind::ReadError,
         [](const CaseRun& r) { return "could not read the upload file " + r.dir.Path("in.bin").string() + ": the file was not found"; }},
        {"cancelled in the body", [](CaseRun& r) {
             // Slow on purpose: 400000 bytes in steps of 4000 with 50 ms between them are 100
             // steps, about 5 seconds. That leaves the canceller, which looks every 5 ms, ample
             // time to close the request in mid-body.
             r.url = Py().Url("/bytes?size=400000&trickle=4000&trickle_ms=50");
             r.cancel = true;
         },
         EFailureKind::Cancelled, [](const CaseRun&) { return std::string("the operation was cancelled"); }},
    };
    return cases;
}

// Both drivers must give the same kind and the same text for each case, so a single table serves
// them both.
TEST(ClassifyFailure, RealServersInBothDrivers)
{
    for (const Mode mode : {Mode::Sync, Mode::Async}) {
        for (const ServerCase& c : ServerCases()) {
            SCOPED_TRACE(std::string(c.what) + (mode == Mode::Sync ? " (blocking)" : " (notifications)"));
            // A new folder and new inputs for each case and driver, so no file from the blocking
            // run is there for the second one.
            CaseRun run;
            c.setUp(run);
            const CFailure failure = Classify(mode, run);
            EXPECT_LT(failure.hr, 0);
            EXPECT_EQ(failure.eKind, c.kind) << FailureKindName(failure.eKind) << ": " << failure.sText;
            // Evaluated after setUp has filled the run, since the text may need its URL or folder.
            EXPECT_EQ(failure.sText, c.text(run));
        }
    }
}

// The flags reach the text even when a subclass's OnStatusCallback never calls the base.
class CSwallowingDownloader : public CSyncDownloader {
public:
    // S_FALSE is a success code, so the override swallows the notification without reporting an
    // error itself.
    HRESULT OnStatusCallback(HINTERNET, DWORD, LPVOID, DWORD) override { return S_FALSE; }
};

TEST(ClassifyFailure, SecureFlagsKeptWhateverTheOverrideDoes)
{
    const std::string url = vtest::PythonServer::SharedTls(vtest::CertKind::Expired).Url("/hello");
    CSession session;
    CConnection connection;
    ASSERT_GE(session.Initialize(L"failure-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0), 0);
    ASSERT_GE(connection.Initialize(session, L"127.0.0.1", static_cast<INTERNET_PORT>(vtest::PythonServer::SharedTls(vtest::CertKind::Expired).Port())), 0);
    CSwallowingDownloader request;
    ASSERT_GE(request.Initialize(connection, L"/hello", L"GET", nullptr, nullptr, WINHTTP_FLAG_SECURE), 0);
    const HRESULT hr = request.SendRequestSync(nullptr, 0);
    const CFailure failure = ClassifyFailure(request, hr);
    EXPECT_EQ(failure.eKind, EFailureKind::CertificateExpired);
    // Compared for equality, not tested as a bit: the date must be the only complaint, so an
    // untrusted authority or a wrong name would fail the test too.
    EXPECT_EQ(request.GetFailureFacts().dwSecureFailureFlags, WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID);
    // The next exchange starts with none.
    ASSERT_GE(request.Initialize(connection, L"/hello", L"GET", nullptr, nullptr, WINHTTP_FLAG_SECURE), 0);
    // Nothing has been sent since the second Initialize, so it is that call which cleared the
    // flags of the first exchange. Otherwise a later failure on the same object could be blamed on
    // the old certificate.
    EXPECT_EQ(request.GetFailureFacts().dwSecureFailureFlags, 0u);
}

}  // namespace
