// nginx, squid, Kerberos KDC and Apache fixtures: a configuration made from the
// templates in tests/servers/, the daemon in the foreground in its own temp dir, a free port.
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

// Replaces each @NAME@ in the text with its value, so "listen @PORT@;" with PORT = 8080 becomes
// "listen 8080;". The search restarts at the beginning after each replacement, so a value must not
// contain its own placeholder or the loop would not end. A placeholder without an entry in the map
// stays in the text.
std::string Fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    std::string key = "@" + name + "@";
    for (size_t pos; (pos = text.find(key)) != std::string::npos;) text.replace(pos, key.size(), value);
  }
  return text;
}

// Gives at most the last 2000 bytes, and an empty string when the file cannot be read, so callers
// can join several logs without checking which exist. The constructors search this tail for the
// bind error, not the whole log.
std::string TailOf(const std::string& path) {
  try {
    std::string text = ReadFile(path);
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
  } catch (...) {
    return "";
  }
}

// The complete lines of a daemon's log (none while it does not exist); a last line
// still being written is left out.
std::vector<std::string> LogLines(const std::string& path) {
  std::string text;
  try {
    text = ReadFile(path);
  } catch (...) {
    return {};
  }
  std::vector<std::string> lines;
  // Each round needs a newline to go on: "a\nb\nc" yields "a" and "b", and "c" appears in a later
  // call once its newline is written. Empty lines are kept as empty strings.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

bool ContainsNoCase(std::string text, std::string word) {
  // Both parameters are copies, so they can be lowercased in place. The cast to unsigned char is
  // needed because tolower is undefined for negative char values.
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
    // Checked before the ports in each round, so a daemon that gave up on a failed bind is
    // reported at once instead of after the whole timeout.
    if (!process.Running()) return false;
    bool all = true;
    // After the first port that fails, the && skips the remaining probes of this round. The
    // leading line break ties the match to the start of a header line, and since only the
    // beginning of the value is compared, a version after the server's name does no harm.
    for (int p : ports) all = all && ContainsNoCase(ProbeHttp(p), "\r\nServer: " + server);
    if (all) return true;
    std::this_thread::sleep_for(20ms);
  }
  // A daemon that still runs but does not answer is an error of its own: the exception leaves the
  // caller's retry loop, which handles only a daemon that has ended.
  throw std::runtime_error(server + " did not start listening in time");
}

}  // namespace

// ---------------------------------------------------------------------------
// nginx

Nginx::Nginx(const NginxOptions& options) : dir_(TempDir()), docroot_(options.docroot) {
  // A docroot given by the caller is used as it is; otherwise an empty one is made inside the temp
  // dir.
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
      // Neither port is bound yet, so FreePort may return the same number twice; it is drawn again
      // until the two differ.
      do tlsPort_ = FreePort();
      while (tlsPort_ == port_);
      // Assigned rather than appended, so a retry replaces the block that names the previous port.
      // Without TLS the text stays empty and the template's @TLS@ vanishes.
      tls = "        listen 127.0.0.1:" + std::to_string(tlsPort_) + " ssl;\n" +
            "        ssl_certificate " + certs.CertFile(*options.tls) + ";\n" +
            "        ssl_certificate_key " + certs.KeyFile(*options.tls) + ";\n";
    }
    // Started as root without a user directive, nginx would run its workers as an unprivileged
    // user, which might not reach the temp dir or the docroot. Without root the directive is left
    // out, as it has no effect there.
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
    // "daemon off;" keeps nginx in the foreground, so process_ is the server itself and its end
    // can be noticed. -e sends errors to the temp dir from the start, even those raised before the
    // configuration is read.
    process_.Start({"nginx", "-p", dir_, "-c", conf, "-e", dir_ + "/error.log", "-g", "daemon off;"}, spawn);
    std::vector<int> ports = {port_};
    // A TLS port of 0 means that TLS is off; TlsBaseUrl relies on the same convention.
    if (tlsPort_) ports.push_back(tlsPort_);
    if (WaitListening(process_, ports, "nginx", 20s)) return;
    std::string log = TailOf(dir_ + "/error.log") + TailOf(dir_ + "/stdout.log");
    // Only a lost race for the port is worth another attempt. Any other cause, such as a bad
    // configuration, would fail again in the same way, so its log is thrown.
    if (log.find("Address already in use") == std::string::npos)
      throw std::runtime_error("nginx did not start: " + log);
    // Otherwise the next attempt could find the old bind error in the log and take a different
    // failure for another lost port.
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

// The name may contain subdirectories, which are made as needed. The returned hash lets a test
// check a download without keeping the content.
std::string Nginx::AddBytesFile(const std::string& name, uint64_t size, uint64_t seed) const {
  std::string path = docroot_ + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string data = ExpectedBytes(size, seed);
  WriteFile(path, data);
  return Sha256Hex(data);
}

// A log that cannot be read counts as empty, so a test may ask before the first request is logged.
// Unlike LogLines, this can include a last line that is still being written.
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
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    if (name.rfind("vantrel", 0) != 0) continue;
    // Parsing starts after the seven letters of "vantrel" and stops at the "x":
    // "vantrel4242x1-..." gives 4242. A name without digits there gives 0, which the next check
    // rejects.
    long pid = std::strtol(name.c_str() + 7, nullptr, 10);
    // Signal 0 delivers nothing and only asks whether the process exists. Only ESRCH proves that
    // it is gone; a process of another user fails with EPERM and keeps its segments. The pid must
    // be positive because kill gives 0 and negative numbers the meaning of process groups.
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) std::filesystem::remove(entry.path(), ec);
  }
}

}  // namespace

namespace {

void MakeHtpasswd(const std::string& file, const std::string& user, const std::string& password) {
  std::string out;
  // -b takes the password from the arguments instead of prompting, -c creates the file and -m
  // selects the apr1 hash. The output is kept for the exception in case the fallback fails too.
  if (RunCommand({"htpasswd", "-b", "-c", "-m", file, user, password}, &out) == 0) return;
  // apache2-utils missing: the same apr1 hash from openssl.
  std::string hash;
  if (RunCommand({"openssl", "passwd", "-apr1", password}, &hash) != 0)
    throw std::runtime_error("cannot make an htpasswd file: " + out + hash);
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  WriteFile(file, user + ":" + hash + "\n");
}

}  // namespace

// The account, the helpers' files and the authentication text are prepared once; each attempt then
// changes only the port, rewrites the configuration and starts squid again under the same service
// name.
Squid::Squid(const SquidOptions& options) : dir_(TempDir()), user_(options.user), password_(options.password) {
  static std::atomic<unsigned> instances{0};
  // The process id separates parallel test processes and lets a later run recognise segments whose
  // owner has died; the counter separates the squids within one process. The first one in process
  // 4242 is "vantrel4242x1".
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
    // getpwnam returns static storage that a later call may overwrite, so the ids are copied out
    // at once for the chown calls below.
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    effectiveUser = std::string("cache_effective_user ") + name;
  }
  std::string auth;
  std::vector<std::string> environment;
  // The scheme options count only while auth is set; with auth off, all three blocks are skipped.
  if (options.auth && options.negotiate) {
    // The helper runs as squid's user: the key and the realm's configuration are copied here.
    const KerberosRealm& realm = *options.negotiate;
    std::filesystem::copy_file(realm.ServiceKeytab(), dir_ + "/http.keytab");
    std::filesystem::copy_file(realm.ConfigFile(), dir_ + "/krb5.conf");
    std::filesystem::create_directories(dir_ + "/rcache");
    // These variables go to squid through env, and the helper it starts inherits them. They name
    // the copies in this temp dir, not the realm's own files.
    environment = {"KRB5_CONFIG=" + dir_ + "/krb5.conf", "KRB5RCACHEDIR=" + dir_ + "/rcache",
                   "KRB5_KTNAME=FILE:" + dir_ + "/http.keytab"};
    auth += "auth_param negotiate program /usr/lib/squid/negotiate_kerberos_auth -k " + dir_ +
            "/http.keytab -c " + dir_ + "/rcache -s " + realm.ServicePrincipal() +
            "\n"
            "auth_param negotiate children 2 startup=1 idle=1\n"
            "auth_param negotiate keep_alive on\n";
  }
  if (options.auth && options.digest) {
    // digest_file_auth reads "user:password" lines.
    const std::string passwords = dir_ + "/digest-passwords";
    WriteFile(passwords, user_ + ":" + password_ + "\n");
    auth += "auth_param digest program /usr/lib/squid/digest_file_auth " + passwords +
            "\n"
            "auth_param digest children 2 startup=1 idle=1\n"
            "auth_param digest realm Vantrel test proxy\n";
  }
  if (options.auth && options.basic) {
    const std::string htpasswd = dir_ + "/htpasswd";
    MakeHtpasswd(htpasswd, user_, password_);
    // The short lifetime makes squid ask the helper again after a second instead of relying on an
    // earlier answer for long.
    auth += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + htpasswd +
            "\n"
            "auth_param basic children 2 startup=1 idle=1\n"
            "auth_param basic realm Vantrel test proxy\n"
            "auth_param basic credentialsttl 1 second\n";
  }
  // The rule refers to proxy authentication, which needs at least one configured scheme. With auth
  // off or no scheme chosen, nothing is added here.
  if (!auth.empty()) {
    auth += "acl authenticated proxy_auth REQUIRED\n"
            "http_access deny !authenticated\n";
  }
  const std::string tmpl = ReadFile(SourceDir() + "/tests/servers/squid.conf.in");
  for (int attempt = 0; attempt < 8; ++attempt) {
    port_ = FreePort();
    WriteFile(conf, Fill(tmpl, {{"DIR", dir_},
                                {"PORT", std::to_string(port_)},
                                {"EFFECTIVE_USER", effectiveUser},
                                {"AUTH", auth}}));
    // Done in each attempt, after the configuration is written, because that file is written by
    // root. The recursive iterator does not yield the starting directory itself, so dir_ needs its
    // own chown.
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
    std::vector<std::string> argv = {"env"};
    // env takes the assignments before the command, so they must come first. It then replaces
    // itself with squid, and with -N squid stays in the foreground, so process_ follows the server
    // itself.
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.insert(argv.end(), {"squid", "-N", "-n", service_, "-f", conf});
    process_.Start(argv, spawn);
    if (WaitListening(process_, {port_}, "squid", 60s)) return;
    std::string log = TailOf(dir_ + "/cache.log") + TailOf(dir_ + "/stderr.log");
    if (log.find("Address already in use") == std::string::npos &&
        log.find("Cannot bind") == std::string::npos) {
      // The destructor does not run for an object whose constructor throws, so the segments have
      // to be removed here.
      RemoveSharedMemory();
      throw std::runtime_error("squid did not start: " + log);
    }
    std::filesystem::remove(dir_ + "/cache.log");
    // The next attempt uses the same service name, so segments left by this one would meet it.
    RemoveSharedMemory();
  }
  throw std::runtime_error("squid: no free port after several attempts");
}

// squid's own shutdown waits for clients (shutdown_lifetime); nothing in its temp dir needs a clean end.
Squid::~Squid() {
  // Squid has to be stopped before its segments are removed, as it uses them while it runs.
  process_.Stop(200ms);
  RemoveSharedMemory();
}

// A killed squid leaves its segments in /dev/shm.
void Squid::RemoveSharedMemory() const {
  std::error_code ec;
  // The "-" after the name matters: without it, "vantrel4242x1" would also match the segments of
  // "vantrel4242x10", which may still be running.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec))
    if (entry.path().filename().string().rfind(service_ + "-", 0) == 0) std::filesystem::remove(entry.path(), ec);
}

Squid& Squid::Shared() {
  static Squid squid;
  return squid;
}

Squid& Squid::SharedNoAuth() {
  // The lambda builds the options within the static's initialiser, so squid starts at the first
  // call and later calls return the same instance.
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

namespace {

// Reads one "..." field of squid's header log ('\' escapes); pos moves past it.
std::string QuotedField(const std::string& line, size_t& pos) {
  std::string out;
  // Without a further quote, pos becomes npos and the field is empty; a following call then finds
  // nothing either, so a short line yields empty fields instead of an error.
  pos = line.find('"', pos);
  if (pos == std::string::npos) return out;
  for (++pos; pos < line.size() && line[pos] != '"'; ++pos) {
    // Skips the backslash and takes the next character literally, so an escaped quote does not end
    // the field: "a\"b" is read as a"b.
    if (line[pos] == '\\' && pos + 1 < line.size()) ++pos;
    out.push_back(line[pos]);
  }
  ++pos;
  return out;
}

}  // namespace

std::vector<SquidLogEntry> Squid::HeaderLog() const {
  std::vector<SquidLogEntry> out;
  for (const std::string& line : LogLines(dir_ + "/headers.log")) {
    // status method url user "proxy-authorization" "authorization"
    SquidLogEntry e;
    size_t pos = 0;
    // Takes the text up to the next space and moves pos past it. At the end of the line it takes
    // the rest and leaves pos at the end, so further calls return empty strings. The calls below
    // must keep the order of the columns.
    auto word = [&] {
      size_t next = line.find(' ', pos);
      std::string w = line.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
      pos = next == std::string::npos ? line.size() : next + 1;
      return w;
    };
    e.status = std::atoi(word().c_str());
    e.method = word();
    e.url = word();
    e.user = word();
    e.proxyAuthorization = QuotedField(line, pos);
    e.authorization = QuotedField(line, pos);
    // The log writes "-" for a header that was not sent, which becomes an empty string here. The
    // user column is not changed and can still be "-".
    for (std::string* v : {&e.proxyAuthorization, &e.authorization})
      if (*v == "-") v->clear();
    // A line too short to have a method is dropped.
    if (!e.method.empty()) out.push_back(std::move(e));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Kerberos realm

namespace {

// Puts the variables in front of the command by way of env, so they apply to that child alone and
// the test process's own environment stays as it is.
std::vector<std::string> WithEnvironment(const std::vector<std::string>& environment,
                                         std::initializer_list<std::string> argv) {
  std::vector<std::string> out = {"env"};
  out.insert(out.end(), environment.begin(), environment.end());
  out.insert(out.end(), argv);
  return out;
}

void RunOrThrow(const std::vector<std::string>& argv) {
  std::string output;
  if (RunCommand(argv, &output) != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error("failed: " + line + ": " + output);
  }
}

// Files a daemon that drops root (Apache, squid) must read.
void MakeReadableByAll(const std::string& path) {
  // The error code keeps a failed change of mode from throwing. Directories get the execute bits
  // as well, since without them other users could not enter.
  std::error_code ec;
  std::filesystem::permissions(path,
                               std::filesystem::is_directory(path)
                                   ? std::filesystem::perms(0755)
                                   : std::filesystem::perms(0644),
                               ec);
}

}  // namespace

KerberosRealm::KerberosRealm() : dir_(TempDir()) {
  WriteFile(dir_ + "/kadm5.acl", "");
  const std::string krb5Template = ReadFile(SourceDir() + "/tests/servers/krb5.conf.in");
  const std::string kdcTemplate = ReadFile(SourceDir() + "/tests/servers/kdc.conf.in");
  bool databaseMade = false;
  for (int attempt = 0; attempt < 8; ++attempt) {
    port_ = FreePort();
    std::map<std::string, std::string> values = {{"DIR", dir_}, {"PORT", std::to_string(port_)}, {"REALM", name_},
                                                  {"CLOCKSKEW", std::to_string(kClockSkewSeconds)}};
    WriteFile(ConfigFile(), Fill(krb5Template, values));
    WriteFile(dir_ + "/kdc.conf", Fill(kdcTemplate, values));
    // The database does not depend on the port, so it is made in the first attempt and kept;
    // creating it again would fail because it exists. The tools read both configuration files,
    // which is why those are written first.
    if (!databaseMade) {
      const std::vector<std::string> env = Environment();
      // -s stashes the master key in a file, so the KDC can open the database later without asking
      // for the password.
      RunOrThrow(WithEnvironment(env, {"kdb5_util", "create", "-s", "-r", name_, "-P", "master-" + password_}));
      RunOrThrow(WithEnvironment(env, {"kadmin.local", "-r", name_, "-q", "addprinc -pw " + password_ + " " + user_}));
      RunOrThrow(WithEnvironment(env, {"kadmin.local", "-r", name_, "-q", "addprinc -randkey HTTP/localhost"}));
      // Without -norandkey, ktadd gives the principal a new random key and writes that to the
      // keytab. Another export would therefore make earlier copies of this keytab outdated.
      RunOrThrow(WithEnvironment(env, {"kadmin.local", "-r", name_, "-q", "ktadd -k " + ServiceKeytab() + " HTTP/localhost"}));
      // The user's key as a keytab too, so kinit needs no terminal; the password stays valid.
      RunOrThrow(WithEnvironment(env, {"kadmin.local", "-r", name_, "-q",
                                       "ktadd -norandkey -k " + dir_ + "/user.keytab " + user_}));
      databaseMade = true;
    }
    SpawnOptions spawn;
    spawn.captureStdout = false;
    spawn.holdStdin = false;
    spawn.stdoutPath = dir_ + "/stdout.log";
    spawn.stderrPath = dir_ + "/stdout.log";
    process_.Start(WithEnvironment(Environment(), {"krb5kdc", "-n", "-r", name_}), spawn);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // The KDC does not speak HTTP, so WaitListening cannot be used; an accepted connection is the
    // sign that it is up.
    while (std::chrono::steady_clock::now() < deadline && process_.Running() && !CanConnect(port_))
      std::this_thread::sleep_for(20ms);
    // Both conditions are needed: a port that another process took accepts connections too, so one
    // that answers after krb5kdc has ended must not count.
    if (process_.Running() && CanConnect(port_)) return;
    std::string log = TailOf(dir_ + "/kdc.log") + TailOf(dir_ + "/stdout.log");
    // After a timeout the KDC may still be running, and it has to be gone before the next attempt
    // or the exception.
    process_.Stop(200ms);
    if (log.find("Address already in use") == std::string::npos)
      throw std::runtime_error("krb5kdc did not start: " + log);
  }
  throw std::runtime_error("krb5kdc: no free port after several attempts");
}

KerberosRealm::~KerberosRealm() { process_.Stop(500ms); }

KerberosRealm& KerberosRealm::Shared() {
  static KerberosRealm realm;
  return realm;
}

std::string KerberosRealm::ConfigFile() const { return dir_ + "/krb5.conf"; }
std::string KerberosRealm::ServiceKeytab() const { return dir_ + "/http.keytab"; }

std::vector<std::string> KerberosRealm::Environment(const std::string& cache) const {
  std::vector<std::string> env = {"KRB5_CONFIG=" + ConfigFile(), "KRB5_KDC_PROFILE=" + dir_ + "/kdc.conf",
                                  "KRB5RCACHEDIR=" + dir_};
  // Without a cache name the variable is left out, and the Kerberos tools use their default cache.
  if (!cache.empty()) env.push_back("KRB5CCNAME=FILE:" + cache);
  return env;
}

void KerberosRealm::GetTicket(const std::string& cache, const std::string& lifetime) const {
  // With -k and -t, kinit takes the user's key from the keytab and asks for no password. An empty
  // lifetime leaves the choice to the configuration, and the principal has to follow the options.
  std::vector<std::string> argv = WithEnvironment(Environment(cache), {"kinit", "-k", "-t", dir_ + "/user.keytab"});
  if (!lifetime.empty()) argv.insert(argv.end(), {"-l", lifetime});
  argv.push_back(UserPrincipal());
  RunOrThrow(argv);
}

bool KerberosRealm::HasValidTicket(const std::string& cache) const {
  // klist -s prints nothing and answers by its exit status: 0 only when the cache can be read and
  // its ticket has not expired.
  return RunCommand(WithEnvironment(Environment(cache), {"klist", "-s"})) == 0;
}

std::string KerberosRealm::KdcLog() const {
  try {
    return ReadFile(dir_ + "/kdc.log");
  } catch (...) {
    return "";
  }
}

// ---------------------------------------------------------------------------
// Apache with mod_auth_gssapi

ApacheGssapi::ApacheGssapi(const KerberosRealm& realm) : dir_(TempDir()) {
  // As root Apache's workers run as nobody: everything they read is copied here, readable by all.
  std::filesystem::create_directories(dir_ + "/docroot");
  std::filesystem::create_directories(dir_ + "/rcache");
  std::filesystem::copy_file(realm.ServiceKeytab(), dir_ + "/http.keytab");
  std::filesystem::copy_file(realm.ConfigFile(), dir_ + "/krb5.conf");
  for (const std::string& p : {dir_, dir_ + "/docroot", dir_ + "/http.keytab", dir_ + "/krb5.conf"})
    MakeReadableByAll(p);
  // The workers write the replay cache here, so reading is not enough and the directory is opened
  // to writing as well.
  std::filesystem::permissions(dir_ + "/rcache", std::filesystem::perms::all);
  const std::string conf = dir_ + "/httpd.conf";
  const std::string tmpl = ReadFile(SourceDir() + "/tests/servers/apache-gssapi.conf.in");
  const std::vector<std::string> environment = {"KRB5_CONFIG=" + dir_ + "/krb5.conf",
                                                "KRB5RCACHEDIR=" + dir_ + "/rcache"};
  for (int attempt = 0; attempt < 8; ++attempt) {
    port_ = FreePort();
    // Apache started as root needs an account for its workers, so User and Group are named only
    // then.
    WriteFile(conf, Fill(tmpl, {{"DIR", dir_},
                                {"PORT", std::to_string(port_)},
                                {"USER", geteuid() == 0 ? "User nobody\nGroup nogroup" : ""},
                                {"KEYTAB", dir_ + "/http.keytab"}}));
    SpawnOptions spawn;
    spawn.captureStdout = false;
    spawn.holdStdin = false;
    spawn.stdoutPath = dir_ + "/stdout.log";
    spawn.stderrPath = dir_ + "/stdout.log";
    process_.Start(WithEnvironment(environment, {"apache2", "-f", conf, "-DFOREGROUND"}), spawn);
    // Apache spells its name with a capital in the Server header; the lower-case name matches
    // because ContainsNoCase ignores case.
    if (WaitListening(process_, {port_}, "apache", 30s)) return;
    std::string log = TailOf(dir_ + "/error.log") + TailOf(dir_ + "/stdout.log");
    if (log.find("Address already in use") == std::string::npos)
      throw std::runtime_error("apache2 did not start: " + log);
    std::filesystem::remove(dir_ + "/error.log");
  }
  throw std::runtime_error("apache2: no free port after several attempts");
}

ApacheGssapi::~ApacheGssapi() { process_.Stop(1000ms); }

ApacheGssapi& ApacheGssapi::Shared() {
  // The realm is constructed while this static is being initialised, so it is complete first and,
  // as statics are destroyed in reverse order, it outlives Apache.
  static ApacheGssapi apache(KerberosRealm::Shared());
  return apache;
}

std::string ApacheGssapi::Url(std::string_view path) const {
  return "http://localhost:" + std::to_string(port_) + std::string(path);
}

std::string ApacheGssapi::AddBytesFile(const std::string& name, uint64_t size, uint64_t seed) const {
  const std::filesystem::path path = dir_ + "/docroot/" + name;
  std::filesystem::create_directories(path.parent_path());
  // Walks up from the file's directory until the path is no longer than dir_, which the
  // constructor has already opened. For "a/b/f.bin" it covers docroot/a/b, docroot/a and docroot,
  // as a single closed directory would keep the workers out.
  for (auto p = path.parent_path(); p.string().size() > dir_.size(); p = p.parent_path()) MakeReadableByAll(p);
  std::string data = ExpectedBytes(size, seed);
  WriteFile(path.string(), data);
  MakeReadableByAll(path.string());
  return Sha256Hex(data);
}

std::vector<ApacheGssapiLogEntry> ApacheGssapi::AccessLog() const {
  std::vector<ApacheGssapiLogEntry> out;
  for (const std::string& line : LogLines(dir_ + "/access.log")) {
    std::vector<std::string> fields;
    size_t pos = 0;
    for (size_t tab; (tab = line.find('\t', pos)) != std::string::npos; pos = tab + 1)
      fields.push_back(line.substr(pos, tab - pos));
    // The loop stores only fields that end in a tab, so the text after the last one is added here.
    fields.push_back(line.substr(pos));
    // Four fields are needed and further ones are ignored. A line with "-", "GET / HTTP/1.1",
    // "401" and "-" gives status 401 and an empty authorization, while the user stays "-".
    if (fields.size() < 4) continue;
    ApacheGssapiLogEntry e;
    e.user = fields[0];
    e.requestLine = fields[1];
    e.status = std::atoi(fields[2].c_str());
    e.authorization = fields[3] == "-" ? "" : fields[3];
    out.push_back(std::move(e));
  }
  return out;
}

// ---------------------------------------------------------------------------
// VirtualDisplay

VirtualDisplay::VirtualDisplay(const std::string& screen) : dir_(TempDir()) {
  SpawnOptions spawn;
  spawn.holdStdin = false;
  spawn.stderrPath = dir_ + "/xvfb.log";
  // -displayfd 1: the server takes the first free number and writes it once it accepts.
  // -noreset: it stays as it is when its last client leaves, for the next one.
  process_.Start({"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, spawn);
  std::optional<std::string> number = process_.WaitForLine("", 120s);
  if (!number || number->empty() || number->find_first_not_of("0123456789") != std::string::npos)
    throw std::runtime_error("Xvfb did not start: " + TailOf(dir_ + "/xvfb.log"));
  name_ = ":" + *number;
}

VirtualDisplay& VirtualDisplay::Shared() {
  static VirtualDisplay* display = new VirtualDisplay();
  return *display;
}

}  // namespace vtest
