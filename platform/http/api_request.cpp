// WinHTTP exchange operations: each finds its request and hands over.
#include "platform/http/handle_table.h"
#include "platform/http/request.h"
#include "platform/kernel.h"
#include "platform/winhttp.h"

using namespace vantrel::http;

namespace {
// Passes each call of a WinHTTP exchange to the Request behind its handle and returns that
// method's answer. In WinHTTP's usual order a request is sent, its body written, the response
// received, and then headers and data are read. A handle that yields no Request gives FALSE, with
// no error set here. The shared_ptr from the lookup keeps the request alive until the call
// returns, even if the handle is closed meanwhile.
std::shared_ptr<Request> FindRequest(HINTERNET handle) {
    return FindHandleOf<Request>(handle, HandleKind::Request);
}
}  // namespace

BOOL WinHttpSendRequest(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional,
                        DWORD optionalLength, DWORD totalLength, DWORD_PTR context) {
    auto r = FindRequest(request);
    return r ? r->Send(headers, headersLength, optional, optionalLength, totalLength, context) : FALSE;
}

BOOL WinHttpWriteData(HINTERNET request, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten) {
    auto r = FindRequest(request);
    return r ? r->Write(buffer, bytesToWrite, bytesWritten) : FALSE;
}

BOOL WinHttpReceiveResponse(HINTERNET request, LPVOID reserved) {
    auto r = FindRequest(request);
    if (!r) return FALSE;
    // Tested after the lookup, so a bad handle is reported ahead of a bad argument.
    if (reserved) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return r->Receive();
}

BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR name, LPVOID buffer,
                         LPDWORD bufferLength, LPDWORD index) {
    auto r = FindRequest(request);
    return r ? r->QueryHeaders(infoLevel, name, buffer, bufferLength, index) : FALSE;
}

BOOL WinHttpQueryAuthSchemes(HINTERNET request, LPDWORD supportedSchemes, LPDWORD firstScheme,
                             LPDWORD authTarget) {
    auto r = FindRequest(request);
    return r ? r->QueryAuthSchemes(supportedSchemes, firstScheme, authTarget) : FALSE;
}

BOOL WinHttpSetCredentials(HINTERNET request, DWORD authTargets, DWORD authScheme, LPCWSTR userName,
                           LPCWSTR password, LPVOID authParams) {
    auto r = FindRequest(request);
    if (!r) return FALSE;
    // Extra parameters are refused rather than ignored, and the credentials then never reach the
    // request.
    if (authParams) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return r->SetCredentials(authTargets, authScheme, userName, password);
}

BOOL WinHttpQueryDataAvailable(HINTERNET request, LPDWORD bytesAvailable) {
    auto r = FindRequest(request);
    return r ? r->QueryDataAvailable(bytesAvailable) : FALSE;
}

BOOL QueryRequestAtOpenedOrigin(HINTERNET request, LPBOOL atOrigin) {
    auto r = FindRequest(request);
    return r ? r->QueryAtOpenedOrigin(atOrigin) : FALSE;
}

BOOL WinHttpReadData(HINTERNET request, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead) {
    auto r = FindRequest(request);
    // The caller's buffer and count pointer go through untouched; checking them is left to
    // Request::Read.
    return r ? r->Read(buffer, bytesToRead, bytesRead) : FALSE;
}
