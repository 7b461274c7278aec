// Certificate authorities chosen in code, per session, against the test server's TLS port:
// they win over SSL_CERT_FILE, which this process points at a certificate that signed none
// of the servers (so without the session's choice every server here is untrusted).
#include <functional>

#include "library_test_util.h"
#include "support/servers.h"

namespace {

using namespace Vantrel;
using vtest::CertKind;

// gtest runs SetUp once before the first test, so sessions made in the tests find the variables
// already in place.
class UntrustingEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The last argument 1 replaces a value inherited from the shell; with 0 an existing
        // SSL_CERT_FILE would stay and could make the untrusted cases succeed.
        setenv("SSL_CERT_FILE", vtest::TestCerts::Shared().CertFile(CertKind::SelfSigned).c_str(), 1);
        unsetenv("SSL_CERT_DIR");
    }
};
[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new UntrustingEnvironment);

vtest::PythonServer& Server()
{
    return vtest::PythonServer::SharedTls();
}

std::wstring Wide(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}

// A blocking GET of /hello on the TLS port with a session that has the given choice.
struct Outcome {
    HRESULT hr = E_UNEXPECTED;
    EFailureKind kind = EFailureKind::Other;
    std::string body;
};

// Builds a fresh session per call, so cases cannot affect each other through one. The choice is
// applied after the session is initialized and before a connection is made from it. Setup failures
// are recorded with EXPECT, since ASSERT cannot be used in a function that returns a value.
Outcome Get(const std::function<HRESULT(CSession&)>& choose)
{
    Outcome outcome;
    CSession session;
    CConnection connection;
    EXPECT_GE(session.Initialize(L"ca-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0), 0);
    // An empty std::function converts to false here; calling one would throw
    // std::bad_function_call.
    if (choose) {
        EXPECT_GE(choose(session), 0);
    }
    EXPECT_GE(connection.Initialize(session, L"127.0.0.1", static_cast<INTERNET_PORT>(Server().Port())), 0);
    CSyncDownloader request;
    EXPECT_GE(request.Initialize(connection, L"/hello", L"GET", nullptr, nullptr, WINHTTP_FLAG_SECURE), 0);
    outcome.hr = request.SendRequestSync(nullptr, 0);
    outcome.kind = ClassifyFailure(request, outcome.hr).eKind;
    outcome.body.assign(request.m_ResponseBody.begin(), request.m_ResponseBody.end());
    return outcome;
}

struct TrustCase {
    const char* what;
    std::function<HRESULT(CSession&)> choose;
    bool trusted;
};

TEST(CertificateAuthoritiesInCode, WinOverTheEnvironment)
{
    const vtest::TestCerts& certs = vtest::TestCerts::Shared();
    const std::wstring caFile = Wide(certs.CaFile());
    const std::wstring caDir = Wide(certs.CaDir());
    const std::wstring other = Wide(certs.CertFile(CertKind::SelfSigned));
    // The fourth row shows that file and directory add up: the file signs nothing here, yet the
    // directory beside it is enough for trust. The fifth drops the directory, and trust goes with
    // it.
    const TrustCase cases[] = {
        {"nothing chosen: the environment's", nullptr, false},
        {"the test CA's file", [&](CSession& s) { return s.SetCertificateAuthorities(caFile.c_str(), nullptr); }, true},
        {"the test CA's directory", [&](CSession& s) { return s.SetCertificateAuthorities(nullptr, caDir.c_str()); }, true},
        {"another CA's file beside the right directory",
         [&](CSession& s) { return s.SetCertificateAuthorities(other.c_str(), caDir.c_str()); }, true},
        {"another CA's file", [&](CSession& s) { return s.SetCertificateAuthorities(other.c_str(), nullptr); }, false},
        {"chosen, then both removed: the environment's again",
         [&](CSession& s) {
             // A failed first call is returned at once, so Get reports it instead of a later
             // success hiding it. Both sources are set first, so trust left over from either would
             // show as a trusted result.
             const HRESULT hr = s.SetCertificateAuthorities(caFile.c_str(), caDir.c_str());
             return hr < 0 ? hr : s.SetCertificateAuthorities(L"", nullptr);
         },
         false},
    };
    for (const TrustCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = Get(c.choose);
        if (c.trusted) {
            EXPECT_EQ(outcome.hr, S_OK);
            EXPECT_EQ(outcome.body, "hello from vantrel-testserver\n");
        } else {
            // The kind tells a certificate refusal from other failures, such as a server that is
            // down, which a check for a failing hr would accept too.
            EXPECT_EQ(outcome.kind, EFailureKind::CertificateNotTrusted);
            EXPECT_TRUE(outcome.body.empty());
        }
    }
}

// One session's choice is its own: a second session at the same time keeps the environment's.
TEST(CertificateAuthoritiesInCode, OnlyForTheirSession)
{
    const std::wstring caFile = Wide(vtest::TestCerts::Shared().CaFile());
    // Stays open while Get below runs its own session, so a choice kept for the whole process
    // would make that second session trusted and fail the test.
    CSession chosen;
    ASSERT_GE(chosen.Initialize(L"ca-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0), 0);
    ASSERT_GE(chosen.SetCertificateAuthorities(caFile.c_str(), nullptr), 0);
    EXPECT_EQ(Get(nullptr).kind, EFailureKind::CertificateNotTrusted);
}

struct RefusalCase {
    const char* what;
    bool onRequest;  // set on a request handle instead of the session
    DWORD option;
    std::wstring text;
    DWORD length;  // in characters; kWhole: the text's
    DWORD error;
};
constexpr DWORD kWhole = 0xFFFFFFFFu;

TEST(CertificateAuthoritiesInCode, RefusedSettings)
{
    vantrel_test::TempDir dir;
    const std::wstring caFile = Wide(vtest::TestCerts::Shared().CaFile());
    const std::wstring caDir = Wide(vtest::TestCerts::Shared().CaDir());
    // The link itself exists but its relative target, looked up beside it, does not, so opening
    // through it fails.
    std::filesystem::create_symlink("nowhere", dir.Path("dangling"));
    // Lengths come from the strings, so the embedded NUL reaches the option call together with the
    // x behind it. 0xD800 is a lone surrogate, which UTF-8 cannot encode. The request row uses the
    // valid CA file, leaving the handle type as the reason for its refusal.
    const RefusalCase cases[] = {
        {"missing file", false, WINHTTP_OPTION_VANTREL_CA_FILE, dir.WidePath("none.pem"), kWhole, ERROR_FILE_NOT_FOUND},
        {"a directory as the file", false, WINHTTP_OPTION_VANTREL_CA_FILE, caDir, kWhole, ERROR_FILE_NOT_FOUND},
        {"a dangling link as the file", false, WINHTTP_OPTION_VANTREL_CA_FILE, dir.WidePath("dangling"), kWhole,
         ERROR_FILE_NOT_FOUND},
        {"a file as the directory", false, WINHTTP_OPTION_VANTREL_CA_DIRECTORY, caFile, kWhole, ERROR_PATH_NOT_FOUND},
        {"a NUL inside", false, WINHTTP_OPTION_VANTREL_CA_FILE, caFile + std::wstring(1, L'\0') + L"x", kWhole,
         ERROR_INVALID_PARAMETER},
        {"no UTF-8 form", false, WINHTTP_OPTION_VANTREL_CA_FILE, std::wstring(1, static_cast<wchar_t>(0xD800)), kWhole,
         ERROR_INVALID_PARAMETER},
        {"on a request", true, WINHTTP_OPTION_VANTREL_CA_FILE, caFile, kWhole, ERROR_WINHTTP_INCORRECT_HANDLE_TYPE},
        {"a number past the project's range", false, WINHTTP_OPTION_VANTREL_CA_DIRECTORY + 1, caFile, kWhole,
         ERROR_WINHTTP_INVALID_OPTION},
    };
    CSession session;
    CConnection connection;
    ASSERT_GE(session.Initialize(L"ca-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0), 0);
    ASSERT_GE(connection.Initialize(session, L"127.0.0.1", 443), 0);
    CSyncDownloader request;
    ASSERT_GE(request.Initialize(connection, L"/", L"GET", nullptr, nullptr, WINHTTP_FLAG_SECURE), 0);
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring text = c.text;
        const DWORD length = c.length == kWhole ? static_cast<DWORD>(text.size()) : c.length;
        // Several rows expect the same code, so a value left by the row before could pass for this
        // one's.
        SetLastError(0);
        EXPECT_FALSE(WinHttpSetOption(c.onRequest ? request.m_hInternet.load() : session.m_hInternet.load(),
                                      c.option, text.data(), length));
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The class's call gives the same as an HRESULT, and a null path with a length is refused.
    EXPECT_EQ(session.SetCertificateAuthorities(L"/nonexistent/ca.pem", nullptr),
              HResultFromWindowsError(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(WinHttpSetOption(session.m_hInternet, WINHTTP_OPTION_VANTREL_CA_FILE, nullptr, 4));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A counted terminating NUL is allowed.
    std::wstring terminated = caFile + L'\0';
    // size() counts the appended NUL, so a path of 20 characters is passed with length 21. Unlike
    // the row with a NUL inside, nothing follows it.
    EXPECT_TRUE(WinHttpSetOption(session.m_hInternet, WINHTTP_OPTION_VANTREL_CA_FILE, terminated.data(),
                                 static_cast<DWORD>(terminated.size())));
}

}  // namespace
