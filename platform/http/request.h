// A request handle and its exchange. The API side (the caller's thread, or a callback
// thread in asynchronous mode) and the I/O side (curl's callbacks and the engine's
// commands on the I/O thread) meet under m_mutex. The easy handle and everything
// marked "I/O thread" are touched by the I/O thread alone.
//
// API state, changed only through SetStateLocked:
//   Created --send--> Sending --done--> Sent --write--> Writing --done--> Sent
//   Sent --receive--> Receiving --done--> Received --read/query--> Reading --done--> Received
//   Sent, Received, Ended --send--> Sending (a new exchange on the same handle)
//   a failed operation --> Ended; WinHttpCloseHandle --> Closed
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/curl_handles.h"
#include "platform/http/engine.h"
#include "platform/http/handle_object.h"
#include "platform/http/header_block.h"
#include "platform/http/limits.h"
#include "platform/http/receive_buffer.h"
#include "platform/http/session.h"

namespace vantrel::http {

class Engine;
struct TlsVerifyState;

struct RequestConfig {
    std::string verb;          // "GET" when none was given
    std::string object;        // escaped path and query, without a fragment
    bool http10 = false;
    std::string referrer;
    std::string accept;        // the accept types joined with ", "; "": no Accept header
    DWORD flags = 0;           // WINHTTP_FLAG_SECURE ...
};

class Request : public HandleObject {
public:
    Request(std::shared_ptr<Connect> connect, RequestConfig config);
    ~Request() override;

    // ---- API side; each sets the last error and returns FALSE on failure
    BOOL Send(LPCWSTR headers, DWORD headersLength, LPVOID optional, DWORD optionalLength,
              DWORD totalLength, DWORD_PTR context);
    BOOL Write(LPCVOID buffer, DWORD bytes, LPDWORD written);
    BOOL Receive();
    BOOL QueryHeaders(DWORD infoLevel, LPCWSTR name, LPVOID buffer, LPDWORD bufferLength,
                      LPDWORD index);
    BOOL QueryAuthSchemes(LPDWORD supported, LPDWORD first, LPDWORD target);
    BOOL SetCredentials(DWORD target, DWORD scheme, LPCWSTR user, LPCWSTR password);
    BOOL QueryDataAvailable(LPDWORD available);
    BOOL Read(LPVOID buffer, DWORD bytes, LPDWORD read);
    BOOL SetOption(DWORD option, LPVOID buffer, DWORD length);
    BOOL QueryOption(DWORD option, LPVOID buffer, LPDWORD length);
    void SetTimeouts(const Timeouts& t);
    BOOL QueryAtOpenedOrigin(LPBOOL atOrigin);

    // ---- I/O thread
    void IoStart(Engine& engine, const std::shared_ptr<Request>& self, std::uint64_t generation);
    void IoUnpause(std::uint64_t generation);
    void IoRelease(Engine& engine);
    void IoTransferDone(Engine& engine, CURLcode result);
    // Ends a transfer that has been silent too long; true while a timer runs.
    bool IoCheckTimeout(Engine& engine, std::chrono::steady_clock::time_point now);
    void IoConnectionClosed();
    // The end of a turn of the I/O loop: a read that waits gets what this turn buffered.
    void IoFlushReadable();

private:
    enum class State { Created, Sending, Sent, Writing, Receiving, Received, Reading, Ended, Closed };
    enum class ReadKind { Read, QueryData };
    struct Credentials {
        DWORD scheme = 0;  // 0: none set
        std::string user, password;
    };

    // The one door for state changes.
    void SetStateLocked(State next);
    static const char* StateName(State s);

    // Completions of the outstanding operation (m_mutex held).
    void CompleteSendLocked(std::unique_lock<std::mutex>& lock);
    void CompleteWriteLocked(std::unique_lock<std::mutex>& lock);
    void CompleteReceiveLocked(std::unique_lock<std::mutex>& lock);
    void TryCompleteReadLocked(std::unique_lock<std::mutex>& lock);
    void CompleteReadLocked(std::unique_lock<std::mutex>& lock, DWORD bytes);
    // The session's present share taken for this transfer's buffer.
    void FollowShareLocked();
    // Whether this request counts among the session's receiving ones (m_mutex held).
    void TakeShareLocked(bool take);
    // m_bodyDone is changed here only: a transfer whose body has ended takes no share.
    void SetBodyDoneLocked(bool done);
    void FailOperationLocked(std::unique_lock<std::mutex>& lock, DWORD error);
    DWORD_PTR OutstandingApiLocked() const;
    bool OperationOutstandingLocked() const;
    void BeginCloseLocked(std::unique_lock<std::mutex>& lock) override;
    void EndClose() override;

    // Blocking mode: waits for the completion of the call just started.
    BOOL FinishCall(LPDWORD count);
    // Posts to the engine, if one runs.
    // The engine of this request's transfers; with assign, chosen now if it has none.
    std::shared_ptr<Engine> BoundEngine(bool assign);
    void PostCommand(Command::Kind kind, std::uint64_t generation);

    // I/O side helpers (m_mutex held unless said otherwise).
    void ResetExchangeLocked();
    void ResetHopLocked();
    // The transfer failed with error: the outstanding operation, the next one or the body gets it.
    void TransferFailedLocked(std::unique_lock<std::mutex>& lock, DWORD error);
    void PublishLocked(std::unique_lock<std::mutex>& lock, ResponseBlock block);
    void HeaderBlockEndLocked(std::unique_lock<std::mutex>& lock);
    void IoConfigure();  // m_mutex not held
    // m_inMulti is changed here only: the engine's loop visits the transfers in its multi handle.
    void SetInMulti(Engine& engine, bool in);
    bool IoFollowRedirect(Engine& engine);  // m_mutex not held

    // curl callbacks, I/O thread
    static size_t HeaderCallback(char* data, size_t size, size_t count, void* self);
    static size_t WriteCallback(char* data, size_t size, size_t count, void* self);
    static size_t ReadCallback(char* data, size_t size, size_t count, void* self);
    static int DebugCallback(CURL* easy, curl_infotype type, char* data, size_t size, void* self);
    static int PrereqCallback(void* self, char* primaryIp, char* localIp, int primaryPort, int localPort);
    static curl_socket_t OpenSocketCallback(void* self, curlsocktype purpose, struct curl_sockaddr* address);
    static int ResolverStartCallback(void* resolverState, void* reserved, void* self);
    static int SeekCallback(void* self, curl_off_t offset, int origin);

    const std::shared_ptr<Connect> m_connect;  // keeps the connection and session alive
    std::mutex m_engineMutex;                  // guards m_boundEngine only
    std::shared_ptr<Engine> m_boundEngine;     // chosen at the first send, kept for life
    const std::shared_ptr<Session> m_session;
    const RequestConfig m_config;

    // ---- settings (m_mutex)
    Timeouts m_timeouts;
    bool m_redirectsDisabled = false;
    bool m_keepAliveDisabled = false;
    DWORD m_redirectPolicy;
    DWORD m_maxRedirects;
    Credentials m_serverCredentials, m_proxyCredentials;

    // ---- API state (m_mutex)
    State m_state = State::Created;
    ReadKind m_readKind = ReadKind::Read;
    void* m_readBuffer = nullptr;  // outstanding read: the caller's buffer
    DWORD m_readSize = 0;
    DWORD m_writeBytes = 0;        // outstanding write: its size
    DWORD m_apiError = 0;          // an error that fails the next operation (m_mutex)

    // ---- the exchange (m_mutex)
    std::uint64_t m_generation = 0;  // advances with every transfer (send, hop)
    std::string m_url;               // the current target; a redirect moves it
    std::string m_host;              // host of m_url, lower case
    std::string m_origin;            // origin of the URL as opened: the one server credentials go to
    std::string m_method;            // the current method; a 303 turns it into GET
    std::vector<std::string> m_extraHeaders;
    std::vector<char> m_optional;    // copied at send: a redirect or auth leg sends it again
    std::uint64_t m_total = 0;       // body length of this hop's request
    std::uint64_t m_announced = 0;   // body length the send announced: what the caller may write
    std::uint64_t m_fed = 0;         // body bytes handed to curl in this transfer
    std::uint64_t m_accepted = 0;    // body bytes taken from the caller (optional + writes)
    std::deque<std::vector<char>> m_writeQueue;  // written data not yet handed to curl
    std::size_t m_writeOffset = 0;
    bool m_streamed = false;         // part of the body came through WinHttpWriteData
    bool m_uploadAbandoned = false;  // a final response, or a redirect that asks without the body,
                                     // came before the body was complete: writes are let go
    bool m_sendPaused = false;
    bool m_resumePosted = false;     // the caller ended its wait (a drained buffer, written data)
                                     // and the Unpause that resumes curl has not run yet
    bool m_headerOut = false;        // this transfer's request headers have gone out
    bool m_sendDone = false;         // the send operation's part is on the wire
    bool m_sendingNotified = false;
    bool m_receivingNotified = false;
    bool m_serverAuthOn = false;     // this transfer carries server credentials
    bool m_proxyAuthOn = false;      // ... proxy credentials
    std::chrono::steady_clock::time_point m_lastActivity;
    bool m_connected = false;        // the timers run from the connection on
    bool m_newConnection = false;
    unsigned m_hops = 0;
    bool m_redirectResend = false;   // the last transfer asked for a resend after a redirect

    ResponseBlock m_block;                     // the header block being received
    bool m_inConnect = false;                  // a CONNECT went out; its answer comes next
    std::optional<ResponseBlock> m_connectAnswer;
    std::optional<ResponseBlock> m_provisional;  // a 401/407 that curl may answer itself
    bool m_probeSent = false;                    // the last request out was an empty auth probe
    std::optional<ResponseBlock> m_probeAnswer;  // its 2xx answer; curl sends the body next
    std::optional<std::uint64_t> m_identityLength;  // "identity" framing: the body ends at this length
    std::uint64_t m_identityReceived = 0;        // ... of which so much has come
    bool m_identityDone = false;                 // ... all of it: the transfer was ended there
    bool m_redirectPending = false;              // a 3xx that will be followed
    bool m_redirectCut = false;                  // its body is not waited for: the transfer ends now
    std::size_t m_redirectDrained = 0;           // its body bytes passed over so far
    std::chrono::steady_clock::time_point m_redirectDeadline;  // the rest may take until then
    DWORD m_redirectStatus = 0;
    std::string m_redirectUrl;
    bool m_headersFinal = false;
    ResponseBlock m_response;                    // the final response

    // Body bytes not yet read: curl pauses at the cap, so a block of curl's always fits.
    ReceiveBuffer m_recv;
    bool m_recvPaused = false;
    bool m_bodyDone = false;   // changed through SetBodyDoneLocked
    bool m_shareTaken = false;  // counted among the session's receiving requests
    DWORD m_bodyError = 0;     // the transfer failed after the headers
    DWORD m_abortError = 0;    // why we ended the transfer ourselves (timeout, header size)
    bool m_transferRunning = false;

    // ---- I/O thread only
    CurlEasy m_easy;
    bool m_inMulti = false;
    std::uint64_t m_ioGeneration = 0;  // the exchange the easy handle is set up for (read under m_mutex)
    bool m_ioFinalSeen = false;        // the running transfer has delivered its final response
    bool m_ioFreshRetry = false;       // the transfer met a reused connection with stray bytes and
                                       // goes again on a fresh one
    std::uint64_t m_startAfterDrain = 0;  // a send waiting for the last response's rest to pass
    std::chrono::steady_clock::time_point m_drainDeadline;
    CurlHeaderList m_headerList;
    CurlHeaderList m_proxyHeaderList;  // the caller's lines for the proxy alone
    std::shared_ptr<TlsVerifyState> m_tls;  // secure requests; lives as long as the easy handle
    std::string m_resolveName;  // what RESOLVING_NAME reports: the proxy or the server
    Engine* m_engine = nullptr;  // the engine that owns the transfer
    bool m_flushNoted = false;   // on the engine's list for the end of this turn
};

}  // namespace vantrel::http
