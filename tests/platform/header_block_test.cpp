// What a response header block is, where its Location leads, whether its body shows its
// end, and whether a request's header text announces an empty body; each from a table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/header_block.h"
#include "platform/http/limits.h"

namespace {

using namespace vantrel::http;

// Feeds literal header lines, statuses and URLs to functions that work on plain values, so no
// server is needed. AddHeaderLine builds a ResponseBlock line by line. The later tests start from
// parts of such a block, a status for ClassifyBlock or header lines for BodyIsDelimited and
// RedirectTargetOf, while HasEmptyLength takes raw request text. The tests share no state, and
// each loop names its row in the trace, so a failure points at the row.
TEST(HeaderBlock, LinesMakeABlock) {
    struct Case {
        std::vector<std::string> lines;
        // At most three digits are read: 2000 gives 200, and 20x stops at the x and gives 20.
        // Without a number or a status line it stays 0.
        DWORD status;
        const char* version;
        // Spaces inside the text are kept, but when the number is not followed by a space, as in
        // 2000 or 20x, the rest of the line is dropped.
        const char* statusText;
        std::vector<std::string> headers;
    };
    const Case cases[] = {
        {{"HTTP/1.1 200 OK", "Content-Length: 5"}, 200, "HTTP/1.1", "OK", {"Content-Length: 5"}},
        {{"garbage before", "HTTP/1.1 404 Not Found"}, 404, "HTTP/1.1", "Not Found", {}},
        {{"http/1.0 301 Moved  Here"}, 301, "http/1.0", "Moved  Here", {}},
        {{"HTTP/1.1 200"}, 200, "HTTP/1.1", "", {}},
        {{"HTTP/1.1 2000 Big"}, 200, "HTTP/1.1", "", {}},
        {{"HTTP/1.1 20x OK"}, 20, "HTTP/1.1", "", {}},
        {{"HTTP/1.1"}, 0, "HTTP/1.1", "", {}},
        {{"HTTP/2 204 "}, 204, "HTTP/2", "", {}},
        {{"HTTP/1.1 200 OK", "X-A: one", " two", "\tthree"}, 200, "HTTP/1.1", "OK", {"X-A: one two three"}},
        // A continuation with nothing to continue is a line of its own.
        {{"HTTP/1.1 200 OK", " lone"}, 200, "HTTP/1.1", "OK", {" lone"}},
        {{"HTTP/1.1 200 OK", "", "A: b"}, 200, "HTTP/1.1", "OK", {"A: b"}},
        {{" HTTP/1.1 200 OK"}, 0, "", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.front());
        ResponseBlock b;
        // Order matters, because a line that opens with a space or tab is joined to the one before
        // it, with a single space at the joint.
        for (const auto& l : c.lines) AddHeaderLine(b, l);
        EXPECT_EQ(b.status, c.status);
        EXPECT_EQ(b.version, c.version);
        EXPECT_EQ(b.statusText, c.statusText);
        EXPECT_EQ(b.lines, c.headers);
    }
}

TEST(HeaderBlock, KindOfABlock) {
    struct Case {
        const char* name;
        DWORD status;
        BlockContext context;
        BlockKind kind;
    };
    // Base for the redirect rows: redirects on, a target present, no change of scheme. The copies
    // below vary it a field at a time, so a different result can be laid to that field.
    BlockContext follow;
    follow.redirectsAllowed = true;
    follow.url = "http://a.test:80/";
    follow.redirectUrl = "http://b.test/x";
    BlockContext noTarget = follow;
    noTarget.redirectUrl.clear();
    BlockContext disabled = follow;
    disabled.redirectsAllowed = false;
    BlockContext downgrade = follow;
    downgrade.url = "https://a.test:443/";
    BlockContext downgradeAlways = downgrade;
    downgradeAlways.downgradeAllowed = true;
    BlockContext upgrade = follow;
    upgrade.redirectUrl = "https://b.test/x";
    // Still allows redirects and has a target, so the CONNECT 302 row shows that inCONNECT
    // outranks a redirect.
    BlockContext connect = follow;
    connect.inConnect = true;
    BlockContext probe;
    probe.probeSent = true;
    BlockContext serverAuth;
    serverAuth.serverAuthOn = true;
    BlockContext proxyAuth;
    proxyAuth.proxyAuthOn = true;
    // With both flags set a 401 is Provisional, so having sent a probe does not hide the
    // challenge.
    BlockContext probeAuth = serverAuth;
    probeAuth.probeSent = true;
    // A 401 is provisional only with server authentication on and a 407 only with proxy
    // authentication on, so the crossed rows are Final. A target at hand does not make 300, 304,
    // 305 or 306 a redirect.
    const Case cases[] = {
        {"200", 200, {}, BlockKind::Final},
        {"100", 100, {}, BlockKind::Informational},
        {"103", 103, follow, BlockKind::Informational},
        {"199", 199, {}, BlockKind::Informational},
        {"CONNECT 200", 200, connect, BlockKind::ConnectAnswer},
        {"CONNECT 407", 407, connect, BlockKind::ConnectAnswer},
        {"CONNECT 302", 302, connect, BlockKind::ConnectAnswer},
        {"probe 200", 200, probe, BlockKind::ProbeAnswer},
        {"probe 299", 299, probe, BlockKind::ProbeAnswer},
        {"probe 401 with auth", 401, probeAuth, BlockKind::Provisional},
        {"probe 302", 302, probe, BlockKind::Final},
        {"401 with server auth", 401, serverAuth, BlockKind::Provisional},
        {"401 without", 401, {}, BlockKind::Final},
        {"401 with proxy auth only", 401, proxyAuth, BlockKind::Final},
        {"407 with proxy auth", 407, proxyAuth, BlockKind::Provisional},
        {"407 with server auth only", 407, serverAuth, BlockKind::Final},
        {"301", 301, follow, BlockKind::Redirect},
        {"302", 302, follow, BlockKind::Redirect},
        {"303", 303, follow, BlockKind::Redirect},
        {"307", 307, follow, BlockKind::Redirect},
        {"308", 308, follow, BlockKind::Redirect},
        {"300", 300, follow, BlockKind::Final},
        {"304", 304, follow, BlockKind::Final},
        {"305", 305, follow, BlockKind::Final},
        {"306", 306, follow, BlockKind::Final},
        {"302 without a target", 302, noTarget, BlockKind::Final},
        {"302 with redirects off", 302, disabled, BlockKind::Final},
        {"302 https to http", 302, downgrade, BlockKind::Final},
        {"302 https to http, always", 302, downgradeAlways, BlockKind::Redirect},
        {"302 http to https", 302, upgrade, BlockKind::Redirect},
        {"0", 0, follow, BlockKind::Final},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ClassifyBlock(c.status, c.context), c.kind);
    }
}

TEST(HeaderBlock, BodyShowsItsEnd) {
    struct Case {
        std::vector<std::string> lines;
        bool delimited;
    };
    // The first Content-Length or Transfer-Encoding line decides, in any letter case: 99999 ahead
    // of chunked gives false, the reverse order true. A repeated value such as 5, 5 counts, a word
    // does not, and a space before the colon keeps the line from matching.
    const Case cases[] = {
        {{}, false},
        {{"Content-Type: text/html"}, false},
        {{"Content-Length: 0"}, true},
        {{"Content-Length: 1000"}, true},
        {{"Content-Length: 1001"}, false},
        {{"content-length:  12 "}, true},
        {{"Content-Length: 5, 5"}, true},
        {{"Content-Length: five"}, false},
        {{"Transfer-Encoding: chunked"}, true},
        {{"transfer-encoding: gzip"}, true},
        {{"Content-Length: 99999", "Transfer-Encoding: chunked"}, false},  // the first one decides
        {{"Transfer-Encoding: chunked", "Content-Length: 99999"}, true},
        {{"Content-Length : 5"}, false},
        {{"NoColon", "Content-Length: 5"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.empty() ? "(none)" : c.lines.front());
        // The limit is inclusive: a length of 1000 counts, while 1001 does not, although the
        // header announces its end.
        EXPECT_EQ(BodyIsDelimited(c.lines, 1000), c.delimited);
    }
}

TEST(HeaderBlock, WhereALocationLeads) {
    struct Case {
        const char* base;
        std::vector<std::string> lines;
        const char* url;
        // Tells a refused Location from an absent or blank one: both give an empty URL, but only
        // the refused one sets this.
        bool unusable;
    };
    // The value alone is one character over kMaxUrlLength, the slash plus that many letters, so it
    // is too long even before it is joined to the base.
    const std::string huge = "Location: /" + std::string(kMaxUrlLength, 'a');
    // Relative targets resolve against the base, so next under /dir/page gives /dir/next, and an
    // explicit :80 stays. User and password are cut out, a space becomes %20 and the fragment is
    // kept. The first Location decides even when blank, so /later is not used.
    const Case cases[] = {
        {"http://a.test:80/dir/page", {"Location: /x"}, "http://a.test:80/x", false},
        {"http://a.test:80/dir/page", {"Location: next"}, "http://a.test:80/dir/next", false},
        {"http://a.test:80/dir/page", {"location:\t https://b.test/y?q=1 \t"}, "https://b.test/y?q=1", false},
        {"http://a.test:80/", {"Location: //c.test/z"}, "http://c.test/z", false},
        {"http://a.test:80/", {"Location: http://user:pw@c.test/"}, "http://c.test/", false},
        {"http://a.test:80/", {"Location: http://user@c.test/"}, "http://c.test/", false},
        {"http://a.test:80/", {"Location: /a b"}, "http://a.test:80/a%20b", false},
        {"http://a.test:80/", {"Location: /x#frag"}, "http://a.test:80/x#frag", false},
        {"http://a.test:80/", {"Location: /one", "Location: /two"}, "http://a.test:80/one", false},
        {"http://a.test:80/", {"X-Location: /no", "Location: /yes"}, "http://a.test:80/yes", false},
        {"http://a.test:80/", {"Location:"}, "", false},
        {"http://a.test:80/", {"Location:  \t "}, "", false},
        {"http://a.test:80/", {"Location:", "Location: /later"}, "", false},
        {"http://a.test:80/", {}, "", false},
        {"http://a.test:80/", {"Location: ftp://c.test/f"}, "", true},
        {"http://a.test:80/", {"Location: file:///etc/passwd"}, "", true},
        {"http://a.test:80/", {"Location: javascript:alert(1)"}, "", true},
        {"http://a.test:80/", {"Location: http://"}, "", true},
        {"http://a.test:80/", {huge}, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.empty() ? std::string("(none)") : c.lines.front().substr(0, 60));
        const RedirectTarget t = RedirectTargetOf(c.base, c.lines);
        EXPECT_EQ(t.url, c.url);
        EXPECT_EQ(t.unusable, c.unusable);
    }
}

TEST(HeaderBlock, RequestAnnouncesAnEmptyBody) {
    struct Case {
        const char* text;
        bool empty;
    };
    // Only a single 0 counts, with spaces or tabs allowed around it, so 00 does not. The first
    // Content-Length decides: 10 followed by 0 gives false.
    const Case cases[] = {
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", true},
        {"POST / HTTP/1.1\r\ncontent-length:\t0 \r\n\r\n", true},
        {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n", false},
        {"POST / HTTP/1.1\r\nContent-Length: 00\r\n\r\n", false},
        {"POST / HTTP/1.1\r\nContent-Length: 10\r\nContent-Length: 0\r\n\r\n", false},
        {"POST / HTTP/1.1\r\nHost: a\r\n\r\n", false},
        {"Content-Length: 0\r\n\r\n", false},  // the request line is no header
        {"POST / HTTP/1.1\r\nX-Content-Length: 0\r\n\r\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(HasEmptyLength(c.text), c.empty);
    }
}

}  // namespace
