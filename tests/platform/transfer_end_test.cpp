// How the end of a transfer maps to the exchange's result, from a table of what the
// transfer had seen and what curl reported.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include "platform/http/transfer_end.h"
#include "platform/winhttp.h"

namespace {

using namespace vantrel::http;

// What a row expects to be published. At most one of the verdict's three publish flags may be set,
// so None requires all three to be false.
enum Publish { None, Provisional, Probe, Connect };

// One row of the table: the facts handed to the judge and every field of the verdict it must
// return.
struct Case {
    const char* name;
    TransferFacts facts;
    TransferOutcome outcome;
    // Stays 0 in the Complete and Follow rows; a Fail row names the exact code the caller would
    // see.
    DWORD error;
    Publish publish;
    // Set in a single row, where curl reports success although fewer bytes arrived than the
    // identity length.
    bool endedEarly;
    // Set only where certificate flags were recorded; a verification failure without flags expects
    // the same error but no note.
    bool secureNote;
};

// The common starting point: the request header went out and the final headers arrived. Other
// facts keep the defaults of TransferFacts, so a row spells out only what departs from this.
TransferFacts Facts(CURLcode result) {
    TransferFacts f;
    f.result = result;
    f.headerOut = true;
    f.headersFinal = true;
    return f;
}

// Takes the facts by value and returns the changed copy, so rows built from ok or noFinal leave
// those shared bases untouched.
template <typename F>
TransferFacts With(TransferFacts f, F change) {
    change(f);
    return f;
}

TEST(TransferEnd, Verdicts) {
    using O = TransferOutcome;
    const TransferFacts ok = Facts(CURLE_OK);
    const TransferFacts noFinal = With(ok, [](auto& f) { f.headersFinal = false; });
    // Neighbouring rows often differ in one fact, to pin down precedence. With no final response,
    // a held challenge is published ahead of a probe answer; once the final headers are in, a
    // probe answer is not published at all.
    const Case cases[] = {
        {"complete", ok, O::Complete, 0, None, false, false},
        {"no final response", noFinal, O::Fail, ERROR_WINHTTP_INVALID_SERVER_RESPONSE, None, false, false},
        {"held challenge", With(noFinal, [](auto& f) { f.provisional = true; }), O::Complete, 0, Provisional, false, false},
        {"held challenge and probe answer", With(noFinal, [](auto& f) { f.provisional = f.probeAnswer = true; }),
         O::Complete, 0, Provisional, false, false},
        {"probe answer", With(noFinal, [](auto& f) { f.probeAnswer = true; }), O::Complete, 0, Probe, false, false},
        {"probe answer after the final", With(ok, [](auto& f) { f.probeAnswer = true; }), O::Complete, 0, None, false,
         false},
        {"identity body cut by us", With(Facts(CURLE_WRITE_ERROR), [](auto& f) {
             // With 5 of 5 bytes in and identityDone set, curl's write error counts as completion.
             // The next row has the same curl code without these facts and expects a cancelled
             // operation.
             f.identityDone = true;
             f.identityLength = 5;
             f.identityReceived = 5;
         }),
         O::Complete, 0, None, false, false},
        {"write error without identity", Facts(CURLE_WRITE_ERROR), O::Fail, ERROR_WINHTTP_OPERATION_CANCELLED, None, false,
         false},
        {"identity body short", With(ok, [](auto& f) {
             // 4 of 5 bytes with CURLE_OK must still fail, and is marked as ended early. When curl
             // itself reports a receive error for the same counts, the error is equal but the mark
             // stays off.
             f.identityLength = 5;
             f.identityReceived = 4;
         }),
         O::Fail, ERROR_WINHTTP_CONNECTION_ERROR, None, true, false},
        {"identity body whole", With(ok, [](auto& f) {
             f.identityLength = 5;
             f.identityReceived = 5;
         }),
         O::Complete, 0, None, false, false},
        {"identity short, curl failed", With(Facts(CURLE_RECV_ERROR), [](auto& f) {
             f.identityLength = 5;
             f.identityReceived = 4;
         }),
         O::Fail, ERROR_WINHTTP_CONNECTION_ERROR, None, false, false},
        {"our timeout", With(Facts(CURLE_OPERATION_TIMEDOUT), [](auto& f) { f.abortError = ERROR_WINHTTP_TIMEOUT; }),
         O::Fail, ERROR_WINHTTP_TIMEOUT, None, false, false},
        {"abort beats a redirect", With(Facts(CURLE_WRITE_ERROR), [](auto& f) {
             // An abort error decides first: without it, a pending redirect that was cut yields
             // Follow despite the write error, as a later row shows.
             f.abortError = ERROR_WINHTTP_HEADER_SIZE_OVERFLOW;
             f.redirectPending = f.redirectCut = true;
         }),
         O::Fail, ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, None, false, false},
        {"redirect drained", With(noFinal, [](auto& f) { f.redirectPending = true; }), O::Follow, 0, None, false, false},
        {"redirect cut", With(Facts(CURLE_WRITE_ERROR), [](auto& f) { f.redirectPending = f.redirectCut = true; }),
         O::Follow, 0, None, false, false},
        {"redirect, curl failed", With(Facts(CURLE_RECV_ERROR), [](auto& f) { f.redirectPending = true; }), O::Fail,
         ERROR_WINHTTP_CONNECTION_ERROR, None, false, false},
        {"tunnel refused", With(Facts(CURLE_COULDNT_CONNECT), [](auto& f) {
             // The proxy's answer stands in for the response only while no final headers were
             // seen; the next row has them and fails with curl's receive error instead.
             f.headersFinal = false;
             f.connectAnswer = true;
         }),
         O::Complete, 0, Connect, false, false},
        {"tunnel answer after the final", With(Facts(CURLE_RECV_ERROR), [](auto& f) { f.connectAnswer = true; }),
         O::Fail, ERROR_WINHTTP_CONNECTION_ERROR, None, false, false},
        {"certificate flags", With(Facts(CURLE_SSL_CONNECT_ERROR), [](auto& f) {
             f.secure = true;
             f.certificateFlags = WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;
         }),
         O::Fail, ERROR_WINHTTP_SECURE_FAILURE, None, false, true},
        {"peer not verified", With(Facts(CURLE_PEER_FAILED_VERIFICATION), [](auto& f) { f.secure = true; }), O::Fail,
         ERROR_WINHTTP_SECURE_FAILURE, None, false, false},
        {"plain transfer, verification code", Facts(CURLE_PEER_FAILED_VERIFICATION), O::Fail,
         ERROR_WINHTTP_SECURE_FAILURE, None, false, false},
        {"header line too long", With(Facts(CURLE_OUT_OF_MEMORY), [](auto& f) { f.headersFinal = false; }), O::Fail,
         ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, None, false, false},
        {"out of memory in the body", Facts(CURLE_OUT_OF_MEMORY), O::Fail, ERROR_NOT_ENOUGH_MEMORY, None, false, false},
        {"out of memory before sending", With(Facts(CURLE_OUT_OF_MEMORY), [](auto& f) {
             // headerOut separates two meanings of CURLE_OUT_OF_MEMORY before the final headers:
             // true gives the header overflow error, false gives plain memory shortage.
             f.headersFinal = false;
             f.headerOut = false;
         }),
         O::Fail, ERROR_NOT_ENOUGH_MEMORY, None, false, false},
        {"refused", Facts(CURLE_COULDNT_CONNECT), O::Fail, ERROR_WINHTTP_CANNOT_CONNECT, None, false, false},
        {"name unknown", Facts(CURLE_COULDNT_RESOLVE_HOST), O::Fail, ERROR_WINHTTP_NAME_NOT_RESOLVED, None, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TransferVerdict v = JudgeTransferEnd(c.facts);
        // EXPECT rather than ASSERT, so one wrong field hides neither the row's other fields nor
        // the later rows.
        EXPECT_EQ(v.outcome, c.outcome);
        EXPECT_EQ(v.error, c.error);
        EXPECT_EQ(v.publishProvisional, c.publish == Provisional);
        EXPECT_EQ(v.publishProbeAnswer, c.publish == Probe);
        EXPECT_EQ(v.publishConnectAnswer, c.publish == Connect);
        EXPECT_EQ(v.endedEarly, c.endedEarly);
        EXPECT_EQ(v.noteSecureFailure, c.secureNote);
    }
}

}  // namespace
