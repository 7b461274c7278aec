// What the examples share: a URL opened as a session and a connection, and the last line.
#pragma once

#include <cstdio>
#include <cwchar>
#include <string>

#include "library/Vantrel.h"

namespace example {

inline std::wstring Widen(const char* text)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring wide(size > 0 ? size : 1, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), size);
    wide.resize(std::wcslen(wide.c_str()));
    return wide;
}

// Where a URL leads: the session (flags: 0 for blocking calls, WINHTTP_FLAG_ASYNC for
// notifications) and the connection are open, and the request goes to path with flags.
struct Target {
    Vantrel::CSession session;
    Vantrel::CConnection connection;
    std::wstring path;
    DWORD flags = 0;

    HRESULT Open(const char* url, DWORD sessionFlags)
    {
        const std::wstring wideUrl = Widen(url);
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof(parts);
        parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = DWORD(-1);
        if (!WinHttpCrackUrl(wideUrl.c_str(), 0, 0, &parts)) {
            return Vantrel::HResultFromLastError();
        }
        path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
        flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
        // The default proxy is the http_proxy / https_proxy / no_proxy environment.
        const HRESULT hr = session.Initialize(L"vantrel-example/" VANTREL_VERSION_STRING,
                                              WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr,
                                              sessionFlags);
        if (hr < 0) {
            return hr;
        }
        const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
        return connection.Initialize(session, host.c_str(), parts.nPort);
    }
};

// The outcome on stderr, with the last HTTP status when there was one; the exit status.
inline int Report(const char* program, const Vantrel::CAsyncDownloader& request, HRESULT hr)
{
    bool bHasStatus = false;
    const DWORD dwStatus = request.GetLastStatusCode(bHasStatus);
    if (hr < 0) {
        std::fprintf(stderr, "%s: %s (0x%08X)", program, Vantrel::DescribeError(hr).c_str(),
                     static_cast<unsigned>(hr));
        if (bHasStatus) {
            std::fprintf(stderr, ", HTTP status %u", static_cast<unsigned>(dwStatus));
        }
        std::fprintf(stderr, "\n");
        return 1;
    }
    std::fprintf(stderr, "%s: HTTP status %u\n", program, static_cast<unsigned>(dwStatus));
    return 0;
}

}  // namespace example
