// WWW-Authenticate parsing into WinHTTP's scheme bits, over a table of header sets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/auth_header.h"
#include "platform/winhttp.h"

namespace {

using vantrel::http::ParseAuthChallenges;

constexpr DWORD B = WINHTTP_AUTH_SCHEME_BASIC;
constexpr DWORD N = WINHTTP_AUTH_SCHEME_NTLM;
constexpr DWORD D = WINHTTP_AUTH_SCHEME_DIGEST;
constexpr DWORD G = WINHTTP_AUTH_SCHEME_NEGOTIATE;

struct Case {
    std::vector<std::string> values;
    DWORD supported;
    DWORD first;
};

const Case kCases[] = {
    {{"Basic realm=\"x\""}, B, B},
    {{"basic"}, B, B},
    {{"NTLM"}, N, N},
    {{"NTLM TlRMTVNTUAACAAAADAAMADgAAAA=="}, N, N},
    {{"Negotiate"}, G, G},
    {{"Negotiate YIIFyQYGKwYBBQUCoIIFvTCCBbmgJDAiBgkqhkiC9xIBAgIGCSqGSIb3EgECAgYKKwYBBAGCNwICCg=="}, G, G},
    // Passport cannot be answered: never reported, so it never hides a scheme beside it.
    {{"Passport1.4 srealm=\"x\""}, 0, 0},
    {{"Passport1.4 srealm=\"x\"", "Digest realm=\"r\", nonce=\"n\"", "Basic realm=\"r\""}, D | B, D},
    {{"Kerberos"}, 0, 0},
    {{"Kerberos", "Basic realm=\"r\""}, B, B},
    {{"Digest realm=\"a, b\", nonce=\"n,o\", qop=\"auth,auth-int\", algorithm=MD5"}, D, D},
    // Several challenges in one value; a quoted comma does not start a challenge.
    {{"Digest realm=\"x, Basic y\", nonce=\"1\", Basic realm=\"x\""}, D | B, D},
    {{"Basic realm=\"x\", NTLM, Negotiate"}, B | N | G, B},
    {{"Newauth realm=\"apps\", type=1, title=\"Login to \\\"apps\\\"\", Basic realm=\"simple\""}, B, B},
    {{"Negotiate", "NTLM", "Digest realm=\"r\", nonce=\"n\"", "Basic realm=\"r\""}, G | N | D | B, G},
    {{"DIGEST realm=r", "bAsIc"}, D | B, D},
    {{"Bearer realm=\"api\", error=\"invalid_token\""}, 0, 0},
    // Parameter names that look like schemes are parameters, not schemes.
    {{"Bearer basic=1, ntlm = 2"}, 0, 0},
    {{"Digest realm=\"r\", stale=TRUE, Basic"}, D | B, D},
    {{"", " , ,", "Basic"}, B, B},
    {{"Basic realm=\"unterminated, NTLM"}, B, B},
    {{"Basic,NTLM"}, B | N, B},
    {{"\tNTLM\t"}, N, N},
    {{}, 0, 0},
};

TEST(AuthHeader, SchemesAndFirstOffered) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << "values " << testing::PrintToString(c.values));
        auto got = ParseAuthChallenges(c.values);
        EXPECT_EQ(got.supported, c.supported);
        EXPECT_EQ(got.first, c.first);
    }
}

}  // namespace
