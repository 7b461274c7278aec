// The request's I/O side, all on the session's I/O thread: exchange and hop state,
// the commands, and the easy handle's setup for each transfer. curl's callbacks are in
// request_callbacks.cpp; the end of a transfer, redirects and timers in
// request_timers_redirects.cpp.
// Callbacks take m_mutex for their own few lines; no curl call is made with it held.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/http/curl_errors.h"
#include "platform/http/diagnostics.h"
#include "platform/http/engine.h"
#include "platform/http/request.h"
#include "platform/http/request_io_util.h"
#include "platform/http/spin.h"
#include "platform/http/text.h"
#include "platform/http/tls_verify.h"

namespace vantrel::http {

namespace {

using namespace io;

long CurlAuthBits(DWORD scheme) {
    switch (scheme) {
    case WINHTTP_AUTH_SCHEME_BASIC: return static_cast<long>(CURLAUTH_BASIC);
    case WINHTTP_AUTH_SCHEME_NTLM: return static_cast<long>(CURLAUTH_NTLM);
    case WINHTTP_AUTH_SCHEME_DIGEST: return static_cast<long>(CURLAUTH_DIGEST);
    case WINHTTP_AUTH_SCHEME_NEGOTIATE: return static_cast<long>(CURLAUTH_NEGOTIATE);
    default: return static_cast<long>(CURLAUTH_NONE);
    }
}

}  // namespace

// ---- exchange and hop state (m_mutex held)

void Request::ResetHopLocked() {
    ++m_generation;
    m_fed = 0;
    m_writeOffset = 0;
    m_sendPaused = false;
    m_headerOut = false;
    m_sendingNotified = false;
    m_receivingNotified = false;
    m_connected = false;
    m_newConnection = false;
    m_block = ResponseBlock();
    m_inConnect = false;
    m_connectAnswer.reset();
    m_provisional.reset();
    m_probeSent = false;
    m_probeAnswer.reset();
    m_identityLength.reset();
    m_identityReceived = 0;
    m_identityDone = false;
    m_redirectPending = false;
    m_redirectCut = false;
    m_redirectDrained = 0;
    m_redirectStatus = 0;
    m_redirectUrl.clear();
    m_headersFinal = false;
    m_response = ResponseBlock();
    m_recv.Clear();
    m_recvPaused = false;
    m_resumePosted = false;
    SetBodyDoneLocked(false);
    m_bodyError = 0;
    m_abortError = 0;
    m_lastActivity = Clock::now();
}

void Request::ResetExchangeLocked() {
    ResetHopLocked();
    m_accepted = m_optional.size();
    m_writeQueue.clear();
    m_streamed = false;
    m_uploadAbandoned = false;
    m_apiError = 0;
    m_hops = 0;
    m_method = m_config.verb;
}

void Request::TransferFailedLocked(std::unique_lock<std::mutex>& lock, DWORD error) {
    if (m_headersFinal) {
        // The body breaks off: reads take what is buffered, then get the error.
        m_bodyError = error;
        SetBodyDoneLocked(true);
        TryCompleteReadLocked(lock);
        return;
    }
    if (m_state == State::Sending || m_state == State::Writing || m_state == State::Receiving) {
        FailOperationLocked(lock, error);
    } else {
        m_apiError = error;  // the next write or receive reports it
    }
    m_bodyError = error;
    SetBodyDoneLocked(true);
}

// ---- commands

void Request::IoStart(Engine& engine, const std::shared_ptr<Request>& self, std::uint64_t generation) {
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_state == State::Closed || generation != m_generation) return;
    }
    m_engine = &engine;
    if (!m_easy) {
        m_easy.Reset(curl_easy_init());
        if (!m_easy) {
            std::unique_lock<std::mutex> lock(m_mutex);
            TransferFailedLocked(lock, ERROR_NOT_ENOUGH_MEMORY);
            return;
        }
        engine.Track(self);
        CURL* e = m_easy;
        curl_easy_setopt(e, CURLOPT_PRIVATE, this);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Request::HeaderCallback);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Request::WriteCallback);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &Request::ReadCallback);
        curl_easy_setopt(e, CURLOPT_READDATA, this);
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Request::SeekCallback);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
        curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);  // the debug callback marks "request sent"
        curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &Request::DebugCallback);
        curl_easy_setopt(e, CURLOPT_DEBUGDATA, this);
        curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Request::PrereqCallback);
        curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Request::OpenSocketCallback);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Engine::CloseSocketCallback);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &engine);
        curl_easy_setopt(e, CURLOPT_RESOLVER_START_FUNCTION, &Request::ResolverStartCallback);
        curl_easy_setopt(e, CURLOPT_RESOLVER_START_DATA, this);
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, hop by hop
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 0L);
    }
    if (m_inMulti) {
        // A new exchange while the last one still runs: what is left of it is dropped.
        // A short rest of a final response (a challenge's page) is let through first,
        // so the connection stays open for the answer (NTLM needs that).
        curl_off_t length = -1, got = 0;
        curl_easy_getinfo(m_easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        curl_easy_getinfo(m_easy, CURLINFO_SIZE_DOWNLOAD_T, &got);
        if (m_ioFinalSeen && length >= 0 && length - got <= static_cast<curl_off_t>(kReceiveCap)) {
            m_startAfterDrain = generation;
            m_drainDeadline = Clock::now() + kResendDrainTime;
            curl_easy_pause(m_easy, CURLPAUSE_CONT);
            return;
        }
        curl_multi_remove_handle(engine.Multi(), m_easy);
        SetInMulti(engine, false);
    }
    m_startAfterDrain = 0;
    {
        // The session's share for this transfer: a lone one reads in large blocks into a
        // large buffer; many at once split the budget, so memory stays flat as they grow.
        const std::size_t block = ReceiveBuffer::CurlBlock(m_session->ContendingRequests());
        curl_easy_setopt(m_easy, CURLOPT_BUFFERSIZE, static_cast<long>(block));
        std::unique_lock<std::mutex> lock(m_mutex);
        m_recv.SetBlock(block);
        FollowShareLocked();
    }
    IoConfigure();
    if (curl_multi_add_handle(engine.Multi(), m_easy) != CURLM_OK) {
        std::unique_lock<std::mutex> lock(m_mutex);
        TransferFailedLocked(lock, ERROR_WINHTTP_INTERNAL_ERROR);
        return;
    }
    SetInMulti(engine, true);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_transferRunning = true;
    m_lastActivity = Clock::now();
}

void Request::IoConfigure() {
    // Copy what this transfer needs under the lock, then set it on the easy handle without it.
    std::string url, method, host;
    std::vector<std::string> extra;
    std::uint64_t total;
    Credentials server, proxyCreds;
    Timeouts timeouts;
    bool keepAliveOff, atOrigin, serverAuth, proxyAuth;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        url = m_url;
        method = m_method;
        host = m_host;
        extra = m_extraHeaders;
        total = m_total;
        server = m_serverCredentials;
        proxyCreds = m_proxyCredentials;
        timeouts = m_timeouts;
        keepAliveOff = m_keepAliveDisabled;
        // Server credentials, and the caller's own Authorization and Cookie lines, go only to
        // the origin the request was opened for: never to another host, port or scheme that
        // a redirect leads to.
        atOrigin = AtOrigin(m_origin, url);
        serverAuth = server.scheme != 0 && atOrigin;
        proxyAuth = proxyCreds.scheme != 0;
        m_serverAuthOn = serverAuth;
        m_proxyAuthOn = proxyAuth;
        m_ioGeneration = m_generation;
    }
    m_ioFinalSeen = false;
    m_ioFreshRetry = false;
    CURL* e = m_easy;
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 0L);
    const bool secure = StartsWithNoCase(url, "https:");
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     m_config.http10 ? static_cast<long>(CURL_HTTP_VERSION_1_0) : static_cast<long>(CURL_HTTP_VERSION_1_1));

    // Method and body.
    curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
    if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (total > 0 || method == "POST" || method == "PUT") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(total));
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // Headers: the caller's, and none of curl's own that the caller did not ask for: no
    // "Accept: */*", no form Content-Type on a body, no "Expect: 100-continue". A bare
    // "Name:" line tells curl to leave its own header out.
    CurlHeaderList list;
    CurlHeaderList proxyList;
    bool hasAccept = false, hasType = false;
    for (auto& line : extra) {
        if (StartsWithNoCase(line, "Proxy-Authorization:")) {
            // The proxy's alone: curl sends this list to a proxy only (in the CONNECT of a
            // tunnel), so a host reached directly or through a tunnel never sees it.
            proxyList.Append(line.c_str());
            continue;
        }
        if (!atOrigin && (StartsWithNoCase(line, "Authorization:") || StartsWithNoCase(line, "Cookie:"))) continue;
        if (StartsWithNoCase(line, "Accept:")) hasAccept = true;
        if (StartsWithNoCase(line, "Content-Type:")) hasType = true;
        list.Append(line.c_str());
    }
    if (!hasAccept) {
        const std::string accept = m_config.accept.empty() ? std::string("Accept:") : "Accept: " + m_config.accept;
        list.Append(accept.c_str());
    }
    if (!hasType) list.Append("Content-Type:");
    list.Append("Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.Get());
    curl_easy_setopt(e, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    curl_easy_setopt(e, CURLOPT_PROXYHEADER, proxyList.Get());
    m_headerList = std::move(list);  // the easy handle uses the lists until the next setup
    m_proxyHeaderList = std::move(proxyList);

    std::string agent = ToUtf8(m_session->Config().agent);
    curl_easy_setopt(e, CURLOPT_USERAGENT, agent.empty() ? static_cast<const char*>(nullptr) : agent.c_str());
    curl_easy_setopt(e, CURLOPT_REFERER, m_config.referrer.empty() ? static_cast<const char*>(nullptr) : m_config.referrer.c_str());
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, keepAliveOff ? 1L : 0L);

    // Server authentication: libcurl performs the handshake of the chosen scheme.
    if (serverAuth) {
        curl_easy_setopt(e, CURLOPT_HTTPAUTH, CurlAuthBits(server.scheme));
        curl_easy_setopt(e, CURLOPT_USERNAME, server.user.c_str());
        curl_easy_setopt(e, CURLOPT_PASSWORD, server.password.c_str());
    } else {
        curl_easy_setopt(e, CURLOPT_USERNAME, static_cast<char*>(nullptr));
        curl_easy_setopt(e, CURLOPT_PASSWORD, static_cast<char*>(nullptr));
        curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    }

    // Proxy.
    std::optional<std::string> proxy = m_session->ProxyFor(secure, host);
    if (proxy) {
        // Named or none: only the session's own bypass list applies, never no_proxy from the
        // environment ("" tells curl not to read it).
        curl_easy_setopt(e, CURLOPT_PROXY, proxy->c_str());
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    } else {
        // Preconfigured: the environment's proxy and bypass.
        curl_easy_setopt(e, CURLOPT_PROXY, static_cast<char*>(nullptr));
        curl_easy_setopt(e, CURLOPT_NOPROXY, static_cast<char*>(nullptr));
    }
    if (proxyAuth) {
        curl_easy_setopt(e, CURLOPT_PROXYAUTH, CurlAuthBits(proxyCreds.scheme));
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxyCreds.user.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxyCreds.password.c_str());
    } else {
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, static_cast<char*>(nullptr));
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, static_cast<char*>(nullptr));
    }
    m_resolveName = proxy && !proxy->empty() ? UrlHost(*proxy) : host;

    // Timeouts: connect (with the name lookup) by curl; send and receive by our timer.
    long connectMs = timeouts.connect > 0 ? timeouts.connect + std::max(timeouts.resolve, 0) : 0;
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connectMs);

    // TLS: our verification, with WinHTTP's secure-failure flags.
    if (secure) {
        if (!m_tls) m_tls = std::make_shared<TlsVerifyState>();
        m_tls->host = host;
        m_tls->flags = 0;
        std::string caFile, caDirectory;
        m_session->GetCaLocations(caFile, caDirectory);
        ApplyTlsOptions(e, m_tls.get(), caFile, caDirectory);
    }
}

void Request::SetInMulti(Engine& engine, bool in) {
    m_inMulti = in;
    engine.SetRunning(this, in);
}

void Request::IoUnpause(std::uint64_t generation) {
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (generation != m_generation) return;
        // The idle clock starts again here, where curl resumes.
        m_resumePosted = false;
        m_lastActivity = Clock::now();
    }
    if (!m_easy || !m_inMulti) return;
    // No lock here: curl_easy_pause calls the write callback from inside itself.
    curl_easy_pause(m_easy, CURLPAUSE_CONT);
}

void Request::IoRelease(Engine& engine) {
    m_startAfterDrain = 0;
    if (m_easy) {
        if (m_inMulti) curl_multi_remove_handle(engine.Multi(), m_easy);
        SetInMulti(engine, false);
        m_easy.Reset();
    }
    m_headerList.Reset();
    m_proxyHeaderList.Reset();
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_transferRunning = false;
        TakeShareLocked(false);  // closed: nothing more is received
    }
    engine.Untrack(this);  // may drop the engine's reference; the caller still holds one
}

void Request::FollowShareLocked() { m_recv.Follow(m_session->ReceivingRequests()); }

void Request::IoFlushReadable() {
    auto lock = LockSpinning(m_mutex);  // held briefly by the reader too
    m_flushNoted = false;
    TryCompleteReadLocked(lock);
}

void Request::IoConnectionClosed() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_state == State::Closed) return;
    PostLocked(lock, Notification::Plain(WINHTTP_CALLBACK_STATUS_CLOSING_CONNECTION));
    PostLocked(lock, Notification::Plain(WINHTTP_CALLBACK_STATUS_CONNECTION_CLOSED));
}

}  // namespace vantrel::http
