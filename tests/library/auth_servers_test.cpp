// Every authentication scheme the request object answers, against real servers on loopback:
// Negotiate against Apache with mod_auth_gssapi and a Kerberos realm of the test's own,
// Digest, Basic and Negotiate at squid as a proxy, NTLM at the test server acting as a proxy,
// Basic, Digest and NTLM at the test server as origin. One table, each case run by both
// drivers, each outcome checked by what the servers logged.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <memory>
#include <thread>

#include "library_test_util.h"
#include "support/servers.h"

namespace {

using namespace Vantrel;
using namespace std::chrono_literals;

// The prefix 0x8007 marks a Win32 error carried in an HRESULT, and 0x2EEF is 12015, the WinHTTP
// login failure. The cases expect it when challenges were answered, or answers attempted, up to
// the limit and the last status was still a 401 or 407.
constexpr HRESULT kLoginFailure = static_cast<HRESULT>(0x80072EEFu);
// Kept apart from kLoginFailure because it stands for an exchange that ends at the first
// challenge: nothing in the offer can be answered, so the log must hold one request only.
constexpr HRESULT kNoSchemeReported = static_cast<HRESULT>(0x800710DDu);  // ERROR_INVALID_OPERATION

// Selects the driver in Execute: Sync runs the whole exchange inside one call, Async opens the
// session with WINHTTP_FLAG_ASYNC and waits for the Recorder's notifications.
enum class Mode { Sync, Async };

// Makes one wide character of each byte without decoding UTF-8, so it is right for ASCII only.
// User names, passwords and URLs in the table must stay within that.
std::wstring Wide(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}

// The environment, the ticket helpers and the Negotiate squid all use this one instance, so a
// ticket fetched here belongs to the realm that the proxy verifies against.
vtest::KerberosRealm& Realm()
{
    return vtest::KerberosRealm::Shared();
}

// The client's credential cache: one file, filled or emptied by each case.
std::string TicketCache()
{
    // Built on first use and fixed from then on. KRB5CCNAME is set once to this path, so the cases
    // may change the file's content but not its location.
    static const std::string path = vtest::TempDir() + "/ccache";
    return path;
}

// Before any session opens: the test CA for HTTPS, and the realm for the client's Kerberos
// library, which reads these two names on every handshake. Neither is changed afterwards.
class RealmEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The final argument 1 overwrites a value inherited from the shell, so a developer's own
        // certificates or Kerberos setup cannot influence the outcome.
        setenv("SSL_CERT_FILE", vtest::TestCerts::Shared().CaFile().c_str(), 1);
        setenv("KRB5_CONFIG", Realm().ConfigFile().c_str(), 1);
        // The FILE: prefix names the cache type for the Kerberos library. The same path without
        // the prefix goes to GetTicket and to the file system calls, so all of them meet in one
        // file.
        setenv("KRB5CCNAME", ("FILE:" + TicketCache()).c_str(), 1);
    }
};
// The registration is the initializer's side effect and runs before main, hence before googletest
// sets up its environments. googletest owns the object and deletes it, and the pointer is kept
// only to have something to initialize.
[[maybe_unused]] ::testing::Environment* const g_realm =
    ::testing::AddGlobalTestEnvironment(new RealmEnvironment);

// Completion of an asynchronous exchange, and its handle's last notification.
class Recorder : public CSyncDownloader {
public:
    // The base class handles the notification first, so its work on this object is over before a
    // waiter learns of the closing.
    HRESULT OnStatusCallback(HINTERNET h, DWORD status, LPVOID info, DWORD length) override
    {
        const HRESULT hr = CSyncDownloader::OnStatusCallback(h, status, info, length);
        if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
            // The last touch of this object: a waiter that sees it may destroy the object.
            std::lock_guard lock(m_mutex);
            // Flag and notification both happen under the mutex. A waiter must take that mutex
            // again before it can return, so it cannot destroy the condition variable while
            // notify_all is still using it.
            m_closing = true;
            m_changed.notify_all();
        }
        return hr;
    }
    // Stores the exchange's result as it was passed in, not the value the base class returns for
    // the callback; Execute hands the stored one to the test.
    HRESULT OnOperationComplete(HRESULT hr, HINTERNET h, DWORD s, LPVOID i, DWORD l) override
    {
        const HRESULT result = CSyncDownloader::OnOperationComplete(hr, h, s, i, l);
        std::lock_guard lock(m_mutex);
        // A list instead of a flag, so that a second completion for the same request is seen and
        // fails the count in Execute.
        m_completions.push_back(hr);
        m_changed.notify_all();
        return result;
    }
    // The predicate looks at the stored list, so a completion that came before the wait began is
    // not missed. Returns false when the timeout passes without one.
    bool WaitForCompletion(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [this] { return !m_completions.empty(); });
    }
    // Must have returned true before the Recorder may be destroyed after an asynchronous exchange,
    // since the callback still uses the object until then.
    bool WaitForClosing(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [this] { return m_closing; });
    }
    // Returns a copy taken under the lock, because the callback may append from another thread
    // while the caller reads.
    std::vector<HRESULT> Completions()
    {
        std::lock_guard lock(m_mutex);
        return m_completions;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<HRESULT> m_completions;
    bool m_closing = false;
};

// The state PrepareTicket gives the credential cache. None means no cache file at all, while
// Expired means a file that is present but whose ticket no longer helps; the two reach the same
// failure by different ways.
enum class Ticket { Valid, None, Expired };

// One run of one case in one mode.
struct Exchange {
    // Keeps a reference only, so the Recorder has to be declared before the Exchange and outlive
    // it.
    Exchange(Mode m, Recorder& recorder) : mode(m), r(recorder) {}
    Mode mode;
    Recorder& r;
    // The servers are shared between cases and their logs keep growing. This tag, placed in the
    // URL, is what picks out the entries of this run.
    std::string tag = vtest::UniqueTag();
    std::string url;
    std::wstring proxy;  // "host:port" of a named proxy, or none
    // A case's prepare function only states the wish here; the cache is changed afterwards by
    // PrepareTicket. Cases without Kerberos keep None and so run with the cache removed.
    Ticket ticket = Ticket::None;
    std::unique_ptr<vtest::PythonServer> ntlmProxy;  // the case's own, so its log is the case's
    size_t squidLogMark = 0;  // entries of the squid in use before this case

    // Joins the tag with the separator the URL needs: "/bytes?size=10" gets "&tag=..." and a path
    // without a query gets "?tag=...".
    std::string Tagged(const std::string& pathAndQuery) const
    {
        return pathAndQuery + (pathAndQuery.find('?') == std::string::npos ? "?" : "&") + "tag=" + tag;
    }
    std::string Body() const { return std::string(r.m_ResponseBody.begin(), r.m_ResponseBody.end()); }
};

// Declared ahead of their definitions because ProxyCredentials has to go through every squid to
// find the one a case uses.
vtest::Squid& DigestSquid();
vtest::Squid& NegotiateSquid();

// With preauthScheme left at 0 the credentials wait for a 401. A scheme given here goes out with
// the first request, which saves the challenge and leaves one log entry instead of two.
void ServerCredentials(Exchange& run, const std::string& user, const std::string& password,
                       DWORD preauthScheme = 0)
{
    run.r.m_sServerUserName = Wide(user);
    run.r.m_sServerPassword = Wide(password);
    run.r.m_bServerPreauth = preauthScheme != 0;
    run.r.m_dwServerPreauthScheme = preauthScheme;
}

// Has to run before the exchange starts, as it also notes how long the squid's log is at that
// moment. The call constructs the Digest and Negotiate squids if no earlier case has, whichever
// proxy is named.
void ProxyCredentials(Exchange& run, const std::string& hostPort, const std::string& user,
                      const std::string& password)
{
    // A CONNECT carries no tag: a squid's entries of this case are those after the mark.
    for (vtest::Squid* squid : {&vtest::Squid::Shared(), &DigestSquid(), &NegotiateSquid()}) {
        // Compares the port alone, because the Negotiate cases name the host "localhost" for the
        // sake of the service principal. A proxy that is none of the squids, such as the NTLM one,
        // leaves the mark at 0.
        if (hostPort.find(":" + std::to_string(squid->Port())) != std::string::npos) {
            run.squidLogMark = squid->HeaderLog().size();
        }
    }
    run.proxy = Wide(hostPort);
    run.r.m_sProxyUserName = Wide(user);
    run.r.m_sProxyPassword = Wide(password);
    // The first request goes out without proxy credentials, which is why the checks expect a 407,
    // or an entry without credentials, at the front of each proxy log.
    run.r.m_bProxyPreauth = false;
}

void PrepareTicket(Ticket ticket)
{
    // The old cache goes first in every case, so a ticket left by an earlier one cannot
    // authenticate a case that asks for None. The error code form keeps a missing file from
    // throwing.
    std::error_code ec;
    std::filesystem::remove(TicketCache(), ec);
    if (ticket == Ticket::Valid) {
        Realm().GetTicket(TicketCache());
    } else if (ticket == Ticket::Expired) {
        Realm().GetTicket(TicketCache(), "1s");
        // Waits for the clock, not for a server: the ticket is useless once klist says so.
        for (int i = 0; i < 100 && Realm().HasValidTicket(TicketCache()); ++i) {
            // At most 100 rounds of 100 ms, about ten seconds for a ticket that lives one second;
            // the assertion after the loop reports a ticket that is still valid then.
            std::this_thread::sleep_for(100ms);
        }
        // A failed ASSERT leaves this function only, not the test. The test body therefore asks
        // HasFatalFailure before it runs the exchange.
        ASSERT_FALSE(Realm().HasValidTicket(TicketCache())) << "the ticket did not expire";
        // The KDC and the server still take it for the realm's clock skew.
        std::this_thread::sleep_for(std::chrono::seconds(vtest::KerberosRealm::kClockSkewSeconds + 1));
        // Without the file this case would turn into the one without a ticket and would still
        // pass, proving nothing about expiry.
        ASSERT_TRUE(std::filesystem::exists(TicketCache())) << "the expired ticket must stay in the cache";
    }
}

// The pieces of a URL in the form the connection and request calls take them: host and port for
// one, path with query for the other.
struct ParsedUrl {
    bool secure = false;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;
};

ParsedUrl ParseUrl(const std::string& url)
{
    ParsedUrl p;
    const size_t scheme = url.find("://");
    // Compares the whole text before "://", so "http" does not count as secure although "https"
    // begins with it.
    p.secure = url.compare(0, scheme, "https") == 0;
    const size_t hostStart = scheme + 3;
    const size_t pathStart = url.find('/', hostStart);
    // Without a path pathStart is npos and the length becomes huge; substr cuts it at the end of
    // the string, so the rest of the URL is taken as host and port.
    const std::string hostPort = url.substr(hostStart, pathStart - hostStart);
    const size_t colon = hostPort.rfind(':');
    p.host = Wide(hostPort.substr(0, colon));
    p.port = static_cast<INTERNET_PORT>(std::stoi(hostPort.substr(colon + 1)));
    p.path = Wide(pathStart == std::string::npos ? "/" : url.substr(pathStart));
    return p;
}

// Session, connection and request as the sample opens them; the exchange by the mode's driver.
// The body goes to memory. Returns the exchange's result (the completion's when asynchronous).
HRESULT Execute(Exchange& run)
{
    Recorder& r = run.r;
    const ParsedUrl url = ParseUrl(run.url);
    // Session and connection live in this function, so each way out after the request has been
    // opened closes the request first. The Recorder belongs to the caller and keeps body and
    // status beyond that.
    CSession session;
    // Direct access is asked for explicitly when a case names no proxy, so proxy settings of the
    // machine play no part.
    const DWORD access = run.proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    EXPECT_EQ(session.Initialize(L"vantrel-test", access, run.proxy.empty() ? nullptr : run.proxy.c_str(),
                                 nullptr, run.mode == Mode::Async ? WINHTTP_FLAG_ASYNC : 0),
              S_OK);
    CConnection connection;
    EXPECT_EQ(connection.Initialize(session, url.host.c_str(), url.port), S_OK);
    HRESULT hr = r.Initialize(connection, url.path.c_str(), L"GET", nullptr, nullptr,
                              url.secure ? WINHTTP_FLAG_SECURE : 0);
    EXPECT_EQ(hr, S_OK);
    // EXPECT records the failure but goes on, so the return is needed to keep from sending on a
    // request that was not opened.
    if (hr < 0) {
        return hr;
    }
    // The synchronous call returns when the exchange, with all its challenges and answers, is
    // over, so there is nothing to wait for and its result is the case's result.
    if (run.mode == Mode::Sync) {
        hr = r.SendRequestSync(nullptr, 0);
        r.Close();
        return hr;
    }
    // The return value tells only whether the request was started. How the exchange ended comes
    // later through OnOperationComplete.
    hr = r.SendRequest(nullptr, 0, r.BuildRequestHeaders());
    if (hr < 0) {
        // A request that failed to start is released and closed here without waiting for a
        // completion, which would otherwise cost the full timeout.
        r.ReleaseResources();
        r.Close();
        return hr;
    }
    // Bounded: an exchange that cannot authenticate must end, not hang.
    EXPECT_TRUE(r.WaitForCompletion(120s)) << "no completion";
    // Copied before Close, so the reported result is the one the exchange reached by itself and
    // not something the closing brought about.
    const std::vector<HRESULT> completions = r.Completions();
    r.Close();
    // The caller's Recorder may be destroyed soon after this function returns. Waiting for the
    // last notification keeps a late callback from reaching a dead object.
    EXPECT_TRUE(r.WaitForClosing(30s)) << "no HANDLE_CLOSING";
    // Read anew after the handle has closed, when no more notifications can come, so a second
    // completion caused by closing is counted as well.
    EXPECT_EQ(r.Completions().size(), 1u) << "exactly one completion";
    // With no completion within the timeout there is no result to pass on. E_UNEXPECTED matches no
    // expected value in the table, so such a run fails there too.
    return completions.empty() ? E_UNEXPECTED : completions[0];
}

// ---- the servers ----

vtest::ApacheGssapi& Apache()
{
    return vtest::ApacheGssapi::Shared();
}

// One plain HTTP server for all cases. Its log is read through the case's tag, never as a whole.
vtest::PythonServer& Origin()
{
    return vtest::PythonServer::Shared();
}

// The same kind of server behind TLS. Through a proxy it is reached by CONNECT, so the proxy sees
// host and port but neither the tag nor the server's credentials.
vtest::PythonServer& TlsOrigin()
{
    return vtest::PythonServer::SharedTls();
}

// squid offering Digest and Basic.
vtest::Squid& DigestSquid()
{
    // The lambda is called at once to fill the options before the constructor sees them. Being
    // static, the proxy is made on first use and shared by the later cases, which is why its log
    // needs a mark.
    static vtest::Squid squid([] {
        vtest::SquidOptions o;
        o.digest = true;
        o.user = "dproxy";
        o.password = "dproxy-pw";
        return o;
    }());
    return squid;
}

// squid offering Negotiate, Digest and Basic.
vtest::Squid& NegotiateSquid()
{
    static vtest::Squid squid([] {
        vtest::SquidOptions o;
        // Passed by address, so squid depends on the shared realm, the same one that issues the
        // client's tickets.
        o.negotiate = &Realm();
        o.digest = true;
        o.user = "nproxy";
        o.password = "nproxy-pw";
        return o;
    }());
    return squid;
}

// The test server as a forward proxy demanding NTLM.
constexpr const char* kNtlmProxyUser = "nproxyuser";
constexpr const char* kNtlmProxyPassword = "ntlm-proxy-pw";

// Each call makes a proxy of its own for the case. A CONNECT shows no tag, so a shared log could
// not be split by case, while this one can be read whole.
void ThroughNtlmProxy(Exchange& run, const std::string& password = kNtlmProxyPassword)
{
    vtest::PythonServerOptions o;
    o.altPort = false;
    o.proxy = true;
    o.proxyAuth = "ntlm";
    o.proxyUser = kNtlmProxyUser;
    // The proxy is always given the right password. The parameter reaches the client alone, so
    // passing another value produces a mismatch.
    o.proxyPassword = kNtlmProxyPassword;
    // The server has to exist before the credentials are set, since its address is taken from the
    // running instance.
    run.ntlmProxy = std::make_unique<vtest::PythonServer>(o);
    ProxyCredentials(run, run.ntlmProxy->HostPort(), kNtlmProxyUser, password);
}

// Takes the word before the first blank: "Negotiate abc" gives "Negotiate". Text without a blank
// comes back whole and an empty header gives an empty string, so a comparison with a scheme name
// fails cleanly when nothing was sent.
std::string SchemeOf(const std::string& credentials)
{
    return credentials.substr(0, credentials.find(' '));
}

// Apache's entries for the case (its file names carry the tag), once there are `count` of
// them: Apache writes an entry after its answer has gone out.
std::vector<vtest::ApacheGssapiLogEntry> ApacheLog(const Exchange& run, size_t count)
{
    // The first function reads and filters the log anew, the second decides whether that is
    // enough. Callers still check the size, because more entries than asked for also end the wait.
    return vtest::WaitForLog(
        [&] {
            std::vector<vtest::ApacheGssapiLogEntry> out;
            for (auto& e : Apache().AccessLog()) {
                if (e.requestLine.find(run.tag) != std::string::npos) {
                    out.push_back(e);
                }
            }
            return out;
        },
        [&](const auto& log) { return log.size() >= count; });
}

// squid's entries whose URL holds needle, once there are at least `count` of them (squid
// writes an entry when the transaction has ended, which may be after the client's end).
std::vector<vtest::SquidLogEntry> SquidLog(const Exchange& run, const vtest::Squid& squid, const std::string& needle,
                                          size_t count)
{
    return vtest::WaitForLog(
        [&] {
            std::vector<vtest::SquidLogEntry> out;
            const auto all = squid.HeaderLog();
            // Starts at the mark, so tunnels of earlier cases to the same origin are left out. The
            // needle is the tag for plain requests, whose URL squid sees in full, and the origin's
            // host:port for a CONNECT.
            for (size_t i = run.squidLogMark; i < all.size(); ++i) {
                if (all[i].url.find(needle) != std::string::npos) {
                    out.push_back(all[i]);
                }
            }
            return out;
        },
        [&](const auto& log) { return log.size() >= count; });
}

// The origin never sees the proxy's credentials.
void ExpectNoProxyCredentialsAt(const std::vector<vtest::LoggedRequest>& originLog)
{
    // Looks at each logged request, not just the last, because a header that slipped through on
    // the first one would be a leak too. An empty log passes.
    for (const auto& e : originLog) {
        EXPECT_FALSE(e.HasHeader("proxy-authorization")) << e.target;
    }
}

// ---- the table ----

struct Case {
    // Becomes part of the googletest name, so it must be unique in the table and consist of
    // letters and digits.
    const char* name;
    // Fills the Exchange with URL, credentials and ticket wish before anything is sent. The
    // servers it names are made on first use from here.
    std::function<void(Exchange&)> prepare;
    // Result and final HTTP status are checked separately, since a failed login ends with an error
    // and still leaves the 401 or 407 to be read.
    HRESULT hr;
    DWORD status;
    // Runs after the request has been closed and looks at what the servers logged. It may be left
    // empty, as the test body tests it before the call.
    std::function<void(Exchange&)> check;
};

// Negotiate at Apache: a file behind /negotiate/, named after the case.
void NegotiateFile(Exchange& run, const char* location = "negotiate")
{
    // The tag becomes the file name, as in "negotiate/<tag>.bin", so it appears in Apache's
    // request line, where ApacheLog looks for it.
    const std::string name = std::string(location) + "/" + run.tag + ".bin";
    // Length 5000 and seed 31 define the content; the checks rebuild the same bytes with
    // ExpectedBytes(5000, 31), so both places must change together.
    Apache().AddBytesFile(name, 5000, 31);
    run.url = Apache().Url("/" + name);
}

void ExpectNegotiateFailure(Exchange& run)
{
    // Every answer a 401; no token could be made, so none was sent.
    const auto log = ApacheLog(run, 1u + kMaxAnsweredChallenges);
    // One request before any challenge is answered, then one for each allowed answer: a limit of 3
    // would give 4 entries. An exact count shows both that the client tried again and that it
    // stopped.
    ASSERT_EQ(log.size(), 1u + kMaxAnsweredChallenges);
    for (const auto& e : log) {
        EXPECT_EQ(e.status, 401);
        EXPECT_EQ(e.user, "-");
        EXPECT_EQ(e.authorization, "");
    }
}

// The lambdas capture nothing and keep their state in the Exchange, so one entry can serve both
// modes. Building the table starts no server, which matters because its size is already needed
// when the tests are registered.
const std::vector<Case>& Cases()
{
    static const std::vector<Case> cases = {
        // -- Negotiate (Kerberos) at the server --
        {"NegotiateByChallenge",
         [](Exchange& run) {
             run.ticket = Ticket::Valid;
             // The password is empty, so only the ticket in the cache can make this succeed.
             ServerCredentials(run, Realm().User(), "");
             NegotiateFile(run);
         },
         S_OK, 200,
         [](Exchange& run) {
             EXPECT_EQ(run.Body(), vtest::ExpectedBytes(5000, 31));
             const auto log = ApacheLog(run, 2u);
             ASSERT_EQ(log.size(), 2u);
             // The first request must be bare and refused: this shows that the token was an answer
             // to the challenge and not sent ahead, unlike in the preauthenticated case.
             EXPECT_EQ(log[0].status, 401);
             EXPECT_EQ(log[0].authorization, "");
             EXPECT_EQ(log[1].status, 200);
             EXPECT_EQ(log[1].user, Realm().UserPrincipal());
             EXPECT_EQ(SchemeOf(log[1].authorization), "Negotiate");
         }},
        {"NegotiatePreauthenticated",
         [](Exchange& run) {
             run.ticket = Ticket::Valid;
             ServerCredentials(run, Realm().User(), "", WINHTTP_AUTH_SCHEME_NEGOTIATE);
             NegotiateFile(run);
         },
         S_OK, 200,
         [](Exchange& run) {
             EXPECT_EQ(run.Body(), vtest::ExpectedBytes(5000, 31));
             const auto log = ApacheLog(run, 1u);
             ASSERT_EQ(log.size(), 1u) << "the first request carries the token";
             EXPECT_EQ(log[0].user, Realm().UserPrincipal());
             EXPECT_EQ(SchemeOf(log[0].authorization), "Negotiate");
         }},
        {"NegotiateWithoutTicketFails",
         [](Exchange& run) {
             run.ticket = Ticket::None;
             ServerCredentials(run, Realm().User(), "");
             NegotiateFile(run);
         },
         kLoginFailure, 401, ExpectNegotiateFailure},
        {"NegotiateWithExpiredTicketFails",
         [](Exchange& run) {
             run.ticket = Ticket::Expired;
             ServerCredentials(run, Realm().User(), "");
             NegotiateFile(run);
         },
         kLoginFailure, 401, ExpectNegotiateFailure},

        // -- the scheme choice when a server offers several --
        {"EveryServerSchemeOfferedNegotiateChosen",
         [](Exchange& run) {
             // NTLM, Digest, Passport, Negotiate, Basic in the server's order; the password would
             // do for Basic.
             run.ticket = Ticket::Valid;
             ServerCredentials(run, Realm().User(), Realm().Password());
             NegotiateFile(run, "every-scheme");
         },
         S_OK, 200,
         [](Exchange& run) {
             const auto log = ApacheLog(run, 2u);
             // The result and status would be the same had Basic been used, so the choice can only
             // be seen in the header of the second request.
             ASSERT_EQ(log.size(), 2u);
             EXPECT_EQ(log[0].status, 401);
             EXPECT_EQ(SchemeOf(log[1].authorization), "Negotiate");
             EXPECT_EQ(log[1].user, Realm().UserPrincipal());
         }},
        {"NtlmDigestBasicOfferedNtlmChosen",
         [](Exchange& run) {
             ServerCredentials(run, "nina", "pw-n");
             // The offer runs from the weakest scheme to the strongest. A client that simply took
             // the first would answer with Basic, so the check for NTLM proves a choice by
             // strength.
             run.url = Origin().Url(run.Tagged("/auth/any?user=nina&pass=pw-n&offer=Basic,Digest,NTLM&size=300&seed=32"));
         },
         S_OK, 200,
         [](Exchange& run) {
             EXPECT_EQ(run.Body(), vtest::ExpectedBytes(300, 32));
             const auto log = Origin().RequestLog(run.tag);
             ASSERT_EQ(log.size(), 3u);  // challenge, NTLM type 1, type 3
             EXPECT_EQ(SchemeOf(log[2].Header("authorization")), "NTLM");
             EXPECT_EQ(log[2].auth, "ok");
         }},
        {"DigestBasicOfferedDigestChosen",
         [](Exchange& run) {
             ServerCredentials(run, "dora", "pw-d");
             // The same reversed order without NTLM: Basic comes first, and Digest must still be
             // taken.
             run.url = Origin().Url(run.Tagged("/auth/any?user=dora&pass=pw-d&offer=Basic,Digest&size=300&seed=33"));
         },
         S_OK, 200,
         [](Exchange& run) {
             const auto log = Origin().RequestLog(run.tag);
             ASSERT_EQ(log.size(), 2u);
             EXPECT_EQ(SchemeOf(log[1].Header("authorization")), "Digest");
             EXPECT_EQ(log[1].auth, "ok");
         }},
        {"PassportBasicOfferedBasicChosen",
         [](Exchange& run) {
             ServerCredentials(run, "pat", "pw-pp");
             // Passport stands first but cannot be answered. It must be passed over and not end
             // the exchange, as it does in the next case where nothing else is offered.
             run.url = Origin().Url(run.Tagged("/auth/basic?user=pat&pass=pw-pp&offer=Passport,Basic&size=300&seed=42"));
         },
         S_OK, 200,
         [](Exchange& run) {
             const auto log = Origin().RequestLog(run.tag);
             ASSERT_EQ(log.size(), 2u);
             EXPECT_EQ(SchemeOf(log[1].Header("authorization")), "Basic");
             EXPECT_EQ(log[1].auth, "ok");
         }},
        {"PassportOnlyOfferedFails",
         [](Exchange& run) {
             ServerCredentials(run, "pat", "pw-pp");
             run.url = Origin().Url(run.Tagged("/auth/basic?user=pat&pass=pw-pp&offer=Passport&size=300"));
         },
         // No scheme that can be answered: the platform reports none, as for an unknown one.
         kNoSchemeReported, 401,
         [](Exchange& run) {
             const auto log = Origin().RequestLog(run.tag);
             ASSERT_EQ(log.size(), 1u) << "nothing is answered";
             EXPECT_FALSE(log[0].HasHeader("authorization"));
         }},
        {"BasicAtTheServer",
         [](Exchange& run) {
             ServerCredentials(run, "bea", "pw-b");
             run.url = Origin().Url(run.Tagged("/auth/basic?user=bea&pass=pw-b&size=300&seed=34"));
         },
         S_OK, 200,
         [](Exchange& run) {
             const auto log = Origin().RequestLog(run.tag);
             ASSERT_EQ(log.size(), 2u);
             EXPECT_EQ(SchemeOf(log[1].Header("authorization")), "Basic");
             EXPECT_EQ(log[1].auth, "ok");
         }},

        // -- Basic, Digest and Negotiate at squid --
        {"ProxyBasic",
         [](Exchange& run) {
             const vtest::Squid& squid = vtest::Squid::Shared();
             ProxyCredentials(run, squid.HostPort(), squid.User(), squid.Password());
             run.url = Origin().Url(run.Tagged("/bytes?size=400&seed=35"));
         },
         S_OK, 200,
         [](Exchange& run) {
             EXPECT_EQ(run.Body(), vtest::ExpectedBytes(400, 35));
             // Two entries, the refused request and the one with credentials. Squid logs the full
             // URL for plain HTTP, so the tag finds them.
             const auto log = SquidLog(run, vtest::Squid::Shared(), run.tag, 2);
             ASSERT_EQ(log.size(), 2u);
             EXPECT_EQ(log[0].status, 407);
             EXPECT_EQ(SchemeOf(log[1].proxyAuthorization), "Basic");
         }},
        {"ProxyDigestBasicOfferedDigestThenServerBasic",
         [](Exchange& run) {
             ProxyCredentials(run, DigestSquid().HostPort(), DigestSquid().User(), DigestSquid().Password());
             ServerCredentials(run, "olga", "pw-o");
             run.url = Origin().Url(run.Tagged("/auth/basic?user=olga&pass=pw-o&size=600&seed=36"));
         },
         S_OK, 200,
         [](Exchange& run) {
             EXPECT_EQ(run.Body(), vtest::ExpectedBytes(600, 36));
             // 407 from the proxy, then 401 from the origin, each answered with its own credentials.
             const auto proxyLog = SquidLog(run, DigestSquid(), run.tag, 3);
             // The proxy sees all three requests: a 407 without credentials, a 401 passed on from
             // the origin once the proxy is satisfied, and the 200 with both headers. The origin
             // sees only the last two.
             ASSERT_EQ(proxyLog.size(), 3u);
             EXPECT_EQ(proxyLog[0].status, 407);
             EXPECT_EQ(proxyLog[0].proxyAuthorization, "");
             EXPECT_EQ(proxyLog[1].status, 401);
             EXPECT_EQ(proxyLog[2].status, 200);
             for (size_t i = 1; i < proxyLog.size(); ++i) {
                 EXPECT_EQ(SchemeOf(proxyLog[i].proxyAuthorization), "Digest");
                 EXPECT_EQ(proxyLog[i].user, DigestSquid().User());
             }
             EXPECT_EQ(proxyLog[1].authorization, "") << "server credentials before the server asked";
             EXPECT_EQ(SchemeOf(proxyLog[2].authorization), "Basic");
             const auto originLog = Origin().RequestLog(run.tag);
             ASSERT_EQ(originLog.size(), 2u);
             ExpectNoProxyCredentialsAt(originLog);
             // The origin must receive exactly the value that passed through squid, which ties the
             // two logs to the same request.
             EXPECT_EQ(originLog[1].Header("authorization"), proxyLog[2].authorization);
             EXPECT_EQ(originLog[1].auth, "ok");
         }},
        {"ProxyDigestThroughConnectThenServerDigest",
         [](Exchange& run) {
             ProxyCredentials(run, DigestSquid().HostPort(), DigestSquid().User(), DigestSquid().Password());
             ServerCredentials(run, "pia", "pw-p");
             run.url = TlsOrigin().Url(run.Tagged("/auth/digest?user=pia&pass=pw-p&size=700&seed=37"));
         },
         S_OK, 200,
         [](Exchange& run) {
             EXPECT_EQ(run.Body(), vtest::ExpectedBytes(700, 37));
             // Inside a CONNECT squid sees no path and therefore no tag, so the origin's host:port
             // serves as the needle together with the log mark.
             const std::string target = "127.0.0.1:" + std::to_string(TlsOrigin().Port());
             // The tunnel's entry is written when it closes.
             const auto proxyLog = SquidLog(run, DigestSquid(), target, 2);
             // At least two, because the number of CONNECTs may vary with the connections used.
             // The checks therefore fix only the first entry, the last, and what holds for every
             // one.
             ASSERT_GE(proxyLog.size(), 2u);
             EXPECT_EQ(proxyLog.front().status, 407);
             EXPECT_EQ(proxyLog.back().status, 200);
             EXPECT_EQ(SchemeOf(proxyLog.back().proxyAuthorization), "Digest");
             for (const auto& e : proxyLog) {
                 EXPECT_EQ(e.method, "CONNECT");
                 EXPECT_EQ(e.authorization, "") << "the server's credentials go inside the tunnel only";
             }
             const auto originLog = TlsOrigin().RequestLog(run.tag);
             // The server's own challenge and answer travel through the tunnel, so the origin logs
             // two requests whatever the proxy needed before.
             ASSERT_EQ(originLog.size(), 2u);
             ExpectNoProxyCredentialsAt(originLog);
             EXPECT_EQ(originLog[1].auth, "ok");
         }},
        {"ProxyDigestWrongPasswordFails",
         [](Exchange& run) {
             ProxyCredentials(run, DigestSquid().HostPort(), DigestSquid().User(), "not-the-password");
             run.url = Origin().Url(run.Tagged("/bytes?size=10"));
         },
         kLoginFailure, 407,
         [](Exchange& run) {
             // Each answer may cost the platform a second round trip for a fresh nonce.
             const auto proxyLog = SquidLog(run, DigestSquid(), run.tag, 1 + kMaxAnsweredChallenges);
             // With a limit of 3, for example, the log holds 4 to 7 entries: the first request,
             // then one or two for each answer.
             EXPECT_GE(proxyLog.size(), 1u + kMaxAnsweredChallenges);
             EXPECT_LE(proxyLog.size(), 1u + 2 * kMaxAnsweredChallenges);
             for (const auto& e : proxyLog) {
                 EXPECT_EQ(e.status, 407);
             }
             // No request got past the proxy, so the origin must not have heard of this case at
             // all.
             EXPECT_TRUE(Origin().RequestLog(run.tag).empty());
         }},
        {"ProxyNegotiateDigestBasicOfferedNegotiateChosen",
         [](Exchange& run) {
             // Named "localhost": the service principal is HTTP/localhost.
             run.ticket = Ticket::Valid;
             ProxyCredentials(run, "localhost:" + std::to_string(NegotiateSquid().Port()), Realm().User(),
                              Realm().Password());
             run.url = Origin().Url(run.Tagged("/bytes?size=800&seed=38"));
         },
         S_OK, 200,
         [](Exchange& run) {
             EXPECT_EQ(run.Body(), vtest::ExpectedBytes(800, 38));
             const auto proxyLog = SquidLog(run, NegotiateSquid(), run.tag, 2);
             ASSERT_EQ(proxyLog.size(), 2u);
             EXPECT_EQ(proxyLog[0].status, 407);
             EXPECT_EQ(SchemeOf(proxyLog[1].proxyAuthorization), "Negotiate");
             EXPECT_EQ(proxyLog[1].user, Realm().UserPrincipal());
             ExpectNoProxyCredentialsAt(Origin().RequestLog(run.tag));
         }},

        {"ProxyNegotiateWithoutTicketFails",
         [](Exchange& run) {
             // Negotiate is the strongest offered, so it is chosen though only a password is there.
             run.ticket = Ticket::None;
             ProxyCredentials(run, "localhost:" + std::to_string(NegotiateSquid().Port()), Realm().User(),
                              Realm().Password());
             run.url = Origin().Url(run.Tagged("/bytes?size=10"));
         },
         kLoginFailure, 407,
         [](Exchange& run) {
             const auto proxyLog = SquidLog(run, NegotiateSquid(), run.tag, 1 + kMaxAnsweredChallenges);
             // Exact here, where the Digest case allows a range: no token is made, so no answer
             // can cost an extra round trip.
             ASSERT_EQ(proxyLog.size(), 1u + kMaxAnsweredChallenges);
             for (const auto& e : proxyLog) {
                 EXPECT_EQ(e.status, 407);
                 EXPECT_EQ(e.proxyAuthorization, "") << "no token could be made";
             }
             EXPECT_TRUE(Origin().RequestLog(run.tag).empty());
         }},
        {"ProxyNegotiateThroughConnectThenServerBasic",
         [](Exchange& run) {
             run.ticket = Ticket::Valid;
             // The empty password leaves the ticket as the only way through the proxy. The server
             // behind it gets a different user and Basic, so credentials swapped between the two
             // would show.
             ProxyCredentials(run, "localhost:" + std::to_string(NegotiateSquid().Port()), Realm().User(), "");
             ServerCredentials(run, "uma", "pw-u");
             run.url = TlsOrigin().Url(run.Tagged("/auth/basic?user=uma&pass=pw-u&size=850&seed=41"));
         },
         S_OK, 200,
         [](Exchange& run) {
             EXPECT_EQ(run.Body(), vtest::ExpectedBytes(850, 41));
             const std::string target = "127.0.0.1:" + std::to_string(TlsOrigin().Port());
             const auto proxyLog = SquidLog(run, NegotiateSquid(), target, 2);
             ASSERT_GE(proxyLog.size(), 2u);
             EXPECT_EQ(proxyLog.front().status, 407);
             EXPECT_EQ(proxyLog.back().status, 200);
             EXPECT_EQ(SchemeOf(proxyLog.back().proxyAuthorization), "Negotiate");
             EXPECT_EQ(proxyLog.back().user, Realm().UserPrincipal());
             for (const auto& e : proxyLog) {
                 EXPECT_EQ(e.authorization, "") << "the server's credentials go inside the tunnel only";
             }
             const auto originLog = TlsOrigin().RequestLog(run.tag);
             ASSERT_EQ(originLog.size(), 2u);
             ExpectNoProxyCredentialsAt(originLog);
             EXPECT_EQ(SchemeOf(originLog[1].Header("authorization")), "Basic");
             EXPECT_EQ(originLog[1].auth, "ok");
         }},

        // -- NTLM at the test server as proxy --
        {"ProxyNtlmThenServerNtlm",
         [](Exchange& run) {
             ThroughNtlmProxy(run);
             ServerCredentials(run, "sam", "pw-s");
             run.url = Origin().Url(run.Tagged("/auth/ntlm?user=sam&pass=pw-s&size=900&seed=39"));
         },
         S_OK, 200,
         [](Exchange& run) {
             EXPECT_EQ(run.Body(), vtest::ExpectedBytes(900, 39));
             // Read whole and without a tag, as this proxy was created for the case alone.
             const auto proxyLog = run.ntlmProxy->RequestLogAll();
             ASSERT_FALSE(proxyLog.empty());
             EXPECT_EQ(proxyLog.front().pauth, "none");  // the first request: no credentials yet
             bool passed = false;
             for (const auto& e : proxyLog) {
                 // One success among the entries is enough. NTLM takes several messages, and the
                 // earlier ones carry a header without yet proving the password.
                 passed = passed || e.pauth == "ok";
                 EXPECT_EQ(e.target, run.url) << "plain proxying: every request is the origin's";
                 if (e.HasHeader("proxy-authorization")) {
                     EXPECT_EQ(SchemeOf(e.Header("proxy-authorization")), "NTLM");
                 }
                 if (e.HasHeader("authorization")) {
                     EXPECT_EQ(SchemeOf(e.Header("authorization")), "NTLM");
                     // Both legs use NTLM here, so the scheme name cannot tell them apart. Equal
                     // values would mean that one handshake's message had been sent for the other.
                     EXPECT_NE(e.Header("authorization"), e.Header("proxy-authorization"));
                 }
             }
             EXPECT_TRUE(passed) << "the proxy checked an NTLMv2 answer";
             const auto originLog = Origin().RequestLog(run.tag);
             ASSERT_FALSE(originLog.empty());
             // The origin gets its first request without credentials even though the proxy was
             // answered before; only the last one has to be accepted.
             EXPECT_EQ(originLog.front().auth, "none");
             EXPECT_EQ(originLog.back().auth, "ok");
             ExpectNoProxyCredentialsAt(originLog);
         }},
        {"ProxyNtlmThroughConnectThenServerBasic",
         [](Exchange& run) {
             ThroughNtlmProxy(run);
             ServerCredentials(run, "tom", "pw-t");
             run.url = TlsOrigin().Url(run.Tagged("/auth/basic?user=tom&pass=pw-t&size=1000&seed=40"));
         },
         S_OK, 200,
         [](Exchange& run) {
             EXPECT_EQ(run.Body(), vtest::ExpectedBytes(1000, 40));
             const auto proxyLog = run.ntlmProxy->RequestLogAll();
             ASSERT_GE(proxyLog.size(), 3u);  // 407, type 1 answered, type 3 passed
             bool passed = false;
             for (const auto& e : proxyLog) {
                 passed = passed || e.pauth == "ok";
                 EXPECT_EQ(e.method, "CONNECT");
                 EXPECT_EQ(e.target, "127.0.0.1:" + std::to_string(TlsOrigin().Port()));
                 EXPECT_FALSE(e.HasHeader("authorization")) << "the server's credentials go inside the tunnel only";
             }
             EXPECT_TRUE(passed);
             const auto originLog = TlsOrigin().RequestLog(run.tag);
             // The proxy's NTLM messages stay outside the tunnel, so the origin sees just the
             // Basic challenge and its answer.
             ASSERT_EQ(originLog.size(), 2u);
             EXPECT_EQ(originLog[0].auth, "none");
             EXPECT_EQ(originLog[1].auth, "ok");
             ExpectNoProxyCredentialsAt(originLog);
         }},
        {"ProxyNtlmWrongPasswordThroughConnectFails",
         [](Exchange& run) {
             // Gives the client a password the proxy does not have; no server credentials are set,
             // since the exchange must not get that far.
             ThroughNtlmProxy(run, "not-the-password");
             run.url = TlsOrigin().Url(run.Tagged("/bytes?size=10"));
         },
         kLoginFailure, 407,
         [](Exchange& run) {
             const auto proxyLog = run.ntlmProxy->RequestLogAll();
             ASSERT_FALSE(proxyLog.empty());
             for (const auto& e : proxyLog) {
                 EXPECT_NE(e.pauth, "ok");
             }
             // The last entry has to be a refused NTLM response. This shows that the handshake was
             // carried through to the password check and did not end earlier for some other
             // reason.
             EXPECT_EQ(proxyLog.back().pauth, "fail:ntlm wrong response");
             // The tunnel was never opened, so nothing may have arrived at the TLS origin.
             EXPECT_TRUE(TlsOrigin().RequestLog(run.tag).empty());
         }},
    };
    return cases;
}

// The parameter is an index into Cases() and a mode. An index keeps the parameter small and
// printable, where a Case with its functions would not be.
class AuthServers : public ::testing::TestWithParam<std::tuple<size_t, Mode>> {};

TEST_P(AuthServers, Authenticate)
{
    const Case& tc = Cases()[std::get<0>(GetParam())];
    // Declared before the Exchange that refers to it, and so destroyed after it.
    Recorder r;
    Exchange run{std::get<1>(GetParam()), r};
    // Comes before PrepareTicket because it sets run.ticket. It also takes the squid log mark, so
    // nothing may be sent earlier.
    tc.prepare(run);
    PrepareTicket(run.ticket);
    // An ASSERT failing in the two helpers above returns from the helper alone; without this test
    // the exchange would run on a half-prepared case.
    if (HasFatalFailure()) {
        return;
    }
    const HRESULT hr = Execute(run);
    EXPECT_EQ(hr, tc.hr) << std::hex << "0x" << hr;
    bool hasStatus = false;
    // Asked after the handle has been closed, so it relies on the status the request object kept.
    // hasStatus tells whether a response with a status was seen at all.
    const DWORD status = r.GetLastStatusCode(hasStatus);
    EXPECT_TRUE(hasStatus);
    EXPECT_EQ(status, tc.status);
    if (tc.check) {
        tc.check(run);
    }
}

std::string CaseName(const ::testing::TestParamInfo<AuthServers::ParamType>& info)
{
    // Joins case and mode, giving for example "ProxyBasic_Async". The suffix is needed because
    // both modes share the case name and googletest refuses duplicates.
    return std::string(Cases()[std::get<0>(info.param)].name) +
           (std::get<1>(info.param) == Mode::Sync ? "_Sync" : "_Async");
}

// Pairs each index with both modes, so an entry added to the table is run twice without further
// registration; 20 entries make 40 tests.
INSTANTIATE_TEST_SUITE_P(BothModes, AuthServers,
                         ::testing::Combine(::testing::Range<size_t>(0, Cases().size()),
                                            ::testing::Values(Mode::Sync, Mode::Async)),
                         CaseName);

}  // namespace
