// How the end of a transfer maps to the exchange's result: a function of what curl
// reported and what the transfer had seen, with no lock and no curl call involved.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <optional>

#include "platform/wintypes.h"

namespace vantrel::http {

// What the transfer had seen when curl reported its end.
struct TransferFacts {
    CURLcode result = CURLE_OK;
    DWORD abortError = 0;           // why we ended the transfer ourselves; 0: we did not
    bool identityDone = false;      // the body ended at its "identity" length and we stopped there
    std::optional<std::uint64_t> identityLength;
    std::uint64_t identityReceived = 0;
    bool redirectPending = false;   // a 3xx that is followed
    bool redirectCut = false;       // ... whose body was not waited for
    bool provisional = false;       // a 401/407 curl might have answered is held
    bool probeAnswer = false;       // the 2xx answer to an empty auth probe is held
    bool connectAnswer = false;     // a proxy's refusal of CONNECT is held
    bool headersFinal = false;      // the final response has been published
    bool headerOut = false;         // the request headers went out
    bool secure = false;            // a TLS transfer
    DWORD certificateFlags = 0;     // what the certificate check found wrong
};

enum class TransferOutcome {
    Follow,    // go on to the redirect's target
    Complete,  // the exchange's part of this transfer is done
    Fail,      // error fails the outstanding operation, the next one or the body
};

struct TransferVerdict {
    TransferOutcome outcome = TransferOutcome::Complete;
    DWORD error = 0;
    bool endedEarly = false;           // the connection closed before the announced end
    bool publishProvisional = false;   // the held challenge is the response
    bool publishProbeAnswer = false;   // the probe's answer is the response
    bool publishConnectAnswer = false;  // the proxy's refusal is the response
    bool noteSecureFailure = false;    // SECURE_FAILURE with certificateFlags goes first
};

TransferVerdict JudgeTransferEnd(const TransferFacts& facts);

}  // namespace vantrel::http
