// The request's API side: each operation checks the state, changes it through the
// one door, hands work to the I/O thread and then either returns at once
// (asynchronous: the completion comes as a notification) or waits for the
// completion, delivering the informational notifications meanwhile (blocking).
#include <algorithm>
#include <cstring>

#include "platform/http/auth_header.h"
#include "platform/http/diagnostics.h"
#include "platform/http/engine.h"
#include "platform/http/header_check.h"
#include "platform/http/request.h"
#include "platform/http/spin.h"
#include "platform/http/text.h"
#include "platform/kernel.h"

namespace vantrel::http {

namespace {

constexpr DWORD kErrorInvalidOperation = 4317;  // ERROR_INVALID_OPERATION

bool ParseLength(std::string_view text, std::uint64_t& value) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty() || text.size() > 19) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

std::string_view HeaderName(std::string_view line) {
    auto colon = line.find(':');
    return colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
}

std::string_view HeaderValue(std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

const char* QueryHeaderName(DWORD level) {
    switch (level) {
    case WINHTTP_QUERY_CONTENT_LENGTH: return "Content-Length";
    case WINHTTP_QUERY_LOCATION: return "Location";
    case WINHTTP_QUERY_WWW_AUTHENTICATE: return "WWW-Authenticate";
    case WINHTTP_QUERY_PROXY_AUTHENTICATE: return "Proxy-Authenticate";
    default: return nullptr;
    }
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace

BOOL Request::FinishCall(LPDWORD count) {
    if (IsAsync()) {
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    // Blocking: this thread delivers the informational notifications until the
    // completion comes; the completion itself is not delivered.
    Notification done = WaitForCompletion();
    if (done.error != 0) return Fail(done.error);
    if (count) *count = done.value;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

std::shared_ptr<Engine> Request::BoundEngine(bool assign) {
    std::lock_guard<std::mutex> lock(m_engineMutex);
    // The easy handle lives on one engine for the request's life.
    if (!m_boundEngine && assign) m_boundEngine = m_session->AssignEngine();
    return m_boundEngine;
}

void Request::PostCommand(Command::Kind kind, std::uint64_t generation) {
    auto engine = BoundEngine(false);
    if (!engine) return;
    engine->Post(Command{kind, std::static_pointer_cast<Request>(shared_from_this()), generation});
}

// ---- send: headers, then the optional data; the rest comes by Write

BOOL Request::Send(LPCWSTR headers, DWORD headersLength, LPVOID optional, DWORD optionalLength,
                   DWORD totalLength, DWORD_PTR context) {
    std::vector<std::string> lines;
    if (headers && headersLength != 0) {
        std::wstring_view text = headersLength == static_cast<DWORD>(-1)
                                     ? std::wstring_view(headers)
                                     : std::wstring_view(headers, headersLength);
        if (!ParseExtraHeaders(text, lines)) return Fail(ERROR_WINHTTP_INVALID_HEADER);
    }
    if (optionalLength != 0 && !optional) return Fail(ERROR_INVALID_PARAMETER);
    if (totalLength != 0 && totalLength < optionalLength) return Fail(ERROR_INVALID_PARAMETER);

    // The body's length: the total, else a Content-Length among the extra headers, else
    // the optional data. curl writes the one Content-Length line from it.
    std::uint64_t total = totalLength;
    std::vector<std::string> kept;
    for (auto& line : lines) {
        if (EqualsNoCase(HeaderName(line), "Content-Length")) {
            std::uint64_t value = 0;
            if (!ParseLength(HeaderValue(line), value)) return Fail(ERROR_WINHTTP_INVALID_HEADER);
            if (totalLength == 0) total = value;
            continue;
        }
        kept.push_back(std::move(line));
    }
    if (total < optionalLength) total = optionalLength;

    std::vector<char> body;
    if (optionalLength) body.assign(static_cast<const char*>(optional), static_cast<const char*>(optional) + optionalLength);

    auto engine = BoundEngine(true);
    if (!engine) return Fail(ERROR_WINHTTP_INTERNAL_ERROR);

    SetContext(context);
    std::uint64_t generation;
    {
        // Caller's thread.
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_state == State::Closed) return Fail(ERROR_INVALID_HANDLE);
        if (OperationOutstandingLocked() || m_completionUndelivered) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        m_extraHeaders = std::move(kept);
        m_optional = std::move(body);
        m_total = total;
        m_announced = total;
        // A resend that a redirect asked for goes on with the exchange's redirect count, so
        // that the limit bounds the resends too.
        const unsigned hops = m_redirectResend ? m_hops : 0;
        m_redirectResend = false;
        ResetExchangeLocked();
        m_hops = hops;
        SetStateLocked(State::Sending);
        generation = m_generation;
    }
    // Hand-off: the I/O thread configures the easy handle and starts the transfer.
    engine->Post(Command{Command::Kind::Start, std::static_pointer_cast<Request>(shared_from_this()), generation});
    return FinishCall(nullptr);
}

// ---- write: more of the body, up to the announced length

BOOL Request::Write(LPCVOID buffer, DWORD bytes, LPDWORD written) {
    if (bytes != 0 && !buffer) return Fail(ERROR_INVALID_PARAMETER);
    std::uint64_t generation;
    {
        // Caller's thread.
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_state == State::Closed) return Fail(ERROR_INVALID_HANDLE);  // closed meanwhile by another thread
        if (m_state != State::Sent || m_completionUndelivered) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        if (m_accepted + bytes > m_announced) return Fail(ERROR_INVALID_PARAMETER);
        SetStateLocked(State::Writing);
        m_writeBytes = bytes;
        m_streamed = true;
        m_accepted += bytes;
        PostLocked(lock, Notification::Plain(WINHTTP_CALLBACK_STATUS_SENDING_REQUEST));
        if (m_apiError != 0) {
            FailOperationLocked(lock, m_apiError);
        } else if (bytes == 0 || m_uploadAbandoned || m_bodyDone) {
            // Let go: nothing of it goes out, and the completion says so, so that the writer
            // can stop.
            m_writeBytes = 0;
            CompleteWriteLocked(lock);
        } else {
            const char* p = static_cast<const char*>(buffer);
            m_writeQueue.emplace_back(p, p + bytes);
            m_resumePosted = true;
        }
        generation = m_generation;
    }
    // Hand-off: the I/O thread resumes the upload, which takes the queued bytes.
    WaitResumeHandOffDelay();
    PostCommand(Command::Kind::Unpause, generation);
    return FinishCall(written);
}

// ---- receive: the final response's headers

BOOL Request::Receive() {
    {
        // Caller's thread.
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_state == State::Closed) return Fail(ERROR_INVALID_HANDLE);  // closed meanwhile by another thread
        if (m_state != State::Sent || m_completionUndelivered) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        if (m_accepted < m_total && !m_uploadAbandoned && !m_headersFinal)
            return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        SetStateLocked(State::Receiving);
        if (m_headersFinal)
            CompleteReceiveLocked(lock);
        else if (m_apiError != 0)
            FailOperationLocked(lock, m_apiError);
    }
    return FinishCall(nullptr);
}

// ---- read and query data: body bytes from the receive buffer

BOOL Request::Read(LPVOID buffer, DWORD bytes, LPDWORD read) {
    if (bytes != 0 && !buffer) return Fail(ERROR_INVALID_PARAMETER);
    if (!IsAsync() && !read) return Fail(ERROR_INVALID_PARAMETER);
    bool unpause = false;
    std::uint64_t generation;
    {
        // Caller's thread.
        auto lock = LockSpinning(m_mutex);  // held briefly by the I/O thread too
        if (m_state == State::Closed) return Fail(ERROR_INVALID_HANDLE);  // closed meanwhile by another thread
        if (m_state != State::Received || m_completionUndelivered) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        SetStateLocked(State::Reading);
        m_readKind = ReadKind::Read;
        m_readBuffer = buffer;
        m_readSize = bytes;
        TryCompleteReadLocked(lock);
        if (m_recvPaused && m_recv.DrainedForResume()) {
            m_recvPaused = false;
            m_resumePosted = true;
            unpause = true;
        }
        generation = m_generation;
    }
    // Hand-off: the I/O thread lets curl deliver again into the drained buffer.
    if (unpause) {
        WaitResumeHandOffDelay();
        PostCommand(Command::Kind::Unpause, generation);
    }
    return FinishCall(read);
}

BOOL Request::QueryDataAvailable(LPDWORD available) {
    {
        // Caller's thread.
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_state == State::Closed) return Fail(ERROR_INVALID_HANDLE);  // closed meanwhile by another thread
        if (m_state != State::Received || m_completionUndelivered) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        SetStateLocked(State::Reading);
        m_readKind = ReadKind::QueryData;
        m_readBuffer = nullptr;
        m_readSize = 0;
        TryCompleteReadLocked(lock);
    }
    return FinishCall(available);
}

// ---- completions (m_mutex held); each ends the outstanding operation once

void Request::CompleteSendLocked(std::unique_lock<std::mutex>& lock) {
    if (m_state != State::Sending) return;
    SetStateLocked(State::Sent);
    Notification n = Notification::Plain(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE);
    n.completion = true;
    PostLocked(lock, std::move(n));
}

void Request::CompleteWriteLocked(std::unique_lock<std::mutex>& lock) {
    if (m_state != State::Writing) return;
    SetStateLocked(State::Sent);
    PostLocked(lock, Notification::Number(WINHTTP_CALLBACK_STATUS_REQUEST_SENT, m_writeBytes));
    Notification n = Notification::Number(WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE, m_writeBytes);
    n.completion = true;
    PostLocked(lock, std::move(n));
}

void Request::CompleteReceiveLocked(std::unique_lock<std::mutex>& lock) {
    if (m_state != State::Receiving) return;
    SetStateLocked(State::Received);
    Notification n = Notification::Plain(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE);
    n.completion = true;
    PostLocked(lock, std::move(n));
}

void Request::TryCompleteReadLocked(std::unique_lock<std::mutex>& lock) {
    if (m_state != State::Reading) return;
    std::size_t available = m_recv.Buffered();
    if (available == 0 && !m_bodyDone) return;  // the I/O thread completes it when bytes come
    if (available == 0 && m_bodyError != 0) {
        // A body cut short: an error, never a zero read.
        FailOperationLocked(lock, m_bodyError);
        return;
    }
    if (m_readKind == ReadKind::Read) {
        auto k = static_cast<DWORD>(std::min<std::size_t>(available, m_readSize));
        if (k) m_recv.Take(static_cast<char*>(m_readBuffer), k);
        CompleteReadLocked(lock, k);
        return;
    }
    Notification n = Notification::Number(WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE,
                                          static_cast<DWORD>(std::min<std::size_t>(available, 0x7FFFFFFF)));
    n.completion = true;
    m_readBuffer = nullptr;
    if (m_bodyDone && m_recv.Buffered() == 0) m_recv.Release();
    SetStateLocked(State::Received);
    PostLocked(lock, std::move(n));
}

void Request::CompleteReadLocked(std::unique_lock<std::mutex>& lock, DWORD bytes) {
    // The outstanding read got its bytes (already in the caller's buffer).
    Notification n = Notification::Plain(WINHTTP_CALLBACK_STATUS_READ_COMPLETE);
    n.payload = Notification::Payload::Buffer;
    n.buffer = m_readBuffer;
    n.length = bytes;
    n.value = bytes;
    n.completion = true;
    m_readBuffer = nullptr;
    // The transfer is over and everything is read: no write callback can come any more.
    if (m_bodyDone && m_recv.Buffered() == 0) m_recv.Release();
    SetStateLocked(State::Received);
    PostLocked(lock, std::move(n));
}

// ---- headers of the final response

BOOL Request::QueryHeaders(DWORD infoLevel, LPCWSTR name, LPVOID buffer, LPDWORD bufferLength,
                           LPDWORD index) {
    if (!bufferLength) return Fail(ERROR_INVALID_PARAMETER);
    const DWORD level = infoLevel & 0xFFFF;
    const bool number = (infoLevel & WINHTTP_QUERY_FLAG_NUMBER) != 0;
    if ((infoLevel & ~0xFFFFu) & ~WINHTTP_QUERY_FLAG_NUMBER) return Fail(ERROR_INVALID_PARAMETER);
    std::string narrowName;
    if (level == WINHTTP_QUERY_CUSTOM) {
        if (!name || !*name) return Fail(ERROR_INVALID_PARAMETER);
        narrowName = ToUtf8(name);
    } else if (const char* known = QueryHeaderName(level)) {
        narrowName = known;
    } else if (level != WINHTTP_QUERY_STATUS_CODE && level != WINHTTP_QUERY_STATUS_TEXT &&
               level != WINHTTP_QUERY_RAW_HEADERS && level != WINHTTP_QUERY_RAW_HEADERS_CRLF) {
        return Fail(ERROR_WINHTTP_INVALID_OPTION);
    }

    std::string value;
    {
        // Caller's thread.
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_state == State::Closed) return Fail(ERROR_INVALID_HANDLE);  // closed meanwhile by another thread
        if (!m_headersFinal || (m_state != State::Received && m_state != State::Reading))
            return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        const ResponseBlock& r = m_response;
        switch (level) {
        case WINHTTP_QUERY_STATUS_CODE:
            value = std::to_string(r.status);
            break;
        case WINHTTP_QUERY_STATUS_TEXT:
            value = r.statusText;
            break;
        case WINHTTP_QUERY_RAW_HEADERS:
        case WINHTTP_QUERY_RAW_HEADERS_CRLF: {
            const bool crlf = level == WINHTTP_QUERY_RAW_HEADERS_CRLF;
            std::string sep = crlf ? std::string("\r\n") : std::string(1, '\0');
            value = r.statusLine + sep;
            for (auto& line : r.lines) value += line + sep;
            value += sep;
            if (!crlf) value.pop_back();  // the terminating NUL is added below
            break;
        }
        default: {
            DWORD wanted = index ? *index : 0;
            DWORD seen = 0;
            bool found = false;
            for (auto& line : r.lines) {
                if (!EqualsNoCase(HeaderName(line), narrowName)) continue;
                if (seen++ == wanted) {
                    value = std::string(HeaderValue(line));
                    found = true;
                    break;
                }
            }
            if (!found) return Fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
            break;
        }
        }
    }

    if (number) {
        if (level == WINHTTP_QUERY_RAW_HEADERS || level == WINHTTP_QUERY_RAW_HEADERS_CRLF)
            return Fail(ERROR_INVALID_PARAMETER);
        std::uint64_t v = 0;
        if (!ParseLength(value, v) || v > 0xFFFFFFFFu) return Fail(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
        if (!buffer || *bufferLength < sizeof(DWORD)) {
            *bufferLength = sizeof(DWORD);
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        auto d = static_cast<DWORD>(v);
        std::memcpy(buffer, &d, sizeof d);
        *bufferLength = sizeof(DWORD);
    } else {
        std::wstring wide = FromWire(value);
        const DWORD need = static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t));
        if (!buffer || *bufferLength < need) {
            *bufferLength = need;
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        std::memcpy(buffer, wide.c_str(), need);
        *bufferLength = need - sizeof(wchar_t);
    }
    if (index && (level == WINHTTP_QUERY_CUSTOM || QueryHeaderName(level))) ++*index;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL Request::QueryAuthSchemes(LPDWORD supported, LPDWORD first, LPDWORD target) {
    if (!supported || !first || !target) return Fail(ERROR_INVALID_PARAMETER);
    std::vector<std::string> values;
    DWORD which;
    {
        // Caller's thread.
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_state == State::Closed) return Fail(ERROR_INVALID_HANDLE);  // closed meanwhile by another thread
        if (!m_headersFinal || (m_state != State::Received && m_state != State::Reading))
            return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        const char* header;
        if (m_response.status == 401) {
            header = "WWW-Authenticate";
            which = WINHTTP_AUTH_TARGET_SERVER;
        } else if (m_response.status == 407) {
            header = "Proxy-Authenticate";
            which = WINHTTP_AUTH_TARGET_PROXY;
        } else {
            return Fail(kErrorInvalidOperation);
        }
        for (auto& line : m_response.lines)
            if (EqualsNoCase(HeaderName(line), header)) values.emplace_back(HeaderValue(line));
    }
    AuthChallenge challenge = ParseAuthChallenges(values);
    if (challenge.supported == 0) return Fail(kErrorInvalidOperation);
    *supported = challenge.supported;
    *first = challenge.first;
    *target = which;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL Request::SetCredentials(DWORD target, DWORD scheme, LPCWSTR user, LPCWSTR password) {
    if (target != WINHTTP_AUTH_TARGET_SERVER && target != WINHTTP_AUTH_TARGET_PROXY)
        return Fail(ERROR_INVALID_PARAMETER);
    switch (scheme) {
    case WINHTTP_AUTH_SCHEME_BASIC:
    case WINHTTP_AUTH_SCHEME_NTLM:
    case WINHTTP_AUTH_SCHEME_DIGEST:
    case WINHTTP_AUTH_SCHEME_NEGOTIATE:
        break;
    case WINHTTP_AUTH_SCHEME_PASSPORT:
        return Fail(ERROR_NOT_SUPPORTED);
    default:
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if ((scheme == WINHTTP_AUTH_SCHEME_BASIC || scheme == WINHTTP_AUTH_SCHEME_DIGEST) && !user)
        return Fail(ERROR_INVALID_PARAMETER);
    // A CR or LF would end the Authorization line (Digest quotes the user name as it is),
    // and Basic cannot encode a ':' in the user name.
    for (LPCWSTR text : {user, password}) {
        if (text && std::wstring_view(text).find_first_of(L"\r\n") != std::wstring_view::npos)
            return Fail(ERROR_INVALID_PARAMETER);
    }
    if (scheme == WINHTTP_AUTH_SCHEME_BASIC && std::wstring_view(user).find(L':') != std::wstring_view::npos)
        return Fail(ERROR_INVALID_PARAMETER);
    Credentials c;
    c.scheme = scheme;
    c.user = user ? ToUtf8(user) : std::string();
    c.password = password ? ToUtf8(password) : std::string();
    {
        // Caller's thread. The next send uses them.
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_state == State::Closed) return Fail(ERROR_INVALID_HANDLE);
        (target == WINHTTP_AUTH_TARGET_SERVER ? m_serverCredentials : m_proxyCredentials) = std::move(c);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// ---- close

void Request::EndClose() {
    // Hand-off: the I/O thread drops the transfer and the easy handle.
    PostCommand(Command::Kind::Release, 0);
}

}  // namespace vantrel::http
