// The one same-origin rule, on the URLs curl connects to. The rows where the library's
// former rule (WinHttpCrackUrl's scheme, host and port, lowered with towlower) judged
// otherwise keep the platform's verdict; the former rule is computed beside it to show
// where it differed. (A redirect's target reaches the rule as curl wrote it back when it
// resolved the Location, 127.1 as 127.0.0.1, so through the API the two rules agreed.)
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cwctype>
#include <string>

#include "platform/http/request_io_util.h"
#include "platform/http/text.h"
#include "platform/winhttp.h"

namespace {

using vantrel::http::FromWire;
using vantrel::http::io::AtOrigin;
using vantrel::http::io::UrlOrigin;

std::wstring CrackedOrigin(const std::string& url) {
    const std::wstring wide = FromWire(url);
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof(uc);
    uc.dwSchemeLength = static_cast<DWORD>(-1);
    uc.dwHostNameLength = static_cast<DWORD>(-1);
    if (wide.empty() || !WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &uc)) return {};
    std::wstring o = std::wstring(uc.lpszScheme, uc.dwSchemeLength) + L"://" +
                     std::wstring(uc.lpszHostName, uc.dwHostNameLength) + L":" + std::to_wstring(uc.nPort);
    for (wchar_t& c : o) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return o;
}

bool FormerRule(const std::string& opened, const std::string& current) {
    const std::wstring o = CrackedOrigin(opened);
    return !o.empty() && CrackedOrigin(current) == o;
}

struct Case {
    const char* opened;
    const char* current;
    bool same;    // the platform's verdict
    bool former;  // the library's former verdict
};

const Case kCases[] = {
    // Both rules agree.
    {"http://a.test:80/x", "http://a.test/y?q", true, true},
    {"http://a.test:80/", "HTTP://A.TEST:80/", true, true},
    {"https://a.test:443/", "https://a.test/", true, true},
    {"http://a.test:80/", "http://a.test:8080/", false, false},
    {"http://a.test:80/", "https://a.test:80/", false, false},
    {"http://a.test:80/", "http://b.test:80/", false, false},
    {"http://a.test:80/", "http://a.test.:80/", false, false},
    {"http://a.test:80/", "http://sub.a.test:80/", false, false},
    {"http://[::1]:80/", "http://[::1]/", true, true},
    {"http://\xc3\xa4b.test:80/", "http://\xc3\x84b.test/", true, true},
    {"http://xn--b-fia.test:80/", "http://\xc3\x84b.test/", false, false},
    {"http://a.test:80/", "http://a.test:0080/", true, true},
    {"http://a.test:80/", "http://user:pw@a.test/", true, true},
    {"http://a.test:80/", "", false, false},
    {"", "", false, false},
    {"http://a.test:80/", "not a url", false, false},
    // The former rule judged otherwise: the platform's verdict holds.
    {"http://127.0.0.1:80/", "http://127.1/", true, false},
    {"http://127.0.0.1:80/", "http://0x7f.0.0.1/", true, false},
    {"http://127.0.0.1:80/", "http://2130706433/", true, false},
    {"http://[::1]:80/", "http://[0:0::1]/", true, false},
    {"http://a.test:80/", "http://%61.test/", true, false},
};

TEST(Origin, OneRuleOnTheUrlCurlConnectsTo) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.opened) + " -> " + c.current);
        EXPECT_EQ(AtOrigin(UrlOrigin(c.opened), c.current), c.same);
        EXPECT_EQ(FormerRule(c.opened, c.current), c.former);
    }
}

}  // namespace
