// Extra header text: what is split into lines and what must be refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/header_check.h"

namespace {

using vantrel::http::ParseExtraHeaders;

struct Good {
    std::wstring text;
    std::vector<std::string> lines;
};

const Good kGood[] = {
    {L"X-One: 1", {"X-One: 1"}},
    {L"X-One: 1\r\n", {"X-One: 1"}},
    {L"X-One: 1\r\nX-Two:2\nX-Three:   3  \t", {"X-One: 1", "X-Two: 2", "X-Three: 3"}},
    {L"Range: bytes=100-\r\n\r\n", {"Range: bytes=100-"}},
    {L"\r\nX-A: a\n\nX-B: b\r\n", {"X-A: a", "X-B: b"}},
    {L"X-Empty:", {"X-Empty:"}},
    {L"X-Empty:   \r\n", {"X-Empty:"}},
    {L"X-Colons: a:b: c", {"X-Colons: a:b: c"}},
    {L"!#$%&'*+-.^_`|~09azAZ: v", {"!#$%&'*+-.^_`|~09azAZ: v"}},
    {L"X-Tab: a\tb", {"X-Tab: a\tb"}},
    {L"X-Utf8: caf\u00e9 \u20ac \U0001F600", {"X-Utf8: caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"}},
    // A code point that narrows to LF by truncation must stay harmless.
    {L"X-Wide: a\u010ab", {"X-Wide: a\xc4\x8a" "b"}},
    {L"", {}},
};

TEST(HeaderCheck, SplitsIntoLines) {
    for (const auto& g : kGood) {
        SCOPED_TRACE(testing::Message() << "text " << testing::PrintToString(g.text));
        std::vector<std::string> lines;
        ASSERT_TRUE(ParseExtraHeaders(g.text, lines));
        EXPECT_EQ(lines, g.lines);
    }
}

TEST(HeaderCheck, RefusesWhatCouldInjectOrIsNotAHeader) {
    const std::wstring bad[] = {
        L"X-A: a\rX-Injected: 1",        // lone CR inside a line
        L"X-A: a\r",                     // lone CR at the end
        L"X-A: a\r\rX-B: b",
        std::wstring(L"X-A: a\0b", 8),   // NUL
        std::wstring(L"X-A: a\r\n\0", 9),
        L"NoColonHere",
        L"X-A: a\r\nno colon",
        L": value",                      // no name
        L"X A: value",                   // space in the name
        L"X-A : value",                  // space before the colon
        L" X-A: value",                  // a folded continuation
        L"\tX-A: value",
        L"X-A: a\r\n folded",
        L"X(A): v",
        L"X-\u00e9: v",                   // non-ASCII name
        L"X-A: ok\nGET / HTTP/1.1",       // a request line smuggled in
        L"X-A: a\x01" L"b",                // other control characters in a value
        L"X-A: \x1b[31mred",
        L"X-A: a\x7f",
        L"X-A: a\x0b" L"b",
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(testing::Message() << "text " << testing::PrintToString(text));
        std::vector<std::string> lines{"kept"};
        EXPECT_FALSE(ParseExtraHeaders(text, lines));
        EXPECT_EQ(lines, std::vector<std::string>{"kept"});  // nothing half-added
    }
}

TEST(HeaderCheck, ControlCharacters) {
    const struct {
        std::wstring text;
        bool control;
    } cases[] = {
        {L"", false},
        {L"plain text", false},
        {L"a\tb", false},  // HTAB is allowed in a header value
        {L"caf\u00e9 \u0085", false},
        {L"a\rb", true},
        {L"a\nb", true},
        {std::wstring(L"a\0b", 3), true},
        {L"\x01", true},
        {L"\x1f", true},
        {L"\x7f", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "text " << testing::PrintToString(c.text));
        EXPECT_EQ(vantrel::http::HasControlChar(c.text), c.control);
    }
}

TEST(HeaderCheck, AppendsToWhatIsThere) {
    std::vector<std::string> lines{"Host: h"};
    ASSERT_TRUE(ParseExtraHeaders(L"X-A: a", lines));
    EXPECT_EQ(lines, (std::vector<std::string>{"Host: h", "X-A: a"}));
}

}  // namespace
