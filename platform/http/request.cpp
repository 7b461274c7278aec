// The request's state machine: its one door for state changes, its options, and
// close and cancel.
#include "platform/http/request.h"

#include <cstring>

#include "platform/http/engine.h"
#include "platform/http/invariant.h"
#include "platform/http/request_io_util.h"
#include "platform/http/request_url.h"
#include "platform/http/text.h"
#include "platform/kernel.h"

namespace vantrel::http {

Request::Request(std::shared_ptr<Connect> connect, RequestConfig config)
    : HandleObject(HandleKind::Request, connect->IsAsync(), connect->GetSession()->Pool()),
      m_connect(std::move(connect)),
      m_session(m_connect->GetSession()),
      m_config(std::move(config)) {
    m_timeouts = m_session->GetTimeouts();
    m_session->GetRedirectSettings(m_redirectPolicy, m_maxRedirects);
    // The first target: scheme and port from the flags and the connection.
    const bool secure = (m_config.flags & WINHTTP_FLAG_SECURE) != 0;
    m_host = AsciiLower(ToUtf8(m_connect->Server()));
    m_url = RequestUrl(secure, m_host, m_connect->Port(), m_config.object);
    m_method = m_config.verb;
    m_origin = io::UrlOrigin(m_url);
    m_session->CountUnsent(+1);
}

Request::~Request() {
    // The easy handle was cleaned up on the I/O thread (IoRelease) before the last
    // reference went; a request that never sent has none.
    VANTREL_INVARIANT(m_easy == nullptr, "a request died with its easy handle");
    if (m_boundEngine) m_session->UnassignRequest(*m_boundEngine);
    else m_session->CountUnsent(-1);
    if (m_shareTaken) m_session->CountReceiving(-1);
}

void Request::TakeShareLocked(bool take) {
    if (take == m_shareTaken) return;
    m_shareTaken = take;
    m_session->CountReceiving(take ? +1 : -1);
}

void Request::SetBodyDoneLocked(bool done) {
    // The one door for the end of a transfer's body: from here on the request takes no share
    // of the session's receive budget, and a ring with nothing left to read is given back.
    m_bodyDone = done;
    TakeShareLocked(!done);
    if (done && m_recv.Buffered() == 0) m_recv.Release();
}

const char* Request::StateName(State s) {
    switch (s) {
    case State::Created: return "created";
    case State::Sending: return "sending";
    case State::Sent: return "sent";
    case State::Writing: return "writing";
    case State::Receiving: return "receiving";
    case State::Received: return "received";
    case State::Reading: return "reading";
    case State::Ended: return "ended";
    case State::Closed: return "closed";
    }
    return "?";
}

void Request::SetStateLocked(State next) {
    // The one door: every change of the API state passes here (m_mutex held).
    auto legal = [this, next] {
        if (next == State::Closed) return true;
        switch (m_state) {
        case State::Created:
        case State::Ended:
            return next == State::Sending;
        case State::Sending:
            return next == State::Sent || next == State::Ended;
        case State::Sent:
            return next == State::Writing || next == State::Receiving || next == State::Sending;
        case State::Writing:
            return next == State::Sent || next == State::Ended;
        case State::Receiving:
            return next == State::Received || next == State::Ended;
        case State::Received:
            return next == State::Reading || next == State::Sending;
        case State::Reading:
            return next == State::Received || next == State::Ended;
        case State::Closed:
            return false;
        }
        return false;
    };
    (void)StateName;
    VANTREL_INVARIANT(legal(), "illegal request state change");
    m_state = next;
}

// In these four states a call waits for its completion; in the others there is nothing to fail or
// cancel.
bool Request::OperationOutstandingLocked() const {
    return m_state == State::Sending || m_state == State::Writing || m_state == State::Receiving ||
           m_state == State::Reading;
}

DWORD_PTR Request::OutstandingApiLocked() const {
    switch (m_state) {
    case State::Sending: return API_SEND_REQUEST;
    case State::Writing: return API_WRITE_DATA;
    case State::Receiving: return API_RECEIVE_RESPONSE;
    // Reading serves two calls, so the state alone can't name the one that waits.
    case State::Reading: return m_readKind == ReadKind::Read ? API_READ_DATA : API_QUERY_DATA_AVAILABLE;
    default: return 0;
    }
}

void Request::FailOperationLocked(std::unique_lock<std::mutex>& lock, DWORD error) {
    // The outstanding operation ends with REQUEST_ERROR (a blocked caller gets the error).
    Notification n = Notification::Plain(WINHTTP_CALLBACK_STATUS_REQUEST_ERROR);
    n.payload = Notification::Payload::AsyncResult;
    // Taken while m_state still names the operation: after the change to Ended below it would be
    // 0.
    n.result.dwResult = OutstandingApiLocked();
    n.result.dwError = error;
    n.completion = true;
    n.error = error;
    // The caller may free its buffer once it has the error, so the pointer is dropped before the
    // completion is posted.
    m_readBuffer = nullptr;
    SetStateLocked(State::Ended);
    PostLocked(lock, std::move(n));
}

BOOL Request::SetOption(DWORD option, LPVOID buffer, DWORD length) {
    if (!buffer || length != sizeof(DWORD)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD value;
    // Copied rather than cast, as the caller's pointer need not be aligned for a DWORD.
    std::memcpy(&value, buffer, sizeof value);
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (option) {
    case WINHTTP_OPTION_DISABLE_FEATURE:
        // Cookies are never kept by this layer, so disabling them changes nothing.
        if (value & ~(WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_KEEP_ALIVE | WINHTTP_DISABLE_COOKIES)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // Bits only switch things off: a later call without this bit doesn't bring redirects back,
        // so disabling redirects and then keep-alive leaves both disabled.
        if (value & WINHTTP_DISABLE_REDIRECTS) m_redirectsDisabled = true;
        if (value & WINHTTP_DISABLE_KEEP_ALIVE) m_keepAliveDisabled = true;
        break;
    case WINHTTP_OPTION_REDIRECT_POLICY:
        if (value > WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        m_redirectPolicy = value;
        break;
    case WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS:
        m_maxRedirects = value;
        break;
    default:
        SetLastError(ERROR_WINHTTP_INVALID_OPTION);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL Request::QueryAtOpenedOrigin(LPBOOL atOrigin) {
    if (!atOrigin) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string origin, url;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        origin = m_origin;
        url = m_url;
    }
    *atOrigin = io::AtOrigin(origin, url) ? TRUE : FALSE;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL Request::QueryOption(DWORD option, LPVOID buffer, LPDWORD length) {
    if (!length) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (option != WINHTTP_OPTION_URL) {
        SetLastError(ERROR_WINHTTP_INVALID_OPTION);
        return FALSE;
    }
    std::wstring url;
    {
        // A redirect moves m_url on the I/O thread, so the lock is held for the copy; the caller's
        // buffer is filled from that copy without it.
        std::lock_guard<std::mutex> lock(m_mutex);
        url = io::Wide(m_url);  // the current target: after a redirect, where it led
    }
    const DWORD need = static_cast<DWORD>((url.size() + 1) * sizeof(wchar_t));
    if (!buffer || *length < need) {
        *length = need;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, url.c_str(), need);
    *length = need - sizeof(wchar_t);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

void Request::SetTimeouts(const Timeouts& t) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_timeouts = t;
}

void Request::BeginCloseLocked(std::unique_lock<std::mutex>& lock) {
    // Any thread, m_mutex held: an outstanding operation ends as cancelled, before
    // HANDLE_CLOSING is queued behind it.
    if (OperationOutstandingLocked()) FailOperationLocked(lock, ERROR_WINHTTP_OPERATION_CANCELLED);
    // Last, because FailOperationLocked needs the old state to name the cancelled call: a waiting
    // read goes from Reading through Ended to Closed. From here on no operation counts as
    // outstanding, so none can be completed a second time.
    SetStateLocked(State::Closed);
}

}  // namespace vantrel::http
