/// @file
/// The WinHTTP operations, our own implementation over libcurl.
///
/// **Results.** Each call fails by returning null (handles), FALSE or
/// WINHTTP_INVALID_STATUS_CALLBACK, with the reason in the thread's last error (GetLastError);
/// on success the last error is ERROR_SUCCESS. Every call that takes a handle fails with
/// ERROR_INVALID_HANDLE for a handle that is closed, was never opened or is of another process,
/// and with ERROR_WINHTTP_INCORRECT_HANDLE_TYPE for a handle of the wrong kind where the kind
/// is checked (an exchange call on a session, say). A null pointer where text or a buffer is
/// required, a length that does not fit, or a reserved argument that is not 0 fails with
/// ERROR_INVALID_PARAMETER. Strings are wide (`wchar_t`, 32-bit units here), null-terminated
/// unless a length is given; lengths of text are in characters, of buffers in bytes.
///
/// **Two modes.** A session opened with WINHTTP_FLAG_ASYNC is asynchronous: each exchange call
/// (send, write, receive, query data, read) returns at once, and its end comes as exactly one
/// completion notification (SENDREQUEST_COMPLETE, WRITE_COMPLETE, HEADERS_AVAILABLE,
/// DATA_AVAILABLE, READ_COMPLETE, or REQUEST_ERROR with the error) on one of the platform's
/// callback threads, after zero or more informational ones. Without the flag the session is
/// blocking: each call returns when its step is done, with the error as its result; the
/// informational notifications are delivered on the calling thread from inside the call and
/// the completions are not delivered at all.
///
/// **Threads.** Any call may be made from any thread, also from inside a status callback (the
/// way to chain the next step in asynchronous mode). A request carries one operation at a time:
/// the next starts only after the previous call has returned and, asynchronously, its
/// completion has been delivered (else ERROR_WINHTTP_INCORRECT_HANDLE_STATE). The callbacks of
/// one request run one at a time, in order, never two at once, possibly on different threads.
/// WinHttpCloseHandle may be called from any thread at any time and never waits.
///
/// **Notification payloads** (the last two arguments of the callback, WINHTTP_STATUS_CALLBACK):
///
/// | notification | information | length |
/// |---|---|---|
/// | RESOLVING_NAME | the server name (wide text) | its length in characters |
/// | NAME_RESOLVED, CONNECTING_TO_SERVER, CONNECTED_TO_SERVER | the IP address (wide text) | its length in characters |
/// | REQUEST_SENT, RESPONSE_RECEIVED, WRITE_COMPLETE, DATA_AVAILABLE | a DWORD byte count | 4 |
/// | READ_COMPLETE | the caller's read buffer | bytes read; 0 at the end of the body |
/// | HANDLE_CREATED, HANDLE_CLOSING | a pointer to the HINTERNET | sizeof(HINTERNET) |
/// | REDIRECT | the new URL (wide text, without user name or password) | its length in characters |
/// | INTERMEDIATE_RESPONSE | a DWORD 1xx status code | 4 |
/// | SECURE_FAILURE | a DWORD of WINHTTP_CALLBACK_STATUS_FLAG_* bits | 4 |
/// | REQUEST_ERROR | a WINHTTP_ASYNC_RESULT (the call that failed, the error) | sizeof(WINHTTP_ASYNC_RESULT) |
/// | SENDREQUEST_COMPLETE, SENDING_REQUEST, RECEIVING_RESPONSE, HEADERS_AVAILABLE, CLOSING_CONNECTION, CONNECTION_CLOSED | null | 0 |
///
/// The information is valid only during the callback; text is not null-terminated beyond its
/// length. None of it ever holds a password or an Authorization value.
#pragma once

#include "platform/wintypes.h"

// ---- values ---------------------------------------------------------------
/// A URL's scheme as WinHttpCrackUrl reports it (URL_COMPONENTS::nScheme).
using INTERNET_SCHEME = int;
///@{
/// A scheme value of URL_COMPONENTS::nScheme: http, https.
constexpr INTERNET_SCHEME INTERNET_SCHEME_HTTP = 1;
constexpr INTERNET_SCHEME INTERNET_SCHEME_HTTPS = 2;
///@}

/// Port 0 for WinHttpConnect: 80, or 443 for a request opened with WINHTTP_FLAG_SECURE.
constexpr INTERNET_PORT INTERNET_DEFAULT_PORT = 0;
///@{
/// A default port: 80 for http, 443 for https.
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;
///@}

/// WinHttpOpen's access type: the proxies of the environment (http_proxy, https_proxy,
/// no_proxy, as curl reads them).
constexpr DWORD WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
/// WinHttpOpen's access type: every request goes direct, whatever the environment says.
constexpr DWORD WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
/// WinHttpOpen's access type: the proxy list and bypass list given to it (no_proxy ignored).
constexpr DWORD WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3;

///@{
/// A null pointer standing for "none" in the argument it is named after.
inline constexpr LPCWSTR WINHTTP_NO_PROXY_NAME = nullptr;
inline constexpr LPCWSTR WINHTTP_NO_PROXY_BYPASS = nullptr;
inline constexpr LPCWSTR WINHTTP_NO_REFERER = nullptr;
// One level deeper than its neighbours, because acceptTypes is an array of strings rather than one
// string.
inline constexpr LPCWSTR* WINHTTP_DEFAULT_ACCEPT_TYPES = nullptr;
inline constexpr LPCWSTR WINHTTP_NO_ADDITIONAL_HEADERS = nullptr;
inline constexpr LPVOID WINHTTP_NO_REQUEST_DATA = nullptr;
inline constexpr LPCWSTR WINHTTP_HEADER_NAME_BY_INDEX = nullptr;
inline constexpr LPVOID WINHTTP_NO_OUTPUT_BUFFER = nullptr;
inline constexpr LPDWORD WINHTTP_NO_HEADER_INDEX = nullptr;
///@}
/// WinHttpSendRequest's total length 0: the body's length comes from a Content-Length among
/// the extra headers, else from the optional data.
constexpr DWORD WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH = 0;

/// WinHttpOpenRequest flag: https (TLS with the certificate and host name checked).
constexpr DWORD WINHTTP_FLAG_SECURE = 0x00800000u;
/// WinHttpOpen flag: the session and everything opened from it is asynchronous.
constexpr DWORD WINHTTP_FLAG_ASYNC = 0x10000000u;

// Options
/// WinHttpQueryOption on a request: its current URL (after redirects) as wide text.
constexpr DWORD WINHTTP_OPTION_URL = 34;
/// WinHttpSetOption on a request, a DWORD of WINHTTP_DISABLE_* bits, before the send.
constexpr DWORD WINHTTP_OPTION_DISABLE_FEATURE = 63;
/// WinHttpSetOption on a session or request, a DWORD WINHTTP_OPTION_REDIRECT_POLICY_* value.
constexpr DWORD WINHTTP_OPTION_REDIRECT_POLICY = 88;
/// WinHttpSetOption on a session or request, a DWORD: redirects followed at most (default 10).
constexpr DWORD WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS = 89;
///@{
/// This project's own options, numbered from 0x10000 up, a range no documented option uses.
/// On a session handle, for every request of it sent afterwards: the PEM file
/// (VANTREL_CA_FILE) or the directory of certificates under their hashed names
/// (VANTREL_CA_DIRECTORY, as `openssl rehash` makes it) of the authorities that HTTPS servers
/// are verified against. The buffer is a wide string, the length in characters (a terminating
/// NUL may be counted); length 0 removes the setting. A path that names no file (no
/// directory), a NUL inside the text, or text with no UTF-8 form fails with
/// ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND or ERROR_INVALID_PARAMETER; another handle
/// with ERROR_WINHTTP_INCORRECT_HANDLE_TYPE. When either is set, the environment's
/// SSL_CERT_FILE and SSL_CERT_DIR are not read for the session's requests. Any thread.
constexpr DWORD WINHTTP_OPTION_VANTREL_CA_FILE = 0x10000;
constexpr DWORD WINHTTP_OPTION_VANTREL_CA_DIRECTORY = 0x10001;
///@}
/// Disable bit: cookies (this layer keeps none, so it changes nothing).
constexpr DWORD WINHTTP_DISABLE_COOKIES = 0x1;
/// Disable bit: every 3xx is returned as it came.
constexpr DWORD WINHTTP_DISABLE_REDIRECTS = 0x2;
/// Disable bit: not accepted here (ERROR_INVALID_PARAMETER); listed for its value.
constexpr DWORD WINHTTP_DISABLE_AUTHENTICATION = 0x4;
/// Disable bit: the connection is closed after the exchange.
constexpr DWORD WINHTTP_DISABLE_KEEP_ALIVE = 0x8;
/// Redirect policy: no redirect is followed.
constexpr DWORD WINHTTP_OPTION_REDIRECT_POLICY_NEVER = 0;
/// Redirect policy (the default): every redirect but one from https to http is followed.
constexpr DWORD WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP = 1;
/// Redirect policy: every redirect is followed.
constexpr DWORD WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS = 2;

// Header queries
///@{
/// WinHttpQueryHeaders' information level: the header (or the status line's part) it names.
constexpr DWORD WINHTTP_QUERY_CONTENT_LENGTH = 5;
constexpr DWORD WINHTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD WINHTTP_QUERY_STATUS_TEXT = 20;
///@}
/// Level: the status line and every header, each ended by a NUL, the whole by another.
constexpr DWORD WINHTTP_QUERY_RAW_HEADERS = 21;
/// Level: the status line and every header, each ended by CR LF, the whole by another.
constexpr DWORD WINHTTP_QUERY_RAW_HEADERS_CRLF = 22;
///@{
/// Level: the header it names.
constexpr DWORD WINHTTP_QUERY_LOCATION = 33;
constexpr DWORD WINHTTP_QUERY_WWW_AUTHENTICATE = 40;
constexpr DWORD WINHTTP_QUERY_PROXY_AUTHENTICATE = 41;
///@}
constexpr DWORD WINHTTP_QUERY_CUSTOM = 65535;  ///< the header named by the name argument
/// Added to a level: the value as a 32-bit number (a DWORD) instead of text.
constexpr DWORD WINHTTP_QUERY_FLAG_NUMBER = 0x20000000u;

// Authentication
///@{
/// An authentication scheme bit (WinHttpQueryAuthSchemes, WinHttpSetCredentials). Passport
/// is reported when offered but cannot be set (ERROR_NOT_SUPPORTED).
constexpr DWORD WINHTTP_AUTH_SCHEME_BASIC = 0x1;
// Schemes are single bits because WinHttpQueryAuthSchemes reports a set: 0x3 means that Basic and
// NTLM are both offered. WinHttpSetCredentials takes one of them.
constexpr DWORD WINHTTP_AUTH_SCHEME_NTLM = 0x2;
constexpr DWORD WINHTTP_AUTH_SCHEME_PASSPORT = 0x4;
constexpr DWORD WINHTTP_AUTH_SCHEME_DIGEST = 0x8;
constexpr DWORD WINHTTP_AUTH_SCHEME_NEGOTIATE = 0x10;
///@}
///@{
/// Whom credentials are for: the server (a 401) or the proxy (a 407).
constexpr DWORD WINHTTP_AUTH_TARGET_SERVER = 0;
constexpr DWORD WINHTTP_AUTH_TARGET_PROXY = 1;
///@}

// Notifications
///@{
/// A notification: the status argument of the callback and its bit in the notification
/// flags of WinHttpSetStatusCallback. Payloads: the table at the top of this file.
constexpr DWORD WINHTTP_CALLBACK_STATUS_RESOLVING_NAME = 0x00000001;
// Each status is a bit of its own, so that a notification mask can select any mixture of them; a
// new one must not reuse a bit.
constexpr DWORD WINHTTP_CALLBACK_STATUS_NAME_RESOLVED = 0x00000002;
constexpr DWORD WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER = 0x00000004;
constexpr DWORD WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER = 0x00000008;
constexpr DWORD WINHTTP_CALLBACK_STATUS_SENDING_REQUEST = 0x00000010;
constexpr DWORD WINHTTP_CALLBACK_STATUS_REQUEST_SENT = 0x00000020;
constexpr DWORD WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE = 0x00000040;
constexpr DWORD WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED = 0x00000080;
constexpr DWORD WINHTTP_CALLBACK_STATUS_CLOSING_CONNECTION = 0x00000100;
constexpr DWORD WINHTTP_CALLBACK_STATUS_CONNECTION_CLOSED = 0x00000200;
constexpr DWORD WINHTTP_CALLBACK_STATUS_HANDLE_CREATED = 0x00000400;
constexpr DWORD WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING = 0x00000800;
constexpr DWORD WINHTTP_CALLBACK_STATUS_DETECTING_PROXY = 0x00001000;
constexpr DWORD WINHTTP_CALLBACK_STATUS_REDIRECT = 0x00004000;
constexpr DWORD WINHTTP_CALLBACK_STATUS_INTERMEDIATE_RESPONSE = 0x00008000;
constexpr DWORD WINHTTP_CALLBACK_STATUS_SECURE_FAILURE = 0x00010000;
constexpr DWORD WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE = 0x00020000;
constexpr DWORD WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE = 0x00040000;
constexpr DWORD WINHTTP_CALLBACK_STATUS_READ_COMPLETE = 0x00080000;
constexpr DWORD WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE = 0x00100000;
constexpr DWORD WINHTTP_CALLBACK_STATUS_REQUEST_ERROR = 0x00200000;
constexpr DWORD WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE = 0x00400000;
///@}

///@{
/// A group of notification bits for WinHttpSetStatusCallback: the pair (or set) it names.
constexpr DWORD WINHTTP_CALLBACK_FLAG_RESOLVE_NAME = 0x00000003;
constexpr DWORD WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER = 0x0000000C;
constexpr DWORD WINHTTP_CALLBACK_FLAG_SEND_REQUEST = 0x00000030;
constexpr DWORD WINHTTP_CALLBACK_FLAG_RECEIVE_RESPONSE = 0x000000C0;
constexpr DWORD WINHTTP_CALLBACK_FLAG_CLOSE_CONNECTION = 0x00000300;
constexpr DWORD WINHTTP_CALLBACK_FLAG_HANDLES = 0x00000C00;
constexpr DWORD WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS = 0xFFFFFFFFu;
///@}

///@{
/// A bit of SECURE_FAILURE's DWORD: why the server's certificate was not accepted (revocation
/// not checkable, invalid, revoked, from an untrusted authority, for another name, expired or
/// not yet valid, or the TLS handshake failed otherwise).
constexpr DWORD WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED = 0x00000001;
constexpr DWORD WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT = 0x00000002;
constexpr DWORD WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED = 0x00000004;
constexpr DWORD WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA = 0x00000008;
constexpr DWORD WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID = 0x00000010;
constexpr DWORD WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID = 0x00000020;
constexpr DWORD WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR = 0x80000000u;
///@}

// WINHTTP_ASYNC_RESULT::dwResult: the API that failed
///@{
/// WINHTTP_ASYNC_RESULT::dwResult: the call whose operation the error ended.
constexpr DWORD_PTR API_RECEIVE_RESPONSE = 1;
// Consecutive numbers, not bits: API_READ_DATA (3) is not a combination of 1 and 2, so compare for
// equality.
constexpr DWORD_PTR API_QUERY_DATA_AVAILABLE = 2;
constexpr DWORD_PTR API_READ_DATA = 3;
constexpr DWORD_PTR API_WRITE_DATA = 4;
constexpr DWORD_PTR API_SEND_REQUEST = 5;
///@}

/// REQUEST_ERROR's information: which call's operation failed, and with which error.
struct WINHTTP_ASYNC_RESULT {
    DWORD_PTR dwResult;  ///< API_SEND_REQUEST, API_WRITE_DATA, API_RECEIVE_RESPONSE, ...
    DWORD dwError;       ///< the error, as GetLastError would give it
};

// Errors
///@{
/// An error of the HTTP service, as the last error or WINHTTP_ASYNC_RESULT::dwError (as an
/// HRESULT: 0x80070000 plus the value). DescribeError gives each one's text.
constexpr DWORD ERROR_WINHTTP_TIMEOUT = 12002;
constexpr DWORD ERROR_WINHTTP_INTERNAL_ERROR = 12004;
constexpr DWORD ERROR_WINHTTP_INVALID_URL = 12005;
constexpr DWORD ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006;
constexpr DWORD ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_WINHTTP_INVALID_OPTION = 12009;
constexpr DWORD ERROR_WINHTTP_SHUTDOWN = 12012;
constexpr DWORD ERROR_WINHTTP_LOGIN_FAILURE = 12015;
constexpr DWORD ERROR_WINHTTP_OPERATION_CANCELLED = 12017;
constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_TYPE = 12018;
constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_STATE = 12019;
constexpr DWORD ERROR_WINHTTP_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_WINHTTP_CONNECTION_ERROR = 12030;
// Asks for a repeat rather than reporting a lost request: the caller sends again on the same
// request handle.
constexpr DWORD ERROR_WINHTTP_RESEND_REQUEST = 12032;
constexpr DWORD ERROR_WINHTTP_SECURE_CERT_DATE_INVALID = 12037;
constexpr DWORD ERROR_WINHTTP_SECURE_CERT_CN_INVALID = 12038;
constexpr DWORD ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED = 12044;
constexpr DWORD ERROR_WINHTTP_SECURE_INVALID_CA = 12045;
constexpr DWORD ERROR_WINHTTP_HEADER_NOT_FOUND = 12150;
constexpr DWORD ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr DWORD ERROR_WINHTTP_INVALID_HEADER = 12153;
constexpr DWORD ERROR_WINHTTP_REDIRECT_FAILED = 12156;
constexpr DWORD ERROR_WINHTTP_SECURE_INVALID_CERT = 12169;
constexpr DWORD ERROR_WINHTTP_SECURE_FAILURE = 12175;
constexpr DWORD ERROR_WINHTTP_HEADER_COUNT_EXCEEDED = 12181;
constexpr DWORD ERROR_WINHTTP_HEADER_SIZE_OVERFLOW = 12182;
///@}

// ---- status callback -------------------------------------------------------
/// The status callback: handle is the handle the notification is about, context the value
/// given to WinHttpSendRequest for a request (0 before the first send and for sessions and
/// connections), status one WINHTTP_CALLBACK_STATUS_* value, and statusInformation with
/// statusInformationLength its payload (the table at the top of this file). Asynchronous: runs
/// on a platform callback thread; blocking: on the thread inside the call that caused it. It
/// may call any operation (a request's next step included) and may block; it must not let an
/// exception out.
using WINHTTP_STATUS_CALLBACK = void (*)(HINTERNET handle, DWORD_PTR context, DWORD status,
                                         LPVOID statusInformation, DWORD statusInformationLength);
/// What WinHttpSetStatusCallback returns when it fails (the callback pointer value -1).
inline WINHTTP_STATUS_CALLBACK const WINHTTP_INVALID_STATUS_CALLBACK =
    reinterpret_cast<WINHTTP_STATUS_CALLBACK>(static_cast<std::intptr_t>(-1));

// ---- URL cracking ----------------------------------------------------------
/// The parts of a URL, for WinHttpCrackUrl. For each text part the caller sets a pointer and
/// a length: a null pointer with a length other than 0 asks for a pointer into the URL and the
/// part's length in characters (not terminated); a buffer of its own with its size in
/// characters asks for a copy, null-terminated, the length then without the terminator; a null
/// pointer and 0 skips the part.
struct URL_COMPONENTS {
    DWORD dwStructSize;        ///< sizeof(URL_COMPONENTS), set by the caller
    LPWSTR lpszScheme;         ///< "http" or "https"
    DWORD dwSchemeLength;      ///< its length (see above)
    INTERNET_SCHEME nScheme;   ///< INTERNET_SCHEME_HTTP or INTERNET_SCHEME_HTTPS
    LPWSTR lpszHostName;       ///< the host name or address
    DWORD dwHostNameLength;    ///< its length
    INTERNET_PORT nPort;       ///< the port given, else 80 or 443
    LPWSTR lpszUserName;       ///< the user name; null when the URL holds none
    DWORD dwUserNameLength;    ///< its length
    LPWSTR lpszPassword;       ///< the password; null when the URL holds none
    DWORD dwPasswordLength;    ///< its length
    LPWSTR lpszUrlPath;        ///< the path, with query and fragment unless those are asked apart
    DWORD dwUrlPathLength;     ///< its length
    LPWSTR lpszExtraInfo;      ///< the query and fragment ("?..." "#...")
    DWORD dwExtraInfoLength;   ///< its length
};
/// A pointer to URL_COMPONENTS.
using LPURL_COMPONENTS = URL_COMPONENTS*;

// ---- operations -------------------------------------------------------------
/// Opens a session: the root of connections and requests, with its own I/O thread, connection
/// pool and TLS session cache, and, asynchronous, its callback threads.
/// @param userAgent   the User-Agent header's value, copied (null or empty: no User-Agent);
///                    a control character in it fails with ERROR_INVALID_PARAMETER
/// @param accessType  WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, _NO_PROXY or _NAMED_PROXY; another
///                    value fails with ERROR_INVALID_PARAMETER
/// @param proxyName   for NAMED_PROXY only (ignored otherwise), copied: a proxy list, entries
///                    `[<scheme>=][<scheme>://]<server>[:<port>]` separated by `;` or white
///                    space (`http=proxy1:3128;https=proxy2:8080`, or one `proxy:3128` for
///                    both); a request takes the entry of its scheme, else the first without
///                    one; empty or malformed fails with ERROR_INVALID_PARAMETER
/// @param proxyBypass for NAMED_PROXY only, copied (null: none): host names that go direct,
///                    separated by `;` or white space, `*` matching any characters, `<local>`
///                    every name without a dot; malformed fails with ERROR_INVALID_PARAMETER
/// @param flags       WINHTTP_FLAG_ASYNC for the asynchronous mode, else 0
/// @return the session handle, owned by the caller until WinHttpCloseHandle; null on failure
///         (also ERROR_NOT_ENOUGH_MEMORY). No notification (no callback is set yet).
HINTERNET WinHttpOpen(LPCWSTR userAgent, DWORD accessType, LPCWSTR proxyName,
                      LPCWSTR proxyBypass, DWORD flags);
/// Opens a connection: the server that requests opened from it go to. Nothing is sent yet.
/// @param session    a session handle
/// @param serverName a host name (at most 253 characters), a dotted-quad IPv4 address or an
///                   IPv6 address without brackets, copied; not a URL (a scheme, a path, user
///                   info or a port in it fails with ERROR_INVALID_PARAMETER, as does null or
///                   empty)
/// @param serverPort the port; INTERNET_DEFAULT_PORT: 80, or 443 for a secure request
/// @param reserved   0
/// @return the connection handle, owned by the caller until WinHttpCloseHandle; null on
///         failure. It inherits the session's status callback, which is then sent
///         HANDLE_CREATED on the calling thread before the call returns (both modes).
HINTERNET WinHttpConnect(HINTERNET session, LPCWSTR serverName, INTERNET_PORT serverPort,
                         DWORD reserved);
/// Opens a request on a connection. Nothing is sent yet.
/// @param connect     a connection handle
/// @param verb        the method, an HTTP token, copied (null or empty: "GET"); any other
///                    character fails with ERROR_INVALID_PARAMETER
/// @param objectName  the path and query, copied (null or empty: "/"); characters that cannot travel in
///                    a request line are escaped, a fragment is dropped; a control character,
///                    or more than 65,536 characters, fails with ERROR_INVALID_PARAMETER
/// @param version     "HTTP/1.1" or "HTTP/1.0" (null or empty: 1.1); else ERROR_INVALID_PARAMETER
/// @param referrer    the Referer header's value, copied (null or empty: none)
/// @param acceptTypes a null-terminated array of media types, joined into one Accept header,
///                    copied (null: no Accept header); a control character in the referrer or
///                    a type fails with ERROR_INVALID_PARAMETER
/// @param flags       WINHTTP_FLAG_SECURE for https, else 0
/// @return the request handle, owned by the caller until WinHttpCloseHandle; null on failure.
///         It inherits the connection's status callback, which is then sent HANDLE_CREATED on
///         the calling thread before the call returns (both modes).
HINTERNET WinHttpOpenRequest(HINTERNET connect, LPCWSTR verb, LPCWSTR objectName,
                             LPCWSTR version, LPCWSTR referrer, LPCWSTR* acceptTypes,
                             DWORD flags);
/// Closes a handle of any kind; the handle value is invalid from then on. Never waits: not for
/// the I/O thread, not for a running callback, also when called from inside one. An operation
/// outstanding on a request ends with REQUEST_ERROR carrying ERROR_WINHTTP_OPERATION_CANCELLED
/// (asynchronous), or its blocked call returns that error (blocking, on another thread).
/// HANDLE_CLOSING is the handle's last notification and none follows it: asynchronous, on a
/// callback thread, possibly after this call has returned (only then may the context's object
/// go; WaitForInternetHandleClose waits for the close itself); blocking, on this thread before
/// the call returns. A session or connection closed before the handles opened from it keeps
/// what they need until the last of them is closed.
/// @return FALSE with ERROR_INVALID_HANDLE for a handle that is not open.
BOOL WinHttpCloseHandle(HINTERNET handle);
/// This layer's own: waits until WinHttpCloseHandle has closed the handle, at most
/// milliseconds (INFINITE: no limit). TRUE once it is closed (also when it is no open handle
/// at all), FALSE when the time ran out. Any thread; the last error is left as it was.
BOOL WaitForInternetHandleClose(HINTERNET handle, DWORD milliseconds);

/// Sets an option; the value is read during the call (buffer stays the caller's).
/// - WINHTTP_OPTION_DISABLE_FEATURE, on a request before its send: a DWORD of
///   WINHTTP_DISABLE_REDIRECTS, _KEEP_ALIVE, _COOKIES bits (others: ERROR_INVALID_PARAMETER).
/// - WINHTTP_OPTION_REDIRECT_POLICY (a DWORD 0 to 2) and
///   WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS (a DWORD count), on a session (for the
///   requests opened from it afterwards) or on a request.
/// - WINHTTP_OPTION_VANTREL_CA_FILE and _CA_DIRECTORY, on a session: see there (wide text,
///   bufferLength in characters).
///
/// For the DWORD options bufferLength is in bytes and must be sizeof(DWORD) (else
/// ERROR_INVALID_PARAMETER). Another
/// option fails with ERROR_WINHTTP_INVALID_OPTION, the wrong kind of handle with
/// ERROR_WINHTTP_INCORRECT_HANDLE_TYPE. No notification.
BOOL WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength);
/// Reads an option. WINHTTP_OPTION_URL on a request (the only option; another fails with
/// ERROR_WINHTTP_INVALID_OPTION, another handle kind with ERROR_WINHTTP_INCORRECT_HANDLE_TYPE):
/// its current URL, where redirects have led, as null-terminated wide text copied into buffer.
/// *bufferLength gives the buffer's size in bytes and returns the text's length in bytes
/// without the terminator; too small (or a null buffer) fails with ERROR_INSUFFICIENT_BUFFER
/// and *bufferLength the size needed, terminator included. Any thread; no notification.
BOOL WinHttpQueryOption(HINTERNET handle, DWORD option, LPVOID buffer, LPDWORD bufferLength);
/// Sets the four time limits, in milliseconds, of a session (for the requests opened from it
/// afterwards) or of a request (before its send): name resolution, connecting, sending, and
/// waiting for response bytes. 0 or -1: no limit; below -1: ERROR_INVALID_PARAMETER; a
/// connection handle: ERROR_WINHTTP_INCORRECT_HANDLE_TYPE. Defaults: none, 60 s, 30 s, 30 s.
/// An expiry fails the step with ERROR_WINHTTP_TIMEOUT; time a reader makes the transfer wait
/// (a full receive buffer, a speed-limit pause) never counts. No notification.
BOOL WinHttpSetTimeouts(HINTERNET handle, int resolveTimeout, int connectTimeout,
                        int sendTimeout, int receiveTimeout);
/// Sets the status callback of a handle and the notifications it wants (a mask of
/// WINHTTP_CALLBACK_STATUS_* bits or WINHTTP_CALLBACK_FLAG_* groups); null removes it.
/// Handles opened from this one afterwards inherit it; existing ones keep theirs. The change
/// is not synchronised with callbacks already running on other threads: one may still be
/// entered with the old callback. reserved: 0.
/// @return the previous callback (null when none); WINHTTP_INVALID_STATUS_CALLBACK on failure
///         (ERROR_INVALID_PARAMETER when callback is WINHTTP_INVALID_STATUS_CALLBACK).
WINHTTP_STATUS_CALLBACK WinHttpSetStatusCallback(HINTERNET handle,
                                                 WINHTTP_STATUS_CALLBACK callback,
                                                 DWORD notificationFlags, DWORD_PTR reserved);

/// Starts an exchange: connects (or reuses a connection), sends the request line and headers,
/// then the optional data. Also a resend on the same handle after a response (answering a
/// challenge): what is left of the previous response is dropped.
/// @param request        a request handle, with no operation outstanding (else
///                       ERROR_WINHTTP_INCORRECT_HANDLE_STATE)
/// @param headers        extra header lines, separated by CR LF, copied (null: none); a line
///                       without a colon, or a CR or LF inside a line, fails with
///                       ERROR_WINHTTP_INVALID_HEADER
/// @param headersLength  their length in characters; (DWORD)-1: null-terminated
/// @param optional       the first body bytes, copied during the call (null: none)
/// @param optionalLength their length in bytes
/// @param totalLength    the whole body's length in bytes (the Content-Length), the rest to
///                       come by WinHttpWriteData; 0: a Content-Length among the headers, else
///                       optionalLength. Below optionalLength: ERROR_INVALID_PARAMETER
/// @param context        the value that this request's notifications carry from now on
/// @return TRUE when started. Blocking: the call returns once the request and the optional
///         data are sent, or fails with the error (ERROR_WINHTTP_NAME_NOT_RESOLVED,
///         _CANNOT_CONNECT, _TIMEOUT, _SECURE_FAILURE, _CONNECTION_ERROR, ...).
///         Notifications: RESOLVING_NAME, NAME_RESOLVED, CONNECTING_TO_SERVER,
///         CONNECTED_TO_SERVER (a new connection only), SECURE_FAILURE (a certificate refused),
///         SENDING_REQUEST, REQUEST_SENT; asynchronous, then SENDREQUEST_COMPLETE, or
///         REQUEST_ERROR with API_SEND_REQUEST. An error that comes after the send has
///         completed fails the next call instead.
BOOL WinHttpSendRequest(HINTERNET request, LPCWSTR headers, DWORD headersLength,
                        LPVOID optional, DWORD optionalLength, DWORD totalLength,
                        DWORD_PTR context);
/// Sends more of the body announced by WinHttpSendRequest, after its send has completed.
/// @param buffer       the bytes, copied during the call
/// @param bytesToWrite their count; past the announced length: ERROR_INVALID_PARAMETER
/// @param bytesWritten blocking: set to the count once the bytes are sent; asynchronous: not
///                     used (the count comes with WRITE_COMPLETE)
/// @return notifications SENDING_REQUEST, REQUEST_SENT; asynchronous, then WRITE_COMPLETE (a
///         DWORD count) or REQUEST_ERROR with API_WRITE_DATA. Out of order:
///         ERROR_WINHTTP_INCORRECT_HANDLE_STATE.
BOOL WinHttpWriteData(HINTERNET request, LPCVOID buffer, DWORD bytesToWrite,
                      LPDWORD bytesWritten);
/// Waits for the final response's headers, once the whole announced body has been handed
/// over (else ERROR_WINHTTP_INCORRECT_HANDLE_STATE). Follows redirects as the policy says (up
/// to the maximum, then ERROR_WINHTTP_REDIRECT_FAILED) and skips 1xx responses. reserved: null.
/// @return notifications RECEIVING_RESPONSE, RESPONSE_RECEIVED, INTERMEDIATE_RESPONSE (each
///         1xx), REDIRECT (each redirect followed, before it is), the connection's
///         CLOSING_CONNECTION and CONNECTION_CLOSED when it closes; asynchronous, then
///         HEADERS_AVAILABLE or REQUEST_ERROR with API_RECEIVE_RESPONSE. Errors: those of the
///         send, ERROR_WINHTTP_INVALID_SERVER_RESPONSE (a response that cannot be read or
///         trusted), _HEADER_SIZE_OVERFLOW, _HEADER_COUNT_EXCEEDED, _RESEND_REQUEST (send again),
///         _OPERATION_CANCELLED.
BOOL WinHttpReceiveResponse(HINTERNET request, LPVOID reserved);
/// Reads a header of the final response, once its headers are in (else
/// ERROR_WINHTTP_INCORRECT_HANDLE_STATE); synchronous in both modes, no notification.
/// @param infoLevel    a WINHTTP_QUERY_* level, optionally with WINHTTP_QUERY_FLAG_NUMBER
///                     (unknown levels: ERROR_WINHTTP_INVALID_OPTION)
/// @param name         the header name for WINHTTP_QUERY_CUSTOM (else
///                     WINHTTP_HEADER_NAME_BY_INDEX)
/// @param buffer       receives the value: null-terminated wide text, or a DWORD with
///                     FLAG_NUMBER (a value that is no 32-bit number:
///                     ERROR_WINHTTP_INVALID_SERVER_RESPONSE)
/// @param bufferLength in: the buffer's size in bytes; out: the value's size in bytes
///                     (without the terminator). Too small, or a null buffer:
///                     ERROR_INSUFFICIENT_BUFFER and the size needed
/// @param index        for a header that occurs more than once: which occurrence (from 0);
///                     advanced on success (null: the first)
/// @return FALSE with ERROR_WINHTTP_HEADER_NOT_FOUND when the response has no such header.
BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR name, LPVOID buffer,
                         LPDWORD bufferLength, LPDWORD index);
/// The schemes a 401 (WWW-Authenticate) or 407 (Proxy-Authenticate) response offers, once its
/// headers are in: *supportedSchemes the WINHTTP_AUTH_SCHEME_* bits, *firstScheme the first
/// one listed, *authTarget WINHTTP_AUTH_TARGET_SERVER or _PROXY. Another status, or no scheme
/// known, fails with ERROR_INVALID_OPERATION (4317). Synchronous, no notification.
BOOL WinHttpQueryAuthSchemes(HINTERNET request, LPDWORD supportedSchemes,
                             LPDWORD firstScheme, LPDWORD authTarget);
/// Stores the credentials that the next sends use for a target (the server: only to the
/// origin the request was opened for; the proxy: only to the proxy). Basic goes preemptively,
/// Digest, NTLM and Negotiate answer their challenges. User name and password are copied;
/// Basic and Digest need a user name. CR or LF in either, or ':' in a Basic user name, fails
/// with ERROR_INVALID_PARAMETER; Passport with ERROR_NOT_SUPPORTED; an unknown scheme or
/// target with ERROR_INVALID_PARAMETER. authParams: null. Synchronous, no notification; any
/// time before the send that should use them.
BOOL WinHttpSetCredentials(HINTERNET request, DWORD authTargets, DWORD authScheme,
                           LPCWSTR userName, LPCWSTR password, LPVOID authParams);
/// How many body bytes can be read without waiting, once the response's headers are in.
/// Blocking: waits until at least one byte is there or the body has ended, and sets
/// *bytesAvailable (0: the end). Asynchronous: *bytesAvailable is not used; DATA_AVAILABLE
/// carries the count (a DWORD), or REQUEST_ERROR with API_QUERY_DATA_AVAILABLE.
BOOL WinHttpQueryDataAvailable(HINTERNET request, LPDWORD bytesAvailable);
/// Reads body bytes (chunked framing removed), once the response's headers are in; fewer than
/// asked may come, 0 only at the true end of the body.
/// @param buffer      where the bytes go; asynchronous, it must stay valid until READ_COMPLETE
///                    (the caller owns it throughout)
/// @param bytesToRead its size in bytes
/// @param bytesRead   blocking: required, set to the count; asynchronous: not used (the count
///                    is READ_COMPLETE's length)
/// @return asynchronous, READ_COMPLETE or REQUEST_ERROR with API_READ_DATA follows. A body cut
///         short (fewer bytes than its Content-Length, a broken chunked stream) fails with
///         ERROR_WINHTTP_CONNECTION_ERROR, never as a 0 read; a stall past the receive
///         timeout with ERROR_WINHTTP_TIMEOUT.
BOOL WinHttpReadData(HINTERNET request, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead);

/// This layer's own: whether the request's current target (where redirects have led so far,
/// as WINHTTP_OPTION_URL shows it) is at the origin, scheme, host and port, that the request
/// was opened for, judged on the URL as it is connected to. It is the rule the layer applies
/// itself: server credentials and the caller's Authorization and Cookie lines go only there.
/// Any thread, at any time while the handle is open; the answer holds until the next redirect.
/// @param request  a request handle
/// @param atOrigin required; set to TRUE or FALSE
/// @return FALSE with ERROR_INVALID_PARAMETER when atOrigin is null.
BOOL QueryRequestAtOpenedOrigin(HINTERNET request, LPBOOL atOrigin);

/// Splits an http or https URL into its parts (URL_COMPONENTS says how each is asked for).
/// @param url        the URL (not copied: pointers into it come back)
/// @param urlLength  its length in characters; 0: null-terminated. More than 65,536 characters:
///                   ERROR_INVALID_PARAMETER
/// @param flags      0, or ICU_DECODE (0x10000000: undo %xx escapes in copied parts; %00, %0A
///                   and %0D stay escaped in user name and password), ICU_ESCAPE (0x80000000:
///                   escape what cannot travel in a request line in copied path and extra
///                   parts), ICU_REJECT_USERPWD (0x4000: a URL with user info is invalid); the
///                   first two need the caller's buffers for those parts. Others:
///                   ERROR_INVALID_PARAMETER
/// @param components dwStructSize set, the parts asked for as described there
/// @return FALSE with ERROR_WINHTTP_UNRECOGNIZED_SCHEME for another scheme,
///         ERROR_WINHTTP_INVALID_URL for a malformed URL (a space, a control character, a bad
///         port or host), ERROR_INSUFFICIENT_BUFFER when a caller's buffer is too small (its
///         length then says the size needed, terminator included). Synchronous, any thread,
///         needs no handle.
BOOL WinHttpCrackUrl(LPCWSTR url, DWORD urlLength, DWORD flags, LPURL_COMPONENTS components);
