// Whole exchanges against real servers on loopback, each scenario written once and run by both
// drivers: the blocking CSyncDownloader and the notification-driven state machine. Every
// outcome is checked by the bytes that reach the file, the memory body or the server.
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "library_test_util.h"
#include "platform/http/handle_table.h"
#include "support/servers.h"

namespace {

using namespace Vantrel;
using namespace std::chrono_literals;

// An HRESULT carrying a Win32 error has 0x8007 in its high half and the error number in its low
// half, so 0x2F79 is WinHTTP error 12153. The tables expect it when an answer came but can't be
// taken as the body: a 404, a redirect that isn't followed, a refused CONNECT, or a 206 for the
// wrong range.
constexpr HRESULT kInvalidHeader = static_cast<HRESULT>(0x80072F79u);
// WinHTTP error 12015, expected together with the last 401 or 407: the exchange ends with the
// challenge still unanswered, and the status stays readable.
constexpr HRESULT kLoginFailure = static_cast<HRESULT>(0x80072EEFu);
// WinHTTP error 12152, expected where the header block itself is unusable. The scenario that
// expects it leaves its status empty, so the common checks don't look for one.
constexpr HRESULT kInvalidServerResponse = static_cast<HRESULT>(0x80072F78u);

// The mode chooses two things that must agree: whether the session is opened with
// WINHTTP_FLAG_ASYNC, and whether the request is driven by SendRequestSync or by SendRequest and
// its notifications. A caller that opens its own session has to keep the pair together.
enum class Mode { Sync, Async };

// "<case name>_Sync" or "<case name>_Async": a table's case run in one mode.
template <const auto& (*Table)()>
std::string CaseInModeName(const ::testing::TestParamInfo<std::tuple<size_t, Mode>>& info)
{
    // The test parameter carries just an index, so the table must give the same rows in the same
    // order on each call. The row's name becomes part of a test name: it has to be unique within
    // its table and made of letters, digits and underscores.
    return std::string(Table()[std::get<0>(info.param)].name) +
           (std::get<1>(info.param) == Mode::Sync ? "_Sync" : "_Async");
}

// UTF-8 to wide text (the tests' URLs and paths are UTF-8).
std::wstring Wide(const std::string& s)
{
    // One wchar_t is written per code point, with no surrogate pairs, which needs the 32-bit
    // wchar_t of Linux. The input has to be well-formed UTF-8, because the bytes aren't validated.
    std::wstring out;
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte tells how many bytes follow: below 0x80 none, from 0xF0 three, from 0xE0
        // two, otherwise one. The tests must run from the highest bound down, since 0xF0 is also
        // above 0xE0.
        const size_t extra = b < 0x80 ? 0 : b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
        // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for one, two or three
        // following bytes. For the bytes E2 80 9C, extra is 2 and cp starts as 0xE2 & 0x0F = 2;
        // the loop makes it 0x80 and then 0x201C, the left double quote.
        uint32_t cp = extra == 0 ? b : b & (0x3F >> extra);
        // The second condition stops a sequence that is cut off by the end of the string from
        // being read past it.
        for (size_t k = 1; k <= extra && i + k < s.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        out += static_cast<wchar_t>(cp);
        i += extra + 1;
    }
    return out;
}

// Copies byte for byte, zero bytes included, so binary bodies can be compared and hashed as
// strings.
std::string AsString(const std::vector<BYTE>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Records every notification and the completion; the test thread waits on them.
class Recorder : public CSyncDownloader {
public:
    std::wstring extraHeaders;  // appended to the library's header text, on every send
    // A notification at which the test thread is told to cancel, and whether it came.
    DWORD cancelAt = 0;
    // Set it to false when the cancel must land after the callback has returned, as in a
    // speed-limit pause: a held callback would never let the pause begin.
    bool holdAtCancel = true;  // the callback at cancelAt waits for the cancel
    int headersAvailableToResend = 0;  // how many HEADERS_AVAILABLE to answer with a resend

    std::wstring BuildRequestHeaders() const override
    {
        // SendRequestSync takes no header argument, so an override is the way to get extra lines
        // to the blocking driver; the asynchronous path passes the same text to SendRequest. Each
        // added line has to end in CR LF, because it is joined on as it stands.
        return CSyncDownloader::BuildRequestHeaders() + extraHeaders;
    }

    HRESULT OnStatusCallback(HINTERNET h, DWORD status, LPVOID info, DWORD length) override
    {
        {
            // The lock covers the bookkeeping and ends with this block, before the base's callback
            // runs. OnOperationComplete locks the same non-recursive mutex, so calling on with the
            // lock held would deadlock as soon as the notification led to a completion.
            std::unique_lock lock(m_mutex);
            // Tested before the current status is looked at, so the first HANDLE_CLOSING isn't
            // counted against itself, while anything after it is, a second HANDLE_CLOSING
            // included.
            if (m_closing) {
                ++m_afterClosing;
            }
            m_statuses.push_back(status);
            if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
                m_closing = true;
            }
            // Only the first notification of the chosen kind counts. READ_COMPLETE or
            // WRITE_COMPLETE can come many times in one exchange, and the latch keeps the later
            // ones from being held again.
            const bool cancelHere = cancelAt != 0 && status == cancelAt && !m_cancelSignalled;
            if (cancelHere) {
                m_cancelSignalled = true;
            }
            // Under the lock: once a waiter sees HANDLE_CLOSING it may destroy this object.
            m_changed.notify_all();
            // The wait gives up the mutex while it sleeps, so the test thread can still see the
            // cancel point and Cancel can set its flag. The 30-second bound lets a test that
            // stopped early end instead of holding the callback thread for good.
            if (cancelHere && holdAtCancel) {
                // Held here until the test thread has closed the handle, so the cancel lands
                // in this step however fast the rest of the exchange would go.
                m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_cancelled; });
            }
        }
        // The base never sees this HEADERS_AVAILABLE; it gets a failed API_RECEIVE_RESPONSE with
        // ERROR_WINHTTP_RESEND_REQUEST instead. The status was already recorded above, so Count()
        // includes it. The counter goes down before the error is passed on, which lets the answer
        // to the resent request through.
        if (status == WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE && headersAvailableToResend > 0) {
            // The platform asks for the request again (as it does when a connection was reset
            // under it); no real server can be made to provoke this.
            --headersAvailableToResend;
            WINHTTP_ASYNC_RESULT resend{API_RECEIVE_RESPONSE, ERROR_WINHTTP_RESEND_REQUEST};
            return OnRequestError(h, WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, &resend, sizeof resend);
        }
        return CSyncDownloader::OnStatusCallback(h, status, info, length);
    }

    // With false, the recorder calls ReleaseResources itself, since nothing else in the override
    // would release what the exchange holds.
    bool callBase = true;  // false: the override takes the base's place, as the sample's does

    HRESULT OnOperationComplete(HRESULT hr, HINTERNET h, DWORD s, LPVOID i, DWORD l) override
    {
        HRESULT result = S_OK;
        // The cleanup runs before the completion is recorded, so a test thread woken by
        // WaitForCompletion finds this step already done.
        if (callBase) {
            result = CSyncDownloader::OnOperationComplete(hr, h, s, i, l);
        } else {
            ReleaseResources();
        }
        {
            // Each completion is appended rather than stored in one slot, so that a second one
            // shows up as a wrong count. The waiter is woken from inside the callback: the library
            // may still be returning from it, which is why some tests go on to WaitForExchangeEnd.
            std::lock_guard lock(m_mutex);
            m_completions.push_back(hr);
            m_changed.notify_all();
        }
        return result;
    }

    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout)
    {
        // The predicate runs with m_mutex held, so it has to read the members directly; calling
        // Completions() or Count() from it would lock the mutex twice. An event that came before
        // the wait isn't lost, because the predicate is tested first.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, done);
    }
    bool WaitForCompletion(std::chrono::milliseconds timeout)
    {
        return WaitFor([this] { return !m_completions.empty(); }, timeout);
    }
    bool WaitForClosing(std::chrono::milliseconds timeout)
    {
        return WaitFor([this] { return m_closing; }, timeout);
    }
    bool WaitForCancelPoint(std::chrono::milliseconds timeout)
    {
        return WaitFor([this] { return m_cancelSignalled; }, timeout);
    }
    // The cancel: the owner's thread closes the handle, without the lock, then lets the
    // callback held at the cancel point go on.
    void Cancel()
    {
        // Closing comes before the flag: the other order would let the held callback go on while
        // the handle is still open, and the cancel could miss its step. The mutex isn't held yet
        // because notifications caused by the close need it.
        Close();
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
        m_changed.notify_all();
    }
    // This getter and the ones below return copies or counts taken under the lock, so a test can
    // inspect them while callbacks are still arriving.
    std::vector<HRESULT> Completions()
    {
        std::lock_guard lock(m_mutex);
        return m_completions;
    }
    std::vector<DWORD> Statuses()
    {
        std::lock_guard lock(m_mutex);
        return m_statuses;
    }
    int AfterClosing()
    {
        std::lock_guard lock(m_mutex);
        return m_afterClosing;
    }
    size_t Count(DWORD status)
    {
        std::lock_guard lock(m_mutex);
        return static_cast<size_t>(std::count(m_statuses.begin(), m_statuses.end(), status));
    }

private:
    // Guards the members declared below it. The public switches above aren't guarded: they have to
    // be set before the exchange starts, as the callback thread reads them without further care.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<DWORD> m_statuses;
    std::vector<HRESULT> m_completions;
    // The three flags are latches and are not reset by a new Initialize. A recorder used for
    // several exchanges can't rely on its wait functions after the first one and has to use
    // WaitForExchangeEnd.
    bool m_closing = false;
    bool m_cancelSignalled = false;
    bool m_cancelled = false;
    int m_afterClosing = 0;
};

// What Initialize of the connection and of the request need, split apart; path keeps the query
// string.
struct ParsedUrl {
    bool secure = false;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;
};

ParsedUrl ParseUrl(const std::string& url)
{
    ParsedUrl p;
    size_t pos = url.find("://");
    p.secure = url.compare(0, pos, "https") == 0;
    const size_t hostStart = pos + 3;
    const size_t pathStart = url.find('/', hostStart);
    // When the URL has no path, pathStart is npos and the count is larger than what is left, so
    // substr takes the whole rest as host and port. The path then becomes "/".
    const std::string hostPort = url.substr(hostStart, pathStart - hostStart);
    const size_t colon = hostPort.rfind(':');
    p.host = Wide(hostPort.substr(0, colon));
    p.port = static_cast<INTERNET_PORT>(std::stoi(hostPort.substr(colon + 1)));
    p.path = Wide(pathStart == std::string::npos ? "/" : url.substr(pathStart));
    return p;
}

// One server serves the whole test program, and so does its request log. Tests tell their own
// requests apart by the tag in the URL.
vtest::PythonServer& Py()
{
    return vtest::PythonServer::Shared();
}

vtest::Nginx& SharedNginx()
{
    // Started by the first test that asks for it and kept until the program ends; files added to
    // it stay available to later tests.
    static vtest::Nginx nginx;
    return nginx;
}

// File sets m_sDownloadFile before Initialize; Memory leaves it alone, and the body is then read
// from m_ResponseBody.
enum class Sink { File, Memory };

// The platform verifies HTTPS peers against the test CA, named before any session opens.
class TestCaEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        setenv("SSL_CERT_FILE", vtest::TestCerts::Shared().CaFile().c_str(), 1);
        // The environment names a proxy nobody answers and bypasses it for every host: only
        // the preconfigured mode may heed either.
        const std::string deadProxy = "http://127.0.0.1:" + std::to_string(vtest::FreePort());
        // The port was free a moment ago and nothing is started on it, so a request that goes to
        // this proxy by mistake fails to connect instead of passing unnoticed.
        setenv("http_proxy", deadProxy.c_str(), 1);
        // If a named proxy heeded this bypass, its requests would go straight to the server and
        // arrive without a Via header, which is what NamedProxyDespiteNoProxyInTheEnvironment
        // looks for. Both spellings are set because programs differ in which one they read.
        setenv("no_proxy", "*", 1);
        setenv("NO_PROXY", "*", 1);
    }
};
// Registration happens during static initialization, so SetUp runs before the first test.
// GoogleTest owns the object and deletes it.
[[maybe_unused]] ::testing::Environment* const g_testCa =
    ::testing::AddGlobalTestEnvironment(new TestCaEnvironment);

// One run of one scenario in one mode.
struct Transfer {
    // The recorder is held by reference and must be declared before the Transfer, so that it
    // outlives it.
    Transfer(Mode m, Recorder& recorder) : mode(m), r(recorder) {}
    Mode mode;
    Recorder& r;
    // Declared ahead of download, whose initializer calls dir.Path: members are initialized in the
    // order of declaration. The directory belongs to this one run, so what is found in it at the
    // end comes from this exchange.
    vantrel_test::TempDir dir;
    std::string tag = vtest::UniqueTag();
    std::string url;
    std::wstring verb = L"GET";
    std::wstring proxy;  // "host:port" of a named proxy, or none
    std::optional<DWORD> access;  // the session's access type, when not taken from proxy
    Sink sink = Sink::File;
    std::filesystem::path download = dir.Path("download.bin");
    // The recorder is given a pointer to these bytes, not a copy. The vector must not be resized
    // or destroyed until the exchange is over, and a resend reads it again.
    std::vector<BYTE> memoryBody;  // sent as the in-memory request body when not empty
    std::vector<BYTE> optional;    // the send's optional data, when not empty
    bool memoryBodyBeforeInitialize = false;  // set it before Initialize instead of after
    // Lets a scenario change the world after the request has been opened, for instance make the
    // upload file longer or shorter before the first byte of it is sent.
    std::function<void(Transfer&)> afterInitialize;  // runs between Initialize and the send

    // Expectations checked by the driver.
    std::optional<std::string> body;        // what the file or memory body must hold
    // Comparing hashes keeps a failed 100 MiB comparison from printing both bodies.
    std::optional<std::string> bodySha256;  // the same, for big bodies
    bool fileGone = false;                  // a failed download file must be gone

    std::string Tagged(const std::string& pathAndQuery) const
    {
        // "/upload" becomes "/upload?tag=T", and "/bytes?size=0" becomes "/bytes?size=0&tag=T".
        // The target of a redirect has to be tagged separately, or the second request wouldn't
        // appear in Log().
        return pathAndQuery + (pathAndQuery.find('?') == std::string::npos ? "?" : "&") + "tag=" + tag;
    }
    std::string Received() const
    {
        if (sink == Sink::Memory) {
            return AsString(r.m_ResponseBody);
        }
        // A missing file is reported as its own failure. Without it, the empty string returned
        // here would satisfy a scenario that expects an empty body.
        if (!std::filesystem::exists(download)) {
            ADD_FAILURE() << "the download file is gone";
            return {};
        }
        return vtest::ReadFile(download.string());
    }
    // Call it before Initialize, since it sets m_sUploadFile. The name doesn't begin with a dot,
    // so the check for leftovers in the directory doesn't trip over it.
    void UploadFile(const std::string& data)
    {
        const auto path = dir.Path("upload.bin");
        vtest::WriteFile(path.string(), data);
        r.m_sUploadFile = path.wstring();
    }
    void ExistingDownload(const std::string& data) const { vtest::WriteFile(download.string(), data); }
    std::vector<vtest::LoggedRequest> Log() const { return Py().RequestLog(tag); }
};

// A row of the main table. prepare fills in the Transfer before anything is opened, hr is the
// exact result expected from both drivers, and check runs after the shared checks.
struct Scenario {
    const char* name;
    std::function<void(Transfer&)> prepare;
    HRESULT hr;
    // When empty, the shared checks make no statement about the status; a scenario that cares
    // whether one was recorded tests it in check.
    std::optional<DWORD> status;
    std::function<void(Transfer&)> check;  // beyond the common checks; may be empty
};

HRESULT ExecuteOn(Transfer& run, const CConnection& connection);

// Opens session, connection and request as the sample does, runs the exchange with the
// mode's driver and returns its result; for the asynchronous driver, the completion's.
HRESULT Execute(Transfer& run)
{
    const ParsedUrl url = ParseUrl(run.url);
    // Session and connection are locals, so they close after ExecuteOn has returned. By then the
    // request has been closed and, if an asynchronous exchange was started, its HANDLE_CLOSING has
    // been waited for.
    CSession session;
    // An explicit access type wins; otherwise a proxy name selects the named mode and no name
    // means no proxy at all. The environment's proxy settings therefore matter just to a scenario
    // that asks for WINHTTP_ACCESS_TYPE_DEFAULT_PROXY.
    const DWORD access = run.access ? *run.access
                         : run.proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY
                                             : WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    EXPECT_EQ(session.Initialize(L"vantrel-test", access, run.proxy.empty() ? nullptr : run.proxy.c_str(),
                                 nullptr, run.mode == Mode::Async ? WINHTTP_FLAG_ASYNC : 0),
              S_OK);
    CConnection connection;
    EXPECT_EQ(connection.Initialize(session, url.host.c_str(), url.port), S_OK);
    return ExecuteOn(run, connection);
}

// The same on a connection of the caller's (whose session matches the mode).
HRESULT ExecuteOn(Transfer& run, const CConnection& connection)
{
    // The order is fixed: file names first, then Initialize, then the scenario's hook, then the
    // send. Just the path and the scheme are taken from the URL here; host and port were settled
    // by the caller's connection.
    Recorder& r = run.r;
    const ParsedUrl url = ParseUrl(run.url);
    if (run.sink == Sink::File) {
        r.m_sDownloadFile = run.download.wstring();
    }
    // The memory body is handed over either here or after Initialize, never twice. The pointer and
    // its size are set together, and an empty body sets neither, so "no body" and "empty memory
    // body" are the same thing to the library.
    if (!run.memoryBody.empty() && run.memoryBodyBeforeInitialize) {
        r.m_pUploadData = run.memoryBody.data();
        r.m_dwUploadDataSize = static_cast<DWORD>(run.memoryBody.size());
    }
    HRESULT hr = r.Initialize(connection, url.path.c_str(), run.verb.c_str(), nullptr, nullptr,
                              url.secure ? WINHTTP_FLAG_SECURE : 0);
    EXPECT_EQ(hr, S_OK);
    if (hr < 0) {
        return hr;
    }
    if (run.afterInitialize) {
        run.afterInitialize(run);
    }
    if (!run.memoryBody.empty() && !run.memoryBodyBeforeInitialize) {
        r.m_pUploadData = run.memoryBody.data();
        r.m_dwUploadDataSize = static_cast<DWORD>(run.memoryBody.size());
    }
    // Both drivers get a null pointer with length 0 when there is no optional data. The bytes stay
    // in run, which keeps them valid for a later resend.
    LPVOID pOptional = run.optional.empty() ? nullptr : run.optional.data();
    const auto dwOptional = static_cast<DWORD>(run.optional.size());
    // The blocking driver returns the final result itself, so there is nothing to wait for, and a
    // recorded completion would be an error.
    if (run.mode == Mode::Sync) {
        hr = r.SendRequestSync(pOptional, dwOptional);
        EXPECT_TRUE(r.Completions().empty()) << "the blocking driver ends without a completion";
        r.Close();
        return hr;
    }
    hr = r.SendRequest(pOptional, dwOptional, r.BuildRequestHeaders());
    // A send that fails at once is followed by no completion, so the cleanup falls to the caller:
    // release the open files, delete the download file, close the handle. Waiting here would just
    // run into the timeout.
    if (hr < 0) {
        r.ReleaseResources();
        r.DeleteDownloadFile();
        r.Close();
        return hr;
    }
    EXPECT_TRUE(r.WaitForCompletion(120s)) << "no completion";
    // The list is copied before the close, so the returned result is the one the exchange reached
    // by itself. The list is counted again after HANDLE_CLOSING, which catches a second completion
    // provoked by closing.
    const std::vector<HRESULT> completions = r.Completions();
    r.Close();  // the owner's thread; then HANDLE_CLOSING is the last notification
    EXPECT_TRUE(r.WaitForClosing(30s)) << "no HANDLE_CLOSING";
    EXPECT_EQ(r.Completions().size(), 1u) << "exactly one completion";
    EXPECT_EQ(r.AfterClosing(), 0) << "a notification after HANDLE_CLOSING";
    // An empty list means the wait timed out; E_UNEXPECTED then keeps a scenario from passing on a
    // default value.
    return completions.empty() ? E_UNEXPECTED : completions[0];
}

std::string UploadPath(Transfer& run, const char* extra = "")
{
    return Py().Url(run.Tagged(std::string("/upload") + extra));
}

void ExpectUploadReport(Transfer& run, const std::string& method, const std::string& sent)
{
    // The server answers an upload with a report of what it received, so the transfer must use
    // Sink::Memory for the report to be in m_ResponseBody. Method, length and hash are compared;
    // the hash also catches chunks that arrive twice or in the wrong order.
    const vtest::UploadReport report = vtest::ParseUploadReport(AsString(run.r.m_ResponseBody));
    EXPECT_EQ(report.method, method);
    EXPECT_EQ(report.length, sent.size());
    EXPECT_EQ(report.sha256, vtest::Sha256Hex(sent));
}

std::string Pattern(size_t size, unsigned seed)
{
    return AsString(vantrel_test::PatternBytes(size, seed));
}

void UploadFromFile(Transfer& run, const std::wstring& verb, size_t size)
{
    // The size doubles as the seed of the pattern, so CheckFileUpload can rebuild the sent bytes
    // from the size alone. The two functions have to change together.
    run.verb = verb;
    run.sink = Sink::Memory;
    run.url = UploadPath(run);
    run.UploadFile(Pattern(size, static_cast<unsigned>(size)));
}

void CheckFileUpload(Transfer& run, const std::string& method, size_t size)
{
    ExpectUploadReport(run, method, Pattern(size, static_cast<unsigned>(size)));
}

// The in-memory body announces itself through a header of the caller's (the library's text
// never carries its length).
void UploadFromMemory(Transfer& run, const std::wstring& verb, size_t size)
{
    // The seed 77 is repeated by the checks that rebuild this body; changing it here means
    // changing it there. The URL may be replaced afterwards, as the redirect tests do.
    run.verb = verb;
    run.sink = Sink::Memory;
    run.url = UploadPath(run);
    run.memoryBody = vantrel_test::PatternBytes(size, 77);
    run.r.extraHeaders = L"Content-Length: " + std::to_wstring(size) + L"\r\n";
}

const vtest::Squid& AuthProxy()
{
    return vtest::Squid::Shared();
}

// With preauth false the credentials are held back until the proxy sends a 407; with true they go
// out with the first request. The tests tell the two apart by the number of logged requests and by
// the scheme in use.
void ThroughAuthProxy(Transfer& run, bool preauth)
{
    run.proxy = Wide(AuthProxy().HostPort());
    run.r.m_sProxyUserName = Wide(AuthProxy().User());
    run.r.m_sProxyPassword = Wide(AuthProxy().Password());
    run.r.m_bProxyPreauth = preauth;
    run.r.m_dwProxyPreauthScheme = WINHTTP_AUTH_SCHEME_BASIC;
}

void ServerCredentials(Transfer& run, const char* user, const char* password, bool preauth = false)
{
    // Sets the scheme to Basic as well, so a scenario that wants another one has to assign it
    // after this call. As with the proxy, preauth false means that the first request goes out
    // without credentials.
    run.r.m_sServerUserName = Wide(user);
    run.r.m_sServerPassword = Wide(password);
    run.r.m_bServerPreauth = preauth;
    run.r.m_dwServerPreauthScheme = WINHTTP_AUTH_SCHEME_BASIC;
}

// 100 MiB, which is 104857600 bytes; one upload uses kBig + 1 so that the size isn't a round
// number.
constexpr size_t kBig = 100u << 20;

const std::vector<Scenario>& Scenarios()
{
    // The table is built while the tests are being registered, before TestCaEnvironment::SetUp has
    // run. Servers may therefore be touched only inside the lambdas; a call to Py() in a row's
    // plain fields would start one before SSL_CERT_FILE is set.
    static const std::vector<Scenario> scenarios = {
        {"FileSmall",
         [](Transfer& run) {
             // Size and seed fix the body completely: the server generates it, and ExpectedBytes
             // with the same two numbers gives the bytes to compare with.
             run.url = Py().Url(run.Tagged("/bytes?size=20000&seed=1"));
             run.body = vtest::ExpectedBytes(20000, 1);
         },
         S_OK, 200,
         [](Transfer& run) {
             EXPECT_EQ(run.r.m_ContentLength, 20000u);
             EXPECT_EQ(run.r.m_nBytesReceived, 20000u);
         }},
        {"Https",
         [](Transfer& run) {
             run.url = vtest::PythonServer::SharedTls().Url(run.Tagged("/bytes?size=70000&seed=22"));
             run.body = vtest::ExpectedBytes(70000, 22);
         },
         S_OK, 200, nullptr},
        {"HttpsResumed",
         [](Transfer& run) {
             // The existing file holds the first 9000 bytes of the very body that is served, so
             // the joined file matches only if the second part begins at byte 9000.
             run.ExistingDownload(vtest::ExpectedBytes(9000, 23));
             run.r.m_nResumeOffset = 9000;
             run.url = vtest::PythonServer::SharedTls().Url(run.Tagged("/bytes?size=30000&seed=23"));
             run.body = vtest::ExpectedBytes(30000, 23);
         },
         S_OK, 206, nullptr},
        {"HttpsWrongHostFails",
         [](Transfer& run) {
             // Static, so that the two modes share one server. The handshake fails before any HTTP
             // answer, hence no status code and an untouched file.
             static vtest::PythonServer wrongHost(vtest::PythonServerOptions{vtest::CertKind::WrongHost});
             run.ExistingDownload("stale");
             run.url = wrongHost.Url(run.Tagged("/bytes?size=100"));
             run.body = "stale";  // the file that was there is kept
         },
         static_cast<HRESULT>(0x80072F8Fu), std::nullopt,
         [](Transfer& run) { EXPECT_FALSE(run.r.m_LastStatusCode.has_value()); }},
        {"MemorySmall",
         [](Transfer& run) {
             run.sink = Sink::Memory;
             run.url = Py().Url(run.Tagged("/bytes?size=20001&seed=2"));
             run.body = vtest::ExpectedBytes(20001, 2);
         },
         S_OK, 200, nullptr},
        {"FileBig",
         [](Transfer& run) {
             run.url = SharedNginx().Url("/big.bin");
             run.bodySha256 = SharedNginx().AddBytesFile("big.bin", kBig, 11);
         },
         S_OK, 200, [](Transfer& run) { EXPECT_EQ(run.r.m_nBytesReceived, kBig); }},
        {"MemoryBig",
         [](Transfer& run) {
             run.sink = Sink::Memory;
             run.url = SharedNginx().Url("/big.bin");
             run.bodySha256 = SharedNginx().AddBytesFile("big.bin", kBig, 11);
         },
         S_OK, 200, [](Transfer& run) { EXPECT_EQ(run.r.m_ContentLength, kBig); }},
        {"Chunked",
         [](Transfer& run) {
             // A chunked answer announces no total, so m_ContentLength must stay empty and not
             // become 0, which would read as an empty body.
             run.url = Py().Url(run.Tagged("/bytes?size=50000&seed=3&chunked=1&chunk=3000"));
             run.body = vtest::ExpectedBytes(50000, 3);
         },
         S_OK, 200, [](Transfer& run) { EXPECT_FALSE(run.r.m_ContentLength.has_value()); }},
        {"NoContentLength",
         [](Transfer& run) {
             run.sink = Sink::Memory;
             run.url = Py().Url(run.Tagged("/bytes?size=30000&seed=4&nolength=1"));
             run.body = vtest::ExpectedBytes(30000, 4);
         },
         S_OK, 200, [](Transfer& run) { EXPECT_FALSE(run.r.m_ContentLength.has_value()); }},
        {"EmptyBody",
         [](Transfer& run) {
             // A successful empty answer still replaces the file: the old bytes must be gone and a
             // file of length 0 left, not the previous content.
             run.ExistingDownload("old bytes");
             run.url = Py().Url(run.Tagged("/bytes?size=0"));
             run.body = "";
         },
         S_OK, 200, nullptr},
        {"LengthPast32Bits",
         [](Transfer& run) {
             // HEAD brings the length without the body. 5000000000 is past 4294967295, the largest
             // DWORD; kept in 32 bits it would turn into 705032704.
             run.verb = L"HEAD";
             run.sink = Sink::Memory;
             run.url = Py().Url(run.Tagged("/bytes?size=5000000000"));
             run.body = "";
         },
         S_OK, 200, [](Transfer& run) { EXPECT_EQ(run.r.m_ContentLength, 5000000000ull); }},
        {"ResumeFromNginx",
         [](Transfer& run) {
             SharedNginx().AddBytesFile("resume.bin", 300000, 5);
             // The file is longer than the resume offset. Writing must go on at byte 100000 and
             // not at the end of the file, or the junk would stay in the middle. The byte count
             // covers this exchange alone: 300000 - 100000 = 200000.
             run.ExistingDownload(vtest::ExpectedBytes(100000, 5) + "junk past the offset");
             run.r.m_nResumeOffset = 100000;
             run.url = SharedNginx().Url("/resume.bin");
             run.body = vtest::ExpectedBytes(300000, 5);
         },
         S_OK, 206, [](Transfer& run) { EXPECT_EQ(run.r.m_nBytesReceived, 200000u); }},
        {"ResumeFromTestServer",
         [](Transfer& run) {
             run.ExistingDownload(vtest::ExpectedBytes(12345, 6));
             run.r.m_nResumeOffset = 12345;
             run.url = Py().Url(run.Tagged("/bytes?size=40000&seed=6"));
             run.body = vtest::ExpectedBytes(40000, 6);
         },
         S_OK, 206,
         [](Transfer& run) {
             const auto log = run.Log();
             ASSERT_EQ(log.size(), 1u);
             EXPECT_EQ(log[0].Header("range"), "bytes=12345-");
         }},
        {"ResumeIgnoredStartsTheFileOver",
         [](Transfer& run) {
             // The server ignores the range and answers 200 with the whole body. Writing it behind
             // the 5000 old bytes would corrupt the file, so the body must start again at byte 0
             // and no 'x' may remain.
             run.ExistingDownload(std::string(5000, 'x'));
             run.r.m_nResumeOffset = 5000;
             run.url = Py().Url(run.Tagged("/bytes?size=9000&seed=7&norange=1"));
             run.body = vtest::ExpectedBytes(9000, 7);
         },
         S_OK, 200, nullptr},
        {"ResumeWithAWrongRangeFails",
         [](Transfer& run) {
             run.ExistingDownload(std::string(100, 'p'));
             run.r.m_nResumeOffset = 100;
             // The 206 says it starts at byte 0 although byte 100 was asked for. Accepting it
             // would place the start of the body at offset 100, so the exchange must fail and
             // leave the 100 old bytes as they were.
             run.url = Py().Url(run.Tagged("/bytes?size=1000&seed=8&status=206&header=Content-Range:bytes%200-999/1000"));
             run.body = std::string(100, 'p');  // cut back, not deleted
         },
         kInvalidHeader, 206, nullptr},
        {"ResumeCutShortAfter206KeepsTheOldBytes",
         [](Transfer& run) {
             // The new bytes would have been right as far as they went, yet the file goes back to
             // exactly the 5000 bytes it held, so a further resume can use the same offset.
             run.ExistingDownload(vtest::ExpectedBytes(5000, 31));
             run.r.m_nResumeOffset = 5000;
             run.url = Py().Url(run.Tagged("/bytes?size=40000&seed=31&cut=10000"));
             run.body = vtest::ExpectedBytes(5000, 31);  // cut back, nothing of the 206 kept
         },
         static_cast<HRESULT>(0x80072EFEu), 206, nullptr},
        {"ResumeCutShortAfter200RemovesTheFile",
         [](Transfer& run) {
             run.ExistingDownload(vtest::ExpectedBytes(5000, 32));
             run.r.m_nResumeOffset = 5000;
             // The whole body from byte 0, cut well past the old offset: no old byte is left.
             run.url = Py().Url(run.Tagged("/bytes?size=40000&seed=32&norange=1&cut=20000"));
             // A 200 makes the old content worthless and the new one is incomplete, so neither can
             // be kept. The 206 case above differs because its old bytes are still a valid
             // beginning.
             run.fileGone = true;
         },
         static_cast<HRESULT>(0x80072EFEu), 200, nullptr},
        {"UploadMemoryAfterAProxy407",
         [](Transfer& run) {
             run.verb = L"POST";
             run.sink = Sink::Memory;
             run.url = UploadPath(run);
             run.memoryBody = vantrel_test::PatternBytes(8097, 93);  // announced by the send only
             ThroughAuthProxy(run, false);
         },
         S_OK, 200,
         [](Transfer& run) {
             ExpectUploadReport(run, "POST", AsString(run.memoryBody));
             EXPECT_EQ(run.r.m_dwProxyAuthSchemeInUse, WINHTTP_AUTH_SCHEME_BASIC);  // a 407 was answered
             const auto log = run.Log();
             ASSERT_EQ(log.size(), 1u);  // the 407 came from the proxy; one request passed it
             EXPECT_EQ(log[0].bodySha256, vtest::Sha256Hex(AsString(run.memoryBody)));
         }},
        {"UploadFileThatGrowsSendsTheAnnouncedLength",
         [](Transfer& run) {
             // 5000 bytes are appended after Initialize. The server must still get exactly the
             // first 20000, since bytes beyond the announced length would be taken for the start
             // of another request.
             UploadFromFile(run, L"PUT", 20000);
             run.afterInitialize = [](Transfer& t) {
                 std::ofstream(t.dir.Path("upload.bin"), std::ios::binary | std::ios::app) << std::string(5000, 'g');
             };
         },
         S_OK, 200, [](Transfer& run) { CheckFileUpload(run, "PUT", 20000); }},
        {"UploadFileThatShrinksFails",
         [](Transfer& run) {
             // The file loses 20000 of its 30000 bytes after Initialize, so the announced length
             // can no longer be met. The exchange has to fail with Win32 error 38, end of file,
             // and not pad or stop quietly.
             UploadFromFile(run, L"POST", 30000);
             run.afterInitialize = [](Transfer& t) {
                 std::filesystem::resize_file(t.dir.Path("upload.bin"), 10000);
             };
         },
         static_cast<HRESULT>(0x80070026u), std::nullopt,
         [](Transfer& run) {
             // The loop accepts an empty log too: whether the broken request was logged at all is
             // left open, but none may count as complete.
             for (const auto& logged : run.Log()) {
                 EXPECT_FALSE(logged.bodyComplete) << "a short body passed for a whole one";
             }
         }},
        {"NotFoundKeepsTheFileThatWasThere",
         [](Transfer& run) {
             run.ExistingDownload("stale");
             run.url = Py().Url(run.Tagged("/no-such-thing"));
             run.body = "stale";
         },
         kInvalidHeader, 404, nullptr},
        {"NotFoundDeletesTheFileItCreated",
         [](Transfer& run) {
             run.url = Py().Url(run.Tagged("/no-such-thing"));
             run.fileGone = true;
         },
         kInvalidHeader, 404, nullptr},
        {"NotFoundWhileResumingCutsBack",
         [](Transfer& run) {
             // A failed resume keeps the bytes before the offset and nothing after it: of ten
             // bytes with offset 4, "0123" is left.
             run.ExistingDownload("0123456789");
             run.r.m_nResumeOffset = 4;
             run.url = Py().Url(run.Tagged("/no-such-thing"));
             run.body = "0123";
         },
         kInvalidHeader, 404, nullptr},
        {"RedirectFollowed",
         [](Transfer& run) {
             // The target is itself a path with a query, so it has to be URL-encoded to survive as
             // one parameter. It carries its own tag, which is how both the redirect and the final
             // request are found in the log.
             run.url = Py().Url(run.Tagged("/redirect?code=302&to=" +
                                           vtest::UrlEncode(run.Tagged("/bytes?size=7000&seed=9"))));
             run.body = vtest::ExpectedBytes(7000, 9);
         },
         S_OK, 200, [](Transfer& run) { EXPECT_EQ(run.Log().size(), 2u); }},
        {"RedirectWithoutLengthOnAConnectionKeptOpen",
         [](Transfer& run) {
             // Nothing tells where the redirect's body ends and the connection stays open, so a
             // client that read to the end before following would hang.
             run.url = Py().Url(run.Tagged("/redirect?code=301&nolength=1&to=" +
                                           vtest::UrlEncode(run.Tagged("/bytes?size=7000&seed=29"))));
             run.body = vtest::ExpectedBytes(7000, 29);
         },
         S_OK, 200, [](Transfer& run) { EXPECT_EQ(run.Log().size(), 2u); }},
        {"RedirectWithoutLengthSayingCloseButKeptOpen",
         [](Transfer& run) {
             // Here the answer also claims that the connection will close, but it doesn't.
             // Following the redirect must not wait for that close.
             run.url = Py().Url(run.Tagged("/redirect?code=302&nolength=1&close=1&to=" +
                                           vtest::UrlEncode(run.Tagged("/bytes?size=7000&seed=30"))));
             run.body = vtest::ExpectedBytes(7000, 30);
         },
         S_OK, 200, [](Transfer& run) { EXPECT_EQ(run.Log().size(), 2u); }},
        {"RedirectWithIdentityFramingThenClosed",
         [](Transfer& run) {
             run.url = Py().Url(run.Tagged("/redirect?code=302&close=1&header=Transfer-Encoding:identity&to=" +
                                           vtest::UrlEncode(run.Tagged("/bytes?size=7000&seed=38"))));
             run.body = vtest::ExpectedBytes(7000, 38);
         },
         S_OK, 200, [](Transfer& run) { EXPECT_EQ(run.Log().size(), 2u); }},
        {"RedirectWhoseShortBodyNeverEnds",
         [](Transfer& run) {
             // The body of the redirect stops short of its announced length and the rest never
             // comes, so the new place must be asked without having read it whole.
             run.url = Py().Url(run.Tagged("/redirect?code=307&short=1&to=" +
                                           vtest::UrlEncode(run.Tagged("/bytes?size=7000&seed=37"))));
             run.body = vtest::ExpectedBytes(7000, 37);
         },
         S_OK, 200, [](Transfer& run) { EXPECT_EQ(run.Log().size(), 2u); }},
        {"EmptyLocationIsNoRedirect",
         [](Transfer& run) {
             // Without a usable target the 302 is the final answer: one request is logged, and the
             // file created for the download is removed.
             run.url = Py().Url(run.Tagged("/redirect?code=302&location="));
             run.fileGone = true;
         },
         kInvalidHeader, 302, [](Transfer& run) { EXPECT_EQ(run.Log().size(), 1u); }},
        {"BlankLocationIsNoRedirect",
         [](Transfer& run) {
             run.url = Py().Url(run.Tagged("/redirect?code=307&location=%20%09%20"));
             run.fileGone = true;
         },
         kInvalidHeader, 307, [](Transfer& run) { EXPECT_EQ(run.Log().size(), 1u); }},
        {"NonAsciiPathAndQuery",
         [](Transfer& run) {
             // The quotes and the accented letter take the path UTF-8, wide text, UTF-8 again and
             // then percent-encoding. U+201C must reach the server as %E2%80%9C and U+00E9 as
             // %C3%A9.
             run.url = Py().Url(run.Tagged("/bytes/\u201Cq\u201D?size=300&seed=33&x=\u00e9"));
             run.body = vtest::ExpectedBytes(300, 33);
         },
         S_OK, 200,
         [](Transfer& run) {
             const auto log = run.Log();
             ASSERT_EQ(log.size(), 1u);
             // rfind with position 0 tests for a prefix; the unique tag that follows can't be part
             // of a fixed expectation.
             EXPECT_EQ(log[0].target.rfind("/bytes/%E2%80%9Cq%E2%80%9D?size=300&seed=33&x=%C3%A9&tag=", 0), 0u)
                 << log[0].target;
         }},
        {"RedirectSwitchedOff",
         [](Transfer& run) {
             // With redirects disabled the 302 itself is the result, so it ends like any other
             // answer that isn't a success, and the target is never asked.
             run.r.m_bDisableRedirects = true;
             run.url = Py().Url(run.Tagged("/redirect?code=302&to=" +
                                           vtest::UrlEncode(run.Tagged("/bytes?size=7000&seed=9"))));
             run.fileGone = true;
         },
         kInvalidHeader, 302, [](Transfer& run) { EXPECT_EQ(run.Log().size(), 1u); }},
        {"UploadFilePutEmpty", [](Transfer& run) { UploadFromFile(run, L"PUT", 0); }, S_OK, 200,
         [](Transfer& run) { CheckFileUpload(run, "PUT", 0); }},
        {"UploadFilePutOneChunk", [](Transfer& run) { UploadFromFile(run, L"PUT", 8096); }, S_OK, 200,
         [](Transfer& run) { CheckFileUpload(run, "PUT", 8096); }},
        {"UploadFilePostOneByteMore", [](Transfer& run) { UploadFromFile(run, L"POST", 8097); }, S_OK, 200,
         [](Transfer& run) { CheckFileUpload(run, "POST", 8097); }},
        {"UploadFilePostSeveralChunks", [](Transfer& run) { UploadFromFile(run, L"POST", 3 * 8096 + 5); }, S_OK, 200,
         [](Transfer& run) { CheckFileUpload(run, "POST", 3 * 8096 + 5); }},
        {"UploadFilePutBig", [](Transfer& run) { UploadFromFile(run, L"PUT", kBig + 1); }, S_OK, 200,
         [](Transfer& run) { CheckFileUpload(run, "PUT", kBig + 1); }},
        {"UploadMemoryPost", [](Transfer& run) { UploadFromMemory(run, L"POST", 30000); }, S_OK, 200,
         [](Transfer& run) { ExpectUploadReport(run, "POST", AsString(vantrel_test::PatternBytes(30000, 77))); }},
        {"UploadMemoryPut", [](Transfer& run) { UploadFromMemory(run, L"PUT", 10); }, S_OK, 200,
         [](Transfer& run) { ExpectUploadReport(run, "PUT", AsString(vantrel_test::PatternBytes(10, 77))); }},
        {"PreauthBasicToServer",
         [](Transfer& run) {
             ServerCredentials(run, "alice", "s3cret", true);
             run.url = Py().Url(run.Tagged("/auth/basic?user=alice&pass=s3cret&size=3000&seed=10"));
             run.body = vtest::ExpectedBytes(3000, 10);
         },
         S_OK, 200,
         [](Transfer& run) {
             const auto log = run.Log();
             ASSERT_EQ(log.size(), 1u);  // no challenge was needed
             EXPECT_EQ(log[0].auth, "ok");
         }},
        {"PreauthBasicToProxy",
         [](Transfer& run) {
             ThroughAuthProxy(run, true);
             run.url = Py().Url(run.Tagged("/bytes?size=4000&seed=12"));
             run.body = vtest::ExpectedBytes(4000, 12);
         },
         S_OK, 200, [](Transfer& run) { EXPECT_EQ(run.Log().size(), 1u); }},
        {"ChallengeBasic",
         [](Transfer& run) {
             ServerCredentials(run, "bob", "pw1");
             run.url = Py().Url(run.Tagged("/auth/basic?user=bob&pass=pw1&size=5000&seed=13"));
             run.body = vtest::ExpectedBytes(5000, 13);
         },
         S_OK, 200, [](Transfer& run) { EXPECT_EQ(run.Log().back().auth, "ok"); }},
        {"ChallengeDigest",
         [](Transfer& run) {
             ServerCredentials(run, "carol", "pw2");
             run.url = Py().Url(run.Tagged("/auth/digest?user=carol&pass=pw2&size=5000&seed=14"));
             run.body = vtest::ExpectedBytes(5000, 14);
         },
         S_OK, 200, [](Transfer& run) { EXPECT_EQ(run.Log().back().auth, "ok"); }},
        {"ChallengeNtlm",
         [](Transfer& run) {
             ServerCredentials(run, "dave", "pw3");
             run.url = Py().Url(run.Tagged("/auth/ntlm?user=dave&pass=pw3&size=5000&seed=15"));
             run.body = vtest::ExpectedBytes(5000, 15);
         },
         S_OK, 200, [](Transfer& run) { EXPECT_EQ(run.Log().back().auth, "ok"); }},
        {"ChallengeStrongestOffered",
         [](Transfer& run) {
             // Basic is offered first, so picking the first scheme would fail here: the last
             // request has to carry a Digest header.
             ServerCredentials(run, "erin", "pw4");
             run.url = Py().Url(run.Tagged("/auth/digest?user=erin&pass=pw4&offer=Basic,Digest&size=100&seed=16"));
             run.body = vtest::ExpectedBytes(100, 16);
         },
         S_OK, 200,
         [](Transfer& run) {
             const auto log = run.Log();
             ASSERT_GE(log.size(), 2u);
             EXPECT_EQ(log.back().Header("authorization").rfind("Digest ", 0), 0u);
         }},
        {"ChallengeFromProxy",
         [](Transfer& run) {
             ThroughAuthProxy(run, false);
             run.url = Py().Url(run.Tagged("/bytes?size=6000&seed=17"));
             run.body = vtest::ExpectedBytes(6000, 17);
         },
         S_OK, 200, [](Transfer& run) { EXPECT_EQ(run.r.m_dwProxyAuthSchemeInUse, WINHTTP_AUTH_SCHEME_BASIC); }},
        {"ProxyThenServerChallenge",
         [](Transfer& run) {
             // Two parties challenge in turn. The 407 round stays between client and proxy; the
             // server sees one request without valid credentials and one with them, and the
             // proxy's credentials have to be kept for both.
             ThroughAuthProxy(run, false);
             ServerCredentials(run, "frank", "pw5");
             run.url = Py().Url(run.Tagged("/auth/basic?user=frank&pass=pw5&size=6000&seed=18"));
             run.body = vtest::ExpectedBytes(6000, 18);
         },
         S_OK, 200,
         [](Transfer& run) {
             const auto log = run.Log();  // only what passed the proxy reaches the server
             ASSERT_EQ(log.size(), 2u);
             EXPECT_NE(log[0].auth, "ok");
             EXPECT_EQ(log[1].auth, "ok");
         }},
        {"NamedProxyDespiteNoProxyInTheEnvironment",
         [](Transfer& run) {
             run.proxy = Wide(vtest::Squid::SharedNoAuth().HostPort());
             run.url = Py().Url(run.Tagged("/bytes?size=3000&seed=24"));
             run.body = vtest::ExpectedBytes(3000, 24);
         },
         S_OK, 200,
         [](Transfer& run) {
             const auto log = run.Log();
             ASSERT_EQ(log.size(), 1u);
             EXPECT_TRUE(log[0].HasHeader("Via")) << "not through the proxy";
         }},
        {"PreconfiguredHeedsNoProxyInTheEnvironment",
         [](Transfer& run) {
             // The environment names a dead proxy and bypasses it for every host. Success without
             // a Via header shows that the bypass was heeded; had the proxy been used, the
             // connection would have failed.
             run.access = WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
             run.url = Py().Url(run.Tagged("/bytes?size=3000&seed=25"));
             run.body = vtest::ExpectedBytes(3000, 25);
         },
         S_OK, 200,
         [](Transfer& run) {
             const auto log = run.Log();
             ASSERT_EQ(log.size(), 1u);
             EXPECT_FALSE(log[0].HasHeader("Via"));
         }},
        {"ProxyAnswersConnectWith502",
         [](Transfer& run) {
             // The plain test server plays the proxy and answers CONNECT with the status in the
             // host name. The tag sits there as well, because a CONNECT request doesn't carry the
             // URL's path or query.
             run.proxy = Wide("127.0.0.1:" + std::to_string(Py().Port()));  // a proxy that refuses tunnels
             run.url = "https://connect-502-" + run.tag + ".test:443/bytes?size=10";
             run.fileGone = true;
         },
         kInvalidHeader, 502,
         [](Transfer& run) {
             const auto log = run.Log();
             ASSERT_EQ(log.size(), 1u);
             EXPECT_EQ(log[0].method, "CONNECT");
         }},
        {"ProxyAnswersConnectWith503",
         [](Transfer& run) {
             run.proxy = Wide("127.0.0.1:" + std::to_string(Py().Port()));
             run.url = "https://connect-503-" + run.tag + ".test:443/bytes?size=10";
             run.fileGone = true;
         },
         kInvalidHeader, 503, [](Transfer& run) { EXPECT_EQ(run.Log().size(), 1u); }},
        {"WrongPasswordEndsAfterTwoAnswers",
         [](Transfer& run) {
             // Three requests are logged: one without credentials and two that answer the
             // challenge. The limit keeps a wrong password from being sent for ever.
             ServerCredentials(run, "gina", "wrong");
             run.url = Py().Url(run.Tagged("/auth/basic?user=gina&pass=right&size=10"));
             run.fileGone = true;
         },
         kLoginFailure, 401, [](Transfer& run) { EXPECT_EQ(run.Log().size(), 3u); }},
        {"WrongProxyPasswordEndsAfterTwoAnswers",
         [](Transfer& run) {
             ThroughAuthProxy(run, false);
             // Replaces the password that ThroughAuthProxy has just set. The log must be empty
             // because the proxy lets no request through to the server.
             run.r.m_sProxyPassword = L"not-the-password";
             run.url = Py().Url(run.Tagged("/bytes?size=10"));
             run.fileGone = true;
         },
         kLoginFailure, 407, [](Transfer& run) { EXPECT_TRUE(run.Log().empty()); }},
        {"ChallengeWithoutUserNameEndsToo",
         [](Transfer& run) {
             run.url = Py().Url(run.Tagged("/auth/basic?user=u&pass=p&size=10"));
             run.fileGone = true;
         },
         kLoginFailure, 401, [](Transfer& run) { EXPECT_EQ(run.Log().size(), 3u); }},
        {"ChallengedUploadSendsTheWholeBodyAgain",
         [](Transfer& run) {
             // The first body is spent on the request that gets the 401, so the file has to be
             // read again from its start for the second.
             ServerCredentials(run, "hank", "pw6");
             run.verb = L"PUT";
             run.sink = Sink::Memory;
             run.url = Py().Url(run.Tagged("/auth/basic?user=hank&pass=pw6"));
             run.UploadFile(Pattern(20000, 20000));
         },
         S_OK, 200,
         [](Transfer& run) {
             CheckFileUpload(run, "PUT", 20000);
             const auto log = run.Log();
             ASSERT_EQ(log.size(), 2u);
             EXPECT_EQ(log[1].bodyLength, 20000u);
             EXPECT_TRUE(log[1].bodyComplete);
         }},
        {"ContentLengthWithJunkBesideAValidOne",
         [](Transfer& run) {
             // The answer has a valid length of 100 and a second, malformed one. Choosing either
             // would be a guess about where the body ends, so the whole answer is refused and the
             // file isn't touched.
             run.url = Py().Url(run.Tagged("/bytes?size=100&header=Content-Length:6badness"));
             run.ExistingDownload("stale");
             run.body = "stale";  // the file that was there is kept
         },
         kInvalidServerResponse, std::nullopt, nullptr},
        {"TransferEncodingIdentityBesideALength",
         [](Transfer& run) {
             // The identity coding changes nothing about the body, so its end is still given by
             // Content-Length. The rows that follow repeat the header and vary its letter case.
             run.url = Py().Url(run.Tagged("/bytes?size=5000&seed=31&header=Transfer-Encoding:identity"));
             run.bodySha256 = vtest::ExpectedBytesSha256(5000, 31);
         },
         S_OK, 200, nullptr},
        {"TransferEncodingIdentityRepeated",
         [](Transfer& run) {
             run.sink = Sink::Memory;
             run.url = Py().Url(run.Tagged("/bytes?size=70000&seed=32&header=Transfer-Encoding:identity"
                                           "&header=Transfer-Encoding:%20identity"));
             run.bodySha256 = vtest::ExpectedBytesSha256(70000, 32);
         },
         S_OK, 200, nullptr},
        {"TransferEncodingIdentityOfAnEmptyBody",
         [](Transfer& run) {
             run.ExistingDownload("old bytes");
             run.url = Py().Url(run.Tagged("/bytes?size=0&header=Transfer-Encoding:Identity"));
             run.body = "";
         },
         S_OK, 200, nullptr},
        {"NtlmPreauthenticatedPostAnsweredAtOnce",
         [](Transfer& run) {
             UploadFromFile(run, L"POST", 20000);
             ServerCredentials(run, "ivan", "pw7", true);
             // Assigned after ServerCredentials, which would otherwise set the scheme back to
             // Basic.
             run.r.m_dwServerPreauthScheme = WINHTTP_AUTH_SCHEME_NTLM;
         },
         S_OK, 200,
         [](Transfer& run) {
             CheckFileUpload(run, "POST", 20000);
             size_t bodies = 0;
             for (const auto& entry : run.Log()) {
                 // Counts the requests that carried a body. The handshake may take more than one
                 // request, but the file must travel in just one of them.
                 bodies += entry.bodyLength != 0;
             }
             EXPECT_EQ(bodies, 1u) << "the body goes once";
         }},
        {"ServerClosesMidBody",
         [](Transfer& run) {
             run.url = Py().Url(run.Tagged("/bytes?size=200000&seed=19&cut=100000"));
             run.fileGone = true;
         },
         static_cast<HRESULT>(0x80072EFEu), 200, nullptr},
        {"SpeedLimitHoldsTheAverage",
         [](Transfer& run) {
             // 400000 bytes at 1000 bytes per millisecond take at least 400 ms; the check allows
             // one millisecond less for the rounding of the tick counter.
             run.r.m_dSpeedLimit = 1000;  // bytes per millisecond
             run.url = Py().Url(run.Tagged("/bytes?size=400000&seed=21"));
             run.body = vtest::ExpectedBytes(400000, 21);
         },
         S_OK, 200,
         [](Transfer& run) {
             // Only a lower bound: the bytes may not arrive faster than the limit allows.
             EXPECT_GE(GetTickCount64() - run.r.m_nStartTick, 399u);
         }},
    };
    return scenarios;
}

class Exchange : public ::testing::TestWithParam<std::tuple<size_t, Mode>> {};

TEST_P(Exchange, Runs)
{
    // The reference stays valid because the table is a static that isn't changed after it is
    // built.
    const Scenario& sc = Scenarios()[std::get<0>(GetParam())];
    Recorder r;
    Transfer run{std::get<1>(GetParam()), r};
    sc.prepare(run);
    const HRESULT hr = Execute(run);
    EXPECT_EQ(hr, sc.hr) << std::hex << "0x" << hr;
    bool hasStatus = false;
    const DWORD status = r.GetLastStatusCode(hasStatus);
    if (sc.status) {
        EXPECT_TRUE(hasStatus);
        EXPECT_EQ(status, *sc.status);
    }
    // Holds for each scenario, failed ones included: once the driver has finished, neither file
    // may still be open.
    EXPECT_FALSE(r.m_DownloadFile.IsOpen());
    EXPECT_FALSE(r.m_UploadFile.IsOpen());
    if (run.body) {
        EXPECT_EQ(run.Received(), *run.body);
    }
    if (run.bodySha256) {
        EXPECT_EQ(vtest::Sha256Hex(run.Received()), *run.bodySha256);
    }
    if (run.fileGone) {
        EXPECT_FALSE(std::filesystem::exists(run.download));
    }
    // Nothing is ever left beside the download file.
    for (const auto& entry : std::filesystem::directory_iterator(run.dir.Path(""))) {
        // download.bin and upload.bin may remain. A name that begins with a dot marks something
        // made beside the download and not cleaned up.
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    }
    if (sc.check) {
        sc.check(run);
    }
}

std::string ScenarioName(const ::testing::TestParamInfo<Exchange::ParamType>& info)
{
    return std::string(Scenarios()[std::get<0>(info.param)].name) +
           (std::get<1>(info.param) == Mode::Sync ? "_Sync" : "_Async");
}

// The range is taken from the table's size, so a new row is run in both modes without a change
// here.
INSTANTIATE_TEST_SUITE_P(BothModes, Exchange,
                         ::testing::Combine(::testing::Range<size_t>(0, Scenarios().size()),
                                            ::testing::Values(Mode::Sync, Mode::Async)),
                         ScenarioName);

// ---- redirects after a request body: the body goes once to each place ----

enum class BodyFrom { File, Memory };

// method and bodyFollows describe the last request of the chain; code, verb and hops describe how
// it gets there.
struct RedirectedUploadCase {
    const char* name;
    int code;
    const wchar_t* verb;
    BodyFrom from;
    int hops;              // redirects before the upload place
    HRESULT hr;
    const char* method;    // what reaches the upload place; nullptr: nothing reaches it
    bool bodyFollows;      // the new place gets the body (else it is asked with GET, no body)
};

const std::vector<RedirectedUploadCase>& RedirectedUploadCases()
{
    // WinHTTP error 12156, the result when a chain of redirects is longer than the client is
    // willing to follow.
    constexpr HRESULT kRedirectFailed = static_cast<HRESULT>(0x80072F7Cu);
    static const std::vector<RedirectedUploadCase> cases = {
        {"Post307File", 307, L"POST", BodyFrom::File, 1, S_OK, "POST", true},
        {"Put308File", 308, L"PUT", BodyFrom::File, 1, S_OK, "PUT", true},
        {"Put301File", 301, L"PUT", BodyFrom::File, 1, S_OK, "PUT", true},
        {"CustomVerb302File", 302, L"SUBMIT", BodyFrom::File, 1, S_OK, "SUBMIT", true},
        {"Post307Memory", 307, L"POST", BodyFrom::Memory, 1, S_OK, "POST", true},
        {"Put308Memory", 308, L"PUT", BodyFrom::Memory, 1, S_OK, "PUT", true},
        {"Post302FileContinuesAsGet", 302, L"POST", BodyFrom::File, 1, S_OK, "GET", false},
        {"Post303MemoryContinuesAsGet", 303, L"POST", BodyFrom::Memory, 1, S_OK, "GET", false},
        {"Post307ChainOfThree", 307, L"POST", BodyFrom::File, 3, S_OK, "POST", true},
        {"Post307ChainPastTheLimit", 307, L"POST", BodyFrom::File, 11, kRedirectFailed, nullptr, true},
    };
    return cases;
}

class RedirectedUpload : public ::testing::TestWithParam<std::tuple<size_t, Mode>> {};

TEST_P(RedirectedUpload, SendsTheBodyOnceToEachPlace)
{
    const RedirectedUploadCase& tc = RedirectedUploadCases()[std::get<0>(GetParam())];
    Recorder r;
    Transfer run{std::get<1>(GetParam()), r};
    // 24293 bytes: three full chunks of 8096 and a rest of 5, so that a restart which forgets the
    // read position or the last short chunk changes the hash.
    const size_t size = 3 * 8096 + 5;
    if (tc.from == BodyFrom::File) {
        UploadFromFile(run, tc.verb, size);
    } else {
        UploadFromMemory(run, tc.verb, size);
    }
    // Rebuilds what the two helpers prepared: the file pattern uses the size as its seed, the
    // memory pattern uses 77.
    const std::string sent = tc.from == BodyFrom::File ? Pattern(size, static_cast<unsigned>(size))
                                                        : AsString(vantrel_test::PatternBytes(size, 77));
    // Replaces the upload URL set by the helper. Both the redirecting place and the target carry
    // the tag.
    run.url = Py().Url(run.Tagged("/redirect?code=" + std::to_string(tc.code) + "&hops=" + std::to_string(tc.hops) +
                                  "&to=" + vtest::UrlEncode(run.Tagged("/upload"))));

    const HRESULT hr = Execute(run);
    EXPECT_EQ(hr, tc.hr) << std::hex << "0x" << hr;

    // Ten redirects are followed, so a chain of 11 reaches 11 redirecting places, the first
    // request and ten more. The redirect given by the eleventh is refused, and the upload place is
    // never asked.
    size_t atOldPlace = 0;
    std::vector<vtest::LoggedRequest> atNewPlace;
    for (const auto& entry : run.Log()) {
        if (entry.path == "/redirect") {
            ++atOldPlace;
            EXPECT_EQ(Wide(entry.method), tc.verb);
            EXPECT_EQ(entry.bodyLength, size);
            EXPECT_EQ(entry.bodySha256, vtest::Sha256Hex(sent));
        } else if (entry.path == "/upload") {
            atNewPlace.push_back(entry);
        }
    }
    // Each redirecting place got the body exactly once; the limit ends a chain that is too long.
    EXPECT_EQ(atOldPlace, static_cast<size_t>(tc.hops > 10 ? 11 : tc.hops));
    // Nothing arrived at the upload place, so there is no report and no final 200 to look at.
    if (tc.method == nullptr) {
        EXPECT_TRUE(atNewPlace.empty());
        return;
    }
    ASSERT_EQ(atNewPlace.size(), 1u);
    EXPECT_EQ(atNewPlace[0].method, tc.method);
    bool hasStatus = false;
    EXPECT_EQ(r.GetLastStatusCode(hasStatus), 200u);
    if (tc.bodyFollows) {
        ExpectUploadReport(run, tc.method, sent);
        EXPECT_TRUE(atNewPlace[0].bodyComplete);
    } else {
        // The upload place was asked with GET, so a body or a leftover length from the first
        // request would be an error.
        EXPECT_EQ(atNewPlace[0].bodyLength, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(BothModes, RedirectedUpload,
                         ::testing::Combine(::testing::Range<size_t>(0, RedirectedUploadCases().size()),
                                            ::testing::Values(Mode::Sync, Mode::Async)),
                         CaseInModeName<RedirectedUploadCases>);

// ---- a challenge's resend announces and carries what the first send did ----

struct ResendBodyCase {
    const char* name;
    size_t optional;  // bytes of optional data
    size_t body;      // bytes of the body written after them
    BodyFrom from;
    // These cases use 8 MiB so that the client is still sending when the refusal arrives.
    bool early = false;  // the 401 comes before the server reads a byte of the first body
};

const std::vector<ResendBodyCase>& ResendBodyCases()
{
    static const std::vector<ResendBodyCase> cases = {
        {"OptionalAndMemory", 1000, 3 * 8096 + 5, BodyFrom::Memory},
        {"OptionalAndFile", 1000, 3 * 8096 + 5, BodyFrom::File},
        {"OptionalAndEmptyFile", 1000, 0, BodyFrom::File},
        {"OptionalAlone", 1000, 0, BodyFrom::Memory},
        {"MemoryAlone", 0, 3 * 8096 + 5, BodyFrom::Memory},
        {"FileAlone", 0, 3 * 8096 + 5, BodyFrom::File},
        {"OptionalAndFileAnsweredEarly", 1000, 8u << 20, BodyFrom::File, true},
        {"OptionalAndMemoryAnsweredEarly", 1000, 8u << 20, BodyFrom::Memory, true},
    };
    return cases;
}

class ResendBody : public ::testing::TestWithParam<std::tuple<size_t, Mode>> {};

TEST_P(ResendBody, IsAnnouncedAndSentWholeOnBothSends)
{
    const ResendBodyCase& tc = ResendBodyCases()[std::get<0>(GetParam())];
    Recorder r;
    Transfer run{std::get<1>(GetParam()), r};
    run.verb = L"POST";
    run.sink = Sink::Memory;
    // Optional data and body come from different seeds, so swapping the two or sending one twice
    // changes the hash.
    run.optional = vantrel_test::PatternBytes(tc.optional, 11);
    const std::vector<BYTE> body = vantrel_test::PatternBytes(tc.body, 12);
    if (tc.from == BodyFrom::File) {
        // With tc.body 0 an empty file is still created and named, so that row tests an empty
        // upload file. The memory row of the same size sets no body at all.
        run.UploadFile(AsString(body));
    } else {
        run.memoryBody = body;
    }
    // The first send is refused with a 401 once its body is read; the resend answers it.
    ServerCredentials(run, "alice", "s3cret");
    run.url = Py().Url(run.Tagged(std::string("/auth/basic?user=alice&pass=s3cret") + (tc.early ? "&early=refusal" : "")));

    const HRESULT hr = Execute(run);
    ASSERT_EQ(hr, S_OK) << std::hex << "0x" << hr;
    // Optional data goes first and the body follows; the announced length is their sum, for
    // example 1000 + 24293 = 25293.
    const std::string sent = AsString(run.optional) + AsString(body);
    ExpectUploadReport(run, "POST", sent);
    const auto log = run.Log();
    ASSERT_EQ(log.size(), 2u);
    for (const auto& entry : log) {
        SCOPED_TRACE(entry.auth);
        // Checked on both requests, the early-refused one too: its length was announced before the
        // refusal came, even though its body was never finished.
        EXPECT_EQ(entry.Header("content-length"), std::to_string(sent.size()));
        if (tc.early && &entry == &log[0]) {
            continue;  // refused before its body was read: the client stopped sending it
        }
        EXPECT_TRUE(entry.bodyComplete);
        EXPECT_EQ(entry.bodyLength, sent.size());
        EXPECT_EQ(entry.bodySha256, vtest::Sha256Hex(sent));
    }
    EXPECT_NE(log[0].auth, "ok");
    EXPECT_EQ(log[1].auth, "ok");
}

INSTANTIATE_TEST_SUITE_P(BothModes, ResendBody,
                         ::testing::Combine(::testing::Range<size_t>(0, ResendBodyCases().size()),
                                            ::testing::Values(Mode::Sync, Mode::Async)),
                         CaseInModeName<ResendBodyCases>);

// ---- an upload that the server redirects before reading a byte of it ----

struct EarlyRedirectCase {
    // Owns its text, unlike the names in the other tables, because it is put together at run time.
    std::string name;
    int code;
    const wchar_t* verb;
    size_t size;
    BodyFrom from;
    const char* early;  // "1": the server reads the body after its answer; "close": it closes
};

const std::vector<EarlyRedirectCase>& EarlyRedirectCases()
{
    // Filled on the first call and returned as it is afterwards, so indexes and references stay
    // valid. Three codes, two verbs, two sizes, two sources and two server behaviours give 48
    // rows, each run in two modes.
    static std::vector<EarlyRedirectCase> cases;
    if (!cases.empty()) {
        return cases;
    }
    for (int code : {301, 302, 303}) {
        for (const wchar_t* verb : {L"POST", L"PUT"}) {
            for (size_t size : {size_t{1} << 20, size_t{32} << 20}) {
                for (BodyFrom from : {BodyFrom::File, BodyFrom::Memory}) {
                    for (const char* early : {"1", "close"}) {
                        // The verb is compared as a wstring because == on two wchar_t pointers
                        // compares addresses, not text. A finished name looks like
                        // Post301_1MiBFile_ThenRead.
                        const std::string name =
                            std::string(verb == std::wstring(L"POST") ? "Post" : "Put") + std::to_string(code) + "_" +
                            std::to_string(size >> 20) + "MiB" + (from == BodyFrom::File ? "File" : "Memory") +
                            (early == std::string("close") ? "_ThenClosed" : "_ThenRead");
                        cases.push_back({name, code, verb, size, from, early});
                    }
                }
            }
        }
    }
    return cases;
}

class EarlyRedirect : public ::testing::TestWithParam<std::tuple<size_t, Mode>> {};

TEST_P(EarlyRedirect, GoesOnToTheNewPlacesAnswer)
{
    const EarlyRedirectCase& tc = EarlyRedirectCases()[std::get<0>(GetParam())];
    Recorder r;
    Transfer run{std::get<1>(GetParam()), r};
    run.verb = tc.verb;
    // Depends on the status code (341 for 301), so that the body of the answer also shows which
    // target was fetched.
    const unsigned seed = 40 + static_cast<unsigned>(tc.code);
    if (tc.from == BodyFrom::File) {
        run.UploadFile(Pattern(tc.size, 3));
    } else {
        run.memoryBody = vantrel_test::PatternBytes(tc.size, 3);
        // The caller announces the length here. When the redirect turns the request into a GET,
        // this line has to be dropped as well, which the check for a missing Content-Length below
        // verifies.
        r.extraHeaders = L"Content-Length: " + std::to_wstring(tc.size) + L"\r\n";
    }
    const std::string target = run.Tagged("/bytes?size=70000&seed=" + std::to_string(seed));
    run.url = Py().Url(run.Tagged("/redirect?code=" + std::to_string(tc.code) + "&early=" + tc.early +
                                  "&to=" + vtest::UrlEncode(target)));

    const HRESULT hr = Execute(run);
    ASSERT_EQ(hr, S_OK) << std::hex << "0x" << hr;
    bool hasStatus = false;
    EXPECT_EQ(r.GetLastStatusCode(hasStatus), 200u);
    EXPECT_EQ(vtest::Sha256Hex(run.Received()), vtest::ExpectedBytesSha256(70000, seed));

    // 303 asks with GET whatever the method; 301 and 302 turn a POST into a GET only, and a
    // PUT goes on with its whole body.
    const bool toGet = tc.code == 303 || tc.verb == std::wstring(L"POST");
    const std::string sent = tc.from == BodyFrom::File ? Pattern(tc.size, 3)
                                                       : AsString(vantrel_test::PatternBytes(tc.size, 3));
    std::vector<vtest::LoggedRequest> atNewPlace;
    for (const auto& entry : run.Log()) {
        if (entry.path == "/bytes") {
            atNewPlace.push_back(entry);
        } else {
            EXPECT_EQ(entry.path, "/redirect");
            EXPECT_EQ(Wide(entry.method), tc.verb);
        }
    }
    ASSERT_EQ(atNewPlace.size(), 1u);
    // Restricted to the 32 MiB file. A 1 MiB body could vanish into socket buffers before the
    // answer is seen, and a memory block is handed over in one write, so neither would show where
    // the sending stopped.
    if (toGet && tc.from == BodyFrom::File && tc.size > (16u << 20)) {
        // The server answered before reading, so socket buffers' worth at most had gone out:
        // the rest of the file was never read, let alone sent.
        EXPECT_LT(r.GetProgress().nBytesSent, tc.size / 2);
    }
    if (toGet) {
        EXPECT_EQ(atNewPlace[0].method, "GET");
        EXPECT_EQ(atNewPlace[0].bodyLength, 0u);
        EXPECT_FALSE(atNewPlace[0].HasHeader("content-length"));
    } else {
        EXPECT_EQ(atNewPlace[0].method, "PUT");
        EXPECT_EQ(atNewPlace[0].bodyLength, tc.size);
        EXPECT_EQ(atNewPlace[0].bodySha256, vtest::Sha256Hex(sent));
    }
}

INSTANTIATE_TEST_SUITE_P(BothModes, EarlyRedirect,
                         ::testing::Combine(::testing::Range<size_t>(0, EarlyRedirectCases().size()),
                                            ::testing::Values(Mode::Sync, Mode::Async)),
                         CaseInModeName<EarlyRedirectCases>);

// ---- one session, several requests: what one response leaves behind harms no other ----

class SessionReuse : public ::testing::TestWithParam<Mode> {};

TEST_P(SessionReuse, BytesPastTheLengthDoNotBreakTheNextRequests)
{
    const Mode mode = GetParam();
    CSession session;
    ASSERT_EQ(session.Initialize(L"vantrel-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr,
                                 mode == Mode::Async ? WINHTTP_FLAG_ASYNC : 0),
              S_OK);
    CConnection connection;
    ASSERT_EQ(connection.Initialize(session, L"127.0.0.1", static_cast<INTERNET_PORT>(Py().Port())), S_OK);
    // One tag for all three exchanges, so that a single log holds them in order and their
    // connections can be compared.
    const std::string tag = vtest::UniqueTag();
    // The first answer carries 7 bytes more than its length on a connection kept open.
    const char* paths[] = {"/bytes?size=1000&seed=26&extra=7&keep=1", "/bytes?size=2000&seed=27",
                           "/bytes?size=3000&seed=28"};
    const uint64_t sizes[] = {1000, 2000, 3000};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Recorder r;
        Transfer run{mode, r};
        // Must come before Tagged is called, which would otherwise use the Transfer's own unique
        // tag.
        run.tag = tag;
        run.sink = Sink::Memory;
        run.url = Py().Url(run.Tagged(paths[i]));
        EXPECT_EQ(ExecuteOn(run, connection), S_OK);
        EXPECT_EQ(vtest::Sha256Hex(run.Received()), vtest::ExpectedBytesSha256(sizes[i], 26 + i));
    }
    const auto log = Py().RequestLog(tag);
    ASSERT_EQ(log.size(), 3u);
    // The 7 extra bytes would be read as the beginning of the next response. The client has to
    // drop that connection and open another for the second request.
    EXPECT_NE(log[1].conn, log[0].conn) << "the connection with stray bytes was used again";
}

TEST_P(SessionReuse, InitializeAgainOnOneObjectKeepsTheLiveHandlesFlat)
{
    const Mode mode = GetParam();
    CSession session;
    ASSERT_EQ(session.Initialize(L"vantrel-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr,
                                 mode == Mode::Async ? WINHTTP_FLAG_ASYNC : 0),
              S_OK);
    CConnection connection;
    ASSERT_EQ(connection.Initialize(session, L"127.0.0.1", static_cast<INTERNET_PORT>(Py().Port())), S_OK);
    Recorder r;
    std::optional<size_t> live;
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        // No Close between the exchanges: Initialize closes what it replaces.
        ASSERT_EQ(r.Initialize(connection, L"/bytes?size=100&seed=35", L"GET", nullptr, nullptr, 0), S_OK);
        if (mode == Mode::Sync) {
            ASSERT_EQ(r.SendRequestSync(nullptr, 0), S_OK);
        } else {
            ASSERT_EQ(r.SendRequest(nullptr, 0, r.BuildRequestHeaders()), S_OK);
            // WaitForCompletion would return at once from the second round on, since the recorder
            // keeps its earlier completions. WaitForExchangeEnd follows the exchange that is
            // running.
            ASSERT_TRUE(r.WaitForExchangeEnd(30000));
            ASSERT_EQ(r.GetLastExchangeResult(), S_OK);
        }
        // Exactly 100 bytes each time: a body left over from the round before would make the
        // response longer and change the hash.
        ASSERT_EQ(vtest::Sha256Hex(AsString(r.m_ResponseBody)), vtest::ExpectedBytesSha256(100, 35));
        // The baseline is taken after the first round, when session, connection and one request
        // exist. Each later round replaces its request and must come back to the same count; one
        // leaked handle per round would show in the second.
        if (!live) {
            live = vantrel::http::LiveHandleCount();
        }
        ASSERT_EQ(vantrel::http::LiveHandleCount(), *live);
    }
}

INSTANTIATE_TEST_SUITE_P(BothModes, SessionReuse, ::testing::Values(Mode::Sync, Mode::Async),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             return std::string(info.param == Mode::Sync ? "Sync" : "Async");
                         });

// ---- asynchronous only: the platform's resend request, and cancelling at every phase ----

TEST(AsyncExchange, ResendRequestedByThePlatformCarriesTheWholeBodyAgain)
{
    Recorder r;
    Transfer run{Mode::Async, r};
    UploadFromFile(run, L"POST", 3 * 8096 + 1);
    // The first answer is turned into a resend request after the server has already taken the
    // whole body, which is why the log shows two complete uploads.
    r.headersAvailableToResend = 1;
    EXPECT_EQ(Execute(run), S_OK);
    CheckFileUpload(run, "POST", 3 * 8096 + 1);
    const auto log = run.Log();
    ASSERT_EQ(log.size(), 2u);
    for (const auto& entry : log) {
        EXPECT_EQ(entry.bodyLength, 3u * 8096 + 1);
        EXPECT_EQ(entry.bodySha256, vtest::Sha256Hex(Pattern(3 * 8096 + 1, 3 * 8096 + 1)));
    }
    // Two completed sends prove that the request was started afresh and not merely read again.
    EXPECT_EQ(r.Count(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE), 2u);
}

TEST(AsyncExchange, ResponseIsReceivedOnceAfterTheLastWrite)
{
    for (size_t size : {size_t{0}, size_t{8096}, size_t{8097}, size_t{5 * 8096}}) {
        SCOPED_TRACE(size);
        Recorder r;
        Transfer run{Mode::Async, r};
        UploadFromFile(run, L"PUT", size);
        EXPECT_EQ(Execute(run), S_OK);
        CheckFileUpload(run, "PUT", size);
        EXPECT_EQ(r.Count(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE), 1u);
        // The quotient rounds up, and at least one write is expected: 0 bytes give 1, 8096 give 1,
        // 8097 give 2 and 40480 give 5. An empty file still needs one zero-length write to drive
        // the exchange on.
        EXPECT_EQ(r.Count(WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE), std::max<size_t>(1, (size + 8095) / 8096));
    }
    Recorder r;
    Transfer run{Mode::Async, r};
    UploadFromMemory(run, L"POST", 1000);
    EXPECT_EQ(Execute(run), S_OK);
    EXPECT_EQ(r.Count(WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE), 1u);  // written once per send
    EXPECT_EQ(r.Count(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE), 1u);
}

TEST(AsyncExchange, ASecondSendOrInitializeLeavesTheRunningExchangeAlone)
{
    constexpr HRESULT kIncorrectHandleState = static_cast<HRESULT>(0x80072EF3u);
    // Both kinds of override are tried because the guard against a second start must not depend on
    // the base's completion code being called.
    for (bool callBase : {true, false}) {
        SCOPED_TRACE(callBase ? "override calls the base" : "override takes the base's place");
        Recorder r;
        r.callBase = callBase;
        r.cancelAt = WINHTTP_CALLBACK_STATUS_READ_COMPLETE;
        r.holdAtCancel = false;  // only marks the moment: the body has begun to trickle in
        Transfer run{Mode::Async, r};
        run.sink = Sink::Memory;
        run.url = Py().Url(run.Tagged("/bytes?size=30000&seed=36&trickle=3000&trickle_ms=30"));
        const ParsedUrl url = ParseUrl(run.url);
        CSession session;
        ASSERT_EQ(session.Initialize(L"vantrel-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC), S_OK);
        CConnection connection;
        ASSERT_EQ(connection.Initialize(session, url.host.c_str(), url.port), S_OK);
        ASSERT_EQ(r.Initialize(connection, url.path.c_str(), L"GET", nullptr, nullptr, 0), S_OK);
        ASSERT_EQ(r.SendRequest(nullptr, 0, r.BuildRequestHeaders()), S_OK);
        ASSERT_TRUE(r.WaitForCancelPoint(30s));  // the body trickles in
        // Kept to show that the refused Initialize didn't replace the live handle; a new handle
        // would cut the running exchange off from its object.
        const HINTERNET running = r.m_hInternet;
        EXPECT_EQ(r.SendRequest(nullptr, 0, r.BuildRequestHeaders()), kIncorrectHandleState);
        EXPECT_EQ(r.Initialize(connection, url.path.c_str(), L"GET", nullptr, nullptr, 0), kIncorrectHandleState);
        EXPECT_EQ(r.m_hInternet, running);
        ASSERT_TRUE(r.WaitForCompletion(60s));
        // Every byte, with its status, or an error; never a short success.
        EXPECT_EQ(r.Completions(), std::vector<HRESULT>{S_OK});
        EXPECT_EQ(r.m_nBytesReceived, 30000u);
        EXPECT_EQ(vtest::Sha256Hex(AsString(r.m_ResponseBody)), vtest::ExpectedBytesSha256(30000, 36));
        bool hasStatus = false;
        EXPECT_EQ(r.GetLastStatusCode(hasStatus), 200u);
        EXPECT_TRUE(hasStatus);
        EXPECT_EQ(run.Log().size(), 1u) << "the second send went nowhere";
        // The completion is recorded from inside the callback, so the exchange is waited out
        // before the handle is closed and r is destroyed.
        ASSERT_TRUE(r.WaitForExchangeEnd(30000));
        r.Close();
        ASSERT_TRUE(r.WaitForClosing(30s));
    }
}

struct CancelCase {
    const char* name;
    std::function<void(Transfer&)> prepare;
    // The notification at which the callback is held until the handle is closed, unless the row
    // switches the holding off.
    DWORD cancelAt;  // 0: right after SendRequest returns
};

class AsyncCancel : public ::testing::TestWithParam<size_t> {};

const std::vector<CancelCase>& CancelCases()
{
    static const std::vector<CancelCase> cases = {
        {"Connect", [](Transfer& run) { run.url = Py().Url(run.Tagged("/bytes?size=100000")); }, 0},
        {"Send",
         [](Transfer& run) { run.url = Py().Url(run.Tagged("/bytes?size=100000")); },
         WINHTTP_CALLBACK_STATUS_SENDING_REQUEST},
        {"Write",
         [](Transfer& run) {
             // 10 MiB is well over a thousand chunks, so at the first WRITE_COMPLETE nearly all of
             // the body is still to be sent.
             UploadFromFile(run, L"PUT", 10u << 20);
             run.sink = Sink::File;
         },
         WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE},
        {"Receive",
         [](Transfer& run) { run.url = Py().Url(run.Tagged("/bytes?size=1000&delay_headers_ms=3000")); },
         WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE},
        {"Read",
         [](Transfer& run) { run.url = Py().Url(run.Tagged("/bytes?size=300000&stall_after=20000&stall_ms=3000")); },
         WINHTTP_CALLBACK_STATUS_READ_COMPLETE},
        {"SpeedLimitPause",
         [](Transfer& run) {
             run.r.m_dSpeedLimit = 10;  // 8096 bytes take about 800 ms
             // With the callback held, the pause could not start and the row would test the read
             // step a second time.
             run.r.holdAtCancel = false;  // the cancel comes during the pause that follows
             run.url = Py().Url(run.Tagged("/bytes?size=300000"));
         },
         WINHTTP_CALLBACK_STATUS_READ_COMPLETE},
    };
    return cases;
}

TEST_P(AsyncCancel, EndsOnceAndKeepsTheFileThatWasThere)
{
    const CancelCase& tc = CancelCases()[GetParam()];
    Recorder r;
    Transfer run{Mode::Async, r};
    tc.prepare(run);
    run.ExistingDownload("to be replaced");
    // Set before Initialize, because notifications can begin as soon as the request exists and the
    // switch isn't protected by the lock.
    r.cancelAt = tc.cancelAt;

    // The steps are written out here instead of using Execute, since the cancel has to fall
    // between the send and the completion.
    const ParsedUrl url = ParseUrl(run.url);
    CSession session;
    ASSERT_EQ(session.Initialize(L"vantrel-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC), S_OK);
    CConnection connection;
    ASSERT_EQ(connection.Initialize(session, url.host.c_str(), url.port), S_OK);
    r.m_sDownloadFile = run.download.wstring();
    ASSERT_EQ(r.Initialize(connection, url.path.c_str(), run.verb.c_str(), nullptr, nullptr, 0), S_OK);
    ASSERT_EQ(r.SendRequest(nullptr, 0, r.BuildRequestHeaders()), S_OK);
    if (tc.cancelAt != 0) {
        ASSERT_TRUE(r.WaitForCancelPoint(30s));
    }
    r.Cancel();
    // A cancelled exchange still reports its end: one completion with a failure code, and after it
    // HANDLE_CLOSING. Waiting for both is what makes it possible to destroy r afterwards.
    ASSERT_TRUE(r.WaitForCompletion(60s));
    ASSERT_TRUE(r.WaitForClosing(60s));
    std::this_thread::sleep_for(200ms);  // room for a stray notification to show up
    const auto completions = r.Completions();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_LT(completions[0], 0) << std::hex << completions[0];
    EXPECT_EQ(r.AfterClosing(), 0);
    // The body was never complete, so the earlier file must be intact, whatever phase the cancel
    // struck.
    EXPECT_EQ(vtest::ReadFile(run.download.string()), "to be replaced");
    for (const auto& entry : std::filesystem::directory_iterator(run.dir.Path(""))) {
        EXPECT_TRUE(entry.path() == run.download || entry.path().filename() == "upload.bin")
            << "left beside the file: " << entry.path();
    }
}

INSTANTIATE_TEST_SUITE_P(EveryPhase, AsyncCancel, ::testing::Range<size_t>(0, CancelCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(CancelCases()[info.param].name);
                         });

// ---- a cancel ends a speed-limit pause at once, in both drivers ----

// Tells the test thread that the receive side is about to pause.
class PauseRecorder : public Recorder {
public:
    void ApplySpeedLimit() override
    {
        {
            // The flag is set just before the base starts to pause, and the lock is dropped first:
            // held through the pause, it would keep WaitForPause from returning. The test's close
            // may thus come a moment before the wait begins, and that has to end the exchange too.
            std::lock_guard lock(m_pauseMutex);
            m_inPause = true;
            m_pauseChanged.notify_all();
        }
        Recorder::ApplySpeedLimit();
    }
    bool WaitForPause(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_pauseMutex);
        return m_pauseChanged.wait_for(lock, timeout, [this] { return m_inPause; });
    }

private:
    std::mutex m_pauseMutex;
    std::condition_variable m_pauseChanged;
    bool m_inPause = false;
};

struct PauseCancelCase {
    const char* name;
    // For a read of 8096 bytes, 0.001 means a pause of about 8096 seconds, over two hours; 1 means
    // about 8 seconds and 100 about 81 ms.
    double limit;       // bytes per millisecond
    bool throughClose;  // Close, else WinHttpCloseHandle on the handle (as the sample cancels)
};

class CancelInPause : public ::testing::TestWithParam<std::tuple<PauseCancelCase, Mode>> {};

// The pause at the lowest limit would last hours: only a cancel that ends it lets the
// exchange finish at all. The time from the close to the end is printed, not asserted.
TEST_P(CancelInPause, EndsTheExchange)
{
    const auto& [tc, mode] = GetParam();
    PauseRecorder r;
    Transfer run{mode, r};
    run.url = Py().Url(run.Tagged("/bytes?size=3000000&seed=9"));
    const ParsedUrl url = ParseUrl(run.url);
    CSession session;
    ASSERT_EQ(session.Initialize(L"vantrel-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr,
                                 mode == Mode::Async ? WINHTTP_FLAG_ASYNC : 0),
              S_OK);
    CConnection connection;
    ASSERT_EQ(connection.Initialize(session, url.host.c_str(), url.port), S_OK);
    r.m_sDownloadFile = run.download.wstring();
    r.m_dSpeedLimit = tc.limit;
    ASSERT_EQ(r.Initialize(connection, url.path.c_str(), L"GET", nullptr, nullptr, 0), S_OK);
    // Copied while the test thread is the only user of r, so that the cancel needn't read the
    // member while another thread is working with the object.
    const HINTERNET hRequest = r.m_hInternet;

    HRESULT hr = S_OK;
    std::thread blocking;
    if (mode == Mode::Async) {
        ASSERT_EQ(r.SendRequest(nullptr, 0, r.BuildRequestHeaders()), S_OK);
    } else {
        // The blocking driver occupies its thread for the whole exchange, so it gets one of its
        // own and leaves the test thread free to close the handle. hr may be read only after the
        // join.
        blocking = std::thread([&] { hr = r.SendRequestSync(nullptr, 0); });
    }
    ASSERT_TRUE(r.WaitForPause(30s));
    const auto closed = std::chrono::steady_clock::now();
    if (tc.throughClose) {
        r.Close();
    } else {
        // Closes the handle behind the object's back. The pause must notice this as well, not just
        // a call of the object's own Close.
        WinHttpCloseHandle(hRequest);
    }
    if (mode == Mode::Async) {
        ASSERT_TRUE(r.WaitForCompletion(60s)) << "the pause was waited out";
        hr = r.Completions().front();
    } else {
        blocking.join();
    }
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - closed);
    std::printf("cancel in a pause at %g bytes/ms (%s): ended %lld us after the close\n", tc.limit,
                mode == Mode::Async ? "async" : "blocking", static_cast<long long>(took.count()));
    EXPECT_LT(hr, 0) << std::hex << hr;
    // Recorded once the completion has returned (the recorder sees it from inside).
    EXPECT_TRUE(r.WaitForExchangeEnd(30000));
    // No file was there before the exchange, so nothing may remain after the cancel.
    EXPECT_FALSE(std::filesystem::exists(run.download));
    EXPECT_LT(r.m_nBytesReceived, 3000000u);
    ASSERT_EQ(run.Log().size(), 1u);
    // The recorder must not be destroyed before HANDLE_CLOSING has arrived, or a late notification
    // would reach a dead object. The blocking driver has already returned at this point.
    if (mode == Mode::Async) {
        EXPECT_TRUE(r.WaitForClosing(30s));
        EXPECT_EQ(r.Completions().size(), 1u);
    }
}

const PauseCancelCase kPauseCancelCases[] = {
    {"HoursClose", 0.001, true},
    {"HoursCloseHandle", 0.001, false},
    {"OneByteClose", 1, true},
    {"OneByteCloseHandle", 1, false},
    {"HundredBytesClose", 100, true},
    {"HundredBytesCloseHandle", 100, false},
};

INSTANTIATE_TEST_SUITE_P(BothModes, CancelInPause,
                         ::testing::Combine(::testing::ValuesIn(kPauseCancelCases),
                                            ::testing::Values(Mode::Sync, Mode::Async)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Mode::Sync ? "Sync" : "Async");
                         });

// ---- an in-memory request body: every byte, announced by the send itself ----

struct MemoryUploadCase {
    size_t size;
    const wchar_t* verb;
    bool digest;  // a 401 Digest challenge makes the request go again
};

std::string MemoryUploadName(const MemoryUploadCase& c)
{
    // The second letter tells the two verbs apart: PUT has a U there, POST an O. Any other verb
    // would be named Post.
    return std::to_string(c.size) + (c.verb[1] == L'U' ? "Put" : "Post") + (c.digest ? "AfterDigest401" : "");
}

class MemoryUpload : public ::testing::TestWithParam<std::tuple<MemoryUploadCase, Mode>> {};

TEST_P(MemoryUpload, EveryByteReachesTheServer)
{
    const auto& [tc, mode] = GetParam();
    Recorder r;
    Transfer run{mode, r};
    run.verb = tc.verb;
    run.sink = Sink::Memory;
    // No extraHeaders line is set, unlike in UploadFromMemory, so the Content-Length seen by the
    // server has to come from the library.
    run.memoryBody = vantrel_test::PatternBytes(tc.size, 91);
    if (tc.digest) {
        run.url = Py().Url(run.Tagged("/auth/digest?user=mem&pass=secret"));
        ServerCredentials(run, "mem", "secret");
    } else {
        run.url = UploadPath(run);
    }
    EXPECT_EQ(Execute(run), S_OK);
    const std::string sent = AsString(run.memoryBody);
    ExpectUploadReport(run, tc.verb[1] == L'U' ? "PUT" : "POST", sent);
    const auto log = run.Log();
    ASSERT_FALSE(log.empty());
    // The last request is the one that was accepted; with a Digest challenge the earlier ones may
    // have carried no valid answer.
    const vtest::LoggedRequest& last = log.back();
    EXPECT_EQ(last.bodyLength, tc.size);
    EXPECT_EQ(last.bodySha256, vtest::Sha256Hex(sent));
    EXPECT_TRUE(last.bodyComplete);
    EXPECT_EQ(last.Header("content-length"), std::to_string(tc.size));
    if (tc.digest) {
        EXPECT_GE(log.size(), 2u);
        // The first request must not have succeeded: it had either no credentials or ones that
        // were refused. Otherwise the resend wouldn't have been tested.
        EXPECT_EQ(log.front().auth.rfind("fail", 0) == 0 || log.front().auth == "none", true) << log.front().auth;
        EXPECT_EQ(last.auth, "ok");
    }
}

std::vector<MemoryUploadCase> MemoryUploadCases()
{
    std::vector<MemoryUploadCase> cases;
    // Sizes around the chunk of 8096, plus one byte, nothing, and 10 MiB. For size 0 ExecuteOn
    // sets no memory body, yet a length of 0 must still be announced. With two verbs and the
    // challenge on or off this makes 20 cases.
    for (size_t size : {size_t{0}, size_t{1}, size_t{8096}, size_t{8097}, size_t{10u << 20}}) {
        for (const wchar_t* verb : {L"PUT", L"POST"}) {
            for (bool digest : {false, true}) {
                cases.push_back({size, verb, digest});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(BothModes, MemoryUpload,
                         ::testing::Combine(::testing::ValuesIn(MemoryUploadCases()),
                                            ::testing::Values(Mode::Sync, Mode::Async)),
                         [](const auto& info) {
                             return MemoryUploadName(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) == Mode::Sync ? "Sync" : "Async");
                         });

// ---- the upload source against a real blocking request ----

struct ChunkCase {
    size_t size;
    std::vector<HRESULT> results;  // of the calls until the body is complete, and one more
};

TEST(UploadSource, ChunksOfTheFileReachTheServer)
{
    // S_OK means that more of the file is left, S_FALSE that the body is complete. 8097 bytes take
    // a chunk of 8096 (S_OK) and one of 1 byte (S_FALSE); the extra call finds nothing left and
    // gives S_FALSE again.
    const ChunkCase cases[] = {
        {0, {S_FALSE, S_FALSE}},
        {8096, {S_FALSE, S_FALSE}},
        {8097, {S_OK, S_FALSE, S_FALSE}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.size);
        Recorder r;
        Transfer run{Mode::Sync, r};
        UploadFromFile(run, L"PUT", tc.size);
        const ParsedUrl url = ParseUrl(run.url);
        CSession session;
        ASSERT_EQ(session.Initialize(L"vantrel-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0), S_OK);
        CConnection connection;
        ASSERT_EQ(connection.Initialize(session, url.host.c_str(), url.port), S_OK);
        ASSERT_EQ(r.Initialize(connection, url.path.c_str(), L"PUT", nullptr, nullptr, 0), S_OK);
        // SendRequest on a session without the asynchronous flag sends the headers and returns,
        // and no notification drives the rest: the test writes the body, receives the response and
        // reads it step by step.
        ASSERT_EQ(r.SendRequest(nullptr, 0, r.BuildRequestHeaders()), S_OK);
        std::vector<HRESULT> results;
        for (size_t i = 0; i < tc.results.size(); ++i) {
            results.push_back(r.SendNextUploadChunk());  // the last one: a zero-length write
        }
        EXPECT_EQ(results, tc.results);
        EXPECT_EQ(r.m_nBytesUploaded, tc.size);
        ASSERT_TRUE(WinHttpReceiveResponse(r.m_hInternet, nullptr));
        DWORD read = 0;
        std::string answer;
        // The answer is read by hand as well, with the object's own buffer as scratch space. A
        // successful read of 0 bytes marks the end of the response.
        do {
            ASSERT_TRUE(WinHttpReadData(r.m_hInternet, r.m_ReadBuffer.data(), 8096, &read));
            answer.append(r.m_ReadBuffer.begin(), r.m_ReadBuffer.begin() + read);
        } while (read != 0);
        const auto report = vtest::ParseUploadReport(answer);
        EXPECT_EQ(report.length, tc.size);
        EXPECT_EQ(report.sha256, vtest::Sha256Hex(Pattern(tc.size, static_cast<unsigned>(tc.size))));
    }
}

class MemoryBodyTiming : public ::testing::TestWithParam<std::tuple<bool, Mode>> {};

// The memory body may be set before Initialize as well as after it; either way it arrives
// whole, announced by the library itself, and the end of the exchange forgets it.
TEST_P(MemoryBodyTiming, ArrivesWholeSetBeforeOrAfterInitialize)
{
    const auto& [before, mode] = GetParam();
    Recorder r;
    Transfer run{mode, r};
    run.verb = L"POST";
    run.sink = Sink::Memory;
    run.url = UploadPath(run);
    run.memoryBody = vantrel_test::PatternBytes(20000, 57);
    run.memoryBodyBeforeInitialize = before;
    EXPECT_EQ(Execute(run), S_OK);
    const std::string sent = AsString(run.memoryBody);
    ExpectUploadReport(run, "POST", sent);
    const auto log = run.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].bodyLength, sent.size());
    EXPECT_EQ(log[0].bodySha256, vtest::Sha256Hex(sent));
    EXPECT_TRUE(log[0].bodyComplete);
    EXPECT_EQ(log[0].Header("content-length"), std::to_string(sent.size()));
    // The library only borrowed the caller's buffer. Forgetting it at the end keeps a later
    // request on the same object from sending memory that may be gone by then.
    EXPECT_EQ(r.m_pUploadData, nullptr);
    EXPECT_EQ(r.m_dwUploadDataSize, 0u);
}

INSTANTIATE_TEST_SUITE_P(BothModes, MemoryBodyTiming,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(Mode::Sync, Mode::Async)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Before" : "After") +
                                    (std::get<1>(info.param) == Mode::Sync ? "_Sync" : "_Async");
                         });

TEST(UploadSource, AMemoryBlockIsWrittenWholeOnEveryCall)
{
    Recorder r;
    Transfer run{Mode::Sync, r};
    run.url = UploadPath(run);
    const auto block = vantrel_test::PatternBytes(500, 5);
    const ParsedUrl url = ParseUrl(run.url);
    CSession session;
    ASSERT_EQ(session.Initialize(L"vantrel-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0), S_OK);
    CConnection connection;
    ASSERT_EQ(connection.Initialize(session, url.host.c_str(), url.port), S_OK);
    ASSERT_EQ(r.Initialize(connection, url.path.c_str(), L"POST", nullptr, nullptr, 0), S_OK);
    // The block is set after the send, so that the caller's Content-Length, not the block's
    // own size, announces the two writes.
    ASSERT_EQ(r.SendRequest(nullptr, 0, L"Content-Length: 1000\r\n"), S_OK);
    r.m_pUploadData = block.data();
    r.m_dwUploadDataSize = 500;
    // A memory block has no read position: each call writes all 500 bytes and reports the body
    // complete, so two calls make up the announced 1000.
    EXPECT_EQ(r.SendNextUploadChunk(), S_FALSE);
    EXPECT_EQ(r.SendNextUploadChunk(), S_FALSE);
    // The counter follows the upload file alone and stays at 0 for memory blocks, so it can't be
    // used to track their progress.
    EXPECT_EQ(r.m_nBytesUploaded, 0u);
    ASSERT_TRUE(WinHttpReceiveResponse(r.m_hInternet, nullptr));
    std::string answer;
    DWORD read = 0;
    do {
        ASSERT_TRUE(WinHttpReadData(r.m_hInternet, r.m_ReadBuffer.data(), 8096, &read));
        answer.append(r.m_ReadBuffer.begin(), r.m_ReadBuffer.begin() + read);
    } while (read != 0);
    const auto report = vtest::ParseUploadReport(answer);
    EXPECT_EQ(report.length, 1000u);
    // The block must appear twice in a row, whole each time; a second call that continued
    // somewhere inside the block would change the hash.
    EXPECT_EQ(report.sha256, vtest::Sha256Hex(AsString(block) + AsString(block)));
}

}  // namespace
