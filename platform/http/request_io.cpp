// The request's I/O side, all on the session's I/O thread: the easy handle's setup
// for each transfer, curl's callbacks, the end of a transfer, redirects and timers.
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
#include "platform/http/spin.h"
#include "platform/http/text.h"
#include "platform/http/tls_verify.h"

namespace vantrel::http {

namespace {

using Clock = std::chrono::steady_clock;

long CurlAuthBits(DWORD scheme) {
    switch (scheme) {
    case WINHTTP_AUTH_SCHEME_BASIC: return static_cast<long>(CURLAUTH_BASIC);
    case WINHTTP_AUTH_SCHEME_NTLM: return static_cast<long>(CURLAUTH_NTLM);
    case WINHTTP_AUTH_SCHEME_DIGEST: return static_cast<long>(CURLAUTH_DIGEST);
    case WINHTTP_AUTH_SCHEME_NEGOTIATE: return static_cast<long>(CURLAUTH_NEGOTIATE);
    default: return static_cast<long>(CURLAUTH_NONE);
    }
}

bool IsRedirect(DWORD status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// Host of an absolute URL, lower case; "" when it cannot be parsed.
std::string UrlHost(const std::string& url) {
    std::string host;
    if (CURLU* u = curl_url()) {
        char* h = nullptr;
        if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
            host = AsciiLower(h);
        }
        curl_free(h);
        curl_url_cleanup(u);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

std::wstring Wide(const std::string& s) { return FromWire(s); }

// A Location value resolved against the URL it came from; "" when it is no URL.
std::string ResolveLocation(const std::string& base, const std::string& location) {
    std::string out;
    CURLU* u = curl_url();
    if (!u) return out;
    char* full = nullptr;
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) {
        out = full;
    }
    curl_free(full);
    curl_url_cleanup(u);
    if (!StartsWithNoCase(out, "http://") && !StartsWithNoCase(out, "https://")) out.clear();
    return out;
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
    m_redirectPending = false;
    m_redirectStatus = 0;
    m_redirectUrl.clear();
    m_headersFinal = false;
    m_response = ResponseBlock();
    m_recv.Clear();
    m_recvPaused = false;
    m_bodyDone = false;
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
        m_bodyDone = true;
        m_bodyError = error;
        TryCompleteReadLocked(lock);
        return;
    }
    if (m_state == State::Sending || m_state == State::Writing || m_state == State::Receiving) {
        FailOperationLocked(lock, error);
    } else {
        m_apiError = error;  // the next write or receive reports it
    }
    m_bodyDone = true;
    m_bodyError = error;
}

// ---- commands

void Request::IoStart(Engine& engine, const std::shared_ptr<Request>& self, std::uint64_t generation) {
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_state == State::Closed || generation != m_generation) return;
    }
    m_engine = &engine;
    if (!m_easy) {
        m_easy = curl_easy_init();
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
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kCurlBuffer));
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
            m_drainDeadline = Clock::now() + std::chrono::seconds(2);
            curl_easy_pause(m_easy, CURLPAUSE_CONT);
            return;
        }
        curl_multi_remove_handle(engine.Multi(), m_easy);
        m_inMulti = false;
    }
    m_startAfterDrain = 0;
    IoConfigure();
    if (curl_multi_add_handle(engine.Multi(), m_easy) != CURLM_OK) {
        std::unique_lock<std::mutex> lock(m_mutex);
        TransferFailedLocked(lock, ERROR_WINHTTP_INTERNAL_ERROR);
        return;
    }
    m_inMulti = true;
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
    bool keepAliveOff, serverAuth, proxyAuth;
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
        // Server credentials go only to the host they were set for.
        serverAuth = server.scheme != 0 && server.host == host;
        proxyAuth = proxyCreds.scheme != 0;
        m_serverAuthOn = serverAuth;
        m_proxyAuthOn = proxyAuth;
        m_ioGeneration = m_generation;
    }
    m_ioFinalSeen = false;
    CURL* e = m_easy;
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

    // Headers: the caller's, never "Expect: 100-continue" unless the caller asks.
    curl_slist* list = nullptr;
    bool hasAccept = false;
    for (auto& line : extra) {
        if (StartsWithNoCase(line, "Accept:")) hasAccept = true;
        list = curl_slist_append(list, line.c_str());
    }
    if (!hasAccept && !m_config.accept.empty()) list = curl_slist_append(list, ("Accept: " + m_config.accept).c_str());
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    curl_slist_free_all(m_headerList);
    m_headerList = list;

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
        curl_easy_setopt(e, CURLOPT_PROXY, proxy->c_str());
        curl_easy_setopt(e, CURLOPT_NOPROXY, static_cast<char*>(nullptr));
    } else {
        curl_easy_setopt(e, CURLOPT_PROXY, static_cast<char*>(nullptr));  // the environment's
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
        ApplyTlsOptions(e, m_tls.get());
    }
}

void Request::IoUnpause(std::uint64_t generation) {
    if (!m_easy || !m_inMulti) return;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (generation != m_generation) return;
        m_lastActivity = Clock::now();
    }
    // No lock here: curl_easy_pause calls the write callback from inside itself.
    curl_easy_pause(m_easy, CURLPAUSE_CONT);
}

void Request::IoRelease(Engine& engine) {
    m_startAfterDrain = 0;
    if (m_easy) {
        if (m_inMulti) curl_multi_remove_handle(engine.Multi(), m_easy);
        m_inMulti = false;
        curl_easy_cleanup(m_easy);
        m_easy = nullptr;
    }
    curl_slist_free_all(m_headerList);
    m_headerList = nullptr;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_transferRunning = false;
    }
    engine.Untrack(this);  // may drop the engine's reference; the caller still holds one
}

void Request::IoConnectionClosed() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_state == State::Closed) return;
    PostLocked(lock, Notification::Plain(WINHTTP_CALLBACK_STATUS_CLOSING_CONNECTION));
    PostLocked(lock, Notification::Plain(WINHTTP_CALLBACK_STATUS_CONNECTION_CLOSED));
}

bool Request::IoCheckTimeout(Engine& engine, Clock::time_point now) {
    if (m_startAfterDrain != 0) {
        if (now < m_drainDeadline) return true;
        // The rest did not come in time: drop it and start the waiting send.
        curl_multi_remove_handle(engine.Multi(), m_easy);
        m_inMulti = false;
        std::uint64_t generation = m_startAfterDrain;
        m_startAfterDrain = 0;
        IoStart(engine, std::static_pointer_cast<Request>(shared_from_this()), generation);
        return false;
    }
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_transferRunning || !m_inMulti || !m_connected || m_bodyDone || m_generation != m_ioGeneration)
            return false;
        // A wait the caller causes (a full receive buffer, a body not yet written) never counts.
        const bool waitingForCaller = m_recvPaused || (m_sendPaused && m_writeQueue.empty() && m_fed < m_total);
        if (waitingForCaller) {
            m_lastActivity = now;
            return false;
        }
        const bool sending = m_fed < m_total && !m_uploadAbandoned && !m_headersFinal;
        const int limit = sending ? m_timeouts.send : m_timeouts.receive;
        if (limit <= 0) return false;
        if (now - m_lastActivity < std::chrono::milliseconds(limit)) return true;
        m_abortError = ERROR_WINHTTP_TIMEOUT;
    }
    curl_multi_remove_handle(engine.Multi(), m_easy);
    m_inMulti = false;
    IoTransferDone(engine, CURLE_OPERATION_TIMEDOUT);
    return false;
}

// ---- the end of a transfer

void Request::IoTransferDone(Engine& engine, CURLcode result) {
    m_inMulti = false;
    if (m_startAfterDrain != 0) {
        // The last response has passed; the connection is free for the waiting send.
        std::uint64_t generation = m_startAfterDrain;
        m_startAfterDrain = 0;
        IoStart(engine, std::static_pointer_cast<Request>(shared_from_this()), generation);
        return;
    }
    bool follow = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_generation != m_ioGeneration) return;  // a new send has replaced this transfer
        m_transferRunning = false;
        if (m_state == State::Closed) return;
        DWORD error = 0;
        if (m_abortError != 0) {
            error = m_abortError;
        } else if (result == CURLE_OK) {
            if (m_redirectPending) {
                follow = true;
            } else {
                if (m_provisional) PublishLocked(lock, std::move(*m_provisional));
                if (!m_headersFinal) error = ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
            }
        } else if (m_connectAnswer && !m_headersFinal) {
            // The proxy refused the tunnel: its 407 is the response the caller sees.
            PublishLocked(lock, std::move(*m_connectAnswer));
            m_connectAnswer.reset();
        } else if (m_tls && (m_tls->flags != 0 || result == CURLE_PEER_FAILED_VERIFICATION)) {
            if (m_tls->flags != 0)
                PostLocked(lock, Notification::Number(WINHTTP_CALLBACK_STATUS_SECURE_FAILURE, m_tls->flags));
            error = ERROR_WINHTTP_SECURE_FAILURE;
        } else {
            error = WinHttpErrorFromCurl(result);
            if (error == 0) error = ERROR_WINHTTP_INTERNAL_ERROR;
        }
        if (!follow) {
            if (error != 0) {
                TransferFailedLocked(lock, error);
            } else {
                m_bodyDone = true;
                if (m_state == State::Writing) CompleteWriteLocked(lock);
                CompleteSendLocked(lock);
                TryCompleteReadLocked(lock);
            }
        }
    }
    if (follow) IoFollowRedirect(engine);
}

bool Request::IoFollowRedirect(Engine& engine) {
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (++m_hops > m_maxRedirects) {
            TransferFailedLocked(lock, ERROR_WINHTTP_REDIRECT_FAILED);
            return false;
        }
        const DWORD status = m_redirectStatus;
        const bool toGet = (status == 303 && m_method != "HEAD") ||
                           ((status == 301 || status == 302) && m_method == "POST");
        if (toGet) {
            m_method = "GET";
            m_total = 0;
            m_optional.clear();
            m_writeQueue.clear();
            m_uploadAbandoned = false;
            if (m_state == State::Writing) CompleteWriteLocked(lock);
        } else if (m_total > 0 && m_streamed) {
            // The body came through WinHttpWriteData and is gone: the caller must send again.
            TransferFailedLocked(lock, ERROR_WINHTTP_RESEND_REQUEST);
            return false;
        }
        std::string url = m_redirectUrl;
        PostLocked(lock, Notification::Wide(WINHTTP_CALLBACK_STATUS_REDIRECT, Wide(url)));
        m_url = url;
        m_host = UrlHost(url);
        ResetHopLocked();
    }
    IoConfigure();
    if (curl_multi_add_handle(engine.Multi(), m_easy) != CURLM_OK) {
        std::unique_lock<std::mutex> lock(m_mutex);
        TransferFailedLocked(lock, ERROR_WINHTTP_INTERNAL_ERROR);
        return false;
    }
    m_inMulti = true;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_transferRunning = true;
    m_lastActivity = Clock::now();
    return true;
}

// ---- header blocks

void Request::PublishLocked(std::unique_lock<std::mutex>& lock, ResponseBlock block) {
    // This block is the final response of the exchange.
    m_ioFinalSeen = true;
    m_response = std::move(block);
    m_headersFinal = true;
    m_provisional.reset();
    if (m_fed < m_total || m_accepted < m_total) {
        // The server answered before the body was complete: the rest is not sent, and
        // a pending write completes so the caller can go on to the response.
        m_uploadAbandoned = true;
        m_writeQueue.clear();
        if (m_state == State::Writing) CompleteWriteLocked(lock);
        if (m_sendPaused && m_engine) {
            m_sendPaused = false;
            // Hand-off to our own loop: curl may not be unpaused from inside its callback.
            m_engine->Post(Command{Command::Kind::Unpause, std::static_pointer_cast<Request>(shared_from_this()),
                                   m_generation});
        }
    }
    CompleteSendLocked(lock);
    CompleteReceiveLocked(lock);
}

void Request::HeaderBlockEndLocked(std::unique_lock<std::mutex>& lock) {
    ResponseBlock b = std::move(m_block);
    m_block = ResponseBlock();
    if (m_inConnect) {
        // The proxy's answer to CONNECT: a 407 is kept in case curl gives up on it.
        m_inConnect = false;
        if (b.status == 407)
            m_connectAnswer = std::move(b);
        else
            m_connectAnswer.reset();
        return;
    }
    PostLocked(lock, Notification::Number(WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED, static_cast<DWORD>(b.bytes)));
    if (b.status >= 100 && b.status < 200) {
        PostLocked(lock, Notification::Number(WINHTTP_CALLBACK_STATUS_INTERMEDIATE_RESPONSE, b.status));
        return;
    }
    if ((b.status == 401 && m_serverAuthOn) || (b.status == 407 && m_proxyAuthOn)) {
        // curl may answer this challenge itself; it is final only if a body byte or the
        // end of the transfer comes before curl's next request.
        m_provisional = std::move(b);
        return;
    }
    if (IsRedirect(b.status) && !m_redirectsDisabled && m_redirectPolicy != WINHTTP_OPTION_REDIRECT_POLICY_NEVER &&
        !m_redirectUrl.empty()) {
        const bool downgrade = StartsWithNoCase(m_url, "https:") && StartsWithNoCase(m_redirectUrl, "http:");
        if (!downgrade || m_redirectPolicy == WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS) {
            m_redirectPending = true;
            m_redirectStatus = b.status;
            return;
        }
    }
    m_redirectUrl.clear();
    PublishLocked(lock, std::move(b));
}

// ---- curl callbacks (I/O thread, inside curl)

size_t Request::HeaderCallback(char* data, size_t size, size_t count, void* p) {
    auto* r = static_cast<Request*>(p);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    std::unique_lock<std::mutex> lock(r->m_mutex);
    if (r->m_generation != r->m_ioGeneration) return n;  // a transfer a new send has replaced
    r->m_lastActivity = Clock::now();
    r->m_block.bytes += n;
    if (r->m_block.bytes > kMaxHeaderBlock) {
        r->m_abortError = ERROR_WINHTTP_HEADER_SIZE_OVERFLOW;
        return 0;
    }
    if (line.empty()) {
        if (r->m_block.statusLine.empty()) return n;  // a stray blank line
        r->m_redirectUrl.clear();
        if (IsRedirect(r->m_block.status)) {
            for (auto& h : r->m_block.lines) {
                if (!StartsWithNoCase(h, "Location:")) continue;
                std::string_view v = std::string_view(h).substr(9);
                while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
                r->m_redirectUrl = ResolveLocation(r->m_url, std::string(v));
                break;
            }
        }
        r->HeaderBlockEndLocked(lock);
        return n;
    }
    ResponseBlock& b = r->m_block;
    if (b.statusLine.empty()) {
        if (!StartsWithNoCase(line, "HTTP/")) return n;
        b.statusLine = std::string(line);
        auto sp = line.find(' ');
        b.version = std::string(line.substr(0, sp));
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            DWORD code = 0;
            std::size_t i = 0;
            for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + static_cast<DWORD>(rest[i] - '0');
            b.status = code;
            if (i < rest.size() && rest[i] == ' ') b.statusText = std::string(rest.substr(i + 1));
        }
        return n;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !b.lines.empty()) {
        b.lines.back() += ' ';
        std::string_view folded = line;
        while (!folded.empty() && (folded.front() == ' ' || folded.front() == '\t')) folded.remove_prefix(1);
        b.lines.back() += folded;
        return n;
    }
    b.lines.emplace_back(line);
    return n;
}

size_t Request::WriteCallback(char* data, size_t size, size_t count, void* p) {
    auto* r = static_cast<Request*>(p);
    const size_t n = size * count;
    size_t rest = n;  // what goes into the ring
    std::uint64_t at, generation;
    {
        auto lock = LockSpinning(r->m_mutex);  // held briefly by the reader too
        if (r->m_generation != r->m_ioGeneration) return n;
        r->m_lastActivity = Clock::now();
        if (r->m_redirectPending) return n;  // the body of a redirect that is followed
        if (r->m_provisional) r->PublishLocked(lock, std::move(*r->m_provisional));
        if (!r->m_headersFinal || r->m_state == State::Closed || n == 0) return n;
        if (r->m_recv.Buffered() >= kReceiveCap || r->m_recv.Free() < n) {
            // Full: curl keeps this block and stops reading until the reader drains us.
            r->m_recvPaused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (r->m_recv.Buffered() == 0) {
            // Empty: start again at the front, so the ring's memory in use stays in cache.
            r->m_recv.Clear();
            if (r->m_state == State::Reading && r->m_readKind == ReadKind::Read && r->m_readSize != 0) {
                // A read waits: its first bytes go straight into the caller's buffer. Under
                // the lock, since a close may end the read and free that buffer.
                const auto k = static_cast<DWORD>(std::min<std::size_t>(n, r->m_readSize));
                std::memcpy(r->m_readBuffer, data, k);
                r->CompleteReadLocked(lock, k);
                if (k == n) return n;
                data += k;
                rest = n - k;
            }
        }
        if (!r->m_recv.Ensure()) {
            r->m_abortError = ERROR_NOT_ENOUGH_MEMORY;
            return 0;
        }
        at = r->m_recv.Tail();
        generation = r->m_generation;
    }
    // The copy runs without the lock: the reader only sees the bytes once committed.
    r->m_recv.CopyIn(at, data, rest);
    auto lock = LockSpinning(r->m_mutex);  // held briefly by the reader too
    if (r->m_generation != generation) return n;  // a new send emptied the buffer meanwhile
    r->m_recv.Commit(rest);
    NoteReceiveBuffered(r->m_recv.Buffered());
    r->TryCompleteReadLocked(lock);
    return n;
}

size_t Request::ReadCallback(char* buffer, size_t size, size_t count, void* p) {
    auto* r = static_cast<Request*>(p);
    const size_t room = size * count;
    std::unique_lock<std::mutex> lock(r->m_mutex);
    if (r->m_uploadAbandoned || r->m_state == State::Closed || r->m_generation != r->m_ioGeneration) return 0;
    size_t copied = 0;
    if (r->m_fed < r->m_optional.size()) {
        size_t k = std::min<size_t>(room, r->m_optional.size() - r->m_fed);
        std::memcpy(buffer, r->m_optional.data() + r->m_fed, k);
        copied = k;
    } else {
        while (copied < room && !r->m_writeQueue.empty()) {
            auto& front = r->m_writeQueue.front();
            size_t k = std::min(room - copied, front.size() - r->m_writeOffset);
            std::memcpy(buffer + copied, front.data() + r->m_writeOffset, k);
            copied += k;
            r->m_writeOffset += k;
            if (r->m_writeOffset == front.size()) {
                r->m_writeQueue.pop_front();
                r->m_writeOffset = 0;
            }
        }
    }
    if (copied == 0) {
        if (r->m_fed >= r->m_total) return 0;
        r->m_sendPaused = true;  // WinHttpWriteData resumes us
        return CURL_READFUNC_PAUSE;
    }
    r->m_fed += copied;
    r->m_sendPaused = false;
    r->m_lastActivity = Clock::now();
    if (r->m_writeQueue.empty() && r->m_state == State::Writing) r->CompleteWriteLocked(lock);
    if (r->m_headerOut) {
        if (r->m_fed >= r->m_optional.size()) r->CompleteSendLocked(lock);
        if (r->m_fed >= r->m_total && !r->m_receivingNotified) {
            r->m_receivingNotified = true;
            r->PostLocked(lock, Notification::Plain(WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE));
        }
    }
    return copied;
}

int Request::SeekCallback(void* p, curl_off_t offset, int origin) {
    // curl sends the body again (an auth leg): possible while it all came as optional data.
    auto* r = static_cast<Request*>(p);
    std::unique_lock<std::mutex> lock(r->m_mutex);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    auto target = static_cast<std::uint64_t>(offset);
    if (target > r->m_optional.size() || r->m_fed > r->m_optional.size()) return CURL_SEEKFUNC_CANTSEEK;
    r->m_fed = target;
    return CURL_SEEKFUNC_OK;
}

int Request::DebugCallback(CURL*, curl_infotype type, char* data, size_t size, void* p) {
    if (type != CURLINFO_HEADER_OUT) return 0;
    auto* r = static_cast<Request*>(p);
    std::string_view text(data, size);
    std::unique_lock<std::mutex> lock(r->m_mutex);
    if (r->m_generation != r->m_ioGeneration) return 0;
    r->m_lastActivity = Clock::now();
    if (StartsWithNoCase(text, "CONNECT ")) {
        r->m_inConnect = true;
        return 0;
    }
    // curl sends another request in this transfer: a challenge it answers itself was not final.
    r->m_provisional.reset();
    if (!r->m_headerOut) {
        r->m_headerOut = true;
        r->PostLocked(lock, Notification::Number(WINHTTP_CALLBACK_STATUS_REQUEST_SENT, static_cast<DWORD>(size)));
    }
    if (r->m_fed >= r->m_optional.size()) r->CompleteSendLocked(lock);
    if (r->m_fed >= r->m_total && !r->m_receivingNotified) {
        r->m_receivingNotified = true;
        r->PostLocked(lock, Notification::Plain(WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE));
    }
    return 0;
}

int Request::PrereqCallback(void* p, char* primaryIp, char*, int, int) {
    auto* r = static_cast<Request*>(p);
    curl_socket_t socket = CURL_SOCKET_BAD;
    curl_easy_getinfo(r->m_easy, CURLINFO_ACTIVESOCKET, &socket);
    if (socket != CURL_SOCKET_BAD && r->m_engine)
        r->m_engine->MapSocket(socket, std::static_pointer_cast<Request>(r->shared_from_this()));
    std::unique_lock<std::mutex> lock(r->m_mutex);
    if (r->m_generation != r->m_ioGeneration) return CURL_PREREQFUNC_OK;
    r->m_connected = true;
    r->m_lastActivity = Clock::now();
    if (r->m_newConnection) {
        r->m_newConnection = false;
        r->PostLocked(lock, Notification::Wide(WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER,
                                               Wide(primaryIp ? primaryIp : "")));
    }
    if (!r->m_sendingNotified) {
        r->m_sendingNotified = true;
        r->PostLocked(lock, Notification::Plain(WINHTTP_CALLBACK_STATUS_SENDING_REQUEST));
    }
    return CURL_PREREQFUNC_OK;
}

curl_socket_t Request::OpenSocketCallback(void* p, curlsocktype, struct curl_sockaddr* address) {
    auto* r = static_cast<Request*>(p);
    curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    char ip[INET6_ADDRSTRLEN] = "";
    if (address->family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address->addr)->sin_addr, ip, sizeof ip);
    else if (address->family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address->addr)->sin6_addr, ip, sizeof ip);
    if (fd != CURL_SOCKET_BAD && r->m_engine)
        r->m_engine->MapSocket(fd, std::static_pointer_cast<Request>(r->shared_from_this()));
    std::unique_lock<std::mutex> lock(r->m_mutex);
    std::wstring wide = Wide(ip);
    if (!r->m_newConnection) r->PostLocked(lock, Notification::Wide(WINHTTP_CALLBACK_STATUS_NAME_RESOLVED, wide));
    r->m_newConnection = true;
    r->PostLocked(lock, Notification::Wide(WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER, wide));
    return fd == CURL_SOCKET_BAD ? CURL_SOCKET_BAD : fd;
}

int Request::ResolverStartCallback(void*, void*, void* p) {
    auto* r = static_cast<Request*>(p);
    std::unique_lock<std::mutex> lock(r->m_mutex);
    r->PostLocked(lock, Notification::Wide(WINHTTP_CALLBACK_STATUS_RESOLVING_NAME, Wide(r->m_resolveName)));
    return 0;
}

}  // namespace vantrel::http
