// curl's callbacks for a request (I/O thread, inside curl) and the header-block logic
// they drive. Each takes m_mutex for its own few lines; no curl call is made with it
// held.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/http/curl_errors.h"
#include "platform/http/diagnostics.h"
#include "platform/http/engine.h"
#include "platform/http/header_block.h"
#include "platform/http/limits.h"
#include "platform/http/request.h"
#include "platform/http/request_io_util.h"
#include "platform/http/response_framing.h"
#include "platform/http/spin.h"
#include "platform/http/text.h"
#include "platform/http/tls_verify.h"

namespace vantrel::http {

using namespace io;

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
    BlockContext context;
    context.inConnect = m_inConnect;
    context.probeSent = m_probeSent;
    context.serverAuthOn = m_serverAuthOn;
    context.proxyAuthOn = m_proxyAuthOn;
    context.redirectsAllowed = !m_redirectsDisabled && m_redirectPolicy != WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    context.downgradeAllowed = m_redirectPolicy == WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS;
    context.url = m_url;
    context.redirectUrl = m_redirectUrl;
    const BlockKind kind = ClassifyBlock(b.status, context);
    if (kind == BlockKind::ConnectAnswer) {
        // The proxy's answer to CONNECT: a refusal (a 407, a 502 ...) is kept in case curl
        // gives up on it; it is then the response the caller sees.
        m_inConnect = false;
        if (b.status >= 300)
            m_connectAnswer = std::move(b);
        else
            m_connectAnswer.reset();
        return;
    }
    PostLocked(lock, Notification::Number(WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED, static_cast<DWORD>(b.bytes)));
    switch (kind) {
    case BlockKind::Informational:
        PostLocked(lock, Notification::Number(WINHTTP_CALLBACK_STATUS_INTERMEDIATE_RESPONSE, b.status));
        return;
    case BlockKind::ProbeAnswer:
        // The answer to the empty probe: curl sends the request again with its body, and
        // that answer is the response.
        m_probeAnswer = std::move(b);
        return;
    case BlockKind::Provisional:
        // curl may answer this challenge itself; it is final only if a body byte or the
        // end of the transfer comes before curl's next request.
        m_provisional = std::move(b);
        return;
    case BlockKind::Redirect:
        m_redirectPending = true;
        m_redirectStatus = b.status;
        // Its body is passed over: a short rest within the drain time keeps the
        // connection for the next hop; a body without a length ends only when the
        // server closes, so the transfer is cut at once.
        m_redirectDrained = 0;
        m_redirectDeadline = Clock::now() + kRedirectDrainTime;
        m_redirectCut = m_method != "HEAD" && !BodyIsDelimited(b.lines, kReceiveCap);
        return;
    case BlockKind::ConnectAnswer:
    case BlockKind::Final:
        break;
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
        const bool informational = r->m_block.status >= 100 && r->m_block.status < 200;
        if (!r->m_inConnect && !informational && !ContentLengthsAgree(r->m_block.lines)) {
            // No length can be trusted, so neither can anything after this block.
            r->m_abortError = ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
            return 0;
        }
        const bool bodiless = r->m_method == "HEAD" || r->m_block.status == 204 || r->m_block.status == 304;
        if (!r->m_inConnect && !informational && !bodiless)
            r->m_identityLength = IdentityFramedLength(r->m_block.lines);
        r->m_redirectUrl.clear();
        if (IsRedirect(r->m_block.status)) {
            const RedirectTarget target = RedirectTargetOf(r->m_url, r->m_block.lines);
            r->m_redirectUrl = target.url;
            const bool unusable = target.unusable;
            const bool wouldFollow = !r->m_inConnect && !r->m_redirectsDisabled &&
                                     r->m_redirectPolicy != WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
            if (unusable && wouldFollow) {
                // A target that is no http(s) URL, or too long to be one we would send.
                r->m_abortError = ERROR_WINHTTP_REDIRECT_FAILED;
                return 0;
            }
        }
        r->HeaderBlockEndLocked(lock);
        // A followed redirect's body is not needed: one without a visible end is not waited for.
        if (r->m_redirectCut) return 0;
        if (r->m_identityLength == 0u && r->m_headersFinal) {
            r->m_identityDone = true;  // an empty body, which curl would wait for a close to end
            return 0;
        }
        return n;
    }
    AddHeaderLine(r->m_block, line);
    return n;
}

size_t Request::WriteCallback(char* data, size_t size, size_t count, void* p) {
    auto* r = static_cast<Request*>(p);
    const size_t n = size * count;
    size_t take = n;  // what of it belongs to the body
    size_t rest = n;  // what goes into the ring
    std::uint64_t at, generation;
    // The body's end has come before curl sees it: the transfer ends here (curl drops the
    // connection, whose framing is not to be trusted).
    const auto taken = [r, n] { return r->m_identityDone ? 0 : n; };
    // With other transfers on the engine, a waiting read is completed once per turn (see
    // Engine::NoteReadable); a lone transfer hands each block on at once.
    const bool batched = r->m_engine && r->m_engine->Transfers() > 1;
    {
        auto lock = LockSpinning(r->m_mutex);  // held briefly by the reader too
        if (r->m_generation != r->m_ioGeneration) return n;
        r->m_lastActivity = Clock::now();
        if (r->m_redirectPending) {
            // The body of a redirect that is followed: passed over, up to the cap, or to the
            // end its Content-Length names when curl would read it to the close.
            r->m_redirectDrained += n;
            if (r->m_identityLength) r->m_identityReceived += n;
            const bool ended = r->m_identityLength && r->m_identityReceived >= *r->m_identityLength;
            if (r->m_redirectDrained <= kReceiveCap && !ended) return n;
            r->m_redirectCut = true;
            return 0;
        }
        if (r->m_probeAnswer) return n;  // the body of the probe's answer
        if (r->m_provisional) r->PublishLocked(lock, std::move(*r->m_provisional));
        if (!r->m_headersFinal || r->m_state == State::Closed || n == 0) return n;
        r->FollowShareLocked();
        if (r->m_recv.Full(n)) {
            // Full (curl had one more block in hand): curl keeps it and stops reading until
            // the reader drains us.
            r->m_recvPaused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (r->m_identityLength) {
            // curl reads this body to the close; its Content-Length says where it ends.
            const std::uint64_t left = *r->m_identityLength - r->m_identityReceived;
            if (n >= left) {
                take = static_cast<size_t>(left);
                r->m_identityDone = true;
            }
            r->m_identityReceived += take;
            rest = take;
        }
        if (r->m_recv.Buffered() == 0) {
            // Empty: start again at the front, so the ring's memory in use stays in cache.
            r->m_recv.Clear();
            if (!batched && r->m_state == State::Reading && r->m_readKind == ReadKind::Read && r->m_readSize != 0) {
                // A read waits: its first bytes go straight into the caller's buffer. Under
                // the lock, since a close may end the read and free that buffer.
                const auto k = static_cast<DWORD>(std::min<std::size_t>(take, r->m_readSize));
                std::memcpy(r->m_readBuffer, data, k);
                r->CompleteReadLocked(lock, k);
                if (k == take) return taken();
                data += k;
                rest = take - k;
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
    if (r->m_recv.AtCap() && !r->m_recvPaused) {
        // At the cap: curl stops reading now, after a block that was taken. Handing the
        // block back instead would have curl copy it into a buffer of its own.
        r->m_recvPaused = true;
        const int keep = r->m_sendPaused ? CURLPAUSE_SEND : 0;
        lock.unlock();
        // No lock here: the reader may already have drained us and posted the unpause,
        // which the I/O thread runs after this.
        curl_easy_pause(r->m_easy, CURLPAUSE_RECV | keep);
        lock.lock();
        if (r->m_generation != generation) return n;
    }
    if (r->m_state == State::Reading) {
        if (!batched || r->m_recv.Buffered() >= kReadFlushEarly) {
            // Enough for a run of reads: wake the reader now, so the ring stays small.
            r->TryCompleteReadLocked(lock);
        } else if (!r->m_flushNoted) {
            // A read waits: it completes at the end of this turn, with what the turn brought.
            r->m_flushNoted = true;
            r->m_engine->NoteReadable(r);
        }
    }
    return taken();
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
    r->m_probeAnswer.reset();
    // Before a body, an authentication handshake asks with an empty one first; curl sends
    // the body after the answer, even when that answer needs no authentication.
    r->m_probeSent = r->m_total > 0 && (r->m_serverAuthOn || r->m_proxyAuthOn) && HasEmptyLength(text);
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

int Request::PrereqCallback(void* p, char* primaryIp, char*, int primaryPort, int localPort) {
    auto* r = static_cast<Request*>(p);
    curl_socket_t socket = CURL_SOCKET_BAD;
    curl_easy_getinfo(r->m_easy, CURLINFO_ACTIVESOCKET, &socket);
    if (socket != CURL_SOCKET_BAD && r->m_engine)
        r->m_engine->MapSocket(socket, std::static_pointer_cast<Request>(r->shared_from_this()), false);
    std::unique_lock<std::mutex> lock(r->m_mutex);
    if (r->m_generation != r->m_ioGeneration) return CURL_PREREQFUNC_OK;
    if (!r->m_newConnection && !r->m_ioFreshRetry && r->m_engine && !StartsWithNoCase(r->m_url, "https:")) {
        // A kept-alive connection with bytes waiting before anything was asked: what the
        // last response sent past its end. Its answers cannot be told apart any more, so
        // this transfer goes again on a fresh connection (curl drops the aborted one).
        // Over TLS the socket's bytes are records (a late session ticket), not a verdict.
        const curl_socket_t reused = r->m_engine->FindSocket(localPort, primaryPort);
        char byte;
        if (reused != CURL_SOCKET_BAD && ::recv(reused, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
            r->m_ioFreshRetry = true;
            return CURL_PREREQFUNC_ABORT;
        }
    }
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
        r->m_engine->MapSocket(fd, std::static_pointer_cast<Request>(r->shared_from_this()), true);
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
