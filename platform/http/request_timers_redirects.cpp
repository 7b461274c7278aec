// The end of a transfer, redirects and timers: the request's I/O-thread steps that
// curl's multi loop calls between transfers. m_mutex is taken for a few lines at a
// time; no curl call is made with it held.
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
#include "platform/http/transfer_end.h"

namespace vantrel::http {

using namespace io;

bool Request::IoCheckTimeout(Engine& engine, Clock::time_point now) {
    if (m_startAfterDrain != 0) {
        if (now < m_drainDeadline) return true;
        // The rest did not come in time: drop it and start the waiting send.
        curl_multi_remove_handle(engine.Multi(), m_easy);
        SetInMulti(engine, false);
        std::uint64_t generation = m_startAfterDrain;
        m_startAfterDrain = 0;
        IoStart(engine, std::static_pointer_cast<Request>(shared_from_this()), generation);
        return false;
    }
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_transferRunning || !m_inMulti || !m_connected || m_bodyDone || m_generation != m_ioGeneration)
            return false;
        if (m_redirectPending) {
            // The rest of a followed redirect's body: waited for a short time only.
            if (now < m_redirectDeadline) return true;
            m_redirectCut = true;
            lock.unlock();
            curl_multi_remove_handle(engine.Multi(), m_easy);
            SetInMulti(engine, false);
            IoTransferDone(engine, CURLE_WRITE_ERROR);
            return false;
        }
        // A wait the caller causes (a full receive buffer, a body not yet written) never counts,
        // up to the moment curl resumes: until its Unpause has run, the wait is still the caller's.
        const bool waitingForCaller =
            m_recvPaused || m_resumePosted || (m_sendPaused && m_writeQueue.empty() && m_fed < m_total);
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
    SetInMulti(engine, false);
    IoTransferDone(engine, CURLE_OPERATION_TIMEDOUT);
    return false;
}

// ---- the end of a transfer

void Request::IoTransferDone(Engine& engine, CURLcode result) {
    SetInMulti(engine, false);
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
        if (m_ioFreshRetry && result == CURLE_ABORTED_BY_CALLBACK && m_abortError == 0) {
            // Nothing of this transfer went out: it starts again on a new connection.
            lock.unlock();
            curl_easy_setopt(m_easy, CURLOPT_FRESH_CONNECT, 1L);
            if (curl_multi_add_handle(engine.Multi(), m_easy) == CURLM_OK) {
                SetInMulti(engine, true);
                lock.lock();
                m_transferRunning = true;
                m_lastActivity = Clock::now();
                return;
            }
            lock.lock();
            TransferFailedLocked(lock, ERROR_WINHTTP_INTERNAL_ERROR);
            return;
        }
        TransferFacts facts;
        facts.result = result;
        facts.abortError = m_abortError;
        facts.identityDone = m_identityDone;
        facts.identityLength = m_identityLength;
        facts.identityReceived = m_identityReceived;
        facts.redirectPending = m_redirectPending;
        facts.redirectCut = m_redirectCut;
        facts.provisional = m_provisional.has_value();
        facts.probeAnswer = m_probeAnswer.has_value();
        facts.connectAnswer = m_connectAnswer.has_value();
        facts.headersFinal = m_headersFinal;
        facts.headerOut = m_headerOut;
        facts.secure = m_tls != nullptr;
        facts.certificateFlags = m_tls ? m_tls->flags : 0;
        const TransferVerdict verdict = JudgeTransferEnd(facts);
        if (verdict.endedEarly) m_abortError = verdict.error;  // closed before the announced end
        follow = verdict.outcome == TransferOutcome::Follow;
        const DWORD error = verdict.error;
        if (verdict.publishProvisional) PublishLocked(lock, std::move(*m_provisional));
        if (verdict.publishProbeAnswer) PublishLocked(lock, std::move(*m_probeAnswer));
        if (verdict.publishConnectAnswer) {
            PublishLocked(lock, std::move(*m_connectAnswer));
            m_connectAnswer.reset();
        }
        if (verdict.noteSecureFailure)
            PostLocked(lock, Notification::Number(WINHTTP_CALLBACK_STATUS_SECURE_FAILURE, m_tls->flags));
        if (!follow) {
            if (error != 0) {
                TransferFailedLocked(lock, error);
            } else {
                SetBodyDoneLocked(true);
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
            // The body is not asked for any more: what the caller still writes of it is let go,
            // and the exchange goes on to the new place's answer.
            m_method = "GET";
            m_total = 0;
            m_optional.clear();
            m_writeQueue.clear();
            m_uploadAbandoned = true;
            if (m_state == State::Writing) CompleteWriteLocked(lock);
        }
        std::string url = m_redirectUrl;
        PostLocked(lock, Notification::Wide(WINHTTP_CALLBACK_STATUS_REDIRECT, Wide(url)));
        m_url = url;
        m_host = UrlHost(url);
        if (!toGet && m_total > 0 && m_streamed) {
            // The body came through WinHttpWriteData and is gone: the caller sends it again,
            // to the place just taken, and the hops so far still count for that send.
            m_redirectResend = true;
            TransferFailedLocked(lock, ERROR_WINHTTP_RESEND_REQUEST);
            return false;
        }
        ResetHopLocked();
    }
    IoConfigure();
    if (curl_multi_add_handle(engine.Multi(), m_easy) != CURLM_OK) {
        std::unique_lock<std::mutex> lock(m_mutex);
        TransferFailedLocked(lock, ERROR_WINHTTP_INTERNAL_ERROR);
        return false;
    }
    SetInMulti(engine, true);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_transferRunning = true;
    m_lastActivity = Clock::now();
    return true;
}

// ---- header blocks
}  // namespace vantrel::http
