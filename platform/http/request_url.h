// What a request is opened on, as the URL handed to libcurl: built from the connection's
// server name and port, the secure flag and the object name.
#pragma once

#include <string>

#include "platform/wintypes.h"

namespace vantrel::http {

// Whether serverName may be given to WinHttpConnect: a DNS name, an IPv4 literal or an
// unbracketed IPv6 literal. Anything that would read as another part of a URL (user
// information, a path, a query, a fragment, a port), whitespace or control characters are
// refused, so the host that is connected to is always the one named.
bool ValidServerName(const std::wstring& serverName);

// The object name as it goes on the request line: UTF-8, with what a URL may not carry
// percent-encoded, and without a fragment (a fragment never leaves the client).
std::string EscapeObjectName(const wchar_t* objectName);

// "http(s)://host:port/object" for a lower-case host (IPv6 in brackets), the port filled in
// (INTERNET_DEFAULT_PORT: the scheme's) and an object name from EscapeObjectName.
std::string RequestUrl(bool secure, const std::string& host, INTERNET_PORT port, const std::string& object);

}  // namespace vantrel::http
