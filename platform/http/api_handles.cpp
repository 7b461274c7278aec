// WinHTTP handle operations: open, connect, open request, options, timeouts, status
// callbacks and close.
#include <sys/stat.h>

#include <algorithm>
#include <cwchar>
#include <new>
#include <string_view>

#include "platform/http/callback_pool.h"
#include "platform/http/handle_table.h"
#include "platform/http/header_check.h"
#include "platform/http/limits.h"
#include "platform/http/request.h"
#include "platform/http/request_url.h"
#include "platform/http/session.h"
#include "platform/http/text.h"
#include "platform/kernel.h"
#include "platform/winhttp.h"

using namespace vantrel::http;

namespace {

// Puts Session, Connect and Request objects behind WinHTTP's opaque handles. An opening call
// checks its text, builds the object, and registers it in the handle table to get the HINTERNET. A
// Connect or Request takes over its parent's status callback before it is registered, and is
// announced after. Later calls look the object up again and hold it by shared_ptr while they work,
// so a close on another thread cannot free it under them. Results follow the Windows manner: a
// null, FALSE or sentinel return, with the reason in the thread's last error.
std::wstring OrEmpty(LPCWSTR text) { return text ? std::wstring(text) : std::wstring(); }

// HANDLE_CREATED goes to the callback the new handle inherited, on the creating thread.
void AnnounceCreated(HandleObject& object) {
    Notification n = Notification::Plain(WINHTTP_CALLBACK_STATUS_HANDLE_CREATED);
    n.payload = Notification::Payload::Handle;
    object.DeliverNow(n);
}

// The child gets the callback and flags its parent has at this moment. This has to run before
// AnnounceCreated, which would otherwise find no inherited callback to tell.
void Inherit(HandleObject& parent, HandleObject& child) {
    WINHTTP_STATUS_CALLBACK callback;
    DWORD flags;
    parent.GetCallback(callback, flags);
    child.SetCallback(callback, flags);
}

// The session's own CA file or directory: a wide path, its length in characters.
BOOL SetCaLocation(HandleObject& object, DWORD option, LPVOID buffer, DWORD length) {
    if (object.Kind() != HandleKind::Session) {
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        return FALSE;
    }
    if (length != 0 && buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::wstring_view wide(static_cast<const wchar_t*>(buffer), length);
    if (!wide.empty() && wide.back() == L'\0') wide.remove_suffix(1);
    std::string path;
    if (!wide.empty()) {
        // A NUL would cut the path curl sees; a code point with no UTF-8 form names no file.
        path = ToUtf8(wide);
        const auto marks = [](auto text, auto mark) { return std::count(text.begin(), text.end(), mark); };
        if (wide.find(L'\0') != std::wstring_view::npos ||
            marks(std::string_view(path), '?') != marks(wide, L'?')) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const bool directory = option == WINHTTP_OPTION_VANTREL_CA_DIRECTORY;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) {
            SetLastError(directory ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
    }
    auto& session = static_cast<Session&>(object);
    if (option == WINHTTP_OPTION_VANTREL_CA_FILE) {
        session.SetCaFile(std::move(path));
    } else {
        session.SetCaDirectory(std::move(path));
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

HINTERNET WinHttpOpen(LPCWSTR userAgent, DWORD accessType, LPCWSTR proxyName,
                      LPCWSTR proxyBypass, DWORD flags) {
    if (userAgent && HasControlChar(userAgent)) {  // it becomes the User-Agent header
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SessionConfig config;
    config.agent = OrEmpty(userAgent);
    config.accessType = accessType;
    config.flags = flags;
    // The proxy name and bypass list are read for a named proxy alone; with the other two access
    // types they are ignored, not rejected.
    switch (accessType) {
    case WINHTTP_ACCESS_TYPE_DEFAULT_PROXY:
    case WINHTTP_ACCESS_TYPE_NO_PROXY:
        break;
    case WINHTTP_ACCESS_TYPE_NAMED_PROXY:
        config.proxy = OrEmpty(proxyName);
        config.bypass = OrEmpty(proxyBypass);
        // A null proxyName has become an empty string here, so a named proxy without a name ends
        // as ERROR_INVALID_PARAMETER.
        if (config.proxy.empty() || !ValidProxySettings(config.proxy, config.bypass)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        std::shared_ptr<CallbackPool> pool;
        // A session opened without the async flag keeps a null pool and so starts no callback
        // threads.
        if (flags & WINHTTP_FLAG_ASYNC) pool = CallbackPool::Create();
        auto session = std::make_shared<Session>(std::move(config), std::move(pool));
        // No HANDLE_CREATED follows, unlike for the other two kinds: a session has no parent to
        // inherit a callback from.
        HINTERNET handle = RegisterHandle(session);
        SetLastError(ERROR_SUCCESS);
        return handle;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

HINTERNET WinHttpConnect(HINTERNET sessionHandle, LPCWSTR serverName, INTERNET_PORT serverPort,
                         DWORD reserved) {
    // When the lookup fails, this function returns without setting an error of its own.
    auto session = FindHandleOf<Session>(sessionHandle, HandleKind::Session);
    if (!session) return nullptr;
    if (!serverName || !ValidServerName(serverName) || reserved != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        auto connect = std::make_shared<Connect>(session, serverName, serverPort);
        // Set before the handle is registered, so that nobody can find the new object in the table
        // without its callback.
        Inherit(*session, *connect);
        HINTERNET handle = RegisterHandle(connect);
        AnnounceCreated(*connect);
        // Comes after the announcement because the callback runs on this thread and may have left
        // an error of its own.
        SetLastError(ERROR_SUCCESS);
        return handle;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

HINTERNET WinHttpOpenRequest(HINTERNET connectHandle, LPCWSTR verb, LPCWSTR objectName,
                             LPCWSTR version, LPCWSTR referrer, LPCWSTR* acceptTypes,
                             DWORD flags) {
    auto connect = FindHandleOf<Connect>(connectHandle, HandleKind::Connect);
    if (!connect) return nullptr;
    try {
        RequestConfig config;
        // A null or empty verb means GET. Other verbs keep their case, so "get" stays "get".
        config.verb = verb && *verb ? ToUtf8(verb) : std::string("GET");
        for (char c : config.verb) {
            // The verb is an HTTP token; anything else could split the request line.
            bool token = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
            // The test runs on the UTF-8 bytes, so a non-ASCII letter fails too, as does the space
            // in "GET /x".
            if (!token) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return nullptr;
            }
        }
        // Counts wide characters before escaping, which may lengthen the name. Exactly
        // kMaxUrlLength characters still pass.
        if (objectName && std::wcslen(objectName) > kMaxUrlLength) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        config.object = EscapeObjectName(objectName);
        // No version leaves the config as it is, and so does HTTP/1.1; HTTP/1.0 sets http10.
        // Another version, such as "HTTP/2", is refused rather than ignored.
        if (version && *version) {
            std::string v = ToUtf8(version);
            if (EqualsNoCase(v, "HTTP/1.0"))
                config.http10 = true;
            else if (!EqualsNoCase(v, "HTTP/1.1")) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return nullptr;
            }
        }
        if (referrer && *referrer) config.referrer = ToUtf8(referrer);
        if (acceptTypes) {
            // The array ends at a null pointer, while an empty string is just skipped:
            // "text/html", "", "image/png", null gives "text/html, image/png".
            for (LPCWSTR* type = acceptTypes; *type; ++type) {
                if (!**type) continue;
                if (!config.accept.empty()) config.accept += ", ";
                config.accept += ToUtf8(*type);
            }
        }
        // Referrer and accept types become header values, the object name the request line.
        bool badText = (referrer && HasControlChar(referrer)) || (objectName && HasControlChar(objectName));
        // Looks at the caller's own strings, not the converted ones, and stops at the first bad
        // entry. A null acceptTypes skips the loop.
        for (LPCWSTR* type = acceptTypes; type && *type && !badText; ++type) badText = HasControlChar(*type);
        if (badText) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        config.flags = flags;
        auto request = std::make_shared<Request>(connect, std::move(config));
        Inherit(*connect, *request);
        HINTERNET handle = RegisterHandle(request);
        AnnounceCreated(*request);
        SetLastError(ERROR_SUCCESS);
        return handle;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

// The handle leaves the table first, so new lookups miss it, and then the object is closed. A
// thread that found the object earlier still holds its own reference.
BOOL WinHttpCloseHandle(HINTERNET handle) {
    auto object = UnregisterHandle(handle);
    if (!object) return FALSE;
    object->Close();
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WaitForInternetHandleClose(HINTERNET handle, DWORD milliseconds) {
    // Any thread; closing the handle from another thread ends the wait at once.
    const DWORD lastError = GetLastError();
    auto object = FindHandle(handle);
    // A missing handle counts as success here, so an error left by the lookup must not reach the
    // caller.
    SetLastError(lastError);
    if (!object) return TRUE;  // closed already, or being closed right now
    // FALSE means the time ran out first. The local shared_ptr keeps the object alive during the
    // wait, even after the closing thread has dropped it from the table.
    return object->WaitClosed(milliseconds) ? TRUE : FALSE;
}

BOOL WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength) {
    auto object = FindHandle(handle);
    if (!object) return FALSE;
    switch (option) {
    case WINHTTP_OPTION_DISABLE_FEATURE:
        if (object->Kind() != HandleKind::Request) {
            SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
            return FALSE;
        }
        return std::static_pointer_cast<Request>(object)->SetOption(option, buffer, bufferLength);
    case WINHTTP_OPTION_REDIRECT_POLICY:
    case WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS: {
        if (!buffer || bufferLength != sizeof(DWORD)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (object->Kind() == HandleKind::Request)
            return std::static_pointer_cast<Request>(object)->SetOption(option, buffer, bufferLength);
        if (object->Kind() != HandleKind::Session) {
            SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
            return FALSE;
        }
        DWORD value = *static_cast<DWORD*>(buffer);
        auto session = std::static_pointer_cast<Session>(object);
        if (option == WINHTTP_OPTION_REDIRECT_POLICY) {
            if (value > WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            session->SetRedirectPolicy(value);
        } else {
            session->SetMaxRedirects(value);
        }
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    case WINHTTP_OPTION_VANTREL_CA_FILE:
    case WINHTTP_OPTION_VANTREL_CA_DIRECTORY:
        return SetCaLocation(*object, option, buffer, bufferLength);
    default:
        SetLastError(ERROR_WINHTTP_INVALID_OPTION);
        return FALSE;
    }
}

BOOL WinHttpQueryOption(HINTERNET handle, DWORD option, LPVOID buffer, LPDWORD bufferLength) {
    auto object = FindHandle(handle);
    if (!object) return FALSE;
    // The option is judged before the handle kind: an unknown option on a session gives
    // INVALID_OPTION, not INCORRECT_HANDLE_TYPE.
    if (option != WINHTTP_OPTION_URL) {
        SetLastError(ERROR_WINHTTP_INVALID_OPTION);
        return FALSE;
    }
    if (object->Kind() != HandleKind::Request) {
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        return FALSE;
    }
    return std::static_pointer_cast<Request>(object)->QueryOption(option, buffer, bufferLength);
}

BOOL WinHttpSetTimeouts(HINTERNET handle, int resolveTimeout, int connectTimeout, int sendTimeout,
                        int receiveTimeout) {
    auto object = FindHandle(handle);
    if (!object) return FALSE;
    // 0 and -1 both mean "no limit"; other negative values are mistakes.
    if (resolveTimeout < -1 || connectTimeout < -1 || sendTimeout < -1 || receiveTimeout < -1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Folds -1 into 0, so the objects see one value for "no limit": -1, 5000, 0, 30000 is stored
    // as 0, 5000, 0, 30000.
    auto none = [](int v) { return v < 0 ? 0 : v; };
    Timeouts t{none(resolveTimeout), none(connectTimeout), none(sendTimeout), none(receiveTimeout)};
    switch (object->Kind()) {
    case HandleKind::Session:
        std::static_pointer_cast<Session>(object)->SetTimeouts(t);
        break;
    case HandleKind::Request:
        std::static_pointer_cast<Request>(object)->SetTimeouts(t);
        break;
    // Timeouts live on sessions and requests; a Connect handle is refused.
    case HandleKind::Connect:
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

WINHTTP_STATUS_CALLBACK WinHttpSetStatusCallback(HINTERNET handle, WINHTTP_STATUS_CALLBACK callback,
                                                 DWORD notificationFlags, DWORD_PTR reserved) {
    auto object = FindHandle(handle);
    if (!object) return WINHTTP_INVALID_STATUS_CALLBACK;
    // This value is the failure return. Were it installed as a callback, the next call would
    // return it as the previous one and look like an error.
    if (callback == WINHTTP_INVALID_STATUS_CALLBACK) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WINHTTP_INVALID_STATUS_CALLBACK;
    }
    WINHTTP_STATUS_CALLBACK previous = object->SetCallback(callback, notificationFlags);
    SetLastError(ERROR_SUCCESS);
    return previous;
}
