// WinHTTP proxy and bypass lists over tables of cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/proxy_list.h"

namespace {

using vantrel::http::BypassMatches;
using vantrel::http::ParseBypassList;
using vantrel::http::ParseProxyList;
using vantrel::http::ProxyBypass;
using vantrel::http::ProxyEntry;
using vantrel::http::SelectProxy;

// One list with its expected parse and the proxy chosen for each kind of request. An empty scheme
// marks an entry that serves both kinds, and an empty result means no proxy applies.
struct ListCase {
    const wchar_t* list;
    std::vector<std::pair<std::string, std::string>> entries;  // scheme, host:port
    const char* forHttp;   // SelectProxy(..., false)
    const char* forHttps;  // SelectProxy(..., true)
};

const ListCase kLists[] = {
    {L"proxy:8080", {{"", "proxy:8080"}}, "http://proxy:8080", "http://proxy:8080"},
    {L"proxy", {{"", "proxy:80"}}, "http://proxy:80", "http://proxy:80"},
    {L"http://Proxy.Example:3128", {{"", "proxy.example:3128"}}, "http://proxy.example:3128", "http://proxy.example:3128"},
    {L"http=p1:81;https=p2:82", {{"http", "p1:81"}, {"https", "p2:82"}}, "http://p1:81", "http://p2:82"},
    {L"HTTPS=p2:82", {{"https", "p2:82"}}, "", "http://p2:82"},
    {L"http=http://p1:81", {{"http", "p1:81"}}, "http://p1:81", ""},
    {L"https=p2:82 fallback:83", {{"https", "p2:82"}, {"", "fallback:83"}}, "http://fallback:83", "http://p2:82"},
    {L"a:1; b:2", {{"", "a:1"}, {"", "b:2"}}, "http://a:1", "http://a:1"},
    {L";;  \t127.0.0.1:3128 ;", {{"", "127.0.0.1:3128"}}, "http://127.0.0.1:3128", "http://127.0.0.1:3128"},
    {L"[::1]:3128", {{"", "[::1]:3128"}}, "http://[::1]:3128", "http://[::1]:3128"},
    {L"http=[::1]", {{"http", "[::1]:80"}}, "http://[::1]:80", ""},
    {L"", {}, "", ""},
};

TEST(ProxyList, ParsesAndSelects) {
    for (const auto& c : kLists) {
        SCOPED_TRACE(testing::Message() << "list " << testing::PrintToString(std::wstring(c.list)));
        // A leftover entry shows that a successful parse replaces the output and doesn't append to
        // it; the empty list must leave nothing at all.
        std::vector<ProxyEntry> out{{"stale", "stale:1"}};
        ASSERT_TRUE(ParseProxyList(c.list, out));
        // Stops here on a mismatch, because the loop below indexes both lists by the same count.
        ASSERT_EQ(out.size(), c.entries.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].scheme, c.entries[i].first);
            EXPECT_EQ(out[i].hostPort, c.entries[i].second);
        }
        EXPECT_EQ(SelectProxy(out, false), c.forHttp);
        EXPECT_EQ(SelectProxy(out, true), c.forHttps);
    }
}

TEST(ProxyList, RejectsMalformedLists) {
    // Ports must lie within 1 to 65535 with nothing after the digits. One bad entry spoils the
    // whole list: "good:80;bad:" is refused although its first half is fine.
    const wchar_t* bad[] = {
        L"proxy:", L"proxy:0", L"proxy:65536", L"proxy:80x", L"ftp=proxy:21", L"=proxy:80",
        L"http=", L"socks://proxy:1080", L"https://proxy:443", L":8080", L"pro/xy:80",
        L"[::1", L"[::1]:", L"[::1]x", L"[zz::1]:80", L"prox\u00ffy:80", L"good:80;bad:",
        L"user@proxy:80",
        // Address forms libcurl would read as another host than the text shows.
        L"2", L"127.1:3128", L"0x7f000001:80", L"010.0.0.1:80", L"[aa]:80", L"[:3]:27", L"[]:80",
    };
    for (const wchar_t* list : bad) {
        SCOPED_TRACE(testing::Message() << "list " << testing::PrintToString(std::wstring(list)));
        // The counterpart of the stale entry above: on failure the caller's list must survive, so
        // the parser may not clear or fill it before the whole text has been accepted.
        std::vector<ProxyEntry> out{{"", "kept:1"}};
        EXPECT_FALSE(ParseProxyList(list, out));
        ASSERT_EQ(out.size(), 1u);  // left as it was
        EXPECT_EQ(out[0].hostPort, "kept:1");
    }
}

// One bypass list, one host, and whether that host is to be reached without the proxy.
struct BypassCase {
    const wchar_t* list;
    const char* host;
    bool bypass;
};

const BypassCase kBypass[] = {
    {L"<local>", "intranet", true},
    {L"<local>", "intranet.example", false},
    {L"<LOCAL>", "localhost", true},
    {L"*.example.com", "www.example.com", true},
    {L"*.example.com", "WWW.EXAMPLE.COM", true},
    {L"*.example.com", "example.com", false},
    {L"*.example.com", "www.example.com.evil", false},
    {L"example.com", "example.com", true},
    {L"example.com", "www.example.com", false},
    {L"Example.COM", "example.com", true},
    {L"10.*", "10.1.2.3", true},
    {L"10.*", "110.1.2.3", false},
    {L"*", "anything.at.all", true},
    {L"a*b*c", "aXXbYYc", true},
    {L"a*b*c", "aXXbYY", false},
    {L"127.0.0.1;localhost", "localhost", true},
    {L"127.0.0.1;localhost", "127.0.0.1", true},
    {L"127.0.0.1 localhost", "127.0.0.2", false},
    {L"[::1]", "[::1]", true},
    {L"::1", "[::1]", true},
    {L"[::1]", "::1", true},
    {L"", "host", false},
    {L"<local>;*.corp", "server.corp", true},
    {L"<local>;*.corp", "server.other", false},
};

TEST(ProxyBypass, Matches) {
    for (const auto& c : kBypass) {
        SCOPED_TRACE(testing::Message() << "list " << testing::PrintToString(std::wstring(c.list)) << " host " << c.host);
        ProxyBypass bypass;
        ASSERT_TRUE(ParseBypassList(c.list, bypass));
        EXPECT_EQ(BypassMatches(bypass, c.host), c.bypass);
    }
}

TEST(ProxyBypass, RejectsMalformedLists) {
    for (const wchar_t* list : {L"host/path", L"ho\u00e9st", L"<locals>", L"a,b", L"good;b@d"}) {
        SCOPED_TRACE(testing::Message() << "list " << testing::PrintToString(std::wstring(list)));
        ProxyBypass bypass;
        // Set beforehand as a marker. A parser that reset the result before finding the bad entry
        // would lose it.
        bypass.local = true;
        EXPECT_FALSE(ParseBypassList(list, bypass));
        EXPECT_TRUE(bypass.local);  // left as it was
    }
}

}  // namespace
