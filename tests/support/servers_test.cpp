// Checks the fixtures themselves with plain libcurl: what the Python server
// sends and what its log and reports say must agree with what curl saw.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "servers.h"

namespace {

// Exercises the fixtures end to end through libcurl. Fetch turns a Req into one transfer and
// returns curl's code, the last status, the headers and the body in a Result. Tests compare these
// with bytes computed by ExpectedBytes and with the server's own log, where a unique tag in the
// URL picks out the requests of one exchange. The same pattern covers nginx, squid and Apache with
// Kerberos; the remaining tests check virtual displays, temp files, and that servers end when the
// process owning them is killed.
struct Result {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
};

// Serves as both body and header callback. It must return the full byte count, because curl treats
// any other number as a write error and aborts the transfer.
size_t Collect(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

// The order of the fields matters: some tests fill them by position (url, range, userpwd), and
// designated initializers must follow declaration order too. Empty strings mean that Fetch leaves
// the matching option unset.
struct Req {
  std::string url{};
  std::string range{};
  std::string userpwd{};
  long auth = CURLAUTH_BASIC;
  std::string upload{};  // POST body when non-empty
  std::string caFile{};
  std::string proxy{}, proxyUserPwd{};
  long proxyAuth = CURLAUTH_BASIC;
};

// Each call uses a new handle and so a new connection; no authentication state or cookies carry
// over from an earlier call.
Result Fetch(const Req& r) {
  Result out;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  // curl passes the header lines of every response in the exchange, so after an authentication
  // round trip out.headers holds the 401 or 407 challenge as well as the final answer.
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &out.headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  // "*" turns proxies off for all hosts, so a proxy variable in the environment cannot divert
  // these loopback requests.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (!r.range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, r.range.c_str());
  if (!r.userpwd.empty()) {
    curl_easy_setopt(h, CURLOPT_USERPWD, r.userpwd.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, r.auth);
  }
  if (!r.upload.empty()) {
    // curl keeps only the pointer, so r.upload has to live until the transfer is done. The
    // explicit size is needed because the data is binary and curl would otherwise stop at the
    // first zero byte.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.upload.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.upload.size()));
  }
  if (!r.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, r.caFile.c_str());
  if (!r.proxy.empty()) {
    // Undoes the "*" above, which would otherwise bypass the proxy set on the next line.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    curl_easy_setopt(h, CURLOPT_PROXY, r.proxy.c_str());
    if (!r.proxyUserPwd.empty()) {
      curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, r.proxyUserPwd.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYAUTH, r.proxyAuth);
    }
  }
  out.code = curl_easy_perform(h);
  // Stays 0 when no final response arrived, as after a failed TLS handshake or a refused CONNECT.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(h);
  return out;
}

TEST(PythonServer, BodyMatchesExpectedDigest) {
  auto& server = vtest::PythonServer::Shared();
  // Across a segment boundary of the body function, plain and chunked.
  for (const char* extra : {"", "&chunked=1"}) {
    Result r = Fetch({server.Url("/bytes?size=1500000&seed=42" + std::string(extra))});
    ASSERT_EQ(r.code, CURLE_OK) << extra;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), 1500000u);
    EXPECT_EQ(vtest::Sha256Hex(r.body), vtest::ExpectedBytesSha256(1500000, 42)) << extra;
  }
  // Guards the digest checks above: a body function that ignored its seed would produce equal
  // digests here.
  EXPECT_NE(vtest::ExpectedBytesSha256(1000, 1), vtest::ExpectedBytesSha256(1000, 2));
}

TEST(PythonServer, RangeAndItsRefusals) {
  auto& server = vtest::PythonServer::Shared();
  // Both ends of a range are inclusive, so this asks for 1049999 - 1048000 + 1 = 2000 bytes, the
  // length and offset given to ExpectedBytes below.
  Result r = Fetch({server.Url("/bytes?size=3000000&seed=7"), "1048000-1049999"});
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 206);
  EXPECT_NE(r.headers.find("Content-Range: bytes 1048000-1049999/3000000"), std::string::npos) << r.headers;
  EXPECT_EQ(r.body, vtest::ExpectedBytes(2000, 7, 1048000));

  Result ignored = Fetch({server.Url("/bytes?size=100&seed=7&norange=1"), "10-19"});
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(ignored.body, vtest::ExpectedBytes(100, 7));

  Result beyond = Fetch({server.Url("/bytes?size=100"), "100-"});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_NE(beyond.headers.find("Content-Range: bytes */100"), std::string::npos) << beyond.headers;
}

TEST(PythonServer, CutBodyIsShortAndReported) {
  Result r = Fetch({vtest::PythonServer::Shared().Url("/bytes?size=10000&cut=4000")});
  // curl reports a partial file when fewer bytes arrive than the response announced; the 4000 that
  // did arrive are still delivered to the callback.
  EXPECT_EQ(r.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(r.body.size(), 4000u);
}

TEST(PythonServer, UploadReportsLengthAndDigest) {
  auto& server = vtest::PythonServer::Shared();
  std::string tag = vtest::UniqueTag();
  std::string data = vtest::ExpectedBytes(300000, 9);
  Result r = Fetch({.url = server.Url("/upload?tag=" + tag), .upload = data});
  ASSERT_EQ(r.code, CURLE_OK);
  vtest::UploadReport report = vtest::ParseUploadReport(r.body);
  EXPECT_EQ(report.method, "POST");
  EXPECT_EQ(report.length, data.size());
  EXPECT_EQ(report.sha256, vtest::Sha256Hex(data));

  // The log is a second account of the same upload, so the digest the server sent to the client
  // must equal the one it recorded for this tag.
  auto log = server.RequestLog(tag);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/upload");
  EXPECT_EQ(log[0].Header("Content-Length"), std::to_string(data.size()));
  EXPECT_EQ(log[0].bodySha256, report.sha256);
  EXPECT_TRUE(log[0].bodyComplete);
}

struct AuthCase {
  const char* path;
  long curlAuth;
  const char* userpwd;
  long status;
  size_t requests;  // what the server's log holds for the exchange
};

TEST(PythonServer, AuthIsCheckedOnTheServer) {
  // Basic credentials go out with the first request, so even a wrong password costs one request.
  // Digest must first receive a challenge, and NTLM needs a negotiate message before its
  // authenticate message, which makes two requests each, whether the password is right or wrong.
  const AuthCase cases[] = {
      {"/auth/basic", CURLAUTH_BASIC, "alice:secret", 200, 1},  // preemptive
      {"/auth/basic", CURLAUTH_BASIC, "alice:wrong", 401, 1},
      {"/auth/digest", CURLAUTH_DIGEST, "alice:secret", 200, 2},
      {"/auth/digest", CURLAUTH_DIGEST, "alice:wrong", 401, 2},
      {"/auth/ntlm", CURLAUTH_NTLM, "alice:secret", 200, 2},
      {"/auth/ntlm", CURLAUTH_NTLM, "DOM\\alice:wrong", 401, 2},
  };
  auto& server = vtest::PythonServer::Shared();
  for (const AuthCase& c : cases) {
    std::string tag = vtest::UniqueTag();
    Result r = Fetch({.url = server.Url(std::string(c.path) + "?user=alice&pass=secret&tag=" + tag),
                      .userpwd = c.userpwd, .auth = c.curlAuth});
    SCOPED_TRACE(std::string(c.path) + " " + c.userpwd);
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, c.status);
    auto log = server.RequestLog(tag);
    ASSERT_EQ(log.size(), c.requests);
    // Only the last entry carries the verdict, since the first request of a two-step scheme is
    // merely challenged. Two letters are compared because a failure reads "fail:" plus a reason
    // that varies.
    EXPECT_EQ(log.back().auth.substr(0, 2), c.status == 200 ? "ok" : "fa") << log.back().auth;
    // Connection-bound handshakes stay on one connection.
    EXPECT_EQ(log.front().conn, log.back().conn);
  }
}

TEST(PythonServer, OfferListsSchemesInOrder) {
  Result r = Fetch({vtest::PythonServer::Shared().Url("/auth/basic?offer=Negotiate,NTLM,Passport,Basic")});
  EXPECT_EQ(r.status, 401);
  size_t n = r.headers.find("WWW-Authenticate: Negotiate");
  size_t t = r.headers.find("WWW-Authenticate: NTLM");
  size_t p = r.headers.find("WWW-Authenticate: Passport1.4");
  size_t b = r.headers.find("WWW-Authenticate: Basic realm=\"vantrel\"");
  // npos is the largest size_t, so once b is known to be found, the strict chain n < t < p < b
  // also proves that the other three were found.
  ASSERT_NE(b, std::string::npos) << r.headers;
  EXPECT_LT(n, t);
  EXPECT_LT(t, p);
  EXPECT_LT(p, b);
}

TEST(PythonServer, RedirectChainIsLogged) {
  auto& server = vtest::PythonServer::Shared();
  std::string tag = vtest::UniqueTag();
  std::string target = server.AltUrl("/bytes?size=5&tag=" + tag);
  // Uses its own handle because Fetch neither follows redirects nor returns their count.
  CURL* h = curl_easy_init();
  std::string body;
  // The target is percent-encoded so that its own "?" and "&" stay inside the "to" parameter
  // instead of being read as parameters of the redirect URL.
  std::string url = server.Url("/redirect?code=307&hops=3&tag=" + tag + "&to=" + vtest::UrlEncode(target));
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
  long redirects = 0;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
  curl_easy_cleanup(h);
  EXPECT_EQ(redirects, 3);
  EXPECT_EQ(body, vtest::ExpectedBytes(5, 0));
  auto log = server.RequestLog(tag);
  // Three redirects make four requests, as each hop is logged under the tag: the first arrives on
  // the main port and the last, for /bytes, on the alt port.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].port, server.Port());
  EXPECT_EQ(log[3].port, server.AltPort());
  EXPECT_EQ(log[3].path, "/bytes");
}

TEST(PythonServer, TlsCertificatesVerifyAsTheirKindSays) {
  const vtest::TestCerts& certs = vtest::TestCerts::Shared();
  struct Case {
    vtest::CertKind kind;
    CURLcode want;
  } cases[] = {{vtest::CertKind::Good, CURLE_OK},
               {vtest::CertKind::Expired, CURLE_PEER_FAILED_VERIFICATION},
               {vtest::CertKind::WrongHost, CURLE_PEER_FAILED_VERIFICATION},
               {vtest::CertKind::SelfSigned, CURLE_PEER_FAILED_VERIFICATION}};
  // Every case passes the same CA file and differs only in the certificate its server presents, so
  // the certificate alone decides the result.
  for (const Case& c : cases) {
    SCOPED_TRACE(vtest::TestCerts::Name(c.kind));
    vtest::PythonServer server({.tls = c.kind, .altPort = false});
    EXPECT_EQ(server.BaseUrl().substr(0, 8), "https://");
    Result r = Fetch({.url = server.Url("/bytes?size=10"), .caFile = certs.CaFile()});
    EXPECT_EQ(r.code, c.want);
    if (c.want == CURLE_OK) {
      EXPECT_EQ(r.body, vtest::ExpectedBytes(10, 0));
    }
  }
}

TEST(Nginx, ServesFilesAndRangesOverHttpAndHttps) {
  vtest::Nginx nginx({.tls = vtest::CertKind::Good});
  std::string sha = nginx.AddBytesFile("dir/file.bin", 2500000, 5);
  for (const std::string& base : {nginx.BaseUrl(), nginx.TlsBaseUrl()}) {
    SCOPED_TRACE(base);
    Result whole = Fetch({.url = base + "/dir/file.bin", .caFile = vtest::TestCerts::Shared().CaFile()});
    ASSERT_EQ(whole.code, CURLE_OK);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(vtest::Sha256Hex(whole.body), sha);
    // An open-ended range: 2500000 - 2000000 leaves the last 500000 bytes, checked against the
    // expected body from that offset.
    Result part = Fetch({.url = base + "/dir/file.bin", .range = "2000000-",
                         .caFile = vtest::TestCerts::Shared().CaFile()});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(vtest::Sha256Hex(part.body), vtest::ExpectedBytesSha256(500000, 5, 2000000));
  }
  EXPECT_NE(nginx.AccessLog().find("GET /dir/file.bin"), std::string::npos);
}

TEST(Squid, ProxiesOnlyAuthenticatedClients) {
  vtest::Squid& squid = vtest::Squid::Shared();
  auto& origin = vtest::PythonServer::Shared();
  auto& tlsOrigin = vtest::PythonServer::SharedTls();
  std::string creds = squid.User() + ":" + squid.Password();
  std::string ca = vtest::TestCerts::Shared().CaFile();
  // Over plain HTTP a refusal is an ordinary 407 response, so curl reports success. For an HTTPS
  // origin the refusal answers the CONNECT, so the transfer itself fails and the status, which
  // does not cover CONNECT answers, stays 0.
  struct Case {
    const vtest::PythonServer* server;
    std::string proxyUserPwd;
    CURLcode code;
    long status;
  } cases[] = {
      {&origin, "", CURLE_OK, 407},
      {&origin, squid.User() + ":wrong", CURLE_OK, 407},
      {&origin, creds, CURLE_OK, 200},
      {&tlsOrigin, "", CURLE_RECV_ERROR, 0},  // CONNECT refused with 407
      {&tlsOrigin, creds, CURLE_OK, 200},
  };
  for (const Case& c : cases) {
    std::string tag = vtest::UniqueTag();
    SCOPED_TRACE(c.server->BaseUrl() + " as '" + c.proxyUserPwd + "'");
    Result r = Fetch({.url = c.server->Url("/bytes?size=100&seed=3&tag=" + tag), .caFile = ca,
                      .proxy = squid.ProxyUrl(), .proxyUserPwd = c.proxyUserPwd});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.status, c.status);
    // What squid refused never reached the origin.
    EXPECT_EQ(c.server->RequestLog(tag).size(), c.status == 200 ? 1u : 0u);
    if (c.status == 200) {
      EXPECT_EQ(r.body, vtest::ExpectedBytes(100, 3));
    }
  }
  Result open = Fetch({.url = origin.Url("/bytes?size=10"), .proxy = vtest::Squid::SharedNoAuth().ProxyUrl()});
  EXPECT_EQ(open.status, 200);
}

// Run by the next test in a child process: holds a server until it is killed.
TEST(Squid, DigestAndNegotiateProxyAuthentication) {
  vtest::KerberosRealm& realm = vtest::KerberosRealm::Shared();
  vtest::SquidOptions o;
  o.digest = true;
  // Squid keeps a pointer to the realm. The shared realm is a static, so it outlives the local
  // squid.
  o.negotiate = &realm;
  vtest::Squid squid(o);
  auto& origin = vtest::PythonServer::Shared();
  const std::string cache = vtest::TempDir() + "/ccache";
  realm.GetTicket(cache);
  // The Kerberos library used by curl reads these variables inside this process, so they have to
  // be set before the transfers and are unset after them so that later tests do not inherit them.
  setenv("KRB5_CONFIG", realm.ConfigFile().c_str(), 1);
  setenv("KRB5CCNAME", ("FILE:" + cache).c_str(), 1);
  const std::string tag = vtest::UniqueTag();
  const std::string url = origin.Url("/hello?tag=" + tag);
  // Named localhost: the proxy's service principal is HTTP/localhost.
  const std::string proxy = "http://localhost:" + std::to_string(squid.Port());
  struct Row {
    long scheme;
    std::string credentials;
    long status;
    std::string user;  // "" when refused
  };
  // The ":" row gives an empty user name and password, which makes curl take the identity from the
  // ticket cache. An empty string would not do, since Fetch sets the proxy authentication options
  // only for non-empty credentials.
  const Row rows[] = {
      {CURLAUTH_DIGEST, squid.User() + ":" + squid.Password(), 200, squid.User()},
      {CURLAUTH_DIGEST, squid.User() + ":wrong", 407, ""},
      {CURLAUTH_NEGOTIATE, ":", 200, realm.UserPrincipal()},
  };
  for (const Row& row : rows) {
    Req req{url};
    req.proxy = proxy;
    req.proxyUserPwd = row.credentials;
    req.proxyAuth = row.scheme;
    Result r = Fetch(req);
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, row.status) << row.credentials;
  }
  unsetenv("KRB5CCNAME");
  unsetenv("KRB5_CONFIG");
  std::vector<vtest::SquidLogEntry> log;
  // Waits at most 200 times 25 ms, or 5 s, and then goes on with whatever was read; the comparison
  // below decides the outcome.
  for (int i = 0; i < 200 && log.size() < 6; ++i) {  // an entry is written as its transaction ends
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    log = squid.HeaderLog();
  }
  // Challenges and refusals are filtered out by their status, which leaves one user for the Digest
  // row and one for the Negotiate row, in the order they ran.
  std::vector<std::string> users;
  for (const auto& e : log)
    if (e.status == 200) users.push_back(e.user);
  EXPECT_EQ(users, (std::vector<std::string>{squid.User(), realm.UserPrincipal()}));
}

TEST(KerberosRealm, ApacheAcceptsATicketAndTheRealmPassword) {
  vtest::KerberosRealm& realm = vtest::KerberosRealm::Shared();
  vtest::ApacheGssapi& apache = vtest::ApacheGssapi::Shared();
  apache.AddBytesFile("negotiate/f.bin", 100, 3);
  apache.AddBytesFile("every-scheme/f.bin", 100, 3);
  const std::string cache = vtest::TempDir() + "/ccache";
  setenv("KRB5_CONFIG", realm.ConfigFile().c_str(), 1);
  setenv("KRB5CCNAME", ("FILE:" + cache).c_str(), 1);

  Req negotiate{apache.Url("/negotiate/f.bin")};
  negotiate.userpwd = ":";
  negotiate.auth = CURLAUTH_NEGOTIATE;
  // The cache file does not exist yet, so curl has no ticket to offer. The identical request
  // succeeds below once GetTicket has filled the cache, which shows that the ticket made the
  // difference.
  Result without = Fetch(negotiate);  // no ticket yet
  EXPECT_EQ(without.status, 401);
  EXPECT_NE(without.headers.find("WWW-Authenticate: Negotiate"), std::string::npos) << without.headers;
  realm.GetTicket(cache);
  EXPECT_TRUE(realm.HasValidTicket(cache));
  Result with = Fetch(negotiate);
  EXPECT_EQ(with.status, 200);
  EXPECT_EQ(with.body, vtest::ExpectedBytes(100, 3));

  Result every = Fetch({apache.Url("/every-scheme/f.bin")});
  EXPECT_EQ(every.status, 401);
  // The trailing line break matches a bare scheme name without parameters, while the names ending
  // in a space must be followed by some.
  const size_t ntlm = every.headers.find("WWW-Authenticate: NTLM\r\n");
  const size_t digest = every.headers.find("WWW-Authenticate: Digest ");
  const size_t passport = every.headers.find("WWW-Authenticate: Passport1.4 ");
  const size_t neg = every.headers.find("WWW-Authenticate: Negotiate\r\n");
  const size_t basic = every.headers.find("WWW-Authenticate: Basic ");
  EXPECT_TRUE(ntlm < digest && digest < passport && passport < neg && neg < basic && basic != std::string::npos)
      << every.headers;
  // The second field is the range, left empty. Authentication stays at Req's default, Basic, so
  // this exercises the password path instead of the ticket.
  Req password{apache.Url("/every-scheme/f.bin"), "", realm.User() + ":" + realm.Password()};
  EXPECT_EQ(Fetch(password).status, 200);
  password.userpwd = realm.User() + ":wrong";
  EXPECT_EQ(Fetch(password).status, 401);
  unsetenv("KRB5CCNAME");
  unsetenv("KRB5_CONFIG");

  // The ticket and the password must both be logged as the same principal. The log covers the
  // shared Apache's whole life, so a 200 that another test obtained from it in this process would
  // be counted here too.
  std::vector<std::string> users;
  for (int i = 0; i < 200 && users.size() < 2; ++i) {  // an entry is written after the answer went out
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Each reading returns the complete log, so without clearing, entries from the previous round
    // would be counted twice.
    users.clear();
    for (const auto& e : apache.AccessLog())
      if (e.status == 200) users.push_back(e.user);
  }
  EXPECT_EQ(users, (std::vector<std::string>{realm.UserPrincipal(), realm.UserPrincipal()}));
}

TEST(PythonServer, ForwardProxyChecksNtlmThenForwardsOrTunnels) {
  vtest::PythonServerOptions o;
  o.altPort = false;
  o.proxy = true;
  o.proxyAuth = "ntlm";
  // A proxy of this test's own, because CONNECT requests carry no tag and RequestLogAll below
  // therefore has to contain nothing but this test's traffic.
  vtest::PythonServer proxy(o);
  auto& origin = vtest::PythonServer::Shared();
  auto& tls = vtest::PythonServer::SharedTls();
  const std::string tag = vtest::UniqueTag();
  struct Row {
    std::string url, credentials;
    long status;
  };
  // The last row has valid credentials, so it passes the proxy's gate and fails only at
  // forwarding, with 502. That is why the accepted methods below are GET, CONNECT and a second
  // GET, while the wrong password adds none.
  const Row rows[] = {
      {origin.Url("/bytes?size=5000&seed=4&tag=" + tag), o.proxyUser + ":" + o.proxyPassword, 200},
      {tls.Url("/bytes?size=5000&seed=4&tag=" + tag), o.proxyUser + ":" + o.proxyPassword, 200},
      {origin.Url("/bytes?size=5000&seed=4&tag=" + tag), o.proxyUser + ":wrong", 407},
      // Only loopback origins are reached.
      {"http://192.0.2.1:9/bytes?tag=" + tag, o.proxyUser + ":" + o.proxyPassword, 502},
  };
  for (const Row& row : rows) {
    Req req{row.url};
    req.caFile = vtest::TestCerts::Shared().CaFile();
    req.proxy = proxy.BaseUrl();
    req.proxyUserPwd = row.credentials;
    req.proxyAuth = CURLAUTH_NTLM;
    Result r = Fetch(req);
    if (row.status == 200) {
      ASSERT_EQ(r.code, CURLE_OK) << row.url;
      EXPECT_EQ(r.body, vtest::ExpectedBytes(5000, 4)) << row.url;
    }
    EXPECT_EQ(r.status, row.status) << row.url;
  }
  std::vector<std::string> passed;
  for (const auto& e : proxy.RequestLogAll())
    if (e.pauth == "ok") passed.push_back(e.method);
  EXPECT_EQ(passed, (std::vector<std::string>{"GET", "CONNECT", "GET"}));
  const auto originLog = origin.RequestLog(tag);
  // Two rows request this same origin URL with this tag. A single entry shows that the one with
  // the wrong password was stopped at the proxy.
  ASSERT_EQ(originLog.size(), 1u);
  EXPECT_FALSE(originLog[0].HasHeader("proxy-authorization"));
  EXPECT_EQ(tls.RequestLog(tag).size(), 1u);
}

TEST(Fixtures, HolderProcess) {
  // A normal run of the test binary skips this; the next test sets the variable and starts this
  // executable again with a filter for just this test.
  if (!std::getenv("VTEST_HOLD_SERVER")) GTEST_SKIP() << "only as the helper of ServersDieWithAKilledTestProcess";
  static vtest::Nginx nginx;  // nginx has no stdin to notice its parent's end by
  std::printf("HELD %d %d\n", vtest::PythonServer::Shared().Port(), nginx.Port());
  // Stdout is a pipe here and so fully buffered; without the flush the waiting parent would not
  // see the line.
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::minutes(5));
}

TEST(Fixtures, ServersDieWithAKilledTestProcess) {
  // The holder's temp dirs go inside one of ours, which our exit removes.
  std::string tmp = vtest::TempDir();
  // Copied into a string at once, because the setenv below may invalidate the pointer that getenv
  // returned. An unset and an empty TMPDIR look alike here, and both are restored as unset.
  std::string oldTmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  setenv("VTEST_HOLD_SERVER", "1", 1);
  setenv("TMPDIR", tmp.c_str(), 1);
  vtest::ChildProcess holder;
  // This executable's path, read here: in a child of a process run under valgrind,
  // /proc/self/exe names valgrind's tool, not this test.
  holder.Start({std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=Fixtures.HolderProcess"});
  // The holder received its environment when it was started, so this process can restore its own
  // right away.
  unsetenv("VTEST_HOLD_SERVER");
  if (oldTmp.empty()) unsetenv("TMPDIR");
  else setenv("TMPDIR", oldTmp.c_str(), 1);
  // Test framework output that comes before the HELD line is skipped, and what remains is the text
  // after the prefix, such as "40001 40002".
  auto port = holder.WaitForLine("HELD ", std::chrono::seconds(30));
  ASSERT_TRUE(port.has_value());
  int python = 0, nginx = 0;
  ASSERT_EQ(std::sscanf(port->c_str(), "%d %d", &python, &nginx), 2);
  // Both servers must be reachable before the kill; otherwise the final checks would pass without
  // proving anything.
  ASSERT_TRUE(vtest::CanConnect(python));
  ASSERT_TRUE(vtest::CanConnect(nginx));
  // A negative pid signals the whole process group, which ChildProcess creates for each program it
  // runs.
  kill(-holder.Pid(), SIGKILL);  // no destructor runs in the holder
  holder.Wait();
  // The servers are ended by their keepers, some time after the holder is gone, so the ports are
  // polled for up to 10 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((vtest::CanConnect(python) || vtest::CanConnect(nginx)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(vtest::CanConnect(python));
  EXPECT_FALSE(vtest::CanConnect(nginx));
}

// Displays started at once each get a number of their own and take connections at once.
TEST(VirtualDisplay, ParallelDisplaysHaveTheirOwnNumbers) {
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
  constexpr int kDisplays = 4;
  // Sized in advance so that each thread writes only its own slot, which needs no lock; the slots
  // are read only after all threads have been joined.
  std::vector<std::unique_ptr<vtest::VirtualDisplay>> displays(kDisplays);
  std::vector<std::thread> starters;
  for (int i = 0; i < kDisplays; ++i)
    starters.emplace_back([&displays, i] { displays[i] = std::make_unique<vtest::VirtualDisplay>("800x600x24"); });
  for (auto& t : starters) t.join();
  std::vector<std::string> names;
  for (auto& d : displays) {
    ASSERT_NE(d, nullptr);
    names.push_back(d->Name());
    std::string output;
    // Setting DISPLAY through env affects only the child and leaves this process's environment
    // alone. The geometry printed must match the 800x600 screen requested above.
    EXPECT_EQ(vtest::RunCommand({"env", "DISPLAY=" + d->Name(), "xdotool", "getdisplaygeometry"}, &output), 0) << output;
    EXPECT_EQ(output, "800 600\n") << d->Name();
  }
  // std::unique removes only adjacent duplicates, so the names are sorted first; it returns the
  // end iterator exactly when there were none.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
}

TEST(Fixtures, TempDirsAreFreshAndFilesRoundTrip) {
  std::string a = vtest::TempDir(), b = vtest::TempDir();
  EXPECT_NE(a, b);
  vtest::WriteFile(a + "/f", "abc");
  EXPECT_EQ(vtest::ReadFile(a + "/f"), "abc");
  // The well-known SHA-256 test value for "abc", which checks the digest helper against something
  // other than itself.
  EXPECT_EQ(vtest::FileSha256(a + "/f"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
