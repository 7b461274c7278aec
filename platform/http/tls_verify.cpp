#include "platform/http/tls_verify.h"

#include <string>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <new>
#include <string_view>

#include "platform/http/curl_handles.h"
#include "platform/winhttp.h"

namespace vantrel::http {
namespace {

// Each OpenSSL verification error becomes the WinHTTP secure-failure flag that names it.
DWORD FlagForX509Error(int err) {
    switch (err) {
    case X509_V_OK:
        return 0;
    // The chain does not end at a CA we trust.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
    case X509_V_ERR_INVALID_CA:
        return WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA;
    // Outside its validity period, or with dates that cannot be read.
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;
    case X509_V_ERR_CERT_REVOKED:
        return WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED;
    // Revocation could not be checked (only when CRL or OCSP checking is on).
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_OCSP_VERIFY_NEEDED:
    case X509_V_ERR_OCSP_VERIFY_FAILED:
    case X509_V_ERR_OCSP_CERT_UNKNOWN:
        return WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED;
    // Bad signatures, wrong purpose, broken extensions, chain too long, ...
    default:
        return WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT;
    }
}

// One handshake's record, kept in an ex_data slot of the SSL_CTX (curl's OpenSSL back end
// makes one SSL_CTX per connection); the SSL_CTX frees it with itself.
struct Verification {
    TlsVerifyState* state;  // the request's, outlives the transfer
    bool leafDone = false;  // the final depth-0 call has been made
};

void FreeVerification(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/, void* /*argp*/) {
    delete static_cast<Verification*>(ptr);
}

int VerificationIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeVerification);
    return index;
}

bool HostMatches(X509* cert, const std::string& host) {
    if (host.empty()) return false;
    std::string_view name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    std::string bare(name);
    unsigned char addr[sizeof(in6_addr)];
    if (inet_pton(AF_INET, bare.c_str(), addr) == 1 || inet_pton(AF_INET6, bare.c_str(), addr) == 1)
        return X509_check_ip_asc(cert, bare.c_str(), 0) == 1;
    return X509_check_host(cert, bare.data(), bare.size(), 0, nullptr) == 1;
}

// Runs on the session's I/O thread, inside the handshake. Every problem is recorded and
// verification carries on, so one handshake reports all of them; the leaf's final call
// decides. OpenSSL's last call for depth 0 comes with ok = 1 after every check that can
// fail, and a later depth-0 error (name constraints, policy) fails at once.
int VerifyCallback(int ok, X509_STORE_CTX* store) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* v = ssl ? static_cast<Verification*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), VerificationIndex())) : nullptr;
    if (v == nullptr) return 0;  // no state: never accept unchecked
    TlsVerifyState* state = v->state;
    int depth = X509_STORE_CTX_get_error_depth(store);
    if (!ok) state->flags |= FlagForX509Error(X509_STORE_CTX_get_error(store));
    if (depth != 0) return 1;
    if (ok && !v->leafDone) {
        v->leafDone = true;
        X509* leaf = X509_STORE_CTX_get_current_cert(store);
        if (leaf == nullptr || !HostMatches(leaf, state->host)) {
            state->flags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;
            X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
        }
    }
    if (!v->leafDone) return 1;
    return state->flags == 0 ? 1 : 0;
}

// curl's context callback: once per new connection, before the handshake, on the I/O thread.
CURLcode SslContextCallback(CURL* /*easy*/, void* sslCtx, void* userData) {
    auto* ctx = static_cast<SSL_CTX*>(sslCtx);
    auto* state = static_cast<TlsVerifyState*>(userData);
    state->flags = 0;  // flags describe the latest handshake
    if (VerificationIndex() < 0) return CURLE_OUT_OF_MEMORY;
    auto* v = new (std::nothrow) Verification{state};
    if (v == nullptr) return CURLE_OUT_OF_MEMORY;
    delete static_cast<Verification*>(SSL_CTX_get_ex_data(ctx, VerificationIndex()));  // a context used twice
    if (SSL_CTX_set_ex_data(ctx, VerificationIndex(), v) != 1) {
        delete v;
        return CURLE_OUT_OF_MEMORY;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyCallback);
    return CURLE_OK;
}

struct BuiltInStore {
    std::string file, directory;
};

// The CA bundle and directory this libcurl was built to use, read once from a fresh handle.
const BuiltInStore& BuiltInCaLocations() {
    static const BuiltInStore store = [] {
        BuiltInStore s;
        if (const CurlEasy probe{curl_easy_init()}) {
            char* value = nullptr;
            if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &value) == CURLE_OK && value != nullptr) s.file = value;
            value = nullptr;
            if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &value) == CURLE_OK && value != nullptr) s.directory = value;
        }
        return s;
    }();
    return store;
}

}  // namespace

void ApplyTlsOptions(void* curlEasy, TlsVerifyState* state, const std::string& caFile,
                     const std::string& caDirectory) {
    CURL* easy = static_cast<CURL*>(curlEasy);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);  // checked in the verify callback
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, SslContextCallback);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, state);
    // A resumed session skips certificate verification, and with it our flags.
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    // The program's own choice wins over the environment; what neither names stays curl's
    // built-in store, as with its --cacert and --capath. Set on every send, as a handle sent
    // again must not keep a choice the session has dropped since.
    const BuiltInStore& builtIn = BuiltInCaLocations();
    std::string file = builtIn.file, directory = builtIn.directory;
    if (!caFile.empty() || !caDirectory.empty()) {
        if (!caFile.empty()) file = caFile;
        if (!caDirectory.empty()) directory = caDirectory;
    } else {
        // OpenSSL's convention for overriding the trust store, which curl does not read itself.
        if (const char* env = std::getenv("SSL_CERT_FILE"); env != nullptr && *env != '\0') file = env;
        if (const char* env = std::getenv("SSL_CERT_DIR"); env != nullptr && *env != '\0') directory = env;
    }
    curl_easy_setopt(easy, CURLOPT_CAINFO, file.empty() ? static_cast<const char*>(nullptr) : file.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, directory.empty() ? static_cast<const char*>(nullptr) : directory.c_str());
}

}  // namespace vantrel::http
