// Test fixtures: real servers on free loopback ports (the project's Python test
// server, nginx, squid), certificates made with openssl at test time, and small
// file and digest helpers. Every server started here dies with the test process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vtest {

// ---------------------------------------------------------------------------
// Paths, files, digests

// The source tree: $VANTREL_SOURCE_DIR (set by CTest) or the directory configured at build time.
std::string SourceDir();
// A fresh, empty directory under $TMPDIR (or /tmp), removed with its contents at process exit.
std::string TempDir();
void WriteFile(const std::string& path, std::string_view data);  // throws std::runtime_error
std::string ReadFile(const std::string& path);                   // throws std::runtime_error
std::string Sha256Hex(const void* data, size_t size);
std::string Sha256Hex(std::string_view data);
std::string FileSha256(const std::string& path);                 // throws std::runtime_error

// The Python server's deterministic body (tests/servers/README.md): `length` bytes
// starting at byte `offset` of the body for `seed`.
std::string ExpectedBytes(uint64_t length, uint64_t seed, uint64_t offset = 0);
std::string ExpectedBytesSha256(uint64_t length, uint64_t seed, uint64_t offset = 0);

// A unique text for a request log tag ("t<pid>x<counter>"), so parallel tests never match each other.
std::string UniqueTag();
// Percent-encodes everything except unreserved characters (for a `to=` redirect target).
std::string UrlEncode(std::string_view text);

// A daemon writes a log entry once its answer has gone out (nginx, squid and Apache at the
// end of the transaction), which may be a moment after the client's end of the exchange:
// reads the log again until done(log) holds, for at most 5 s, and returns the last reading.
template <typename Read, typename Done>
auto WaitForLog(Read read, Done done) {
  auto log = read();
  for (int i = 0; i < 200 && !done(log); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    log = read();
  }
  return log;
}

// ---------------------------------------------------------------------------
// Minimal JSON reader, enough for the server's log and upload reports

class Json {
 public:
  enum class Type { Null, Bool, Number, String, Array, Object };
  static Json Parse(std::string_view text);  // throws std::runtime_error on bad input

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::Null; }
  bool AsBool() const;
  double AsNumber() const;
  int64_t AsInt() const;
  const std::string& AsString() const;
  const std::vector<Json>& AsArray() const;
  const std::vector<std::pair<std::string, Json>>& AsObject() const;
  bool Has(std::string_view key) const;
  const Json& operator[](std::string_view key) const;  // a Null value when missing
  const Json& operator[](size_t index) const;
  size_t size() const;

 private:
  Type type_ = Type::Null;
  bool bool_ = false;
  double number_ = 0;
  std::string string_;
  std::vector<Json> array_;
  std::vector<std::pair<std::string, Json>> object_;
  friend class JsonParser;
};

// ---------------------------------------------------------------------------
// Child processes

struct SpawnOptions {
  bool captureStdout = true;   // stdout is a pipe read by ReadLine/WaitForLine
  std::string stdoutPath{};      // else: appended to this file ("" = inherit)
  std::string stderrPath{};      // "" = inherit
  bool holdStdin = true;       // stdin is a pipe we keep open until Stop (EOF = parent gone)
};

// Runs a program (PATH search, no shell) in its own process group, under a small
// keeper process that ends the whole group when the test process ends in any way
// (normal exit, failed assertion, crash, SIGKILL). The destructor stops it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;

  void Start(const std::vector<std::string>& argv, const SpawnOptions& options = {});  // throws
  // Reads stdout lines until one begins with prefix; returns the rest of that line
  // (without the prefix), nullopt on timeout or end of output.
  std::optional<std::string> WaitForLine(std::string_view prefix, std::chrono::milliseconds timeout);
  bool Running();
  int Wait();  // blocks until the child ends; returns its waitpid status
  // SIGTERM to the process group, then SIGKILL after grace; reaps the child.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  pid_t Pid() const { return pid_; }
  int ExitStatus() const { return status_; }  // waitpid status after Stop/Running noticed the end

 private:
  void Reap();

  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  int stdinFd_ = -1;
  int lifelineFd_ = -1;  // write end of the keeper's lifeline; closing it ends the child
  int status_ = 0;
  std::string buffered_;
};

// Runs argv to completion; stdout and stderr together into *output. Returns the
// exit code (-1 when it could not start or was killed).
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr);

// Loopback TCP helpers.
int FreePort();  // bound to 127.0.0.1:0 and released; a later bind may still lose a race
bool CanConnect(int port, const char* host = "127.0.0.1");
// Sends "GET /vantrel-probe HTTP/1.0" to 127.0.0.1:port; returns the response's header block ("" when none came).
std::string ProbeHttp(int port, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
// A plain HTTP/1.1 GET over a fresh connection; returns the body of a 2xx response. Throws otherwise.
std::string HttpGet(int port, const std::string& pathAndQuery, const std::string& host = "127.0.0.1");

// ---------------------------------------------------------------------------
// Certificates (made by tests/servers/make_certs.sh with openssl)

enum class CertKind { Good, Expired, WrongHost, SelfSigned };

class TestCerts {
 public:
  explicit TestCerts(std::string dir = TempDir());  // throws when openssl fails
  static const TestCerts& Shared();                 // made once per process
  const std::string& dir() const { return dir_; }
  std::string CaFile() const;   // PEM of the test CA
  std::string CaDir() const;    // directory with the CA under its `openssl rehash` name
  std::string CertFile(CertKind kind) const;  // leaf certificate (PEM)
  std::string KeyFile(CertKind kind) const;   // its private key (PEM)
  static const char* Name(CertKind kind);     // "good", "expired", "wronghost", "selfsigned"

 private:
  std::string dir_;
};

// ---------------------------------------------------------------------------
// The project's Python test server (tests/servers/testserver.py)

struct LoggedRequest {
  std::string method, target, path, query, version;
  std::vector<std::pair<std::string, std::string>> headerList;  // as received, in order
  std::map<std::string, std::string> headers;  // lower-case name -> value (repeats joined by ", ")
  int64_t conn = 0;       // connection number (same value = same TCP connection)
  int64_t connSeq = 0;    // 1 for the first request on that connection
  int port = 0;           // the server port it arrived on
  bool tls = false;
  uint64_t bodyLength = 0;
  std::string bodySha256;
  bool bodyComplete = false;
  std::string auth;       // "none", "ok", "challenge:...", "fail:<reason>", "always401"
  std::string pauth;      // the same for a proxy gate ("" when none ran)

  bool HasHeader(std::string_view name) const;
  std::string Header(std::string_view name) const;  // "" when missing
};

struct UploadReport {
  std::string method;
  uint64_t length = 0;
  std::string sha256;
  std::string auth;
  std::vector<std::pair<std::string, std::string>> headers;
};
UploadReport ParseUploadReport(std::string_view json);  // the body of /upload

struct PythonServerOptions {
  std::optional<CertKind> tls{};   // HTTPS with this certificate of TestCerts::Shared()
  std::string tlsCert{}, tlsKey{};   // or HTTPS with these files
  bool altPort = true;           // a second listening port with the same behaviour
  // A forward proxy instead of an origin: plain requests are forwarded to the loopback
  // origin their absolute URL names and CONNECT is tunnelled, once the proxy's gate
  // (proxyAuth "basic", "digest", "ntlm" or "any"; "" = none) has passed.
  bool proxy = false;
  std::string proxyAuth{}, proxyUser = "puser", proxyPassword = "ppass", proxyOffer{};
};

class PythonServer {
 public:
  explicit PythonServer(const PythonServerOptions& options = {});  // throws when it cannot start
  ~PythonServer();
  PythonServer(const PythonServer&) = delete;
  PythonServer& operator=(const PythonServer&) = delete;

  static PythonServer& Shared();     // plain HTTP, started on first use
  static PythonServer& SharedTls();  // HTTPS with CertKind::Good, started on first use
  static PythonServer& SharedTls(CertKind kind);  // HTTPS with that certificate, one per kind

  int Port() const { return port_; }
  int AltPort() const { return altPort_; }
  bool Tls() const { return tls_; }
  std::string BaseUrl() const;                                  // "http(s)://127.0.0.1:PORT"
  std::string Url(std::string_view pathAndQuery) const;         // BaseUrl() + pathAndQuery
  std::string LocalhostUrl(std::string_view pathAndQuery) const;  // same port, host "localhost"
  std::string AltUrl(std::string_view pathAndQuery) const;      // 127.0.0.1 on the alt port
  // Every request whose target contains tag, in arrival order.
  std::vector<LoggedRequest> RequestLog(const std::string& tag) const;
  // Every request so far (a proxy's CONNECT requests carry no tag).
  std::vector<LoggedRequest> RequestLogAll() const;
  std::string HostPort() const;  // "127.0.0.1:PORT", as a proxy name

 private:
  static std::vector<LoggedRequest> ParseLog(const std::string& json);

  ChildProcess process_;
  int port_ = 0, altPort_ = 0, controlPort_ = 0;
  bool tls_ = false;
};

// "127.0.0.1 port 8080" for "http://127.0.0.1:8080/...", as failure texts name a server.
std::string HostPortWords(const std::string& url);

// ---------------------------------------------------------------------------
// nginx serving a directory

struct NginxOptions {
  std::string docroot{};            // "" = a fresh empty TempDir()
  std::optional<CertKind> tls{};    // also an HTTPS listener with this certificate
};

class Nginx {
 public:
  explicit Nginx(const NginxOptions& options = {});  // throws when it cannot start
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  int Port() const { return port_; }
  int TlsPort() const { return tlsPort_; }  // 0 without TLS
  const std::string& Docroot() const { return docroot_; }
  std::string BaseUrl() const;     // "http://127.0.0.1:PORT"
  std::string TlsBaseUrl() const;  // "https://127.0.0.1:TLSPORT"
  std::string Url(std::string_view path) const;
  std::string TlsUrl(std::string_view path) const;
  // Writes ExpectedBytes(size, seed) as Docroot()/name; returns its SHA-256.
  std::string AddBytesFile(const std::string& name, uint64_t size, uint64_t seed) const;
  std::string AccessLog() const;  // the text of its access log so far

 private:
  ChildProcess process_;
  std::string dir_, docroot_;
  int port_ = 0, tlsPort_ = 0;
};

// ---------------------------------------------------------------------------
// squid as a forward proxy (no cache; CONNECT allowed to any port)

class KerberosRealm;

struct SquidOptions {
  bool auth = true;  // proxy authentication required for every request
  // The schemes offered when auth is on, in this order in the challenge:
  // Negotiate (with a realm's service key), Digest, Basic; each checks user/password.
  bool basic = true;
  bool digest = false;
  const KerberosRealm* negotiate = nullptr;  // the realm must outlive the squid
  std::string user = "proxyuser";
  std::string password = "proxypass";
};

// One line of Squid::HeaderLog().
struct SquidLogEntry {
  int status = 0;
  std::string method, url, user;               // user "-" when none was authenticated
  std::string proxyAuthorization, authorization;  // as received from the client ("" when absent)
};

class Squid {
 public:
  explicit Squid(const SquidOptions& options = {});  // throws when it cannot start
  ~Squid();
  Squid(const Squid&) = delete;
  Squid& operator=(const Squid&) = delete;

  static Squid& Shared();        // with Basic auth, started on first use
  static Squid& SharedNoAuth();  // without auth, started on first use

  int Port() const { return port_; }
  std::string HostPort() const;  // "127.0.0.1:PORT"
  std::string ProxyUrl() const;  // "http://127.0.0.1:PORT"
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  std::string AccessLog() const;
  // Every request so far with the credentials headers the client sent.
  std::vector<SquidLogEntry> HeaderLog() const;

 private:
  void RemoveSharedMemory() const;

  ChildProcess process_;
  std::string dir_, user_, password_, service_;
  int port_ = 0;
};

// ---------------------------------------------------------------------------
// A Kerberos realm (MIT KDC) in a temp dir, and Apache with mod_auth_gssapi.
// Nothing here reads or changes the machine's own Kerberos configuration: every
// program is started with KRB5_CONFIG and KRB5_KDC_PROFILE naming the realm's files.

class KerberosRealm {
 public:
  KerberosRealm();  // throws when the KDC cannot start
  ~KerberosRealm();
  KerberosRealm(const KerberosRealm&) = delete;
  KerberosRealm& operator=(const KerberosRealm&) = delete;

  static KerberosRealm& Shared();  // started on first use
  // How long past its end a ticket is still accepted (krb5.conf's clockskew), in seconds.
  static constexpr int kClockSkewSeconds = 2;

  const std::string& Name() const { return name_; }  // "VANTREL.TEST"
  const std::string& User() const { return user_; }  // a user principal with a password
  const std::string& Password() const { return password_; }
  std::string UserPrincipal() const { return user_ + "@" + name_; }
  std::string ConfigFile() const;      // the clients' krb5.conf (for KRB5_CONFIG)
  std::string ServiceKeytab() const;   // the key of HTTP/localhost
  std::string ServicePrincipal() const { return "HTTP/localhost@" + name_; }
  // Environment entries ("NAME=value") a program of the realm needs, for `env`.
  std::vector<std::string> Environment(const std::string& cache = "") const;
  // kinit of User() into the FILE cache; lifetime as kinit's -l ("" = the realm's default).
  void GetTicket(const std::string& cache, const std::string& lifetime = "") const;  // throws
  bool HasValidTicket(const std::string& cache) const;  // klist -s
  std::string KdcLog() const;

 private:
  ChildProcess process_;
  std::string dir_, name_ = "VANTREL.TEST", user_ = "alice", password_ = "alice-pw-1";
  int port_ = 0;
};

struct ApacheGssapiLogEntry {
  std::string user;           // the authenticated principal, "-" when none
  std::string requestLine;    // "GET /negotiate/x HTTP/1.1"
  int status = 0;
  std::string authorization;  // as received ("" when absent)
};

// Apache from its own configuration (tests/servers/apache-gssapi.conf.in), with
// `/negotiate/` behind Negotiate and `/every-scheme/` offering NTLM, Digest, Passport,
// Negotiate and Basic in one challenge (Negotiate and Basic accepted).
class ApacheGssapi {
 public:
  explicit ApacheGssapi(const KerberosRealm& realm);  // throws when it cannot start
  ~ApacheGssapi();
  ApacheGssapi(const ApacheGssapi&) = delete;
  ApacheGssapi& operator=(const ApacheGssapi&) = delete;

  static ApacheGssapi& Shared();  // with KerberosRealm::Shared(), started on first use

  int Port() const { return port_; }
  // "http://localhost:PORT" + path: the host name the service principal is for.
  std::string Url(std::string_view path) const;
  // Writes ExpectedBytes(size, seed) as docroot/name (name may hold a folder); returns its SHA-256.
  std::string AddBytesFile(const std::string& name, uint64_t size, uint64_t seed) const;
  std::vector<ApacheGssapiLogEntry> AccessLog() const;

 private:
  ChildProcess process_;
  std::string dir_;
  int port_ = 0;
};

// ---------------------------------------------------------------------------
// A virtual X display of the test's own (Xvfb)

// Xvfb on a display number it takes itself (-displayfd), so parallel test runs never contend
// for one, and no lock or authority file of a wrapper script is left to clean up. It accepts
// connections once the constructor returns; clients reach it with DISPLAY=Name().
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& screen = "1280x1024x24");  // WxHxD; throws when Xvfb cannot start
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // Started on first use and never stopped before the process ends (its keeper ends it then),
  // so that a toolkit still connected at exit never sees its display go.
  static VirtualDisplay& Shared();

  const std::string& Name() const { return name_; }  // ":N"

 private:
  ChildProcess process_;
  std::string dir_, name_;
};

}  // namespace vtest
