// Helpers of the test fixtures: files, digests, the deterministic body, JSON,
// child processes and loopback sockets.
#include "servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <valgrind/valgrind.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vtest {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Paths and files

std::string SourceDir() {
  // The environment wins over the path built in at compile time. An empty variable counts as
  // unset.
  if (const char* env = std::getenv("VANTREL_SOURCE_DIR"); env && *env) return env;
#ifdef VANTREL_TEST_SOURCE_DIR
  return VANTREL_TEST_SOURCE_DIR;
#else
  throw std::runtime_error("VANTREL_SOURCE_DIR is not set");
#endif
}

namespace {

// Removes every directory made by TempDir() when the process ends normally.
class TempDirRegistry {
 public:
  // A function-local static is built on first use and destroyed at normal exit, which is when the
  // directories are removed.
  static TempDirRegistry& Get() {
    static TempDirRegistry registry;
    return registry;
  }
  void Add(const std::string& dir) {
    // Tests may ask for directories from several threads at once, and dirs_ is shared by all of
    // them.
    std::lock_guard<std::mutex> lock(mutex_);
    dirs_.push_back(dir);
  }
  ~TempDirRegistry() {
    // Setting this variable to any value, even an empty one, leaves the directories in place for
    // inspection.
    if (std::getenv("VANTREL_KEEP_TEMP")) return;
    for (const auto& d : dirs_) {
      std::error_code ec;
      // The error_code overload is used so that one directory that cannot be removed neither
      // throws out of a destructor nor stops the loop.
      fs::remove_all(d, ec);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> dirs_;
};

}  // namespace

std::string TempDir() {
  TempDirRegistry& registry = TempDirRegistry::Get();
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vantrel-test-XXXXXX";
  // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated copy of
  // the pattern.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  std::string dir(buf.data());
  registry.Add(dir);
  return dir;
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// An empty file yields an empty string: inserting an empty buffer sets only the fail state of s,
// which is not checked.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---------------------------------------------------------------------------
// Digests and the deterministic body

namespace {

std::string Hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// Owns one digest context for one message: Update any number of times, then Final once. Copying is
// disabled because two objects would free the same context.
struct Sha256 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
  std::string Final() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    return Hex(md, len);
  }
};

// Part of the definition of the body, not just a buffer size: the segment number goes into the
// hashed text, so another value would change the bytes after the first segment.
constexpr uint64_t kSegment = 1u << 20;

// Segment k of the body for seed: SHAKE-128("vantrel:<seed>:<k>"), 2^20 bytes.
std::string BodySegment(uint64_t seed, uint64_t k) {
  std::string input = "vantrel:" + std::to_string(seed) + ":" + std::to_string(k);
  std::string out(kSegment, '\0');
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr);
  EVP_DigestUpdate(ctx, input.data(), input.size());
  // SHAKE has no fixed digest length, so the XOF form of the final call is needed to fill the
  // whole 2^20 bytes.
  EVP_DigestFinalXOF(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size());
  EVP_MD_CTX_free(ctx);
  return out;
}

// Passes the bytes from offset to offset + length to sink, in order, with one segment in memory at
// a time. Segments do not depend on each other, so a large offset costs nothing extra. A length of
// 0 never calls sink.
template <typename Sink>
void ForEachBodyPiece(uint64_t length, uint64_t seed, uint64_t offset, Sink&& sink) {
  uint64_t pos = offset, end = offset + length;
  while (pos < end) {
    uint64_t k = pos / kSegment, off = pos % kSegment;
    // A piece ends at the segment border or at the end of the range, whichever is nearer. Offset
    // 1048570 with length 10 gives 6 bytes from segment 0 and then 4 bytes from the start of
    // segment 1.
    uint64_t n = std::min<uint64_t>(kSegment - off, end - pos);
    std::string seg = BodySegment(seed, k);
    sink(seg.data() + off, static_cast<size_t>(n));
    pos += n;
  }
}

}  // namespace

std::string Sha256Hex(const void* data, size_t size) {
  Sha256 sha;
  sha.Update(data, size);
  return sha.Final();
}

std::string Sha256Hex(std::string_view data) { return Sha256Hex(data.data(), data.size()); }

std::string FileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  Sha256 sha;
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the fail state, yet its bytes count, so gcount
    // is used before the loop tests the stream. A file of 70000 bytes gives 65536 and then 4464.
    sha.Update(buf.data(), static_cast<size_t>(in.gcount()));
  }
  return sha.Final();
}

std::string ExpectedBytes(uint64_t length, uint64_t seed, uint64_t offset) {
  std::string out;
  out.reserve(static_cast<size_t>(length));
  ForEachBodyPiece(length, seed, offset, [&](const char* p, size_t n) { out.append(p, n); });
  return out;
}

// Hashes piece by piece, so the digest of a very long body never needs the body in memory as
// ExpectedBytes does.
std::string ExpectedBytesSha256(uint64_t length, uint64_t seed, uint64_t offset) {
  Sha256 sha;
  ForEachBodyPiece(length, seed, offset, [&](const char* p, size_t n) { sha.Update(p, n); });
  return sha.Final();
}

std::string UniqueTag() {
  // The counter separates tags within a process and the pid separates processes running side by
  // side. The atomic increment makes it usable from several threads.
  static std::atomic<unsigned> counter{0};
  // The closing 'z' keeps "…n1z" from matching inside "…n12z".
  return "vt" + std::to_string(getpid()) + "n" + std::to_string(++counter) + "z";
}

// Works on bytes, not characters: a space becomes %20 rather than a plus sign, a slash becomes
// %2F, and a two-byte UTF-8 letter becomes two escapes. Do not pass a whole URL, since its
// separators would be escaped as well.
std::string UrlEncode(std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// JSON

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : s_(text) {}
  Json ParseAll() {
    Json v = Value();
    Space();
    // One document holds one value, so anything but white space after it is an error.
    if (i_ != s_.size()) Fail("trailing characters");
    return v;
  }

 private:
  [[noreturn]] void Fail(const char* what) {
    throw std::runtime_error(std::string("JSON: ") + what + " at offset " + std::to_string(i_));
  }
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  // Skips white space first, and that stays skipped even when the character does not match.
  // Callers can therefore try one character after another.
  bool Eat(char c) {
    Space();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void Expect(char c) {
    if (!Eat(c)) Fail("unexpected character");
  }
  // Compares without skipping white space, which the surrogate check in String relies on. It does
  // not look at what follows: "truex" passes here and fails later on the x.
  bool Word(std::string_view w) {
    if (s_.substr(i_, w.size()) == w) {
      i_ += w.size();
      return true;
    }
    return false;
  }
  // Encodes one code point in one to four bytes: 0xE9 becomes C3 A9, and 0x1F600 becomes F0 9F 98
  // 80.
  static void AppendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  // Reads four hex digits, high digit first, so "00e9" gives 0xE9. The length is checked up front,
  // which lets the loop index without further tests.
  unsigned Hex4() {
    if (i_ + 4 > s_.size()) Fail("short \\u escape");
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else Fail("bad \\u escape");
    }
    return v;
  }
  std::string String() {
    Expect('"');
    std::string out;
    while (true) {
      if (i_ >= s_.size()) Fail("unterminated string");
      char c = s_[i_++];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) Fail("unterminated escape");
      char e = s_[i_++];
      switch (e) {
        case '"': case '\\': case '/': out.push_back(e); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp = Hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && Word("\\u")) {
            unsigned lo = Hex4();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          AppendUtf8(out, cp);
          break;
        }
        default: Fail("bad escape");
      }
    }
  }
  Json Value() {
    Space();
    if (i_ >= s_.size()) Fail("unexpected end");
    Json v;
    char c = s_[i_];
    if (c == '{') {
      ++i_;
      v.type_ = Json::Type::Object;
      // The empty object is handled here because the loop below demands a key. This also means a
      // comma must be followed by another key, so a trailing comma is an error.
      if (Eat('}')) return v;
      do {
        Space();
        std::string key = String();
        Expect(':');
        // Members are appended as they come, so order and repeated keys survive; lookups by key
        // return the first match.
        v.object_.emplace_back(std::move(key), Value());
      } while (Eat(','));
      Expect('}');
    } else if (c == '[') {
      ++i_;
      v.type_ = Json::Type::Array;
      if (Eat(']')) return v;
      do {
        v.array_.push_back(Value());
      } while (Eat(','));
      Expect(']');
    } else if (c == '"') {
      v.type_ = Json::Type::String;
      v.string_ = String();
    } else if (Word("true")) {
      v.type_ = Json::Type::Bool;
      v.bool_ = true;
    } else if (Word("false")) {
      v.type_ = Json::Type::Bool;
    } else if (Word("null")) {
    } else {
      // Number characters are gathered first and copied into a string, because strtod needs a
      // terminating null that a string_view does not promise.
      size_t start = i_;
      while (i_ < s_.size() && std::strchr("+-0123456789.eE", s_[i_])) ++i_;
      if (start == i_) Fail("unexpected character");
      v.type_ = Json::Type::Number;
      v.number_ = std::strtod(std::string(s_.substr(start, i_ - start)).c_str(), nullptr);
    }
    return v;
  }

  std::string_view s_;
  size_t i_ = 0;
};

Json Json::Parse(std::string_view text) { return JsonParser(text).ParseAll(); }

namespace {
// One shared constant stands for whatever is not there. operator[] can return a reference to it,
// so chained lookups such as j["a"]["b"] work on missing parts until an As call throws.
const Json& NullJson() {
  static const Json null;
  return null;
}
[[noreturn]] void WrongType(const char* want) { throw std::runtime_error(std::string("JSON value is not ") + want); }
}  // namespace

bool Json::AsBool() const {
  if (type_ != Type::Bool) WrongType("a boolean");
  return bool_;
}
double Json::AsNumber() const {
  if (type_ != Type::Number) WrongType("a number");
  return number_;
}
// The value passes through a double: fractions are cut towards zero and integers are exact only up
// to 2^53.
int64_t Json::AsInt() const { return static_cast<int64_t>(AsNumber()); }
const std::string& Json::AsString() const {
  if (type_ != Type::String) WrongType("a string");
  return string_;
}
const std::vector<Json>& Json::AsArray() const {
  if (type_ != Type::Array) WrongType("an array");
  return array_;
}
const std::vector<std::pair<std::string, Json>>& Json::AsObject() const {
  if (type_ != Type::Object) WrongType("an object");
  return object_;
}
bool Json::Has(std::string_view key) const {
  if (type_ != Type::Object) return false;
  for (const auto& [k, v] : object_)
    if (k == key) return true;
  return false;
}
// A missing key or a value that is not an object gives the null value, not an exception. Use Has
// to tell a missing key from one stored as null.
const Json& Json::operator[](std::string_view key) const {
  if (type_ == Type::Object)
    for (const auto& [k, v] : object_)
      if (k == key) return v;
  return NullJson();
}
const Json& Json::operator[](size_t index) const {
  if (type_ != Type::Array || index >= array_.size()) return NullJson();
  return array_[index];
}
size_t Json::size() const {
  if (type_ == Type::Array) return array_.size();
  if (type_ == Type::Object) return object_.size();
  return 0;
}

// ---------------------------------------------------------------------------
// Child processes

namespace {

// Searches by hand because execv takes a path and does not look at PATH. A name with a slash is
// returned unchecked.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  dirs += ":/usr/sbin:/sbin:/usr/local/sbin";  // nginx and squid live in sbin
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    // Empty entries, as in "a::b", are skipped rather than read as the current directory.
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  throw std::runtime_error("program not found: " + name);
}

// The close-on-exec flag keeps this descriptor out of other programs; the copy made with dup2 in
// the child does not carry it.
int OpenForChild(const std::string& path, bool append) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  return fd;
}

// Runs in the forked child; only plain system calls until exec. This process
// stays as the group leader and runs the program as its own child. It ends the
// group when the test process is gone (EOF on the lifeline pipe, fd 3: only the
// whole process closing its end counts, not a thread ending as with
// PR_SET_PDEATHSIG, which a daemon changing its user would lose anyway) or on
// SIGTERM from Stop: SIGTERM to the program, up to 2 s for it to end, then
// SIGKILL to the group. When the program ends by itself it exits with its status.
[[noreturn]] void KeeperThenExec(const char* program, char* const* args) {
  // Under valgrind this fork of a threaded process would end in a leak check that
  // counts as lost whatever the test's other threads held on their stacks (they do
  // not exist here), and would turn the program's exit status into valgrind's error
  // status. Outside valgrind this is a no-op.
  VALGRIND_CLO_CHANGE("--leak-check=no");
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Ignored signals stay ignored across exec, so the program would inherit the test process's
  // choices. An ignored SIGCHLD would also make the kernel reap the program itself, and waitpid
  // could not give its status.
  for (int sig : {SIGPIPE, SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &dfl, nullptr);
  sigset_t caught, none;
  sigemptyset(&none);
  sigemptyset(&caught);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&caught, sig);
  // Blocked before the fork, so a program that ends at once still leaves its SIGCHLD pending for
  // signalfd, which reads only signals that are not delivered the normal way.
  sigprocmask(SIG_SETMASK, &caught, nullptr);
  int sfd = signalfd(-1, &caught, SFD_CLOEXEC);
  // _exit, not exit: this is a copy of the test process, and exit would run its static
  // destructors, among them the one that deletes the temporary directories.
  if (sfd < 0) _exit(127);
  pid_t child = fork();
  if (child == 0) {
    // The signal mask survives exec. Left blocked, SIGTERM would never reach the program.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(program, args);
    _exit(127);
  }
  if (child < 0) _exit(127);
  // Passes the result on as a shell does: exit status 3 stays 3, and death by signal 9 becomes
  // 137.
  auto exitWithChild = [](int st) { _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st)); };
  for (;;) {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {3, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // The test process never writes to the lifeline, so an event on it means that its last write
    // end is closed.
    bool terminate = (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si;
      if (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si) && si.ssi_signo != SIGCHLD) terminate = true;
    }
    int st = 0;
    // Checked on every wake-up and before terminate, so a program that has already ended reports
    // its own status even if a stop request arrives at the same moment.
    if (waitpid(child, &st, WNOHANG) == child) exitWithChild(st);
    if (!terminate) continue;
    // Needed for the lifeline case, where nobody has signalled the program yet; after Stop it may
    // be a second SIGTERM.
    kill(child, SIGTERM);
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      if (waitpid(child, &st, WNOHANG) == child) break;
      clock_gettime(CLOCK_MONOTONIC, &now);
      long elapsedMs = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (elapsedMs >= 2000) break;
      pollfd p{sfd, POLLIN, 0};
      // Sleeps until a signal arrives or the rest of the 2 seconds is over. Reading the signal
      // empties the descriptor, so the next poll does not return at once for the same one.
      if (poll(&p, 1, static_cast<int>(2000 - elapsedMs)) > 0) {
        signalfd_siginfo si;
        if (read(sfd, &si, sizeof si) < 0) break;
      }
    }
    kill(0, SIGKILL);  // the group: what is left of the program, its workers and helpers, and this keeper
    _exit(128 + SIGTERM);
  }
}

// Setting the variable to -1 makes a second call harmless; otherwise it could close an unrelated
// file that had been given the same number.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::~ChildProcess() { Stop(); }

// The source is left with no pid and no descriptors, so its destructor finds nothing to stop.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdoutFd_(std::exchange(other.stdoutFd_, -1)),
      stdinFd_(std::exchange(other.stdinFd_, -1)),
      lifelineFd_(std::exchange(other.lifelineFd_, -1)),
      status_(other.status_),
      buffered_(std::move(other.buffered_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child owned so far has to be ended first, or its pid and pipes would be overwritten and
    // lost.
    Stop();
    pid_ = std::exchange(other.pid_, -1);
    stdoutFd_ = std::exchange(other.stdoutFd_, -1);
    stdinFd_ = std::exchange(other.stdinFd_, -1);
    lifelineFd_ = std::exchange(other.lifelineFd_, -1);
    status_ = other.status_;
    buffered_ = std::move(other.buffered_);
  }
  return *this;
}

// Starts a keeper process, which in turn runs the program; pid_ is the keeper's and also the group
// id. After Wait or Stop the object can be started again, but a program that has merely ended
// still counts as started until one of the calls here reaps it.
void ChildProcess::Start(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (pid_ > 0) throw std::runtime_error("ChildProcess already started");
  if (argv.empty()) throw std::runtime_error("ChildProcess: empty argv");
  // Everything the child needs is prepared before fork: between fork and exec
  // only async-signal-safe calls are allowed in a threaded process.
  std::string program = FindProgram(argv[0]);
  std::vector<char*> args;
  // The pointers refer to the caller's strings, which live until Start returns; the child has its
  // own copy of the memory after fork.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int outPipe[2] = {-1, -1}, inPipe[2] = {-1, -1}, lifeline[2] = {-1, -1};
  int outFile = -1, errFile = -1;
  try {
    if (pipe2(lifeline, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    if (options.captureStdout && pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    if (options.holdStdin && pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    // Both files are opened for appending, so stdout and stderr can name the same path without
    // overwriting each other.
    if (!options.captureStdout && !options.stdoutPath.empty()) outFile = OpenForChild(options.stdoutPath, true);
    if (!options.stderrPath.empty()) errFile = OpenForChild(options.stderrPath, true);
  } catch (...) {
    for (int fd : {outPipe[0], outPipe[1], inPipe[0], inPipe[1], lifeline[0], lifeline[1], outFile, errFile})
      if (fd >= 0) close(fd);
    throw;
  }
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    // Without holdStdin the program reads end of file at once instead of waiting on the terminal.
    // With neither capture nor a path, stdout is inherited.
    int in = options.holdStdin ? inPipe[0] : devNull;
    int out = options.captureStdout ? outPipe[1] : outFile;
    if (in >= 0) dup2(in, 0);
    if (out >= 0) dup2(out, 1);
    if (errFile >= 0) dup2(errFile, 2);
    dup2(lifeline[0], 3);
    // dup2 cleared the flag on the copy. It is set again so that only the keeper, not the program,
    // holds the lifeline.
    fcntl(3, F_SETFD, FD_CLOEXEC);
    // Nothing else of the test process stays open here: another child's pipe
    // end held by this keeper would hide that child's EOF.
    syscall(SYS_close_range, 4U, ~0U, 0U);
    KeeperThenExec(program.c_str(), args.data());
  }
  // Saved because the close calls below may change errno before the message is built.
  int forkErrno = errno;
  // The parent must drop the child's pipe ends: its own copy of the stdout write end would keep
  // WaitForLine from ever seeing end of file.
  for (int fd : {outPipe[1], inPipe[0], lifeline[0], outFile, errFile, devNull})
    if (fd >= 0) close(fd);
  if (pid < 0) {
    for (int fd : {outPipe[0], inPipe[1], lifeline[1]})
      if (fd >= 0) close(fd);
    throw std::runtime_error("fork failed: " + std::string(std::strerror(forkErrno)));
  }
  setpgid(pid, pid);  // also from here, so a kill of the group never races the child's setpgid
  pid_ = pid;
  stdoutFd_ = outPipe[0];
  stdinFd_ = inPipe[1];
  lifelineFd_ = lifeline[1];
  status_ = 0;
  buffered_.clear();
}

// Returns the rest of the first line that starts with prefix, and drops the lines before it. Text
// after that line stays in buffered_ for the next call. Timeout, end of output and stdout not
// captured all give nullopt.
std::optional<std::string> ChildProcess::WaitForLine(std::string_view prefix, std::chrono::milliseconds timeout) {
  if (stdoutFd_ < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    size_t nl;
    while ((nl = buffered_.find('\n')) != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Tested after the buffered lines, so even a timeout of 0 finds a line that was read earlier.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdoutFd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = read(stdoutFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

namespace {

// True when pid has ended; it stays a zombie (WNOWAIT), so its number, and with
// it the process group id, cannot be reused before Reap.
bool Ended(pid_t pid, bool block) {
  // Zeroed because waitid with WNOHANG also returns 0 when nothing has ended; si_pid then stays 0
  // and the comparison below is false.
  siginfo_t info{};
  int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  while (waitid(P_PID, static_cast<id_t>(pid), &info, flags) != 0) {
    if (errno != EINTR) return true;  // ECHILD: already reaped elsewhere
  }
  return info.si_pid == pid;
}

}  // namespace

// Kills first and collects afterwards: while the keeper is unreaped its number still names this
// group. The caller must have seen the keeper end or want it killed. Output still in the pipe is
// lost, so read it beforehand.
void ChildProcess::Reap() {
  kill(-pid_, SIGKILL);  // what is left of the group: workers, helpers
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = st;
  pid_ = -1;
  CloseFd(stdoutFd_);
  CloseFd(stdinFd_);
  CloseFd(lifelineFd_);
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  if (!Ended(pid_, false)) return true;
  Reap();
  return false;
}

int ChildProcess::Wait() {
  if (pid_ > 0) {
    // Waits without reaping. Going straight to Reap would kill a program that is still at work.
    Ended(pid_, true);
    Reap();
  }
  return status_;
}

void ChildProcess::Stop(std::chrono::milliseconds grace) {
  // Closing stdin first lets a program that reads it finish on end of file. The SIGTERM that
  // follows goes to the whole group, keeper included.
  CloseFd(stdinFd_);
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (!Ended(pid_, false) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // If the grace period ran out, the SIGKILL in Reap ends the group. Stop can be called again,
    // since every step checks for a live pid or descriptor.
    Reap();
  }
  CloseFd(stdoutFd_);
  buffered_.clear();
}

// Returns the exit status, or -1 when the program could not be started or the keeper itself died
// from a signal. A program killed by a signal gives 128 plus its number, and a failed exec gives
// 127.
int RunCommand(const std::vector<std::string>& argv, std::string* output) {
  std::string outPath = TempDir() + "/output";
  SpawnOptions options;
  options.captureStdout = false;
  options.holdStdin = false;
  // A file is used instead of a pipe, so a talkative program cannot block on a full pipe while
  // Wait is not reading.
  options.stdoutPath = outPath;
  options.stderrPath = outPath;
  ChildProcess child;
  try {
    child.Start(argv, options);
  } catch (const std::exception& e) {
    if (output) *output = e.what();
    return -1;
  }
  int st = child.Wait();
  if (output) {
    try {
      *output = ReadFile(outPath);
    } catch (...) {
      output->clear();
    }
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// ---------------------------------------------------------------------------
// Loopback sockets

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("cannot bind a free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

namespace {

// Returns a connected socket that the caller must close, or -1. inet_pton accepts numeric
// addresses only, hence the special case for localhost.
int ConnectTo(const char* host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (std::string(host) == "localhost") host = "127.0.0.1";
  if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  // Set after connect, so these 30 seconds limit each later send and receive, not the connection
  // attempt.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

}  // namespace

bool CanConnect(int port, const char* host) {
  int fd = ConnectTo(host, port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Returns the response head with the line break of its last header but without the blank line. A
// reply that stops early is returned as far as it came, and a failed connection gives an empty
// string.
std::string ProbeHttp(int port, std::chrono::milliseconds timeout) {
  int fd = ConnectTo("127.0.0.1", port);
  if (fd < 0) return "";
  // Splits the milliseconds, so 1500 becomes 1 s and 500000 us. The limit applies to each recv,
  // not to the whole probe.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  static const char probe[] = "GET /vantrel-probe HTTP/1.0\r\n\r\n";
  std::string head;
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return; the default SIGPIPE
  // would end the test process.
  if (send(fd, probe, sizeof probe - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof probe - 1)) {
    char buf[4096];
    ssize_t n;
    while (head.find("\r\n\r\n") == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0)
      head.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t end = head.find("\r\n\r\n");
  return end == std::string::npos ? head : head.substr(0, end + 2);
}

std::string HttpGet(int port, const std::string& pathAndQuery, const std::string& host) {
  int fd = ConnectTo(host.c_str(), port);
  if (fd < 0) throw std::runtime_error("HttpGet: cannot connect to port " + std::to_string(port));
  // Asking the server to close lets the loop below read to end of stream instead of parsing a
  // length. The path goes in as it is, so callers escape it first.
  std::string req = "GET " + pathAndQuery + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                    "\r\nConnection: close\r\n\r\n";
  size_t off = 0;
  // send may accept only part of the request, so the rest is sent from off onwards.
  while (off < req.size()) {
    ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("HttpGet: send failed");
    }
    off += static_cast<size_t>(n);
  }
  std::string resp;
  char buf[65536];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) resp.append(buf, static_cast<size_t>(n));
  close(fd);
  size_t headEnd = resp.find("\r\n\r\n");
  if (headEnd == std::string::npos || resp.compare(0, 5, "HTTP/") != 0)
    throw std::runtime_error("HttpGet: no HTTP response from port " + std::to_string(port));
  // The status follows the first space: in "HTTP/1.1 200 OK" that is index 8, and atoi reads 200
  // from index 9.
  int code = std::atoi(resp.c_str() + resp.find(' ') + 1);
  // The body is taken as sent, with no decoding of transfer or content encodings. It is also put
  // into the error text for a status outside 200 to 299.
  std::string body = resp.substr(headEnd + 4);
  if (code < 200 || code > 299)
    throw std::runtime_error("HttpGet " + pathAndQuery + ": status " + std::to_string(code) + ": " + body);
  return body;
}

}  // namespace vtest
