// The sample's command line: every option lands in its form field, passwords never come from
// the command line, and usage errors are refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "SampleHarness.h"
#include "sample/SampleOptions.h"

using namespace stest;

namespace {

// Checks how command line arguments become options and form fields, where passwords come from, and
// which exit code belongs to which kind of failure. This helper puts a program name in front, as
// main would receive it, and hands the list to the parser. The tests then read the resulting
// options directly or apply them to a dialog and read its members back. Passwords are filled in by
// a separate step after parsing, because the command line can only say that they come from
// standard input.
bool Parse(std::vector<const char*> args, SampleOptions& o, std::string& error) {
    args.insert(args.begin(), "vantrel-sample");
    return ParseSampleOptions(static_cast<int>(args.size()), args.data(), o, error);
}

TEST(Options, EveryOptionFillsItsField) {
    SampleOptions o;
    std::string error;
    // Mixes the two spellings on purpose: the download file is joined to its option with "=", the
    // other values follow as arguments of their own.
    ASSERT_TRUE(Parse({"--url", "http://127.0.0.1:1/a", "--file-to-download-into=/tmp/d", "--file-to-upload", "/tmp/u",
                       "--http-username", "hu", "--proxy-server", "127.0.0.1:3128", "--proxy-username", "pu",
                       "--resume-offset", "12", "--verb", "PUT", "--connection-type", "proxy", "--limit-speed", "2.5",
                       "--referrer", "http://r/", "--accept-types", "text/html;image/png", "--proxy-preauth-scheme",
                       "digest", "--http-preauth-scheme", "negotiate", "--no-url-redirect", "--no-http-preauth",
                       "--no-proxy-preauth", "--sync", "--console", "--no-progress"},
                      o, error))
        << error;
    EXPECT_TRUE(o.bConsole);
    EXPECT_TRUE(o.bNoProgress);
    {
        // Only with an asynchronous transfer, which the button can cancel.
        SampleOptions cancel;
        // Needs its own object and its own parse, since the list above holds --sync and the parser
        // refuses that together with --cancel-after.
        ASSERT_TRUE(Parse({"--cancel-after", "250"}, cancel, error)) << error;
        EXPECT_EQ(cancel.nCancelAfterMs, 250u);
    }
    // Set by hand because no option carries a password.
    o.sHTTPPassword = "hp";
    o.sProxyPassword = "pp";

    DialogRun run;
    CTestVantrelDlg dlg;
    run.Run(dlg, [&](CTestVantrelDlg& d) {
        // Fills the dialog's controls, not the members compared below.
        ApplyOptionsToForm(d, o);
        // Moves the contents of the controls into the members and checks them on the way, so the
        // comparisons that follow cover the trip through the form.
        ASSERT_TRUE(d.UpdateData(TRUE));
        EXPECT_EQ(d.m_sURL, "http://127.0.0.1:1/a");
        EXPECT_EQ(d.m_sFileToDownloadInto, "/tmp/d");
        EXPECT_EQ(d.m_sFileToUpload, "/tmp/u");
        EXPECT_EQ(d.m_sHTTPUserName, "hu");
        EXPECT_EQ(d.m_sHTTPPassword, "hp");
        EXPECT_EQ(d.m_sProxyServer, "127.0.0.1:3128");
        EXPECT_EQ(d.m_sProxyServerUserName, "pu");
        EXPECT_EQ(d.m_sProxyServerPassword, "pp");
        EXPECT_EQ(d.m_dwResumeOffset, 12u);
        EXPECT_EQ(d.m_sVerb, "PUT");
        // A position in the list preconfigured, direct, proxy, counted from 0.
        EXPECT_EQ(d.m_nConnectionType, 2);
        EXPECT_EQ(d.m_dLimitSpeed, 2.5);
        EXPECT_EQ(d.m_sReferrer, "http://r/");
        EXPECT_EQ(d.m_sAcceptTypes, "text/html;image/png");
        // Also a position from 0, in the order basic, ntlm, passport, digest, negotiate: digest is
        // 3 and negotiate is 4.
        EXPECT_EQ(d.m_nProxyPreauthScheme, 3);
        EXPECT_EQ(d.m_nHTTPPreauthScheme, 4);
        EXPECT_TRUE(d.m_bNoURLRedirect);
        // The preauthentication members state the positive, so the --no- switches turn them false,
        // and --sync likewise clears m_bAsyncDownload. The redirect member is itself worded as a
        // negative and becomes true.
        EXPECT_FALSE(d.m_bUseHTTPPreauthentication);
        EXPECT_FALSE(d.m_bUseProxyPreauthentication);
        EXPECT_FALSE(d.m_bAsyncDownload);
    });
}

TEST(Options, ListValuesMapToTheirIndices) {
    const char* types[] = {"preconfigured", "direct", "proxy"};
    const char* schemes[] = {"basic", "ntlm", "passport", "digest", "negotiate"};
    for (int i = 0; i < 3; ++i) {
        // A new object for each value, so that a result left from the previous round cannot pass
        // for this one.
        SampleOptions o;
        std::string error;
        ASSERT_TRUE(Parse({"--connection-type", types[i]}, o, error));
        EXPECT_EQ(o.nConnectionType, i);
    }
    for (int i = 0; i < 5; ++i) {
        SampleOptions o;
        std::string error;
        // The proxy option walks the list backwards. With i = 0 the pair is basic and negotiate,
        // expected as 0 and 4, so mixing up the two options is noticed; only at i = 2 are both the
        // same.
        ASSERT_TRUE(Parse({"--http-preauth-scheme", schemes[i], "--proxy-preauth-scheme", schemes[4 - i]}, o, error));
        EXPECT_EQ(o.nHTTPPreauthScheme, i);
        EXPECT_EQ(o.nProxyPreauthScheme, 4 - i);
    }
}

TEST(Options, UsageErrors) {
    // The last two rows give the conflicting pair in both orders, because a check made while one
    // option is read could miss the other one coming later.
    const std::vector<std::vector<const char*>> bad = {
        {"--http-password", "secret"},  // passwords never on the command line
        {"--proxy-password=secret"},
        {"--bogus"},
        {"--url"},
        {"--connection-type", "tunnel"},
        {"--http-preauth-scheme", "kerberos"},
        {"--cancel-after", "soon"},
        {"--cancel-after", "-5"},
        {"--sync=1"},
        {"--version=2"},
        {"--cancel-after", "100", "--sync"},  // a blocking transfer cannot be cancelled
        {"--sync", "--cancel-after=100"},
    };
    for (const auto& args : bad) {
        SampleOptions o;
        std::string error;
        EXPECT_FALSE(Parse(args, o, error)) << args[0];
        // The string is new in each round, so the text must come from this refusal.
        EXPECT_FALSE(error.empty());
        // A refused password is never repeated back.
        EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    }
}

TEST(Options, PasswordsFromTheEnvironmentOrStandardInput) {
    ::setenv("VANTREL_HTTP_PASSWORD", "env-http", 1);
    ::setenv("VANTREL_PROXY_PASSWORD", "env-proxy", 1);
    {
        SampleOptions o;
        std::string error;
        // Empty, so the passwords expected below can only have come from the environment.
        std::istringstream in;
        ASSERT_TRUE(ReadSamplePasswords(o, in, error));
        EXPECT_EQ(o.sHTTPPassword, "env-http");
        EXPECT_EQ(o.sProxyPassword, "env-proxy");
    }
    {
        SampleOptions o;
        std::string error;
        // The environment variables are still set at this point, so the result also shows that the
        // switches for standard input take precedence over them.
        ASSERT_TRUE(Parse({"--http-password-stdin", "--proxy-password-stdin"}, o, error));
        // The HTTP password is read first and the proxy password second, one line each. One line
        // ends in "\r\n" and the other in "\n"; neither ending may become part of the password.
        std::istringstream in("stdin-http\r\nstdin-proxy\n");
        ASSERT_TRUE(ReadSamplePasswords(o, in, error));
        EXPECT_EQ(o.sHTTPPassword, "stdin-http");
        EXPECT_EQ(o.sProxyPassword, "stdin-proxy");
    }
    ::unsetenv("VANTREL_HTTP_PASSWORD");
    ::unsetenv("VANTREL_PROXY_PASSWORD");
    {
        SampleOptions o;
        std::string error;
        // Runs after both variables are removed, so standard input is the only source left for the
        // proxy password.
        ASSERT_TRUE(Parse({"--proxy-password-stdin"}, o, error));
        std::istringstream in("");
        // Input that ends before the requested password is a failure and not an empty password.
        EXPECT_FALSE(ReadSamplePasswords(o, in, error));
        // Nothing supplied an HTTP password, so it stays unset.
        EXPECT_FALSE(o.sHTTPPassword);
    }
}

TEST(Options, HelpListsEveryOption) {
    std::string usage = SampleUsage("vantrel-sample");
    // The names of the two environment variables are looked for as well, since they are the other
    // way to supply passwords.
    for (const char* name :
         {"--url", "--file-to-download-into", "--file-to-upload", "--http-username", "--proxy-server",
          "--proxy-username", "--resume-offset", "--verb", "--connection-type", "--limit-speed", "--referrer",
          "--accept-types", "--proxy-preauth-scheme", "--http-preauth-scheme", "--no-url-redirect",
          "--no-http-preauth", "--no-proxy-preauth", "--sync", "--cancel-after", "--console", "--help",
          "--http-password-stdin", "--proxy-password-stdin", "VANTREL_HTTP_PASSWORD", "VANTREL_PROXY_PASSWORD"})
        EXPECT_NE(usage.find(name), std::string::npos) << name;
}

}  // namespace

namespace {

// Every kind of failure has its exit code, curl's number where curl has the kind; the kinds
// no server here can provoke on demand are covered by this table only.
TEST(Options, EveryKindOfFailureHasItsExitCode) {
    using Vantrel::EFailureKind;
    // Several kinds share a number: the four certificate kinds give 60, and both UnsupportedScheme
    // and Other give 1. An exit code therefore does not always identify the kind.
    const std::pair<EFailureKind, int> table[] = {
        {EFailureKind::NoFailure, 0},          {EFailureKind::MalformedUrl, 3},
        {EFailureKind::UnsupportedScheme, 1},  {EFailureKind::HostNotResolved, 6},
        {EFailureKind::ConnectFailed, 7},      {EFailureKind::ConnectionLost, 56},
        {EFailureKind::Timeout, 28},           {EFailureKind::TlsHandshake, 35},
        {EFailureKind::CertificateNotTrusted, 60}, {EFailureKind::CertificateExpired, 60},
        {EFailureKind::CertificateWrongName, 60},  {EFailureKind::CertificateRejected, 60},
        {EFailureKind::HttpStatus, 22},        {EFailureKind::InvalidResponse, 8},
        {EFailureKind::TooManyRedirects, 47},  {EFailureKind::LoginRefused, 67},
        {EFailureKind::WriteError, 23},        {EFailureKind::ReadError, 26},
        {EFailureKind::Cancelled, 42},         {EFailureKind::Other, 1},
    };
    for (const auto& [kind, code] : table) {
        Vantrel::CFailure failure;
        // Only the kind is set and the other members keep their defaults, so the code has to
        // follow from the kind alone.
        failure.eKind = kind;
        EXPECT_EQ(ExitCodeOfFailure(failure), code) << Vantrel::FailureKindName(kind);
        // --help's table lists each code.
        EXPECT_NE(ExitCodeTable().find(" " + std::to_string(code) + "  "), std::string::npos) << code;
    }
}

}  // namespace
