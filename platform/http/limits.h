// Every size, count and deadline the platform works with, each with its reason. The
// documented defaults of the API come first, then what is taken from callers and servers,
// then the receive path's buffers, then the threads and the loop.
#pragma once

#include <chrono>
#include <cstddef>

namespace vantrel::http {

// ---- documented defaults

// A session's timeouts in milliseconds, as the API documents them (resolving has none).
constexpr int kDefaultConnectTimeoutMs = 60000;
constexpr int kDefaultSendTimeoutMs = 30000;
constexpr int kDefaultReceiveTimeoutMs = 30000;
// Redirects followed in one exchange before it fails, as the API documents it.
constexpr unsigned kDefaultMaxRedirects = 10;

// ---- what is taken from callers and servers

// The longest URL or object name taken from a caller, in characters, and the longest redirect
// target followed, in bytes: far more than any server takes in a request line, far less than
// what curl refuses in a single response header line (100 KiB).
constexpr std::size_t kMaxUrlLength = 64 * 1024;
// A response header block larger than this fails the request. curl refuses a single line
// of more than 100 KiB itself (reported as out of memory), so no line is longer either.
constexpr std::size_t kMaxHeaderBlock = 100 * 1024;

// ---- the receive path

// The bounded receive buffer: curl pauses at the cap and resumes once the reader has
// taken it down to half the cap. curl reads the socket in blocks of kCurlBuffer, large
// enough that a fast loopback transfer takes few callbacks.
constexpr std::size_t kCurlBuffer = 256 * 1024;
constexpr std::size_t kReceiveCap = 1024 * 1024;
// The ring holds the cap, one more block of curl's that came on top of it, and slack so
// that a block never wraps for want of a few bytes.
constexpr std::size_t kReceiveRingSlack = 64 * 1024;
// With many transfers on a session the cap and curl's block shrink, so that the session's
// buffers together stay near this; a lone transfer keeps the full sizes. The cap follows
// the number of transfers as it changes; curl's block is fixed when a transfer starts,
// from the requests open on the session (a client opens its requests before it sends them).
constexpr std::size_t kSessionReceiveBudget = 3 * 1024 * 1024;
constexpr std::size_t kMinReceiveCap = 16 * 1024;
constexpr std::size_t kMinCurlBuffer = 8 * 1024;
// A waiting read is completed at the end of the I/O loop's turn, or as soon as this much
// is buffered: one wake-up of the reader per run of reads, and a ring that stays small
// (in cache) while the reader keeps up.
constexpr std::size_t kReadFlushEarly = 64 * 1024;
// Copies into the ring of at least this much stream past the cache; smaller ones would
// pay more for the store fence than they save.
constexpr std::size_t kRingStreamFrom = 4096;
// How long the rest of a followed redirect's body (up to kReceiveCap) is waited for.
constexpr std::chrono::seconds kRedirectDrainTime{2};
// How long a short rest of the last response (up to kReceiveCap) is waited for before a
// new send on the same handle goes out: the connection stays open for the answer (NTLM
// needs that), and a server that never sends the rest costs no more than this.
constexpr std::chrono::seconds kResendDrainTime{2};

// ---- threads and the loop

// The I/O loop checks its transfers' timers this often, not on every wake-up: with many
// transfers it wakes for each block of data, and a check visits them all.
constexpr std::chrono::milliseconds kTimerCheckInterval{10};
// How long the loop sleeps in curl's poll when nothing comes: until a skipped timer check
// is due, while timers run, and while none does (a command wakes it at once).
constexpr int kPollUntilCheckMs = 10;
constexpr int kPollWithTimersMs = 50;
constexpr int kPollIdleMs = 1000;
// A session spreads its requests over more engines (I/O threads) once the first has this
// many; at most half the cores, and never more than kMaxEngines.
constexpr std::size_t kEngineSpreadFrom = 8;
constexpr std::size_t kMaxEngines = 8;
// The callback threads of asynchronous requests: enough for callbacks that block a while,
// few enough that a flood of requests cannot start a thread each.
constexpr std::size_t kMaxCallbackThreads = 32;
// A thread with nothing to do spins this many pause instructions (about 20-50
// microseconds) before it sleeps: a hand-off that comes that soon costs no wake-up.
constexpr int kSpinRounds = 2000;
// At exit, the layer's threads on their way out are waited for this long at most.
constexpr std::chrono::seconds kExitJoinTime{2};

// ---- files

// A file written with WriteFile gathers its small writes into a block of this size before
// they go to the kernel: one system call per block, not per write.
constexpr std::size_t kGatherBlock = 512 * 1024;
// Many files gathering at once (many downloads in parallel) share this much, each block
// no smaller than kMinGatherBlock: one file keeps the full block. A file's block follows
// the number of such files each time its block is empty, so the files that began first,
// when they were few, do not keep large blocks once many have joined.
constexpr std::size_t kGatherBudget = 8 * 1024 * 1024;
constexpr std::size_t kMinGatherBlock = 16 * 1024;

}  // namespace vantrel::http
