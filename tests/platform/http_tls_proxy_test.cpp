// TLS verification with WinHTTP's secure-failure flags, and proxies (squid): named,
// bypassed, with proxy authentication over plain HTTP and over CONNECT.
#include <cstdlib>

#include "http_client.h"
#include "servers.h"

using namespace htest;

namespace {

// Checks certificate verification and proxy use by comparing what the client reports with what the
// origin server or squid saw. A process-wide environment first points the trust settings at the
// test CA and http_proxy at a squid without authentication. The TLS cases then start a server with
// the chosen certificate and expect either a whole exchange or one secure-failure notification.
// The proxy tests tag their requests, so that the origin's log shows whether and how a request
// arrived.
class TrustTestCa : public ::testing::Environment {
public:
    void SetUp() override {
        // Before any layer thread exists: verification reads this per transfer.
        setenv("SSL_CERT_FILE", vtest::TestCerts::Shared().CaFile().c_str(), 1);
        // OpenSSL also looks for CAs in this directory, so an inherited value could make the
        // outcome depend on the machine.
        unsetenv("SSL_CERT_DIR");
        // WINHTTP_ACCESS_TYPE_DEFAULT_PROXY reads the environment, as curl does.
        setenv("http_proxy", vtest::Squid::SharedNoAuth().ProxyUrl().c_str(), 1);
        // An inherited exclusion in either spelling could send loopback requests straight to the
        // origin and defeat the default-proxy test.
        unsetenv("no_proxy");
        unsetenv("NO_PROXY");
    }
};
// Registered during static initialisation, hence before RUN_ALL_TESTS. GoogleTest takes ownership
// of the object, so it must not be deleted here, and its SetUp applies to the whole test program.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new TrustTestCa);

struct TlsCase {
    const char* name;
    vtest::CertKind kind;
    // The name the client connects to and also the one the certificate is checked against.
    const wchar_t* host;
    DWORD flags;  // 0: the request succeeds
};

class HttpTls : public ::testing::TestWithParam<TlsCase> {};

TEST_P(HttpTls, VerificationAndFlags) {
    const TlsCase& c = GetParam();
    vtest::PythonServerOptions options;
    options.tls = c.kind;
    options.altPort = false;
    vtest::PythonServer server(options);
    Session s(c.host, server.Port());
    Request r(s, L"/hello", nullptr, WINHTTP_FLAG_SECURE);
    // The TLS handshake takes place within Send, so a bad certificate fails here. The result is
    // kept because the good and bad cases expect opposite values.
    bool sent = r.Send();
    if (c.flags == 0) {
        ASSERT_TRUE(sent) << GetLastError();
        ASSERT_TRUE(r.Receive());
        EXPECT_EQ(r.Status(), 200u);
        std::string body;
        EXPECT_EQ(r.ReadAll(body), 0u);
        EXPECT_EQ(body, "hello from vantrel-testserver\n");
        EXPECT_EQ(r.rec.Count(WINHTTP_CALLBACK_STATUS_SECURE_FAILURE), 0u);
        return;
    }
    EXPECT_FALSE(sent);
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_SECURE_FAILURE);
    auto events = r.rec.Events();
    size_t found = 0;
    for (auto& e : events)
        if (e.status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE) {
            ++found;
            // Just the expected bits are required; a certificate that fails for further reasons as
            // well still passes.
            EXPECT_EQ(e.value & c.flags, c.flags) << std::hex << e.value;
        }
    EXPECT_EQ(found, 1u);
}

// The Good certificate is used with both the address and localhost, so it has to be valid for each
// of them.
INSTANTIATE_TEST_SUITE_P(Certs, HttpTls,
                         ::testing::Values(TlsCase{"good", vtest::CertKind::Good, L"127.0.0.1", 0},
                                           TlsCase{"goodname", vtest::CertKind::Good, L"localhost", 0},
                                           TlsCase{"expired", vtest::CertKind::Expired, L"127.0.0.1", WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID},
                                           TlsCase{"wronghost", vtest::CertKind::WrongHost, L"127.0.0.1", WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID},
                                           TlsCase{"selfsigned", vtest::CertKind::SelfSigned, L"127.0.0.1", WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpTls, HttpsToHttpRedirectIsNotFollowed) {
    auto& tls = vtest::PythonServer::SharedTls();
    auto& plain = vtest::PythonServer::Shared();
    Session s(L"127.0.0.1", tls.Port());
    // The target is itself a URL, so it is encoded to stay a single query value.
    Request r(s, W("/redirect?to=" + vtest::UrlEncode(plain.Url("/hello"))), nullptr, WINHTTP_FLAG_SECURE);
    ASSERT_TRUE(r.Send()) << GetLastError();
    ASSERT_TRUE(r.Receive());
    // The caller gets the 302 itself as the final response; moving from HTTPS to plain HTTP would
    // drop the encryption without asking.
    EXPECT_EQ(r.Status(), 302u);
    EXPECT_EQ(r.rec.Count(WINHTTP_CALLBACK_STATUS_REDIRECT), 0u);
}

// ---- proxies

struct ProxyCase {
    const char* name;
    bool secure;
};

class HttpProxy : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(HttpProxy, ChallengeThenCredentials) {
    const ProxyCase& c = GetParam();
    auto& squid = vtest::Squid::Shared();
    auto& origin = c.secure ? vtest::PythonServer::SharedTls() : vtest::PythonServer::Shared();
    std::string tag = vtest::UniqueTag();
    // The bare host and port serve both cases, whereas an entry starting with "http=", as in the
    // bypass test, is limited to plain HTTP.
    Session s(L"127.0.0.1", origin.Port(), false, WINHTTP_ACCESS_TYPE_NAMED_PROXY, W(squid.HostPort()));
    Request r(s, W("/bytes?size=3000&seed=6&tag=" + tag), nullptr, c.secure ? WINHTTP_FLAG_SECURE : 0);
    ASSERT_TRUE(r.Send()) << GetLastError();
    ASSERT_TRUE(r.Receive()) << GetLastError();
    // In the connect case this is squid's answer to CONNECT, before any TLS with the origin. It
    // still arrives as an ordinary response, so Send and Receive succeed.
    ASSERT_EQ(r.Status(), 407u);
    DWORD supported = 0, first = 0, target = 0;
    // This works from the challenge just received, so it comes after Receive. The target tells
    // whether the proxy or the server is asking, and the credentials must be set for that same
    // side.
    ASSERT_TRUE(WinHttpQueryAuthSchemes(r.h, &supported, &first, &target));
    EXPECT_TRUE(supported & WINHTTP_AUTH_SCHEME_BASIC);
    EXPECT_EQ(target, WINHTTP_AUTH_TARGET_PROXY);
    ASSERT_TRUE(WinHttpSetCredentials(r.h, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                                      W(squid.User()).c_str(), W(squid.Password()).c_str(), nullptr));
    ASSERT_TRUE(r.Send()) << GetLastError();
    ASSERT_TRUE(r.Receive()) << GetLastError();
    EXPECT_EQ(r.Status(), 200u);
    std::string body;
    ASSERT_EQ(r.ReadAll(body), 0u);
    EXPECT_EQ(body, vtest::ExpectedBytes(3000, 6));
    auto log = origin.RequestLog(tag);
    ASSERT_EQ(log.size(), 1u);  // the origin saw only the authorised request
    // These credentials are meant for squid alone and must not travel on to the origin.
    EXPECT_FALSE(log[0].HasHeader("Proxy-Authorization"));
    // Through the proxy: squid forwards plain requests in its own form; a tunnel carries TLS.
    if (c.secure)
        EXPECT_TRUE(log[0].tls);
    else
        EXPECT_TRUE(log[0].HasHeader("Via")) << log[0].target;
}

INSTANTIATE_TEST_SUITE_P(Schemes, HttpProxy,
                         ::testing::Values(ProxyCase{"http", false}, ProxyCase{"connect", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpProxy, BypassListGoesDirect) {
    auto& squid = vtest::Squid::SharedNoAuth();
    auto& origin = vtest::PythonServer::Shared();
    std::string tag = vtest::UniqueTag();
    HINTERNET session = WinHttpOpen(L"t", WINHTTP_ACCESS_TYPE_NAMED_PROXY, W("http=" + squid.HostPort()).c_str(),
                                    L"localhost; 127.0.0.*", 0);
    ASSERT_NE(session, nullptr);
    HINTERNET connect = WinHttpConnect(session, L"127.0.0.1", static_cast<INTERNET_PORT>(origin.Port()), 0);
    HINTERNET request = WinHttpOpenRequest(connect, nullptr, W("/hello?tag=" + tag).c_str(), nullptr, nullptr, nullptr, 0);
    ASSERT_TRUE(WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0));
    ASSERT_TRUE(WinHttpReceiveResponse(request, nullptr));
    // Handles are closed from child to parent: request, connection, session.
    WinHttpCloseHandle(request);
    WinHttpCloseHandle(connect);
    WinHttpCloseHandle(session);
    auto log = origin.RequestLog(tag);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].target.rfind("/hello", 0), 0u) << "origin form: not through a proxy";
    // The path in the origin's log is not enough by itself, since a proxy also forwards a bare
    // path; squid's log must not contain the tag either.
    EXPECT_EQ(squid.AccessLog().find(tag), std::string::npos);
}

TEST(HttpProxy, DefaultProxyComesFromTheEnvironment) {
    auto& origin = vtest::PythonServer::Shared();
    // The http_proxy variable stays set for both passes, so the second one shows that NO_PROXY
    // ignores it.
    for (DWORD access : {WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_ACCESS_TYPE_NO_PROXY}) {
        std::string tag = vtest::UniqueTag();
        Session s(L"127.0.0.1", origin.Port(), false, access);
        Request r(s, W("/hello?tag=" + tag));
        ASSERT_TRUE(r.Send()) << GetLastError();
        ASSERT_TRUE(r.Receive());
        EXPECT_EQ(r.Status(), 200u);
        auto log = origin.RequestLog(tag);
        ASSERT_EQ(log.size(), 1u);
        // One comparison covers both passes: Via must be present with the default proxy and absent
        // without one.
        EXPECT_EQ(log[0].HasHeader("Via"), access == WINHTTP_ACCESS_TYPE_DEFAULT_PROXY) << access;
    }
}

TEST(HttpProxy, MalformedListIsRefusedAtOpen) {
    // The entry names a scheme but no proxy. It has to fail when the session is opened, not at the
    // first request.
    EXPECT_EQ(WinHttpOpen(L"t", WINHTTP_ACCESS_TYPE_NAMED_PROXY, L"http=", nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
