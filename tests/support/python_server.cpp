// The Python test server fixture and the test certificates.
#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "servers.h"

namespace vtest {

namespace {

// Runs the Python test server as a child process and turns its JSON output into C++ values, next
// to the certificates that a shell script generates for it. The PythonServer constructor builds a
// command line, starts the child and reads the ports it prints. The URL builders use those ports,
// while request logs are fetched over a separate control port and decoded by ParseLog. Header
// names are lowercased both when a log is decoded and when it is queried, so lookups ignore case.
// The Shared functions hold function-local statics, so tests in one process reuse the same
// instances.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::pair<std::string, std::string>> HeaderPairs(const Json& list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Json& pair : list.AsArray()) out.emplace_back(pair[size_t{0}].AsString(), pair[size_t{1}].AsString());
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Certificates

TestCerts::TestCerts(std::string dir) : dir_(std::move(dir)) {
  // The output holds stdout and stderr together, so the exception shows what the script printed;
  // rc is also non-zero (-1) when bash could not be started.
  std::string output;
  int rc = RunCommand({"bash", SourceDir() + "/tests/servers/make_certs.sh", dir_}, &output);
  if (rc != 0) throw std::runtime_error("make_certs.sh failed (" + std::to_string(rc) + "): " + output);
}

const TestCerts& TestCerts::Shared() {
  static const TestCerts certs;
  return certs;
}

const char* TestCerts::Name(CertKind kind) {
  switch (kind) {
    case CertKind::Good: return "good";
    case CertKind::Expired: return "expired";
    case CertKind::WrongHost: return "wronghost";
    case CertKind::SelfSigned: return "selfsigned";
  }
  // Reached only for a value outside the four enumerators.
  return "good";
}

std::string TestCerts::CaFile() const { return dir_ + "/ca.pem"; }
std::string TestCerts::CaDir() const { return dir_ + "/cadir"; }
std::string TestCerts::CertFile(CertKind kind) const { return dir_ + "/" + Name(kind) + ".pem"; }
std::string TestCerts::KeyFile(CertKind kind) const { return dir_ + "/" + Name(kind) + ".key"; }

// ---------------------------------------------------------------------------
// Request log

bool LoggedRequest::HasHeader(std::string_view name) const { return headers.count(Lower(name)) != 0; }

// An empty result means either a missing header or one sent with an empty value; HasHeader tells
// the two apart.
std::string LoggedRequest::Header(std::string_view name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

UploadReport ParseUploadReport(std::string_view json) {
  Json j = Json::Parse(json);
  UploadReport r;
  r.method = j["method"].AsString();
  r.length = static_cast<uint64_t>(j["length"].AsInt());
  r.sha256 = j["sha256"].AsString();
  // The one optional key: without it r.auth stays empty.
  if (j.Has("auth")) r.auth = j["auth"].AsString();
  r.headers = HeaderPairs(j["headers"]);
  return r;
}

// ---------------------------------------------------------------------------
// Server

PythonServer::PythonServer(const PythonServerOptions& options) {
  // Port 0 lets the system pick a free port, so the real numbers are known only from the lines the
  // child prints, read below.
  std::vector<std::string> argv = {"python3", "-B", SourceDir() + "/tests/servers/testserver.py",
                                   "--bind", "127.0.0.1", "--port", "0", "--control-port", "0"};
  if (options.altPort) {
    argv.push_back("--alt-port");
    argv.push_back("0");
  }
  std::string cert = options.tlsCert, key = options.tlsKey;
  // A CertKind takes precedence: it replaces any tlsCert and tlsKey given in the same options.
  if (options.tls) {
    const TestCerts& certs = TestCerts::Shared();
    cert = certs.CertFile(*options.tls);
    key = certs.KeyFile(*options.tls);
  }
  if (!cert.empty()) {
    tls_ = true;
    // With no separate key, the certificate file is passed twice and must then hold the private
    // key as well.
    argv.insert(argv.end(), {"--tls-cert", cert, "--tls-key", key.empty() ? cert : key});
  }
  if (options.proxy) {
    argv.insert(argv.end(), {"--proxy", "--proxy-user", options.proxyUser, "--proxy-pass", options.proxyPassword});
    if (!options.proxyAuth.empty()) argv.insert(argv.end(), {"--proxy-auth", options.proxyAuth});
    if (!options.proxyOffer.empty()) argv.insert(argv.end(), {"--proxy-offer", options.proxyOffer});
  }
  process_.Start(argv);
  using namespace std::chrono_literals;
  // Waits up to 20 s for each line. If this throws, the already constructed process_ member is
  // destroyed, which stops the child.
  auto number = [&](std::string_view prefix) {
    auto line = process_.WaitForLine(prefix, 20s);
    if (!line) throw std::runtime_error("testserver.py did not report its port (" + std::string(prefix) + ")");
    return std::stoi(*line);
  };
  // WaitForLine reads past lines that do not match, so these calls must follow the order in which
  // the server prints. The prefix is compared at the start of a line, so "PORT " does not match
  // "ALTPORT 5000".
  if (options.altPort) altPort_ = number("ALTPORT ");
  controlPort_ = number("CONTROLPORT ");
  port_ = number("PORT ");
}

PythonServer::~PythonServer() = default;

PythonServer& PythonServer::Shared() {
  static PythonServer server;
  return server;
}

PythonServer& PythonServer::SharedTls() {
  static PythonServer server([] {
    PythonServerOptions o;
    o.tls = CertKind::Good;
    return o;
  }());
  return server;
}

// SharedTls(CertKind::Good) is a different server from SharedTls(): this one has no alt port, so
// AltUrl throws on it. The lock is held while a server starts, so concurrent first uses of a kind
// start just one.
PythonServer& PythonServer::SharedTls(CertKind kind) {
  static std::mutex mutex;
  static std::map<CertKind, std::unique_ptr<PythonServer>> servers;
  std::lock_guard<std::mutex> lock(mutex);
  std::unique_ptr<PythonServer>& server = servers[kind];
  if (!server) {
    PythonServerOptions o;
    o.tls = kind;
    o.altPort = false;
    server = std::make_unique<PythonServer>(o);
  }
  return *server;
}

std::string HostPortWords(const std::string& url) {
  const size_t start = url.find("://") + 3;
  const std::string authority = url.substr(start, url.find('/', start) - start);
  const size_t colon = authority.rfind(':');
  return authority.substr(0, colon) + " port " + authority.substr(colon + 1);
}

std::string PythonServer::BaseUrl() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string PythonServer::Url(std::string_view pathAndQuery) const { return BaseUrl() + std::string(pathAndQuery); }

std::string PythonServer::LocalhostUrl(std::string_view pathAndQuery) const {
  return std::string(tls_ ? "https" : "http") + "://localhost:" + std::to_string(port_) + std::string(pathAndQuery);
}

std::string PythonServer::AltUrl(std::string_view pathAndQuery) const {
  if (altPort_ == 0) throw std::runtime_error("PythonServer started without an alt port");
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(altPort_) +
         std::string(pathAndQuery);
}

std::string PythonServer::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<LoggedRequest> PythonServer::RequestLog(const std::string& tag) const {
  return ParseLog(HttpGet(controlPort_, "/_log?tag=" + UrlEncode(tag)));
}

std::vector<LoggedRequest> PythonServer::RequestLogAll() const {
  return ParseLog(HttpGet(controlPort_, "/_log?all=1"));
}

std::vector<LoggedRequest> PythonServer::ParseLog(const std::string& json) {
  Json list = Json::Parse(json);
  std::vector<LoggedRequest> out;
  for (const Json& e : list.AsArray()) {
    LoggedRequest r;
    r.method = e["method"].AsString();
    r.target = e["target"].AsString();
    r.path = e["path"].AsString();
    r.query = e["query"].AsString();
    r.version = e["version"].AsString();
    r.headerList = HeaderPairs(e["headers"]);
    // Repeats differing only in case share one entry: "Accept: a" and "accept: b" become "a, b"
    // under "accept", while headerList keeps both as received.
    for (const auto& [name, value] : r.headerList) {
      std::string key = Lower(name);
      auto it = r.headers.find(key);
      if (it == r.headers.end()) r.headers.emplace(key, value);
      else it->second += ", " + value;
    }
    r.conn = e["conn"].AsInt();
    r.connSeq = e["conn_seq"].AsInt();
    r.port = static_cast<int>(e["port"].AsInt());
    r.tls = e["tls"].AsBool();
    r.bodyLength = static_cast<uint64_t>(e["body_length"].AsInt());
    r.bodySha256 = e["body_sha256"].AsString();
    r.bodyComplete = e["body_complete"].AsBool();
    r.auth = e["auth"].AsString();
    if (e.Has("pauth")) r.pauth = e["pauth"].AsString();
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vtest
