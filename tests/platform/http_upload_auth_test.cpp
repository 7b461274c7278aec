// Blocking uploads, authentication and redirects against the Python test server,
// judged by what reached the server (its request log and upload report).
#include "http_client.h"
#include "servers.h"

using namespace htest;

namespace {

// Sends real requests through the WinHTTP calls to one Python server that the tests share. Tests
// that judge by the request log put a fresh tag in the URL and ask for that tag's entries, so
// other tests do not disturb the counts; redirect targets carry the same tag so that both hops are
// found. The order on a handle is Send, any WinHttpWriteData up to the announced size, Receive,
// then Status and ReadAll. Credentials set after a 401 take effect with another Send on the same
// handle.
vtest::PythonServer& Py() { return vtest::PythonServer::Shared(); }

// One body and the way it is handed over: the first optional bytes go with the send, the rest in
// writes of piece bytes. piece must not be 0, or the write loop would not advance; rows that write
// nothing use 1.
struct UploadCase {
    const char* name;
    const wchar_t* verb;
    size_t size;
    size_t optional;     // bytes sent as optional data
    size_t piece;        // WriteData piece size for the rest
    bool lengthHeader;   // announce by a Content-Length header and total 0
};

class HttpUpload : public ::testing::TestWithParam<UploadCase> {};

TEST_P(HttpUpload, BodyArrivesWhole) {
    const UploadCase& c = GetParam();
    std::string tag = vtest::UniqueTag();
    std::string data = vtest::ExpectedBytes(c.size, 11);
    Session s(L"127.0.0.1", Py().Port());
    Request r(s, W("/upload?tag=" + tag), c.verb);
    std::wstring headers = c.lengthHeader ? W("Content-Length: " + std::to_string(c.size) + "\r\n") : L"";
    // With lengthHeader the total passed is 0 and the header alone carries the size, so the writes
    // below succeed only if that header is taken into account.
    ASSERT_TRUE(r.Send(headers, data.substr(0, c.optional), c.lengthHeader ? 0 : static_cast<DWORD>(c.size)))
        << GetLastError();
    size_t writes = 0;
    // The pieces row, 20000 bytes in steps of 8096, writes 8096, 8096 and 3808. The big row ends
    // in a write of a single byte, as 3 MiB + 1 is 48 times 65536 with one left over.
    for (size_t at = c.optional; at < c.size; at += c.piece) {
        DWORD n = 0, k = static_cast<DWORD>(std::min(c.piece, c.size - at));
        ASSERT_TRUE(WinHttpWriteData(r.h, data.data() + at, k, &n)) << GetLastError();
        EXPECT_EQ(n, k);
        ++writes;
    }
    // One byte more than announced is refused.
    DWORD n = 0;
    // Tried before Receive, once the announced size is used up. The refusal must leave the request
    // usable, since the receive and the hash below still have to succeed.
    EXPECT_FALSE(WinHttpWriteData(r.h, "x", 1, &n));
    ASSERT_TRUE(r.Receive()) << GetLastError();
    EXPECT_EQ(r.Status(), 200u);
    std::string body;
    ASSERT_EQ(r.ReadAll(body), 0u);
    auto report = vtest::ParseUploadReport(body);
    EXPECT_EQ(report.length, c.size);
    EXPECT_EQ(report.sha256, vtest::Sha256Hex(data));
    EXPECT_EQ(report.method, N(c.verb));
    auto log = Py().RequestLog(tag);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Header("Content-Length"), std::to_string(c.size));
    EXPECT_FALSE(log[0].HasHeader("Transfer-Encoding"));
    // curl can add Expect: 100-continue to a large upload by itself, so its absence has to be
    // checked at the server.
    EXPECT_FALSE(log[0].HasHeader("Expect"));
    // Each write reports itself sent; blocking mode never delivers completions.
    size_t sent = 0;
    for (auto& e : r.rec.Events())
        if (e.status == WINHTTP_CALLBACK_STATUS_REQUEST_SENT) ++sent;
    // The send reports once and each accepted write once, so the pieces row expects 3 + 1 = 4 and
    // the refused byte adds nothing.
    EXPECT_EQ(sent, writes + 1);
    EXPECT_EQ(r.rec.Count(WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE), 0u);
    EXPECT_EQ(r.rec.Count(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE), 0u);
}

INSTANTIATE_TEST_SUITE_P(Bodies, HttpUpload,
                         ::testing::Values(UploadCase{"optional", L"POST", 5000, 5000, 1, false},
                                           UploadCase{"pieces", L"POST", 20000, 0, 8096, false},
                                           UploadCase{"mixed", L"PUT", 100000, 1000, 3000, false},
                                           UploadCase{"big", L"POST", 3 * 1024 * 1024 + 1, 0, 65536, false},
                                           UploadCase{"header", L"POST", 30000, 0, 8096, true},
                                           UploadCase{"empty", L"POST", 0, 0, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A plain TEST may reuse the suite name because the parameterised cases are registered under
// Bodies/HttpUpload, so two fixture classes do not meet in one suite.
TEST(HttpUpload, BadExtraHeadersSendNothing) {
    std::string tag = vtest::UniqueTag();
    Session s(L"127.0.0.1", Py().Port());
    // Some rows put a valid line before the bad one, so a partial acceptance would show. The
    // length 8 in the last row keeps the NUL and the x; without it the string would end at the NUL
    // and be a valid header.
    const std::wstring bad[] = {L"X-A: 1\r\nX-B: 2\rX-C: 3\r\n", L"NoColon\r\n", L"X-A: 1\r\n: empty\r\n",
                                L"Bad Name: 1\r\n", std::wstring(L"X-A: 1\0x", 8)};
    for (const auto& h : bad) {
        Request r(s, W("/hello?tag=" + tag));
        EXPECT_FALSE(WinHttpSendRequest(r.h, h.c_str(), static_cast<DWORD>(h.size()), nullptr, 0, 0, r.Context()));
        EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INVALID_HEADER) << N(h);
    }
    EXPECT_TRUE(Py().RequestLog(tag).empty());
}

// ---- authentication

struct AuthCase {
    const char* name;
    std::string path;
    DWORD scheme;
};

class HttpAuth : public ::testing::TestWithParam<AuthCase> {};

// The first exchange runs without credentials and ends in 401; setting them and sending again must
// give the 200 and its whole body. The 401 body is not read in between, so the second Send has to
// work with an answer still pending.
TEST_P(HttpAuth, ChallengeAnsweredOnTheSameHandle) {
    const AuthCase& c = GetParam();
    std::string tag = vtest::UniqueTag();
    Session s(L"127.0.0.1", Py().Port());
    Request r(s, W(c.path + "?user=alice&pass=s3cret&size=5000&seed=2&tag=" + tag));
    ASSERT_TRUE(r.Send()) << GetLastError();
    ASSERT_TRUE(r.Receive()) << GetLastError();
    ASSERT_EQ(r.Status(), 401u);
    // WINHTTP_AUTH_TARGET_SERVER is 0, so target starts at 99 to show that the call really wrote
    // it.
    DWORD supported = 0, first = 0, target = 99;
    ASSERT_TRUE(WinHttpQueryAuthSchemes(r.h, &supported, &first, &target));
    EXPECT_EQ(supported, c.scheme);
    EXPECT_EQ(first, c.scheme);
    EXPECT_EQ(target, WINHTTP_AUTH_TARGET_SERVER);
    ASSERT_TRUE(WinHttpSetCredentials(r.h, WINHTTP_AUTH_TARGET_SERVER, c.scheme, L"alice", L"s3cret", nullptr));
    ASSERT_TRUE(r.Send()) << GetLastError();
    ASSERT_TRUE(r.Receive()) << GetLastError();
    EXPECT_EQ(r.Status(), 200u);
    std::string body;
    ASSERT_EQ(r.ReadAll(body), 0u);
    EXPECT_EQ(body, vtest::ExpectedBytes(5000, 2));
    auto log = Py().RequestLog(tag);
    // A lower bound and not an exact count, because NTLM needs more than one round trip to log in.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.back().auth, "ok");
    // NTLM authenticates the connection and not the single request, so a leg on a new connection
    // would have to start over.
    for (auto& e : log) EXPECT_EQ(e.conn, log[0].conn) << "every leg on one connection";
    // Secrets never show in a notification.
    for (auto& e : r.rec.Events()) EXPECT_EQ(N(e.text).find("s3cret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Schemes, HttpAuth,
                         ::testing::Values(AuthCase{"basic", "/auth/basic", WINHTTP_AUTH_SCHEME_BASIC},
                                           AuthCase{"digest", "/auth/digest", WINHTTP_AUTH_SCHEME_DIGEST},
                                           AuthCase{"ntlm", "/auth/ntlm", WINHTTP_AUTH_SCHEME_NTLM}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpAuth, BasicSetBeforeTheFirstSendGoesPreemptively) {
    std::string tag = vtest::UniqueTag();
    Session s(L"127.0.0.1", Py().Port());
    Request r(s, W("/auth/basic?user=u&pass=p&tag=" + tag));
    ASSERT_TRUE(WinHttpSetCredentials(r.h, WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_BASIC, L"u", L"p", nullptr));
    ASSERT_TRUE(r.Send());
    ASSERT_TRUE(r.Receive());
    EXPECT_EQ(r.Status(), 200u);
    auto log = Py().RequestLog(tag);
    // A single entry, already marked ok, shows that the credentials went with the first request
    // and no 401 round trip was spent.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].auth, "ok");
}

TEST(HttpAuth, WrongCredentialsEndInTheChallenge) {
    Session s(L"127.0.0.1", Py().Port());
    for (DWORD scheme : {WINHTTP_AUTH_SCHEME_BASIC, WINHTTP_AUTH_SCHEME_DIGEST, WINHTTP_AUTH_SCHEME_NTLM}) {
        const char* path = scheme == WINHTTP_AUTH_SCHEME_BASIC ? "/auth/basic" : scheme == WINHTTP_AUTH_SCHEME_DIGEST ? "/auth/digest" : "/auth/ntlm";
        Request r(s, W(std::string(path) + "?user=u&pass=p"));
        ASSERT_TRUE(WinHttpSetCredentials(r.h, WINHTTP_AUTH_TARGET_SERVER, scheme, L"u", L"wrong", nullptr));
        ASSERT_TRUE(r.Send()) << GetLastError();
        ASSERT_TRUE(r.Receive()) << GetLastError();
        // Refused credentials are no API failure: Receive succeeds, and the caller gets the 401
        // together with its readable body.
        EXPECT_EQ(r.Status(), 401u) << scheme;
        std::string body;
        EXPECT_EQ(r.ReadAll(body), 0u);
        EXPECT_NE(body.find("authentication required"), std::string::npos) << body;
    }
}

TEST(HttpAuth, SchemesAndPassport) {
    Session s(L"127.0.0.1", Py().Port());
    Request r(s, L"/auth/basic?offer=Negotiate,NTLM,Passport,Digest,Basic");
    ASSERT_TRUE(r.Send());
    ASSERT_TRUE(r.Receive());
    ASSERT_EQ(r.Status(), 401u);
    DWORD supported = 0, first = 0, target = 0;
    ASSERT_TRUE(WinHttpQueryAuthSchemes(r.h, &supported, &first, &target));
    // The five scheme bits make 0x1F; without Passport's 0x04 that leaves 0x1B.
    EXPECT_EQ(supported, 0x1Fu & ~WINHTTP_AUTH_SCHEME_PASSPORT);  // offered, but it cannot be answered
    EXPECT_EQ(first, WINHTTP_AUTH_SCHEME_NEGOTIATE);
    EXPECT_FALSE(WinHttpSetCredentials(r.h, WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_PASSPORT, L"u", L"p", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(WinHttpSetCredentials(r.h, 7, WINHTTP_AUTH_SCHEME_BASIC, L"u", L"p", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(HttpAuth, CredentialTextThatCouldBreakTheHeaderIsRefused) {
    Session s(L"127.0.0.1", Py().Port());
    // Basic joins name and password with a colon and the server splits at the first one, so the
    // name a:b would be read as a. A colon in the password does no harm, and Digest accepts one in
    // the name. CR or LF is refused in either text, whichever scheme a row uses.
    const struct {
        DWORD target, scheme;
        const wchar_t *user, *password;
        bool accepted;
    } cases[] = {
        {WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_DIGEST, L"alice", L"pw", true},
        {WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_DIGEST, L"a:b", L"pw", true},
        {WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_BASIC, L"alice", L"p:w", true},
        {WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_DIGEST, L"alice\r\nX-Injected: 1", L"pw", false},
        {WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_NTLM, L"alice", L"pw\n", false},
        {WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, L"\ralice", L"pw", false},
        {WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_BASIC, L"a:b", L"pw", false},
        {WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, L"a:b", L"pw", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "user " << testing::PrintToString(std::wstring(c.user)));
        Request r(s, L"/hello");
        EXPECT_EQ(WinHttpSetCredentials(r.h, c.target, c.scheme, c.user, c.password, nullptr) != FALSE, c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        }
    }
}

// ---- redirects

struct RedirectCase {
    const char* name;
    int code;
    const wchar_t* verb;
    const char* finalMethod;
    // When false, the target must report a length of 0: the body is dropped along with the
    // original method.
    bool bodyAgain;
};

class HttpRedirect : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(HttpRedirect, FollowedWithTheRightMethodAndBody) {
    const RedirectCase& c = GetParam();
    std::string tag = vtest::UniqueTag();
    std::string target = "/upload?tag=" + tag;
    Session s(L"127.0.0.1", Py().Port());
    Request r(s, W("/redirect?code=" + std::to_string(c.code) + "&tag=" + tag + "&to=" + vtest::UrlEncode(target)), c.verb);
    std::string data = "payload-" + tag;
    ASSERT_TRUE(r.Send(L"", data)) << GetLastError();
    ASSERT_TRUE(r.Receive()) << GetLastError();
    EXPECT_EQ(r.Status(), 200u);
    std::string body;
    ASSERT_EQ(r.ReadAll(body), 0u);
    auto report = vtest::ParseUploadReport(body);
    EXPECT_EQ(report.method, c.finalMethod);
    EXPECT_EQ(report.length, c.bodyAgain ? data.size() : 0u);
    std::vector<std::wstring> redirects;
    for (auto& e : r.rec.Events())
        if (e.status == WINHTTP_CALLBACK_STATUS_REDIRECT) redirects.push_back(e.text);
    ASSERT_EQ(redirects.size(), 1u);
    // The target was given as a bare path, but the notification must carry the full URL.
    EXPECT_EQ(N(redirects[0]), Py().Url(target));
    auto log = Py().RequestLog(tag);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].conn, log[1].conn);
}

// 301 and 302 turn POST into GET and 303 turns PUT into GET, while 307 and 308 repeat both method
// and body.
INSTANTIATE_TEST_SUITE_P(Codes, HttpRedirect,
                         ::testing::Values(RedirectCase{"c301", 301, L"POST", "GET", false},
                                           RedirectCase{"c302", 302, L"POST", "GET", false},
                                           RedirectCase{"c303", 303, L"PUT", "GET", false},
                                           RedirectCase{"c307", 307, L"POST", "POST", true},
                                           RedirectCase{"c308", 308, L"PUT", "PUT", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpRedirect, ChainLoopAndDisabled) {
    Session s(L"127.0.0.1", Py().Port());
    {
        Request r(s, L"/redirect?hops=10&to=%2Fhello");
        ASSERT_TRUE(r.Send());
        ASSERT_TRUE(r.Receive()) << GetLastError();
        EXPECT_EQ(r.Status(), 200u);
        EXPECT_EQ(r.rec.Count(WINHTTP_CALLBACK_STATUS_REDIRECT), 10u);
    }
    {
        // Ten redirects are still followed and an eleventh is not, so the limit is 10. Send
        // succeeds even then; the error comes from Receive.
        Request r(s, L"/redirect?hops=11&to=%2Fhello");
        ASSERT_TRUE(r.Send());
        EXPECT_FALSE(r.Receive());
        EXPECT_EQ(GetLastError(), ERROR_WINHTTP_REDIRECT_FAILED);
    }
    {
        Request r(s, L"/redirect?loop=1");
        ASSERT_TRUE(r.Send());
        EXPECT_FALSE(r.Receive());
        EXPECT_EQ(GetLastError(), ERROR_WINHTTP_REDIRECT_FAILED);
    }
    {
        // With redirects off the 301 itself is the answer: Location comes back as the relative
        // path, not resolved, and the body can be read.
        Request r(s, L"/redirect?code=301&to=%2Fhello");
        DWORD off = WINHTTP_DISABLE_REDIRECTS;
        ASSERT_TRUE(WinHttpSetOption(r.h, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off));
        ASSERT_TRUE(r.Send());
        ASSERT_TRUE(r.Receive());
        EXPECT_EQ(r.Status(), 301u);
        EXPECT_EQ(r.Header(L"Location").value_or(L""), L"/hello");
        EXPECT_EQ(r.rec.Count(WINHTTP_CALLBACK_STATUS_REDIRECT), 0u);
        std::string body;
        EXPECT_EQ(r.ReadAll(body), 0u);
        EXPECT_EQ(body, "redirect to /hello\n");
    }
}

TEST(HttpRedirect, CredentialsStayWithTheirHost) {
    std::string tag = vtest::UniqueTag();
    Session s(L"127.0.0.1", Py().Port());
    Request r(s, W("/redirect?tag=" + tag + "&to=" + vtest::UrlEncode(Py().LocalhostUrl("/hello?tag=" + tag))));
    ASSERT_TRUE(WinHttpSetCredentials(r.h, WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_BASIC, L"u", L"p", nullptr));
    ASSERT_TRUE(r.Send());
    ASSERT_TRUE(r.Receive()) << GetLastError();
    EXPECT_EQ(r.Status(), 200u);
    auto log = Py().RequestLog(tag);
    ASSERT_EQ(log.size(), 2u);
    // Shows that the credentials were really in use on the first hop; otherwise their absence on
    // the second would prove nothing.
    EXPECT_TRUE(log[0].HasHeader("Authorization"));
    EXPECT_FALSE(log[1].HasHeader("Authorization"));
    EXPECT_EQ(log[1].Header("Host"), "localhost:" + std::to_string(Py().Port()));
}

// The request tells whether it is at the origin it was opened for by the rule that sends
// or withholds its credentials: the server's log shows the same verdict.
TEST(HttpRedirect, AtOpenedOriginAsCredentialsGo) {
    const std::string port = std::to_string(Py().Port());
    const struct {
        const char* name;
        std::string to;  // with the tag appended
        bool atOrigin;
    } cases[] = {
        {"same place", "/hello?tag=", true},
        {"another host name", Py().LocalhostUrl("/hello?tag="), false},
        {"the address in short form", "http://127.1:" + port + "/hello?tag=", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = vtest::UniqueTag();
        Session s(L"127.0.0.1", Py().Port());
        Request r(s, W("/redirect?tag=" + tag + "&to=" + vtest::UrlEncode(c.to + tag)));
        BOOL at = FALSE;
        ASSERT_TRUE(QueryRequestAtOpenedOrigin(r.h, &at)) << GetLastError();
        EXPECT_TRUE(at);  // before the send: the opened URL itself
        ASSERT_TRUE(WinHttpSetCredentials(r.h, WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_BASIC, L"u", L"p", nullptr));
        ASSERT_TRUE(r.Send());
        ASSERT_TRUE(r.Receive()) << GetLastError();
        EXPECT_EQ(r.Status(), 200u);
        // Starts from the wrong answer, so a call that succeeds without writing the value is
        // caught.
        at = !c.atOrigin;
        ASSERT_TRUE(QueryRequestAtOpenedOrigin(r.h, &at)) << GetLastError();
        EXPECT_EQ(at != FALSE, c.atOrigin);
        const auto log = Py().RequestLog(tag);
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[1].HasHeader("Authorization"), c.atOrigin);
    }
}

TEST(HttpRedirect, AtOpenedOriginRefusesWhatIsNoRequest) {
    Session s(L"127.0.0.1", Py().Port());
    Request r(s, L"/hello");
    EXPECT_FALSE(QueryRequestAtOpenedOrigin(r.h, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    BOOL at = TRUE;
    // An open handle of another kind gives the wrong type error, whereas the closed request handle
    // further down gives ERROR_INVALID_HANDLE.
    EXPECT_FALSE(QueryRequestAtOpenedOrigin(s.connect, &at));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE));
    const HINTERNET closed = r.h;
    r.Close();
    EXPECT_FALSE(QueryRequestAtOpenedOrigin(closed, &at));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(at);  // untouched on failure
}

}  // namespace

namespace {

// A body sent again after a challenge: as optional data, or written after the send.
struct AuthUploadCase {
    const char* name;
    std::string path;
    DWORD scheme;
    // 20000 sends the whole body with the request, 0 leaves it all to the writes, and 1000 splits
    // it.
    size_t optional;  // of 20000 bytes; the rest goes by WinHttpWriteData
};

class HttpAuthUpload : public ::testing::TestWithParam<AuthUploadCase> {};

// The same exchange runs twice, first to be told 401 and then with credentials. The caller hands
// over the whole body both times, so the writes have to follow the second send as well.
TEST_P(HttpAuthUpload, BodyArrivesWholeAfterTheAnswer) {
    const AuthUploadCase& c = GetParam();
    const std::string data = vtest::ExpectedBytes(20000, 21);
    std::string tag = vtest::UniqueTag();
    Session s(L"127.0.0.1", Py().Port());
    Request r(s, W(c.path + "?user=bob&pass=pw&tag=" + tag), L"POST");
    // Stops at the first call that fails, so that GetLastError in the assertion tells of that
    // call.
    auto exchange = [&] {
        if (!r.Send(L"", data.substr(0, c.optional), static_cast<DWORD>(data.size()))) return false;
        // Starts after the optional part: with 1000 bytes sent, the 19000 left go as 8096, 8096
        // and 2808; with 20000 the loop does not run.
        for (size_t at = c.optional; at < data.size(); at += 8096) {
            DWORD n = 0, k = static_cast<DWORD>(std::min<size_t>(8096, data.size() - at));
            if (!WinHttpWriteData(r.h, data.data() + at, k, &n)) return false;
        }
        return r.Receive();
    };
    ASSERT_TRUE(exchange()) << GetLastError();
    ASSERT_EQ(r.Status(), 401u);
    ASSERT_TRUE(WinHttpSetCredentials(r.h, WINHTTP_AUTH_TARGET_SERVER, c.scheme, L"bob", L"pw", nullptr));
    ASSERT_TRUE(exchange()) << GetLastError();
    ASSERT_EQ(r.Status(), 200u);
    std::string body;
    ASSERT_EQ(r.ReadAll(body), 0u);
    auto report = vtest::ParseUploadReport(body);
    EXPECT_EQ(report.length, data.size());
    EXPECT_EQ(report.sha256, vtest::Sha256Hex(data));
    EXPECT_EQ(report.auth, "ok");
}

INSTANTIATE_TEST_SUITE_P(Schemes, HttpAuthUpload,
                         ::testing::Values(AuthUploadCase{"basicoptional", "/auth/basic", WINHTTP_AUTH_SCHEME_BASIC, 20000},
                                           AuthUploadCase{"basicwritten", "/auth/basic", WINHTTP_AUTH_SCHEME_BASIC, 0},
                                           AuthUploadCase{"digestoptional", "/auth/digest", WINHTTP_AUTH_SCHEME_DIGEST, 20000},
                                           AuthUploadCase{"digestwritten", "/auth/digest", WINHTTP_AUTH_SCHEME_DIGEST, 1000},
                                           AuthUploadCase{"ntlmoptional", "/auth/ntlm", WINHTTP_AUTH_SCHEME_NTLM, 20000},
                                           AuthUploadCase{"ntlmwritten", "/auth/ntlm", WINHTTP_AUTH_SCHEME_NTLM, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpDownloadHead, HeadHasHeadersAndNoBody) {
    Session s(L"127.0.0.1", Py().Port());
    Request r(s, L"/bytes?size=5000", L"HEAD");
    ASSERT_TRUE(r.Send());
    ASSERT_TRUE(r.Receive());
    EXPECT_EQ(r.Status(), 200u);
    // This is the size a GET would deliver. ReadAll must still end with success and no data, and
    // not wait for those 5000 bytes.
    EXPECT_EQ(r.Header(L"Content-Length").value_or(L""), L"5000");
    std::string body;
    EXPECT_EQ(r.ReadAll(body), 0u);
    EXPECT_TRUE(body.empty());
}

}  // namespace
