#include "platform/http/curl_errors.h"

#include <curl/curl.h>

#include "platform/winhttp.h"

namespace vantrel::http {

// The one place a curl result becomes a WinHTTP error. The engine's own callbacks abort a
// transfer only to cancel it, so every "a callback said stop" code reads as OPERATION_CANCELLED.
// Anything not listed is a fault on our side of the wire: INTERNAL_ERROR.
DWORD WinHttpErrorFromCurl(int curlCode) {
    switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_OK:
        return ERROR_SUCCESS;

    // The URL we handed over (its scheme was checked long before curl sees it)
    case CURLE_URL_MALFORMAT:             return ERROR_WINHTTP_INVALID_URL;

    // Finding and reaching the server (or the proxy)
    case CURLE_COULDNT_RESOLVE_PROXY:     return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_RESOLVE_HOST:      return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:           return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_INTERFACE_FAILED:          return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_NO_CONNECTION_AVAILABLE:   return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_PROXY:                     return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_QUIC_CONNECT_ERROR:        return ERROR_WINHTTP_CANNOT_CONNECT;

    // Time limits (connect, send and receive timeouts all end here)
    case CURLE_OPERATION_TIMEDOUT:        return ERROR_WINHTTP_TIMEOUT;

    // The connection broke under a transfer, including a body cut short
    case CURLE_SEND_ERROR:                return ERROR_WINHTTP_CONNECTION_ERROR;
    case CURLE_RECV_ERROR:                return ERROR_WINHTTP_CONNECTION_ERROR;
    case CURLE_PARTIAL_FILE:              return ERROR_WINHTTP_CONNECTION_ERROR;
    case CURLE_UPLOAD_FAILED:             return ERROR_WINHTTP_CONNECTION_ERROR;
    case CURLE_HTTP2:                     return ERROR_WINHTTP_CONNECTION_ERROR;
    case CURLE_HTTP2_STREAM:              return ERROR_WINHTTP_CONNECTION_ERROR;
    case CURLE_HTTP3:                     return ERROR_WINHTTP_CONNECTION_ERROR;
    case CURLE_SSL_SHUTDOWN_FAILED:       return ERROR_WINHTTP_CONNECTION_ERROR;

    // The server answered with something that is not HTTP. curl reports a reply without a
    // valid status line as an unsupported protocol (HTTP/0.9 is off).
    case CURLE_UNSUPPORTED_PROTOCOL:      return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_WEIRD_SERVER_REPLY:        return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_GOT_NOTHING:               return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_BAD_CONTENT_ENCODING:      return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;

    // TLS: a handshake or a verification that failed. The per-problem flags come from
    // tls_verify's callback, not from here.
    case CURLE_SSL_CONNECT_ERROR:         return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_PEER_FAILED_VERIFICATION:  return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_SSL_CIPHER:                return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_SSL_CACERT_BADFILE:        return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_SSL_CRL_BADFILE:           return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_SSL_ISSUER_ERROR:          return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:  return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_SSL_INVALIDCERTSTATUS:     return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_USE_SSL_FAILED:            return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_SSL_ENGINE_NOTFOUND:       return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_SSL_ENGINE_SETFAILED:      return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_SSL_ENGINE_INITFAILED:     return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_SSL_CERTPROBLEM:           return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_SSL_CLIENTCERT:            return ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED;

    // Redirects and resends
    case CURLE_TOO_MANY_REDIRECTS:        return ERROR_WINHTTP_REDIRECT_FAILED;
    case CURLE_SEND_FAIL_REWIND:          return ERROR_WINHTTP_RESEND_REQUEST;

    // Authentication that cannot go on
    case CURLE_LOGIN_DENIED:              return ERROR_WINHTTP_LOGIN_FAILURE;
    case CURLE_AUTH_ERROR:                return ERROR_WINHTTP_LOGIN_FAILURE;

    // Our own callbacks said stop: a cancel or a close
    case CURLE_ABORTED_BY_CALLBACK:       return ERROR_WINHTTP_OPERATION_CANCELLED;
    case CURLE_WRITE_ERROR:               return ERROR_WINHTTP_OPERATION_CANCELLED;
    case CURLE_READ_ERROR:                return ERROR_WINHTTP_OPERATION_CANCELLED;

    case CURLE_OUT_OF_MEMORY:             return ERROR_NOT_ENOUGH_MEMORY;

    default:
        return ERROR_WINHTTP_INTERNAL_ERROR;
    }
}

}  // namespace vantrel::http
