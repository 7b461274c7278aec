// Certificate verification that reports WinHTTP's secure-failure flags.
#pragma once

#include <string>

#include "platform/wintypes.h"

namespace vantrel::http {

struct TlsVerifyState {
    std::string host;  // the name (or IP literal) the certificate must match
    DWORD flags = 0;   // WINHTTP_CALLBACK_STATUS_FLAG_* found
};

// Sets CURLOPT_SSL_CTX_FUNCTION/DATA (an OpenSSL verify callback that records each problem as a
// flag, checks the host name with X509_check_host / X509_check_ip_asc, fails at depth 0 when any
// flag is set), CURLOPT_SSL_VERIFYHOST 0 (checked by us), CAINFO/CAPATH from caFile / caDirectory
// when either is set (the session's own setting), else from SSL_CERT_FILE / SSL_CERT_DIR when
// set, and turns off the TLS session cache. state must outlive the transfer.
// ERROR_WINHTTP_SECURE_FAILURE is what a failed verification reports; the flags go with the
// SECURE_FAILURE notification first.
void ApplyTlsOptions(void* curlEasy /* CURL* */, TlsVerifyState* state, const std::string& caFile = {},
                     const std::string& caDirectory = {});

}  // namespace vantrel::http
