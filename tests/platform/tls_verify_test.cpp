// ApplyTlsOptions against real HTTPS servers on loopback with certificates made at test
// time (vtest::TestCerts): which transfers pass, and which secure-failure flags a failed
// handshake leaves behind.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "platform/http/curl_errors.h"
#include "platform/http/tls_verify.h"
#include "platform/winhttp.h"
#include "support/servers.h"

namespace {

using vantrel::http::ApplyTlsOptions;
using vantrel::http::TlsVerifyState;
using vtest::CertKind;

constexpr DWORD kCa = WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA;
constexpr DWORD kDate = WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID;
constexpr DWORD kName = WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;

vtest::PythonServer& ServerWith(CertKind kind) {
    static std::map<CertKind, std::unique_ptr<vtest::PythonServer>> servers;
    auto& s = servers[kind];
    if (!s) {
        vtest::PythonServerOptions options;
        options.tls = kind;
        options.altPort = false;
        s = std::make_unique<vtest::PythonServer>(options);
    }
    return *s;
}

// How the trust store is given, through OpenSSL's environment convention.
enum class Trust { CaFile, CaDir, OtherCa };

void SetTrust(Trust trust) {
    const auto& certs = vtest::TestCerts::Shared();
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    switch (trust) {
    case Trust::CaFile: setenv("SSL_CERT_FILE", certs.CaFile().c_str(), 1); break;
    case Trust::CaDir:
        // A file that trusts nothing of ours, so only the directory can make the chain.
        setenv("SSL_CERT_FILE", certs.CertFile(CertKind::SelfSigned).c_str(), 1);
        setenv("SSL_CERT_DIR", certs.CaDir().c_str(), 1);
        break;
    case Trust::OtherCa: setenv("SSL_CERT_FILE", certs.CertFile(CertKind::SelfSigned).c_str(), 1); break;
    }
}

size_t Collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

struct Result {
    CURLcode code;
    std::string body;
};

// One GET of /hello. urlHost is what the URL names (resolved to 127.0.0.1 by curl itself for
// names other than the loopback ones), state->host what the certificate must match.
Result Fetch(CURL* easy, int port, const std::string& urlHost, TlsVerifyState* state, bool fresh = false) {
    Result r{};
    std::string url = "https://" + urlHost + ":" + std::to_string(port) + "/hello";
    std::string pin = urlHost + ":" + std::to_string(port) + ":127.0.0.1";
    curl_slist* resolve = curl_slist_append(nullptr, pin.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
    ApplyTlsOptions(easy, state);
    r.code = curl_easy_perform(easy);
    curl_easy_setopt(easy, CURLOPT_RESOLVE, nullptr);
    curl_slist_free_all(resolve);
    return r;
}

struct Case {
    const char* what;
    CertKind cert;
    Trust trust;
    const char* urlHost;
    const char* checkHost;
    DWORD flags;  // 0: the transfer must succeed
};

const Case kCases[] = {
    {"good by IP", CertKind::Good, Trust::CaFile, "127.0.0.1", "127.0.0.1", 0},
    {"good by name", CertKind::Good, Trust::CaFile, "localhost", "localhost", 0},
    {"good by name, any case", CertKind::Good, Trust::CaFile, "localhost", "LocalHost", 0},
    {"good through the CA directory", CertKind::Good, Trust::CaDir, "127.0.0.1", "127.0.0.1", 0},
    {"good, CA not trusted", CertKind::Good, Trust::OtherCa, "127.0.0.1", "127.0.0.1", kCa},
    {"good, other name", CertKind::Good, Trust::CaFile, "127.0.0.1", "example.invalid", kName},
    {"good, other IP", CertKind::Good, Trust::CaFile, "127.0.0.1", "127.0.0.2", kName},
    {"good, no name at all", CertKind::Good, Trust::CaFile, "127.0.0.1", "", kName},
    {"expired", CertKind::Expired, Trust::CaFile, "127.0.0.1", "127.0.0.1", kDate},
    {"expired and other name", CertKind::Expired, Trust::CaFile, "127.0.0.1", "example.invalid", kDate | kName},
    {"expired through the CA directory", CertKind::Expired, Trust::CaDir, "localhost", "localhost", kDate},
    {"wrong host", CertKind::WrongHost, Trust::CaFile, "127.0.0.1", "127.0.0.1", kName},
    {"wrong host by name", CertKind::WrongHost, Trust::CaFile, "localhost", "localhost", kName},
    {"its own host", CertKind::WrongHost, Trust::CaFile, "example.invalid", "example.invalid", 0},
    {"self-signed", CertKind::SelfSigned, Trust::CaFile, "127.0.0.1", "127.0.0.1", kCa},
    {"self-signed and other name", CertKind::SelfSigned, Trust::CaFile, "localhost", "example.invalid", kCa | kName},
};

TEST(TlsVerify, FlagsForEachCertificate) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        SetTrust(c.trust);
        CURL* easy = curl_easy_init();
        ASSERT_NE(easy, nullptr);
        TlsVerifyState state;
        state.host = c.checkHost;
        state.flags = 0xdead0000u;  // stale flags from an earlier handshake must not survive
        Result r = Fetch(easy, ServerWith(c.cert).Port(), c.urlHost, &state);
        curl_easy_cleanup(easy);
        EXPECT_EQ(state.flags, c.flags);
        if (c.flags == 0) {
            EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
            EXPECT_EQ(r.body, "hello from vantrel-testserver\n");
        } else {
            EXPECT_EQ(r.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(r.code);
            EXPECT_EQ(vantrel::http::WinHttpErrorFromCurl(r.code), ERROR_WINHTTP_SECURE_FAILURE);
            EXPECT_TRUE(r.body.empty());
        }
    }
}

// With a session cache a new connection would resume the first handshake and never show
// the certificate again, so a changed name would go unchecked.
TEST(TlsVerify, EveryNewConnectionIsVerified) {
    SetTrust(Trust::CaFile);
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    int port = ServerWith(CertKind::Good).Port();
    TlsVerifyState state;
    state.host = "127.0.0.1";
    EXPECT_EQ(Fetch(easy, port, "127.0.0.1", &state, true).code, CURLE_OK);
    EXPECT_EQ(state.flags, 0u);
    state.host = "example.invalid";
    EXPECT_EQ(Fetch(easy, port, "127.0.0.1", &state, true).code, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(state.flags, kName);
    state.host = "127.0.0.1";
    EXPECT_EQ(Fetch(easy, port, "127.0.0.1", &state, true).code, CURLE_OK);
    EXPECT_EQ(state.flags, 0u);
    curl_easy_cleanup(easy);
}

// A reused connection has no handshake; the flags of the one that made it stay.
TEST(TlsVerify, ReusedConnectionKeepsItsVerdict) {
    SetTrust(Trust::CaFile);
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    int port = ServerWith(CertKind::Good).Port();
    TlsVerifyState state;
    state.host = "localhost";
    ASSERT_EQ(Fetch(easy, port, "localhost", &state).code, CURLE_OK);
    long connects = -1;
    ASSERT_EQ(Fetch(easy, port, "localhost", &state).code, CURLE_OK);
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    EXPECT_EQ(connects, 0);
    EXPECT_EQ(state.flags, 0u);
    curl_easy_cleanup(easy);
}

}  // namespace
