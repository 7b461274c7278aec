// Small helpers shared by the request's I/O-thread files (request_io.cpp,
// request_timers_redirects.cpp, request_callbacks.cpp).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/wintypes.h"

namespace vantrel::http::io {

using Clock = std::chrono::steady_clock;

bool IsRedirect(DWORD status);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
// Host of an absolute URL, lower case; "" when it cannot be parsed.
std::string UrlHost(const std::string& url);
// "scheme://host:port" of an absolute URL (lower case, the default port filled in); ""
// when it cannot be parsed. Server credentials belong to one origin.
std::string UrlOrigin(const std::string& url);
// The one same-origin rule: whether url, as curl parses it to connect, is at origin (a
// UrlOrigin, "" for a URL that did not parse, which nothing is at). It guards server
// credentials and the caller's Authorization and Cookie lines.
bool AtOrigin(const std::string& origin, const std::string& url);
std::wstring Wide(const std::string& s);

}  // namespace vantrel::http::io
