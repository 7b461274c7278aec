// Where credentials go: the server's only to the origin the request was opened for (scheme,
// host, port), through every kind of redirect, and the proxy's only to the proxy; and caller
// text that could become a header line of its own is refused before anything is sent. Each
// case runs with both drivers and is judged by what reached the test server's request log.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "library_test_util.h"
#include "support/servers.h"

namespace {

using namespace Vantrel;
using namespace std::chrono_literals;

// An HRESULT wrapping Windows error 0x2F79 (12153). The tables expect it in two situations: a 401
// from another origin that stays unanswered, and a control character in the caller's extra header
// text.
constexpr HRESULT kInvalidHeader = static_cast<HRESULT>(0x80072F79u);

enum class Mode { Sync, Async };

// Widens byte by byte, which is right for ASCII text alone: a multi-byte UTF-8 character would
// become several wrong ones.
std::wstring Wide(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}

// The reverse of Wide, again for ASCII: characters above one byte lose their upper bits. It serves
// searches in recorded URLs and failure messages.
std::string Narrow(const std::wstring& s)
{
    return std::string(s.begin(), s.end());
}

vtest::PythonServer& Py()
{
    return vtest::PythonServer::Shared();
}

// Keeps a request log apart from Py()'s, so a case that redirects between http and https has to
// read both logs to see all of its requests.
vtest::PythonServer& Tls()
{
    return vtest::PythonServer::SharedTls();
}

class TestCaEnvironment : public ::testing::Environment {
public:
    // Runs before the first test. With the test CA trusted for the whole process, the https hops
    // get past certificate checks and the cases judge credentials alone.
    void SetUp() override { setenv("SSL_CERT_FILE", vtest::TestCerts::Shared().CaFile().c_str(), 1); }
};
[[maybe_unused]] ::testing::Environment* const g_testCa =
    ::testing::AddGlobalTestEnvironment(new TestCaEnvironment);

// Keeps the REDIRECT notifications' URLs and the completion.
class Recorder : public CSyncDownloader {
public:
    std::wstring extraHeaders;  // appended to the library's header text, on every send

    // The two texts are joined with nothing between them, so extraHeaders has to hold whole lines,
    // each with its own CRLF.
    std::wstring BuildRequestHeaders() const override
    {
        return CSyncDownloader::BuildRequestHeaders() + extraHeaders;
    }

    // Records first and then hands the notification to the base class. The inner block releases
    // m_mutex before that call: the mutex is not recursive, so a completion delivered from inside
    // the base call would otherwise block in OnOperationComplete.
    HRESULT OnStatusCallback(HINTERNET h, DWORD status, LPVOID info, DWORD length) override
    {
        {
            std::lock_guard lock(m_mutex);
            if (status == WINHTTP_CALLBACK_STATUS_REDIRECT && info != nullptr) {
                // The text is copied here because the notification's buffer need not outlast the
                // callback.
                redirects.emplace_back(static_cast<const wchar_t*>(info));
            }
            if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
                m_closing = true;
            }
            m_changed.notify_all();  // under the lock: after HANDLE_CLOSING the waiter may go
        }
        return CSyncDownloader::OnStatusCallback(h, status, info, length);
    }
    HRESULT OnOperationComplete(HRESULT hr, HINTERNET h, DWORD s, LPVOID i, DWORD l) override
    {
        // The base class finishes its own handling before the completion is recorded, so a thread
        // released from WaitForCompletion finds that work done. What is recorded is the
        // operation's hr, not the value the base call returns.
        const HRESULT result = CSyncDownloader::OnOperationComplete(hr, h, s, i, l);
        std::lock_guard lock(m_mutex);
        m_completions.push_back(hr);
        m_changed.notify_all();
        return result;
    }
    bool WaitForCompletion()
    {
        std::unique_lock lock(m_mutex);
        // The predicate is checked before waiting as well, so a completion that arrived earlier is
        // not missed. After 60 seconds without one the result is false, and a hung exchange fails
        // instead of blocking the run.
        return m_changed.wait_for(lock, 60s, [this] { return !m_completions.empty(); });
    }
    bool WaitForClosing()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 60s, [this] { return m_closing; });
    }
    std::vector<HRESULT> Completions()
    {
        // Returns a copy made under the lock, since a callback thread may still append to the
        // vector.
        std::lock_guard lock(m_mutex);
        return m_completions;
    }

    std::vector<std::wstring> redirects;  // guarded by m_mutex while the exchange runs

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<HRESULT> m_completions;
    bool m_closing = false;
};

// What one exchange is given and where its results are found. It refers to the recorder without
// owning it, so the recorder must be declared first and outlive it.
struct Exchange {
    Exchange(Mode m, Recorder& recorder) : mode(m), r(recorder) {}
    Mode mode;
    Recorder& r;
    // The servers and their logs are shared by all cases; this tag in the query picks out one
    // exchange's requests. A URL built without it would be absent from Log() and TlsLog().
    std::string tag = vtest::UniqueTag();
    std::string url;     // where the request is opened
    std::wstring proxy;  // a named proxy "host:port", or none
    std::wstring bypass;
    std::wstring agent = L"vantrel-test";
    std::wstring referrer;                  // none when empty
    std::vector<std::wstring> acceptTypes;  // none when empty
    std::wstring objectSuffix;              // appended to the object name of the URL

    std::string Tagged(const std::string& pathAndQuery) const
    {
        // Picks the separator by whether a query has begun: "/redirect?to=x" gains "&tag=...",
        // while a bare "/redirect" would gain "?tag=...".
        return pathAndQuery + (pathAndQuery.find('?') == std::string::npos ? "?" : "&") + "tag=" + tag;
    }
    // A redirect on Py() (on that host name) to an absolute or relative target.
    std::string RedirectTo(const std::string& target, const std::string& base = Py().BaseUrl()) const
    {
        // The target is encoded so that its own ? and & stay inside the "to" value. This tags the
        // redirecting request alone; the caller has to tag the target too if that request is to be
        // found in the log.
        return base + Tagged("/redirect?to=" + vtest::UrlEncode(target));
    }
    std::vector<vtest::LoggedRequest> Log() const { return Py().RequestLog(tag); }
    std::vector<vtest::LoggedRequest> TlsLog() const { return Tls().RequestLog(tag); }
};

// With preauth false the credentials are held back until a 401 asks for them; with true they go
// out on the first request. The user name and password must match those in AuthBasicQuery, or the
// server would reject them.
void Credentials(Exchange& run, bool preauth, DWORD scheme = WINHTTP_AUTH_SCHEME_BASIC)
{
    run.r.m_sServerUserName = L"alice";
    run.r.m_sServerPassword = L"s3cret";
    run.r.m_bServerPreauth = preauth;
    run.r.m_dwServerPreauthScheme = scheme;
    run.r.m_bProxyPreauth = false;
}

// Opens the request as the sample does and runs the exchange with the mode's driver.
HRESULT Execute(Exchange& run)
{
    Recorder& r = run.r;
    // A length of -1 asks WinHttpCrackUrl for a pointer into the source text instead of a copy. No
    // extra-info part is requested, so the query, tag included, stays attached to the path.
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof(uc);
    uc.dwHostNameLength = static_cast<DWORD>(-1);
    uc.dwUrlPathLength = static_cast<DWORD>(-1);
    const std::wstring wideUrl = Wide(run.url);
    EXPECT_TRUE(WinHttpCrackUrl(wideUrl.c_str(), 0, 0, &uc)) << run.url;
    // The two parts are not NUL-terminated and point into wideUrl, so they are copied by length.
    const std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
    const std::wstring path(uc.lpszUrlPath, uc.dwUrlPathLength);

    CSession session;
    const DWORD access = run.proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    HRESULT hr = session.Initialize(run.agent.c_str(), access, run.proxy.empty() ? nullptr : run.proxy.c_str(),
                                    run.bypass.empty() ? nullptr : run.bypass.c_str(),
                                    run.mode == Mode::Async ? WINHTTP_FLAG_ASYNC : 0);
    // A refused setup call is a result for the case to judge, not a failure of the test: rows with
    // refused text expect exactly such an error. That is why hr is returned here and after the
    // request is opened.
    if (hr < 0) {
        return hr;
    }
    CConnection connection;
    EXPECT_EQ(connection.Initialize(session, host.c_str(), uc.nPort), S_OK);
    std::vector<LPCWSTR> accept;
    for (const auto& type : run.acceptTypes) {
        accept.push_back(type.c_str());
    }
    // The list of accept types ends with a null pointer. The other pointers refer to strings in
    // run.acceptTypes, which stay unchanged during the call.
    accept.push_back(nullptr);
    // The suffix is added after the URL was taken apart, so its control characters reach the
    // request's own check without passing through WinHttpCrackUrl.
    hr = r.Initialize(connection, (path + run.objectSuffix).c_str(), L"GET",
                      run.referrer.empty() ? nullptr : run.referrer.c_str(),
                      run.acceptTypes.empty() ? nullptr : accept.data(),
                      uc.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    if (hr < 0) {
        return hr;
    }
    if (run.mode == Mode::Sync) {
        hr = r.SendRequestSync(nullptr, 0);
        r.Close();
        return hr;
    }
    // The overridden BuildRequestHeaders is called here, so extraHeaders is part of the
    // asynchronous send too.
    hr = r.SendRequest(nullptr, 0, r.BuildRequestHeaders());
    if (hr < 0) {
        r.ReleaseResources();
        r.Close();
        return hr;
    }
    EXPECT_TRUE(r.WaitForCompletion()) << "no completion";
    // Read before Close, so the result is that of the exchange and not of closing the handle.
    const std::vector<HRESULT> completions = r.Completions();
    r.Close();
    // The recorder is a local of the calling test and receives callbacks until its handle is gone.
    // Waiting for HANDLE_CLOSING keeps it from being destroyed while notifications are still to
    // come.
    EXPECT_TRUE(r.WaitForClosing()) << "no HANDLE_CLOSING";
    // The first completion is the exchange's result. After a timeout there is none, and
    // E_UNEXPECTED, which no case expects, stands in.
    return completions.empty() ? E_UNEXPECTED : completions[0];
}

size_t CountWithAuthorization(const std::vector<vtest::LoggedRequest>& log)
{
    return static_cast<size_t>(std::count_if(log.begin(), log.end(),
                                             [](const auto& e) { return e.HasHeader("authorization"); }));
}

// Compares the path without its query, so the tag and the user parameters do not matter.
std::vector<vtest::LoggedRequest> OnPath(const std::vector<vtest::LoggedRequest>& log, const std::string& path)
{
    std::vector<vtest::LoggedRequest> out;
    for (const auto& e : log) {
        if (e.path == path) {
            out.push_back(e);
        }
    }
    return out;
}

// The 401 of another origin: not answered, one request there, no Authorization at all.
void ExpectOneUnansweredRequest(const std::vector<vtest::LoggedRequest>& there)
{
    // One request on this path shows that the challenge was not retried. The count below covers
    // the whole log passed in, so where both hops share a server it includes the redirecting
    // request as well.
    ASSERT_EQ(OnPath(there, "/auth/basic").size(), 1u);
    EXPECT_EQ(CountWithAuthorization(there), 0u);
}

// The start URL sends no credentials; each later hop's Authorization is as expected.
void ExpectAuthorizationOnHops(const std::vector<vtest::LoggedRequest>& log, std::vector<bool> expected)
{
    // ASSERT, because the loop indexes expected by the log's positions. For {false, false, true}
    // the three entries are the redirect, the request that draws the 401, and its answer with
    // credentials.
    ASSERT_EQ(log.size(), expected.size());
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].HasHeader("authorization"), expected[i]) << "request " << i << " " << log[i].target;
    }
}

// The path and query of a protected page whose user and password equal those set by Credentials.
// The argument replaces the scheme: "digest" gives "/auth/digest?user=alice&pass=s3cret".
std::string AuthBasicQuery(const std::string& scheme = "basic")
{
    return "/auth/" + scheme + "?user=alice&pass=s3cret";
}

// One row: prepare fills the exchange before it runs, hr and status are compared after it, and
// check then reads the logs or the recorder.
struct OriginCase {
    const char* name;
    std::function<void(Exchange&)> prepare;
    HRESULT hr;
    DWORD status;
    std::function<void(Exchange&)> check;
};

// A static inside a function is built on first use, so the suite instantiation below can ask for
// the size during static initialization whatever the order. The servers are reached from inside
// the lambdas and so are not needed to build the table.
const std::vector<OriginCase>& Cases()
{
    static const std::vector<OriginCase> cases = {
        // ---- the legitimate paths
        {"BasicSameOrigin",
         [](Exchange& run) {
             Credentials(run, false);
             run.url = Py().Url(run.Tagged(AuthBasicQuery()));
         },
         S_OK, 200, [](Exchange& run) { ExpectAuthorizationOnHops(run.Log(), {false, true}); }},
        {"DigestSameOrigin",
         [](Exchange& run) {
             Credentials(run, false);
             run.url = Py().Url(run.Tagged(AuthBasicQuery("digest")));
         },
         S_OK, 200, [](Exchange& run) { EXPECT_EQ(run.Log().back().auth, "ok"); }},
        {"NtlmSameOrigin",
         [](Exchange& run) {
             Credentials(run, false);
             // NTLM needs several round trips before it is accepted, so this row looks at the last
             // request's verdict instead of listing which requests carried the header.
             run.url = Py().Url(run.Tagged(AuthBasicQuery("ntlm")));
         },
         S_OK, 200, [](Exchange& run) { EXPECT_EQ(run.Log().back().auth, "ok"); }},
        {"PreauthSameOrigin",
         [](Exchange& run) {
             // With preauthentication the header is on the very first request, so no 401 comes and
             // the log holds one entry where BasicSameOrigin has two.
             Credentials(run, true);
             run.url = Py().Url(run.Tagged(AuthBasicQuery()));
         },
         S_OK, 200, [](Exchange& run) { ExpectAuthorizationOnHops(run.Log(), {true}); }},
        {"RedirectSameOriginAnswers401",
         [](Exchange& run) {
             Credentials(run, false);
             run.url = run.RedirectTo(run.Tagged(AuthBasicQuery()));
         },
         S_OK, 200, [](Exchange& run) { ExpectAuthorizationOnHops(run.Log(), {false, false, true}); }},
        // A Location naming the opened address in short form leads back to the origin itself.
        {"ShortAddressOfTheOriginAnswers401",
         [](Exchange& run) {
             Credentials(run, false);
             // In the short form the last number fills the remaining three bytes, so 127.1 is
             // 127.0.0.1. Comparing the host names as plain text would take this for another
             // origin and leave the 401 unanswered.
             run.url = run.RedirectTo("http://127.1:" + std::to_string(Py().Port()) + run.Tagged(AuthBasicQuery()));
         },
         S_OK, 200, [](Exchange& run) { ExpectAuthorizationOnHops(run.Log(), {false, false, true}); }},
        {"RedirectElsewhereWithoutCredentials",
         [](Exchange& run) { run.url = run.RedirectTo(Py().LocalhostUrl(run.Tagged("/bytes?size=10"))); },
         S_OK, 200, [](Exchange& run) { ExpectAuthorizationOnHops(run.Log(), {false, false}); }},
        // ---- a 401 from another origin is final
        {"CrossHost401",
         [](Exchange& run) {
             Credentials(run, false);
             // localhost reaches the same server on the same port, so the host name is the one
             // difference, and both requests appear in one log. Had the origin been judged by the
             // address connected to, the credentials would go out.
             run.url = run.RedirectTo(Py().LocalhostUrl(run.Tagged(AuthBasicQuery())));
         },
         kInvalidHeader, 401, [](Exchange& run) { ExpectOneUnansweredRequest(run.Log()); }},
        {"CrossPort401",
         [](Exchange& run) {
             Credentials(run, false);
             // Same host and scheme, other port: this alone must be enough to make another origin.
             run.url = run.RedirectTo(Py().AltUrl(run.Tagged(AuthBasicQuery())));
         },
         kInvalidHeader, 401, [](Exchange& run) { ExpectOneUnansweredRequest(run.Log()); }},
        {"HttpToHttps401",
         [](Exchange& run) {
             Credentials(run, false);
             run.url = run.RedirectTo(Tls().Url(run.Tagged(AuthBasicQuery())));
         },
         kInvalidHeader, 401,
         [](Exchange& run) {
             ExpectOneUnansweredRequest(run.TlsLog());
             EXPECT_EQ(CountWithAuthorization(run.Log()), 0u);
         }},
        {"BackToTheOriginAnswers401",
         [](Exchange& run) {
             Credentials(run, false);
             const std::string back = run.RedirectTo(Py().Url(run.Tagged(AuthBasicQuery())),
                                                     "http://localhost:" + std::to_string(Py().Port()));
             run.url = run.RedirectTo(back);
         },
         S_OK, 200, [](Exchange& run) { ExpectAuthorizationOnHops(run.Log(), {false, false, false, true}); }},
        // ---- preauthentication goes to the opened origin only
        {"CrossHostPreauth",
         [](Exchange& run) {
             Credentials(run, true);
             // The first request, the redirect itself, is at the opened origin and carries the
             // header; the second goes to localhost and must not. Here nothing asks for
             // credentials, so hr is S_OK and the check rests on the log.
             run.url = run.RedirectTo(Py().LocalhostUrl(run.Tagged("/bytes?size=10")));
         },
         S_OK, 200, [](Exchange& run) { ExpectAuthorizationOnHops(run.Log(), {true, false}); }},
        {"CrossPortPreauth",
         [](Exchange& run) {
             Credentials(run, true);
             run.url = run.RedirectTo(Py().AltUrl(run.Tagged("/bytes?size=10")));
         },
         S_OK, 200, [](Exchange& run) { ExpectAuthorizationOnHops(run.Log(), {true, false}); }},
        {"HttpToHttpsPreauth",
         [](Exchange& run) {
             Credentials(run, true);
             run.url = run.RedirectTo(Tls().Url(run.Tagged("/bytes?size=10")));
         },
         S_OK, 200,
         [](Exchange& run) {
             // Each server logged one request: the http one carried the preauthentication, the
             // https one did not.
             ExpectAuthorizationOnHops(run.Log(), {true});
             ExpectAuthorizationOnHops(run.TlsLog(), {false});
         }},
        {"BackToTheOriginPreauth",
         [](Exchange& run) {
             Credentials(run, true);
             const std::string back = run.RedirectTo(Py().Url(run.Tagged("/bytes?size=10")),
                                                     "http://localhost:" + std::to_string(Py().Port()));
             // The header is dropped at localhost and comes back on the third request, which gives
             // {true, false, true}; the decision is made anew for each hop.
             run.url = run.RedirectTo(back);
         },
         S_OK, 200, [](Exchange& run) { ExpectAuthorizationOnHops(run.Log(), {true, false, true}); }},
        // ---- user name and password in a Location are no credentials
        {"UserinfoInLocationElsewhere",
         [](Exchange& run) {
             // This case sets no credentials of its own, so an Authorization header on the second
             // request could have come from the Location alone. The check also requires that the
             // notified URL shows neither the name nor the password.
             run.url = run.RedirectTo("http://attacker:pw@localhost:" + std::to_string(Py().Port()) +
                                      run.Tagged("/bytes?size=10"));
         },
         S_OK, 200,
         [](Exchange& run) {
             ExpectAuthorizationOnHops(run.Log(), {false, false});
             ASSERT_EQ(run.r.redirects.size(), 1u);
             EXPECT_EQ(Narrow(run.r.redirects[0]).find("attacker"), std::string::npos) << Narrow(run.r.redirects[0]);
             EXPECT_EQ(Narrow(run.r.redirects[0]).find("pw@"), std::string::npos);
         }},
        {"UserinfoInLocationSameOrigin",
         [](Exchange& run) {
             Credentials(run, false);
             // The page accepts alice's password, so a verdict of "ok" on the last request proves
             // that the caller's pair was sent and not the one from the Location.
             run.url = run.RedirectTo("http://attacker:pw@127.0.0.1:" + std::to_string(Py().Port()) +
                                      run.Tagged(AuthBasicQuery()));
         },
         S_OK, 200,
         [](Exchange& run) {
             // Only the caller's own credentials answer the challenge there.
             const auto log = run.Log();
             ExpectAuthorizationOnHops(log, {false, false, true});
             EXPECT_EQ(log.back().auth, "ok");
             ASSERT_EQ(run.r.redirects.size(), 1u);
             EXPECT_EQ(Narrow(run.r.redirects[0]).find("attacker"), std::string::npos);
         }},
        // ---- proxy credentials go to the proxy, through a redirect, and nowhere else
        {"ProxyCredentialsThroughARedirect",
         [](Exchange& run) {
             Credentials(run, true);
             run.r.m_sProxyUserName = L"pu";
             run.r.m_sProxyPassword = L"pp";
             run.r.m_bProxyPreauth = true;
             run.r.m_dwProxyPreauthScheme = WINHTTP_AUTH_SCHEME_BASIC;
             run.proxy = Wide("127.0.0.1:" + std::to_string(Py().Port()));
             const std::string gate = "pauth=basic&puser=pu&ppass=pp";
             // Names under .invalid never resolve, so these requests can succeed through the proxy
             // alone. The test server plays that proxy, which is why both hops appear in its log.
             run.url = run.RedirectTo("http://origin-b.invalid" + run.Tagged("/bytes?size=10&" + gate),
                                      "http://origin-a.invalid");
             // The gate parameters are needed on both hops. Inside the encoded target they belong
             // to the second request; appended here, after the encoded value, they belong to the
             // first.
             run.url += "&" + gate;
         },
         S_OK, 200,
         [](Exchange& run) {
             const auto log = run.Log();
             ASSERT_EQ(log.size(), 2u);
             for (const auto& e : log) {
                 // A proxy is sent the whole URL as request target, a server reached directly just
                 // the path. rfind with position 0 tests for a prefix.
                 EXPECT_EQ(e.target.rfind("http://", 0), 0u) << "through the proxy: " << e.target;
                 EXPECT_TRUE(e.HasHeader("proxy-authorization")) << e.target;
             }
             EXPECT_TRUE(log[0].HasHeader("authorization"));
             EXPECT_FALSE(log[1].HasHeader("authorization")) << "another origin";
         }},
        {"ProxyCredentialsNotToABypassedHost",
         [](Exchange& run) {
             run.r.m_sProxyUserName = L"pu";
             run.r.m_sProxyPassword = L"pp";
             run.r.m_bProxyPreauth = true;
             run.r.m_dwProxyPreauthScheme = WINHTTP_AUTH_SCHEME_BASIC;
             run.r.m_bServerPreauth = false;
             run.proxy = Wide("127.0.0.1:" + std::to_string(Py().Port()));
             // The first hop's host is not on the bypass list and goes through the proxy; the
             // redirect then leads to localhost, which is, and so is reached directly.
             run.bypass = L"localhost";
             const std::string gate = "pauth=basic&puser=pu&ppass=pp";
             run.url = run.RedirectTo(Py().LocalhostUrl(run.Tagged("/bytes?size=10")), "http://origin-a.invalid");
             run.url += "&" + gate;
         },
         S_OK, 200,
         [](Exchange& run) {
             const auto log = run.Log();
             ASSERT_EQ(log.size(), 2u);
             EXPECT_TRUE(log[0].HasHeader("proxy-authorization"));
             EXPECT_EQ(log[1].target.rfind("/bytes", 0), 0u) << "directly: " << log[1].target;
             EXPECT_FALSE(log[1].HasHeader("proxy-authorization"));
         }},
    };
    return cases;
}

using CaseInMode = std::tuple<size_t, Mode>;

class CredentialOrigin : public ::testing::TestWithParam<CaseInMode> {};

// One case in one mode: no preauthentication unless the case asks, the case's preparation,
// the exchange and its result; then the case's own judgement.
template <typename Case, typename Judge>
void RunCase(const Case& c, Mode mode, Judge judge)
{
    // Declared before the exchange that refers to it, so it is destroyed after it. Both
    // preauthentication flags are cleared before prepare runs, which lets a row switch them on
    // again.
    Recorder r;
    r.m_bServerPreauth = false;
    r.m_bProxyPreauth = false;
    Exchange run{mode, r};
    c.prepare(run);
    const HRESULT hr = Execute(run);
    EXPECT_EQ(hr, c.hr) << std::hex << "0x" << hr;
    judge(run);
}

// The table's function is a template argument, so one body names the cases of all four suites.
// Rows need distinct names made of letters and digits, since gtest requires unique test names:
// "BasicSameOrigin" becomes "BasicSameOrigin_Sync" and "BasicSameOrigin_Async".
template <const auto& (*Table)()>
std::string CaseName(const ::testing::TestParamInfo<CaseInMode>& info)
{
    return std::string(Table()[std::get<0>(info.param)].name) +
           (std::get<1>(info.param) == Mode::Sync ? "_Sync" : "_Async");
}

TEST_P(CredentialOrigin, Holds)
{
    const OriginCase& c = Cases()[std::get<0>(GetParam())];
    RunCase(c, std::get<1>(GetParam()), [&c](Exchange& run) {
        bool hasStatus = false;
        // Execute has already closed the request, so this relies on a status that the recorder
        // keeps beyond Close.
        EXPECT_EQ(run.r.GetLastStatusCode(hasStatus), c.status);
        EXPECT_TRUE(hasStatus);
        c.check(run);
    });
}

// Pairs each row index with each mode. The range ends at the table's size, so a new row is picked
// up without a change here.
INSTANTIATE_TEST_SUITE_P(BothModes, CredentialOrigin,
                         ::testing::Combine(::testing::Range<size_t>(0, Cases().size()),
                                            ::testing::Values(Mode::Sync, Mode::Async)),
                         CaseName<Cases>);

// ---- the caller's own credential headers: Authorization and Cookie stay with the origin,
// Proxy-Authorization goes to a proxy alone

enum class Place { Py, PyLocalhost, PyAltPort, Tls, TlsLocalhost };

std::string PlaceUrl(Place place, const std::string& pathAndQuery)
{
    switch (place) {
    case Place::Py: return Py().Url(pathAndQuery);
    case Place::PyLocalhost: return Py().LocalhostUrl(pathAndQuery);
    case Place::PyAltPort: return Py().AltUrl(pathAndQuery);
    case Place::Tls: return Tls().Url(pathAndQuery);
    case Place::TlsLocalhost: return Tls().LocalhostUrl(pathAndQuery);
    }
    return {};
}

struct CallerHeaderCase {
    const char* name;
    std::vector<Place> places;  // where the request is opened, then each redirect's target
};

const std::vector<CallerHeaderCase>& CallerHeaderCases()
{
    static const std::vector<CallerHeaderCase> cases = {
        {"SameOrigin", {Place::Py, Place::Py}},
        {"ToLocalhost", {Place::Py, Place::PyLocalhost}},
        {"ToAnotherPort", {Place::Py, Place::PyAltPort}},
        {"ToHttps", {Place::Py, Place::Tls}},
        {"BackToTheOrigin", {Place::Py, Place::PyLocalhost, Place::Py}},
        {"HttpsToLocalhost", {Place::Tls, Place::TlsLocalhost}},
        {"HttpsBackToTheOrigin", {Place::Tls, Place::TlsLocalhost, Place::Tls}},
    };
    return cases;
}

// Four whole header lines. The X-Vantrel-Note line is the control: it must arrive at every hop,
// which shows that the credential lines were withheld singly and not the caller's text as a whole.
const wchar_t kCallerHeaders[] =
    L"Authorization: Bearer tok-4711\r\n"
    L"Cookie: session=abc; theme=dark\r\n"
    L"X-Vantrel-Note: everywhere\r\n"
    L"Proxy-Authorization: Basic cHU6cHA=\r\n";

class CallerHeaders : public ::testing::TestWithParam<CaseInMode> {};

TEST_P(CallerHeaders, AuthorizationAndCookieStayWithTheOrigin)
{
    const CallerHeaderCase& c = CallerHeaderCases()[std::get<0>(GetParam())];
    Recorder r;
    Exchange run{std::get<1>(GetParam()), r};
    r.extraHeaders = kCallerHeaders;
    // Built from the last place back: each place before it redirects there. "hop=N" tells the
    // places apart in the logs.
    std::string url;
    // The test is made before the decrement, so i runs from size - 1 down to 0 without wrapping.
    // For {Py, PyLocalhost}, i = 1 builds the localhost /bytes URL, and i = 0 wraps it, encoded,
    // in a redirect on Py(). An empty url marks the last place, the one that does not redirect.
    for (size_t i = c.places.size(); i-- > 0;) {
        const std::string hop = "hop=" + std::to_string(i);
        url = url.empty() ? PlaceUrl(c.places[i], run.Tagged("/bytes?size=10&" + hop))
                          : PlaceUrl(c.places[i], run.Tagged("/redirect?" + hop + "&to=" + vtest::UrlEncode(url)));
    }
    run.url = url;
    const HRESULT hr = Execute(run);
    ASSERT_EQ(hr, S_OK) << std::hex << "0x" << hr;

    const auto pyLog = run.Log();
    const auto tlsLog = run.TlsLog();
    // Both logs together must hold one request per place; a repeated or extra request would show
    // here.
    EXPECT_EQ(pyLog.size() + tlsLog.size(), c.places.size());
    for (size_t i = 0; i < c.places.size(); ++i) {
        SCOPED_TRACE("hop " + std::to_string(i));
        const bool secure = c.places[i] == Place::Tls || c.places[i] == Place::TlsLocalhost;
        const auto& log = secure ? tlsLog : pyLog;
        // The ampersand ends the number, so "hop=1&" cannot match hop 10. It is there because
        // Tagged puts "&tag=" or another parameter behind the hop.
        const std::string hop = "hop=" + std::to_string(i) + "&";
        const auto entry = std::find_if(log.begin(), log.end(),
                                        [&hop](const auto& e) { return e.query.find(hop) != std::string::npos; });
        ASSERT_NE(entry, log.end());
        // In BackToTheOrigin hops 0 and 2 are the origin and hop 1 is not, so the headers must
        // return after having been left out.
        const bool atOrigin = c.places[i] == c.places[0];  // each place is an origin of its own
        EXPECT_EQ(entry->Header("authorization"), atOrigin ? "Bearer tok-4711" : "");
        EXPECT_EQ(entry->Header("cookie"), atOrigin ? "session=abc; theme=dark" : "");
        EXPECT_EQ(entry->Header("x-vantrel-note"), "everywhere");
        EXPECT_FALSE(entry->HasHeader("proxy-authorization")) << "a server reached directly";
    }
}

INSTANTIATE_TEST_SUITE_P(BothModes, CallerHeaders,
                         ::testing::Combine(::testing::Range<size_t>(0, CallerHeaderCases().size()),
                                            ::testing::Values(Mode::Sync, Mode::Async)),
                         CaseName<CallerHeaderCases>);

std::string Base64(const std::string& in)
{
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        // n is the number of real bytes in this group, less than 3 in the last group when the
        // length is no multiple of three.
        const size_t n = std::min<size_t>(3, in.size() - i);
        uint32_t v = 0;
        for (size_t k = 0; k < 3; ++k) {
            // Missing bytes count as zero. The cast to unsigned char keeps bytes above 0x7F from
            // being sign-extended over the bits already collected.
            v = (v << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
        }
        for (size_t k = 0; k < 4; ++k) {
            // n bytes need n + 1 characters, and = fills the rest. For the input "pp", n is 2:
            // three characters, "cHA", then one =.
            out += k <= n ? table[(v >> (18 - 6 * k)) & 0x3F] : '=';
        }
    }
    return out;
}

// squid's entries after the first `from` whose URL holds needle, once there are `count`.
std::vector<vtest::SquidLogEntry> SquidEntries(size_t from, const std::string& needle, size_t count)
{
    std::vector<vtest::SquidLogEntry> out;
    // Up to 100 passes with 100 ms between them, so it gives up after about ten seconds. The
    // result may then be shorter than count, and the caller has to check its size.
    for (int i = 0; i < 100 && out.size() < count; ++i) {
        if (i > 0) {
            std::this_thread::sleep_for(100ms);  // squid writes an entry when its transaction ends
        }
        // Every pass reads the log again from the same position, so entries found in the pass
        // before would be added twice without this.
        out.clear();
        const auto all = vtest::Squid::Shared().HeaderLog();
        for (size_t k = from; k < all.size(); ++k) {
            if (all[k].url.find(needle) != std::string::npos) {
                out.push_back(all[k]);
            }
        }
    }
    return out;
}

struct ProxyHeaderCase {
    const char* name;
    Place place;
    bool bypassed;  // localhost is on the bypass list: reached directly
};

const std::vector<ProxyHeaderCase>& ProxyHeaderCases()
{
    static const std::vector<ProxyHeaderCase> cases = {
        {"ThroughATunnelToHttps", Place::Tls, false},
        {"ThroughTheProxyToHttp", Place::Py, false},
        {"NotToABypassedHost", Place::PyLocalhost, true},
        {"NotToABypassedHttpsHost", Place::TlsLocalhost, true},
    };
    return cases;
}

class CallerProxyAuthorization : public ::testing::TestWithParam<CaseInMode> {};

TEST_P(CallerProxyAuthorization, GoesToTheProxyAlone)
{
    const ProxyHeaderCase& c = ProxyHeaderCases()[std::get<0>(GetParam())];
    const vtest::Squid& squid = vtest::Squid::Shared();
    // The Basic form of user and password, joined by a colon and encoded. The same string is
    // compared later with what squid logged.
    const std::string value = "Basic " + Base64(squid.User() + ":" + squid.Password());
    Recorder r;
    Exchange run{std::get<1>(GetParam()), r};
    // No proxy credentials of the library's: the caller's line alone opens squid's gate.
    r.extraHeaders = Wide("Proxy-Authorization: " + value + "\r\nX-Vantrel-Note: everywhere\r\n");
    run.proxy = Wide(squid.HostPort());
    run.bypass = L"localhost";
    run.url = PlaceUrl(c.place, run.Tagged("/bytes?size=10&seed=9"));
    // The number of entries before the exchange. A tunnel's entry carries no tag, just the
    // server's host and port, which other cases use too, so older entries have to be skipped by
    // position.
    const size_t mark = squid.HeaderLog().size();
    const HRESULT hr = Execute(run);
    ASSERT_EQ(hr, S_OK) << std::hex << "0x" << hr;

    const bool secure = c.place == Place::Tls || c.place == Place::TlsLocalhost;
    const auto origin = secure ? run.TlsLog() : run.Log();
    ASSERT_EQ(origin.size(), 1u);
    // The origin must not see the proxy line even when the request passed through the proxy. The
    // note's arrival shows that the caller's other header still got through.
    EXPECT_FALSE(origin[0].HasHeader("proxy-authorization"));
    EXPECT_EQ(origin[0].Header("x-vantrel-note"), "everywhere");
    if (c.bypassed) {
        EXPECT_EQ(origin[0].target.rfind("/bytes", 0), 0u) << "directly: " << origin[0].target;
        EXPECT_TRUE(SquidEntries(mark, run.tag, 0).empty());
        return;
    }
    // A tunnel's entry names host and port only; a proxied request its whole URL.
    const std::string needle = secure ? "127.0.0.1:" + std::to_string(Tls().Port()) : run.tag;
    const auto atProxy = SquidEntries(mark, needle, 1);
    ASSERT_EQ(atProxy.size(), 1u);
    // For https the header belongs on the CONNECT that opens the tunnel, for http on the forwarded
    // GET. In both cases squid must have logged the caller's value unchanged and the user it
    // names.
    EXPECT_EQ(atProxy[0].method, secure ? "CONNECT" : "GET");
    EXPECT_EQ(atProxy[0].proxyAuthorization, value);
    EXPECT_EQ(atProxy[0].user, squid.User());
}

INSTANTIATE_TEST_SUITE_P(BothModes, CallerProxyAuthorization,
                         ::testing::Combine(::testing::Range<size_t>(0, ProxyHeaderCases().size()),
                                            ::testing::Values(Mode::Sync, Mode::Async)),
                         CaseName<ProxyHeaderCases>);

// ---- caller text that could make a header line of its own

constexpr HRESULT kInvalidParameter = static_cast<HRESULT>(0x80070057u);  // from 87

// sent tells the moment of refusal: 0 means nothing left the process, 1 that the text was refused
// when a challenge had to be answered.
struct TextCase {
    const char* name;
    std::function<void(Exchange&)> prepare;
    HRESULT hr;
    size_t sent;  // requests that reached the server
    std::function<void(Exchange&)> check;  // may be empty
};

// The strings are taken as std::wstring, so an embedded NUL survives up to the recorder's fields.
void ServerUser(Exchange& run, std::wstring user, std::wstring password, bool preauth)
{
    run.r.m_sServerUserName = std::move(user);
    run.r.m_sServerPassword = std::move(password);
    run.r.m_bServerPreauth = preauth;
    run.r.m_dwServerPreauthScheme = WINHTTP_AUTH_SCHEME_BASIC;
}

void ProxyUser(Exchange& run, std::wstring user, std::wstring password)
{
    run.r.m_sProxyUserName = std::move(user);
    run.r.m_sProxyPassword = std::move(password);
}

const std::vector<TextCase>& TextCases()
{
    using namespace std::string_literals;
    static const std::vector<TextCase> cases = {
        {"DigestUserNameWithCrLf",
         [](Exchange& run) {
             // Digest credentials are not needed until a 401 arrives, yet the expected count is 0:
             // the line break is refused before the first request, not when the answer is built.
             ServerUser(run, L"alice\r\nX-Injected: 1", L"s3cret", false);
             run.url = Py().Url(run.Tagged(AuthBasicQuery("digest")));
         },
         kInvalidParameter, 0, nullptr},
        {"ServerPasswordWithLfPreauth",
         [](Exchange& run) {
             ServerUser(run, L"alice", L"s3cret\nX-Injected: 1", true);
             run.url = Py().Url(run.Tagged(AuthBasicQuery()));
         },
         kInvalidParameter, 0, nullptr},
        {"ProxyUserNameWithCr",
         [](Exchange& run) {
             // A lone CR counts as a line break too. No proxy is set for this exchange, so the
             // proxy name is checked even when it would not be used.
             ProxyUser(run, L"pu\rX-Injected: 1", L"pp");
             run.url = Py().Url(run.Tagged("/bytes?size=10"));
         },
         kInvalidParameter, 0, nullptr},
        {"ProxyPasswordWithEmbeddedNul",
         [](Exchange& run) {
             // The s suffix makes a string with the literal's full length. Without it the text
             // would end at the NUL, leaving a plain "pp" that nothing could object to.
             ProxyUser(run, L"pu", L"pp\0X-Injected: 1"s);
             run.url = Py().Url(run.Tagged("/bytes?size=10"));
         },
         kInvalidParameter, 0, nullptr},
        {"ServerUserNameWithEmbeddedNul",
         [](Exchange& run) {
             ServerUser(run, L"alice\0evil"s, L"s3cret", false);
             run.url = Py().Url(run.Tagged(AuthBasicQuery()));
         },
         kInvalidParameter, 0, nullptr},
        {"BasicPreauthUserNameWithColon",
         [](Exchange& run) {
             // Basic joins name and password with a colon and the reader splits at the first one,
             // so "a:b" would be read as user "a". Preauthentication fixes the scheme in advance,
             // so the refusal comes before sending.
             ServerUser(run, L"a:b", L"s3cret", true);
             run.url = Py().Url(run.Tagged("/auth/basic?user=a:b&pass=s3cret"));
         },
         kInvalidParameter, 0, nullptr},
        {"BasicChallengeUserNameWithColon",
         [](Exchange& run) {
             // Without preauthentication the scheme is unknown until the server names it. One
             // request therefore goes out, and the refusal follows its 401, with no Authorization
             // sent.
             ServerUser(run, L"a:b", L"s3cret", false);
             run.url = Py().Url(run.Tagged("/auth/basic?user=a:b&pass=s3cret"));
         },
         kInvalidParameter, 1,
         [](Exchange& run) { EXPECT_EQ(CountWithAuthorization(run.Log()), 0u); }},
        {"DigestUserNameWithColonWorks",
         [](Exchange& run) {
             // Digest carries the user name in a field of its own, so the colon is harmless. Two
             // requests are expected: the challenge and its answer.
             ServerUser(run, L"a:b", L"s3cret", false);
             run.url = Py().Url(run.Tagged("/auth/digest?user=a%3Ab&pass=s3cret"));
         },
         S_OK, 2, [](Exchange& run) { EXPECT_EQ(run.Log().back().auth, "ok"); }},
        {"ReferrerWithControlCharacter",
         [](Exchange& run) {
             run.referrer = L"http://x/\x01y";
             run.url = Py().Url(run.Tagged("/bytes?size=10"));
         },
         kInvalidParameter, 0, nullptr},
        {"ReferrerPlain",
         [](Exchange& run) {
             run.referrer = L"http://x/y";
             run.url = Py().Url(run.Tagged("/bytes?size=10"));
         },
         S_OK, 1, [](Exchange& run) { EXPECT_EQ(run.Log()[0].Header("referer"), "http://x/y"); }},
        {"AcceptTypeWithDelete",
         [](Exchange& run) {
             // The first type is valid and the second holds the delete character, so a check that
             // stopped at the first entry would let this through.
             run.acceptTypes = {L"text/plain", L"text/\x7f"};
             run.url = Py().Url(run.Tagged("/bytes?size=10"));
         },
         kInvalidParameter, 0, nullptr},
        {"ExtraHeaderValueWithControlCharacter",
         [](Exchange& run) {
             // The literal is split because a hex escape takes in every hex digit that follows:
             // "\x01b" in one piece would be the single character 0x1B instead of 0x01 and b.
             run.r.extraHeaders = L"X-Note: a\x01" L"b\r\n";
             run.url = Py().Url(run.Tagged("/bytes?size=10"));
         },
         kInvalidHeader, 0, nullptr},
        {"ExtraHeaderValueWithTab",
         [](Exchange& run) {
             // Tab is the control character that header values may contain, so it must pass and
             // arrive unchanged.
             run.r.extraHeaders = L"X-Note: a\tb\r\n";
             run.url = Py().Url(run.Tagged("/bytes?size=10"));
         },
         S_OK, 1, [](Exchange& run) { EXPECT_EQ(run.Log()[0].Header("x-note"), "a\tb"); }},
        {"ObjectNameWithEscape",
         [](Exchange& run) {
             // The escape ends at the bracket, which is no hex digit, so this is 0x1B followed by
             // "[0m".
             run.objectSuffix = L"&x=\x1b[0m";
             run.url = Py().Url(run.Tagged("/bytes?size=10"));
         },
         kInvalidParameter, 0, nullptr},
        {"AgentWithCrLf",
         [](Exchange& run) {
             run.agent = L"vantrel\r\nX-Injected: 1";
             run.url = Py().Url(run.Tagged("/bytes?size=10"));
         },
         kInvalidParameter, 0, nullptr},
    };
    return cases;
}

class CallerText : public ::testing::TestWithParam<CaseInMode> {};

TEST_P(CallerText, IsCheckedBeforeSending)
{
    const TextCase& c = TextCases()[std::get<0>(GetParam())];
    RunCase(c, std::get<1>(GetParam()), [&c](Exchange& run) {
        const auto log = run.Log();
        EXPECT_EQ(log.size(), c.sent);
        for (const auto& e : log) {
            // Independent of the error code: whatever did reach the server must not contain a
            // header made from the caller's text.
            EXPECT_FALSE(e.HasHeader("x-injected")) << e.target;
        }
        // Most refusal rows give nullptr here, and calling an empty std::function would throw.
        if (c.check) {
            c.check(run);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(BothModes, CallerText,
                         ::testing::Combine(::testing::Range<size_t>(0, TextCases().size()),
                                            ::testing::Values(Mode::Sync, Mode::Async)),
                         CaseName<TextCases>);

}  // namespace
