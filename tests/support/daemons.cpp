// nginx and squid fixtures: a configuration made from the templates in
// tests/servers/, the daemon in the foreground in its own temp dir, a free port.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include "servers.h"

namespace vtest {

namespace {

using namespace std::chrono_literals;

std::string Fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    std::string key = "@" + name + "@";
    for (size_t pos; (pos = text.find(key)) != std::string::npos;) text.replace(pos, key.size(), value);
  }
  return text;
}

std::string TailOf(const std::string& path) {
  try {
    std::string text = ReadFile(path);
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
  } catch (...) {
    return "";
  }
}

bool ContainsNoCase(std::string text, std::string word) {
  for (auto* s : {&text, &word})
    for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find(word) != std::string::npos;
}

// Waits until every port answers as this daemon ("Server: <server>"; a port
// that another process took in the meantime answers otherwise) or the daemon
// has ended. False when it ended.
bool WaitListening(ChildProcess& process, const std::vector<int>& ports, const std::string& server,
                   std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process.Running()) return false;
    bool all = true;
    for (int p : ports) all = all && ContainsNoCase(ProbeHttp(p), "\r\nServer: " + server);
    if (all) return true;
    std::this_thread::sleep_for(20ms);
  }
  throw std::runtime_error(server + " did not start listening in time");
}

}  // namespace

// ---------------------------------------------------------------------------
// nginx

Nginx::Nginx(const NginxOptions& options) : dir_(TempDir()), docroot_(options.docroot) {
  if (docroot_.empty()) {
    docroot_ = dir_ + "/docroot";
    std::filesystem::create_directories(docroot_);
  }
  const std::string conf = dir_ + "/nginx.conf";
  const std::string tmpl = ReadFile(SourceDir() + "/tests/servers/nginx.conf.in");
  std::string tls;
  // The port is chosen before nginx binds it; another process may take it in
  // between, so a failed bind is retried with fresh ports.
  for (int attempt = 0; attempt < 8; ++attempt) {
    port_ = FreePort();
    if (options.tls) {
      const TestCerts& certs = TestCerts::Shared();
      do tlsPort_ = FreePort();
      while (tlsPort_ == port_);
      tls = "        listen 127.0.0.1:" + std::to_string(tlsPort_) + " ssl;\n" +
            "        ssl_certificate " + certs.CertFile(*options.tls) + ";\n" +
            "        ssl_certificate_key " + certs.KeyFile(*options.tls) + ";\n";
    }
    WriteFile(conf, Fill(tmpl, {{"USER", geteuid() == 0 ? "user root root;" : ""},
                                {"DIR", dir_},
                                {"PORT", std::to_string(port_)},
                                {"TLS", tls},
                                {"DOCROOT", docroot_}}));
    SpawnOptions spawn;
    spawn.captureStdout = false;
    spawn.holdStdin = false;
    spawn.stdoutPath = dir_ + "/stdout.log";
    spawn.stderrPath = dir_ + "/stdout.log";
    process_.Start({"nginx", "-p", dir_, "-c", conf, "-e", dir_ + "/error.log", "-g", "daemon off;"}, spawn);
    std::vector<int> ports = {port_};
    if (tlsPort_) ports.push_back(tlsPort_);
    if (WaitListening(process_, ports, "nginx", 20s)) return;
    std::string log = TailOf(dir_ + "/error.log") + TailOf(dir_ + "/stdout.log");
    if (log.find("Address already in use") == std::string::npos)
      throw std::runtime_error("nginx did not start: " + log);
    std::filesystem::remove(dir_ + "/error.log");
  }
  throw std::runtime_error("nginx: no free port after several attempts");
}

Nginx::~Nginx() = default;

std::string Nginx::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string Nginx::TlsBaseUrl() const {
  if (!tlsPort_) throw std::runtime_error("Nginx started without TLS");
  return "https://127.0.0.1:" + std::to_string(tlsPort_);
}
std::string Nginx::Url(std::string_view path) const { return BaseUrl() + std::string(path); }
std::string Nginx::TlsUrl(std::string_view path) const { return TlsBaseUrl() + std::string(path); }

std::string Nginx::AddBytesFile(const std::string& name, uint64_t size, uint64_t seed) const {
  std::string path = docroot_ + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string data = ExpectedBytes(size, seed);
  WriteFile(path, data);
  return Sha256Hex(data);
}

std::string Nginx::AccessLog() const {
  try {
    return ReadFile(dir_ + "/access.log");
  } catch (...) {
    return "";
  }
}

// ---------------------------------------------------------------------------
// squid

namespace {

// Segments of squids whose test process was killed (named "vantrel<pid>x<n>-…").
void RemoveStaleSharedMemory() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("vantrel", 0) != 0) continue;
    long pid = std::strtol(name.c_str() + 7, nullptr, 10);
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) std::filesystem::remove(entry.path(), ec);
  }
}

}  // namespace

namespace {

void MakeHtpasswd(const std::string& file, const std::string& user, const std::string& password) {
  std::string out;
  if (RunCommand({"htpasswd", "-b", "-c", "-m", file, user, password}, &out) == 0) return;
  // apache2-utils missing: the same apr1 hash from openssl.
  std::string hash;
  if (RunCommand({"openssl", "passwd", "-apr1", password}, &hash) != 0)
    throw std::runtime_error("cannot make an htpasswd file: " + out + hash);
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  WriteFile(file, user + ":" + hash + "\n");
}

}  // namespace

Squid::Squid(const SquidOptions& options) : dir_(TempDir()), user_(options.user), password_(options.password) {
  static std::atomic<unsigned> instances{0};
  service_ = "vantrel" + std::to_string(getpid()) + "x" + std::to_string(++instances);
  RemoveStaleSharedMemory();
  const std::string conf = dir_ + "/squid.conf";
  std::string effectiveUser;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  if (geteuid() == 0) {
    // squid will not keep root: it drops to this user, which must reach its files.
    const char* name = getpwnam("proxy") ? "proxy" : "nobody";
    const passwd* pw = getpwnam(name);
    if (!pw) throw std::runtime_error("squid as root needs the user proxy or nobody");
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    effectiveUser = std::string("cache_effective_user ") + name;
  }
  std::string auth;
  if (options.auth) {
    const std::string htpasswd = dir_ + "/htpasswd";
    MakeHtpasswd(htpasswd, user_, password_);
    auth = "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + htpasswd +
           "\n"
           "auth_param basic children 2 startup=1 idle=1\n"
           "auth_param basic realm Vantrel test proxy\n"
           "auth_param basic credentialsttl 1 second\n"
           "acl authenticated proxy_auth REQUIRED\n"
           "http_access deny !authenticated\n";
  }
  const std::string tmpl = ReadFile(SourceDir() + "/tests/servers/squid.conf.in");
  for (int attempt = 0; attempt < 8; ++attempt) {
    port_ = FreePort();
    WriteFile(conf, Fill(tmpl, {{"DIR", dir_},
                                {"PORT", std::to_string(port_)},
                                {"EFFECTIVE_USER", effectiveUser},
                                {"AUTH", auth}}));
    if (geteuid() == 0) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_))
        if (chown(entry.path().c_str(), uid, gid) != 0) throw std::runtime_error("chown failed");
      if (chown(dir_.c_str(), uid, gid) != 0) throw std::runtime_error("chown failed");
    }
    SpawnOptions spawn;
    spawn.captureStdout = false;
    spawn.holdStdin = false;
    spawn.stdoutPath = dir_ + "/stderr.log";
    spawn.stderrPath = dir_ + "/stderr.log";
    // The service name prefixes squid's shared memory segments: unique, so parallel squids never meet.
    process_.Start({"squid", "-N", "-n", service_, "-f", conf}, spawn);
    if (WaitListening(process_, {port_}, "squid", 60s)) return;
    std::string log = TailOf(dir_ + "/cache.log") + TailOf(dir_ + "/stderr.log");
    if (log.find("Address already in use") == std::string::npos &&
        log.find("Cannot bind") == std::string::npos) {
      RemoveSharedMemory();
      throw std::runtime_error("squid did not start: " + log);
    }
    std::filesystem::remove(dir_ + "/cache.log");
    RemoveSharedMemory();
  }
  throw std::runtime_error("squid: no free port after several attempts");
}

// squid's own shutdown waits for clients (shutdown_lifetime); nothing in its temp dir needs a clean end.
Squid::~Squid() {
  process_.Stop(200ms);
  RemoveSharedMemory();
}

// A killed squid leaves its segments in /dev/shm.
void Squid::RemoveSharedMemory() const {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec))
    if (entry.path().filename().string().rfind(service_ + "-", 0) == 0) std::filesystem::remove(entry.path(), ec);
}

Squid& Squid::Shared() {
  static Squid squid;
  return squid;
}

Squid& Squid::SharedNoAuth() {
  static Squid squid([] {
    SquidOptions o;
    o.auth = false;
    return o;
  }());
  return squid;
}

std::string Squid::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
std::string Squid::ProxyUrl() const { return "http://" + HostPort(); }

std::string Squid::AccessLog() const {
  try {
    return ReadFile(dir_ + "/access.log");
  } catch (...) {
    return "";
  }
}

}  // namespace vtest
