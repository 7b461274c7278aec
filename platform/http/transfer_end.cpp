#include "platform/http/transfer_end.h"

#include "platform/http/curl_errors.h"
#include "platform/winhttp.h"

namespace vantrel::http {

TransferVerdict JudgeTransferEnd(const TransferFacts& f) {
    TransferVerdict v;
    CURLcode result = f.result;
    DWORD abortError = f.abortError;
    if (f.identityDone && result == CURLE_WRITE_ERROR) {
        result = CURLE_OK;  // ended by us at the body's announced end
    } else if (f.identityLength && result == CURLE_OK && f.identityReceived < *f.identityLength) {
        abortError = ERROR_WINHTTP_CONNECTION_ERROR;
        v.endedEarly = true;
    }
    const auto fail = [&v](DWORD error) {
        v.outcome = TransferOutcome::Fail;
        v.error = error;
        return v;
    };
    if (abortError != 0) return fail(abortError);
    if (f.redirectPending && (f.redirectCut || result == CURLE_OK)) {
        v.outcome = TransferOutcome::Follow;  // a cut body was cut short on purpose
        return v;
    }
    if (result == CURLE_OK) {
        // A held block is the response when nothing came after it; publishing the challenge
        // makes the headers final, so the probe's answer is then passed over.
        if (f.provisional) {
            v.publishProvisional = true;
        } else if (f.probeAnswer && !f.headersFinal) {
            v.publishProbeAnswer = true;
        } else if (!f.headersFinal) {
            return fail(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
        }
        return v;
    }
    if (f.connectAnswer && !f.headersFinal) {
        // The proxy refused the tunnel: its answer is the response the caller sees.
        v.publishConnectAnswer = true;
        return v;
    }
    if (f.secure && (f.certificateFlags != 0 || result == CURLE_PEER_FAILED_VERIFICATION)) {
        v.noteSecureFailure = f.certificateFlags != 0;
        return fail(ERROR_WINHTTP_SECURE_FAILURE);
    }
    if (result == CURLE_OUT_OF_MEMORY && f.headerOut && !f.headersFinal) {
        // curl reports a response header line over its 100 KiB cap as out of memory; while
        // the headers come in, that cap is what was hit.
        return fail(ERROR_WINHTTP_HEADER_SIZE_OVERFLOW);
    }
    const DWORD error = WinHttpErrorFromCurl(result);
    return fail(error != 0 ? error : ERROR_WINHTTP_INTERNAL_ERROR);
}

}  // namespace vantrel::http
