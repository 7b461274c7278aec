/// @file
/// The one-call API: a download or upload described by a plain struct, run by one call, with
/// all text in UTF-8. It includes only standard headers (and FailureKind.h, which includes
/// none), so it brings none of the Windows-style names of the classes below it into a
/// program. It is built on those classes: a CFetchClient holds their sessions, so calls
/// through one client reuse connections.
///
/// @code
/// Vantrel::CFetchOptions options;
/// options.sUrl = "https://example.org/file.iso";
/// options.sFile = "file.iso";
/// Vantrel::CFetchResult result = Vantrel::Fetch(options);
/// if (!result.Succeeded()) std::fprintf(stderr, "%s\n", result.sText.c_str());
/// @endcode
///
/// Fields are only ever added at the end of these structs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/FailureKind.h"

namespace Vantrel {

/// How far a fetch has come. Each value is read on its own, so two may be a chunk apart.
struct CFetchProgress {
    /// Response body bytes so far, the resume offset included once the server took the range.
    std::uint64_t nBytesReceived = 0;
    /// The whole download's size once the final response's Content-Length is known (the
    /// resume offset included); empty before that or when the response has none.
    std::optional<std::uint64_t> nBytesExpected;
    /// Request body bytes handed over so far in the current send.
    std::uint64_t nBytesSent = 0;
    /// The try these figures belong to (1 for the first; see CFetchOptions::nTries). Across
    /// tries nBytesReceived never goes back, unless a try had to start the body over.
    std::uint32_t nTry = 1;
};

/// Why a fetch tries again: the failure of the try before, and the wait before the next.
struct CFetchRetry {
    /// The try that follows the wait (2 for the first retry).
    std::uint32_t nTry = 0;
    /// The most tries this fetch makes (CFetchOptions::nTries).
    std::uint32_t nTries = 0;
    /// The wait before it, in milliseconds.
    std::uint32_t nDelayMs = 0;
    /// The wait is the server's Retry-After (capped), not the doubling delay.
    bool bRetryAfter = false;
    ///@{
    /// The failed try's HRESULT, kind, last HTTP status (0: none) and text, as in CFetchResult:
    /// "the connection to 127.0.0.1 port 8080 was lost", "the server answered 503 ...".
    std::int32_t hr = 0;
    EFailureKind eKind = EFailureKind::NoFailure;
    int nStatusCode = 0;
    std::string sText;
    ///@}
};

/// A cancel that any thread can call, at any time, as often as it likes. Copies share one
/// state: give a copy to the thread that may cancel and keep one in CFetchOptions::cancel.
/// Cancelling before the fetch starts makes it end at once as cancelled; cancelling a
/// finished fetch does nothing. A CFetchCancel cancels every fetch it is given to, once
/// cancelled: use a fresh one for each fetch that must be cancellable on its own.
class CFetchCancel {
public:
    /// A cancel not yet cancelled.
    CFetchCancel();
    /// Ends the running fetch (it returns with EFailureKind::Cancelled and 0x80072EF1) and any
    /// later one given this cancel. Never blocks, never throws.
    void Cancel() const noexcept;
    /// Whether Cancel was called on this cancel or a copy of it.
    bool IsCancelled() const noexcept;

    /// The shared state (not for use by programs).
    struct CState;

private:
    friend class CFetchClient;
    std::shared_ptr<CState> m_pState;
};

/// Everything a fetch needs. Only sUrl is required; every other field's default is the plain
/// GET into memory that follows redirects, through the environment's proxy.
struct CFetchOptions {
    /// The URL, http or https, as UTF-8. A fragment (`#...`) is not sent.
    std::string sUrl;
    /// The file that receives the body (UTF-8 path); empty: the body is kept in memory, in
    /// CFetchResult::body. A file that is there is replaced only when the fetch succeeds
    /// (until then it keeps its bytes); one the fetch created is removed after a failure, or,
    /// for a resume, cut back to its first nResumeOffset bytes. With nTries above 1, every
    /// byte the tries stored in the file itself stays (a resume at the file's size goes on
    /// from there); a replacement goes as after one try.
    std::string sFile;
    /// Byte offset at which a download into sFile resumes (0: the whole body). The file must
    /// hold at least that many bytes. The server is asked for the rest; when it answers the
    /// whole body instead, the file is written again from the start (CFetchResult::eResume).
    std::uint64_t nResumeOffset = 0;
    /// Resume at the file's current size instead of nResumeOffset (a missing file: from 0).
    bool bResumeAtFileSize = false;

    /// The method; empty: GET, or PUT when a body is given (sUploadFile or pUploadData).
    std::string sMethod;
    /// The request body from this file (UTF-8 path), sent with its size as Content-Length.
    std::string sUploadFile;
    /// Or the request body from memory, when sUploadFile is empty: the caller's block, kept
    /// alive and unchanged until the fetch has ended. At most 4 GiB - 1 bytes.
    const void* pUploadData = nullptr;
    /// The size of pUploadData in bytes.
    std::size_t nUploadDataSize = 0;

    /// Credentials for the server (UTF-8; empty user name: none). They answer a 401 with the
    /// strongest scheme it offers (Negotiate, NTLM, Digest, Basic), and go only to the
    /// origin (scheme, host, port) of sUrl.
    std::string sUserName;
    /// The server password (UTF-8; may be empty).
    std::string sPassword;
    /// Send the server credentials as Basic with the first request, without waiting for a
    /// challenge (one round trip less; over http they travel readable).
    bool bBasicAtOnce = false;

    /// The proxy as `host:port` (or WinHTTP's list format); empty: the environment's
    /// (http_proxy, https_proxy, no_proxy).
    std::string sProxy;
    /// Connect directly, ignoring sProxy and the environment.
    bool bNoProxy = false;
    /// Credentials for the proxy (UTF-8), answering a 407 the same way.
    std::string sProxyUserName;
    /// The proxy password (UTF-8).
    std::string sProxyPassword;

    /// Follow redirects (up to 10, never from https to http); false: a 3xx is the answer, and
    /// the fetch fails with EFailureKind::HttpStatus.
    bool bFollowRedirects = true;
    /// Receive at most this many bytes per second on average (0: no limit).
    double dSpeedLimit = 0.0;
    /// Verify https servers against the authorities in this PEM file and/or directory of
    /// hashed names (UTF-8 paths) instead of SSL_CERT_FILE / SSL_CERT_DIR.
    std::string sCaFile;
    /// The directory of CA certificates under their `openssl rehash` names.
    std::string sCaDirectory;

    /// Called after each block of body bytes received or sent, on the thread that moved them
    /// (the caller's for CFetchClient::Fetch, a platform thread for CFetchClient::Start), one
    /// call at a time. Keep it short; it may call Cancel. An exception from it ends the fetch
    /// with E_UNEXPECTED (EFailureKind::Other).
    std::function<void(const CFetchProgress&)> onProgress;
    /// The cancel of this fetch; call Cancel on a copy of it from any thread. It also ends a
    /// wait between two tries at once.
    CFetchCancel cancel;

    /// How many tries at most (1, the default: no retry). A failure that a second try can cure
    /// is tried again: the connection lost, reset or refused, a timeout, or a status 408, 429,
    /// 500, 502, 503 or 504. Never another status, a certificate or other TLS failure, a name
    /// not resolved, an argument, a file error or a cancel. A request with a method other than
    /// GET, HEAD, PUT, DELETE or OPTIONS, or with a body under a method other than PUT, is tried
    /// again only when it could not connect (nothing of it went out). A retry into sFile goes
    /// on at the file's size with the version kept with it (If-Range): a changed file starts
    /// over (CFetchResult::eResume says so); into memory it asks for the rest with Range and
    /// If-Range when the first answer had a strong ETag or a Last-Modified, else starts over.
    /// A download that replaces a file that was there (no resume asked for) starts over on each
    /// try, so that the file stays the user's until one try succeeds.
    std::uint32_t nTries = 1;
    /// The wait before the first retry in milliseconds; each later wait doubles it.
    std::uint32_t nRetryDelayMs = 1000;
    /// The longest wait between two tries in milliseconds; also caps a Retry-After when
    /// nRetryMaxTimeMs is 0.
    std::uint32_t nRetryDelayCeilingMs = 600000;
    /// No try starts once this many milliseconds have passed since the fetch began (0: no
    /// bound); a wait, a server's Retry-After too, ends where the bound ends. A running try is
    /// not cut.
    std::uint32_t nRetryMaxTimeMs = 0;
    /// Called before each wait between two tries, on the thread that runs the tries (the
    /// caller's for CFetchClient::Fetch, the operation's own thread for CFetchClient::Start),
    /// after the last progress of the failed try. It may call Cancel. An exception from it is
    /// ignored.
    std::function<void(const CFetchRetry&)> onRetry;
};

/// How a resume into a file went.
enum class EFetchResume {
    NotResumed,               ///< no resume was asked for (or the offset was 0), or no 2xx answer came
    Verified,                 ///< appended: the server confirmed the version stored with the file
    NotVerifiedNoValidator,   ///< appended: no validator was stored for this URL
    NotVerifiedNoAttributes,  ///< appended: the file system keeps no extended attributes
    Restarted,                ///< the file changed on the server: written again from byte 0
    RestartedWholeBody,       ///< the server ignored the range: written again from byte 0
    Refused,                  ///< the answer was part of another version: nothing appended, failed
};

/// What a fetch came to.
struct CFetchResult {
    /// The HRESULT: 0 on success, negative on failure (as the library's classes return it).
    std::int32_t hr = 0;
    /// The kind of failure (EFailureKind::NoFailure on success).
    EFailureKind eKind = EFailureKind::NoFailure;
    /// The last response's HTTP status; 0 when no response came.
    int nStatusCode = 0;
    /// What happened, in words (UTF-8, English): "success", "the server answered 404 Not
    /// Found", "the certificate of 127.0.0.1 port 8443 is from an untrusted authority", ...
    std::string sText;
    /// The body, when it was fetched into memory (empty for a file, and after a failure).
    std::vector<std::uint8_t> body;
    /// Body bytes received in this fetch, over all its tries (a resume offset not included).
    std::uint64_t nBytesReceived = 0;
    /// The offset the fetch resumed at (nResumeOffset, or the file's size).
    std::uint64_t nResumeOffset = 0;
    /// How the resume went: a restart in any try (the file written again from byte 0) is
    /// reported, else the last try's outcome.
    EFetchResume eResume = EFetchResume::NotResumed;
    /// The tries made (1 without retries; 0 when the fetch was refused before its first).
    std::uint32_t nTries = 0;
    /// Why each retry happened, in order (nTries - 1 entries).
    std::vector<CFetchRetry> retries;

    /// Whether the fetch succeeded (hr not negative).
    bool Succeeded() const noexcept { return hr >= 0; }
};

class CFetchOperation;

/// Holds the sessions that fetches run on, so that calls through one client reuse
/// connections: one per kind of call (blocking or not) and per proxy and CA choice. Any
/// thread may call any member, also several at once. The client may be destroyed while
/// operations it started still run: they keep what they need.
class CFetchClient {
public:
    /// A client with no session open yet; each opens at its first use.
    CFetchClient();
    /// Closes the client's hold on its sessions.
    ~CFetchClient();
    CFetchClient(const CFetchClient&) = delete;
    CFetchClient& operator=(const CFetchClient&) = delete;

    /// Runs the fetch on the calling thread and returns when it has ended. Never throws for a
    /// failure of the fetch (std::bad_alloc may pass).
    CFetchResult Fetch(const CFetchOptions& options);
    /// Starts the fetch on the platform's threads and returns at once; the operation waits,
    /// reports progress and cancels. The options are copied (pUploadData's block stays the
    /// caller's).
    CFetchOperation Start(const CFetchOptions& options);

    /// The client's state (not for use by programs).
    struct CState;

private:
    std::shared_ptr<CState> m_pState;
};

/// A fetch started by CFetchClient::Start. Any thread may call any member. Destroying it
/// while the fetch runs cancels the fetch and waits for its end (with nTries above 1, also for
/// the thread that runs its tries), so it is never destroyed, and Wait or Result never called,
/// from inside its own onProgress or onRetry.
class CFetchOperation {
public:
    /// Moves the operation; the source holds none afterwards.
    CFetchOperation(CFetchOperation&&) noexcept;
    /// Moves the operation; one held before is cancelled and waited for first.
    CFetchOperation& operator=(CFetchOperation&&) noexcept;
    CFetchOperation(const CFetchOperation&) = delete;
    CFetchOperation& operator=(const CFetchOperation&) = delete;
    /// Cancels a fetch still running and waits for its end.
    ~CFetchOperation();

    /// Waits at most nMilliseconds for the end; true once it has ended.
    bool Wait(std::uint32_t nMilliseconds) const;
    /// Whether the fetch has ended (never waits).
    bool IsDone() const;
    /// How far it has come (never waits).
    CFetchProgress Progress() const noexcept;
    /// Cancels it (any thread, never blocks); it ends soon after as cancelled.
    void Cancel() const noexcept;
    /// Waits for the end and returns the result (the same object on every call).
    const CFetchResult& Result() const;

    /// The operation's state (not for use by programs).
    struct CState;

private:
    friend class CFetchClient;
    explicit CFetchOperation(std::shared_ptr<CState> pState) noexcept;
    std::shared_ptr<CState> m_pState;
};

/// One fetch on a client of its own (no connection is reused across calls): the shortcut.
CFetchResult Fetch(const CFetchOptions& options);

}  // namespace Vantrel
