// What a response header block is and where it leads: judged from the block's own lines
// and the few facts of the request that matter, with no lock and no curl callback involved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wintypes.h"

namespace vantrel::http {

// One response header block as received.
struct ResponseBlock {
    DWORD status = 0;
    std::string version;     // "HTTP/1.1"
    std::string statusText;  // "OK"
    std::string statusLine;
    std::vector<std::string> lines;  // "Name: value", without line ends
    std::size_t bytes = 0;           // as it came on the wire
};

// Takes one line of a block, without its line end, into block: the status line (lines
// before it that do not start with "HTTP/" are passed over), a folded continuation, or a
// header line. An empty line is the caller's to judge.
void AddHeaderLine(ResponseBlock& block, std::string_view line);

enum class BlockKind {
    ConnectAnswer,   // the proxy's answer to CONNECT
    Informational,   // 1xx
    ProbeAnswer,     // the 2xx answer to an empty auth probe: curl sends the body next
    Provisional,     // a 401/407 that curl may answer itself
    Redirect,        // a 3xx that is followed
    Final,           // the exchange's response
};

// What the request says about a block that has just ended.
struct BlockContext {
    bool inConnect = false;       // a CONNECT went out and this is its answer
    bool probeSent = false;       // the last request out was an empty auth probe
    bool serverAuthOn = false;    // the transfer carries server credentials
    bool proxyAuthOn = false;     // ... proxy credentials
    bool redirectsAllowed = false;  // redirects not disabled, the policy not "never"
    bool downgradeAllowed = false;  // the policy is "always": https may lead to http
    std::string url;              // the URL the block answers
    std::string redirectUrl;      // the block's resolved Location; "" when none
};

BlockKind ClassifyBlock(DWORD status, const BlockContext& context);

// Whether the body's end shows without the server closing: chunked (any Transfer-Encoding)
// framing, or a first Content-Length that parses and is at most passable.
bool BodyIsDelimited(const std::vector<std::string>& lines, std::uint64_t passable);

// A Location value resolved against the URL it came from; "" when it is no http(s) URL or
// is longer than kMaxUrlLength. User name, password and login options in it are dropped: a
// server never chooses the credentials we send, and they are not shown in the REDIRECT
// notification either.
std::string ResolveLocation(const std::string& base, const std::string& location);

struct RedirectTarget {
    std::string url;       // resolved; "" when the block names no usable place
    bool unusable = false;  // a Location was given but names nothing that can be followed
};

// The first Location line of a block, resolved against base. An empty Location names no
// place (the 3xx is then the final response); one that does not resolve is unusable.
RedirectTarget RedirectTargetOf(const std::string& base, const std::vector<std::string>& lines);

// Whether a request's header text (as sent, CRLF line ends) announces an empty body: its
// first Content-Length line says "0".
bool HasEmptyLength(std::string_view requestHeaders);

}  // namespace vantrel::http
