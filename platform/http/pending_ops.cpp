// Placeholder until the engine lands: the exchange operations validate their handle
// and fail with ERROR_NOT_SUPPORTED. Removed with the engine.
#include "platform/http/engine.h"
#include "platform/http/handle_table.h"
#include "platform/http/request.h"
#include "platform/kernel.h"

namespace vantrel::http {
// These satisfy the calls the engine and the handle code make on a request. No transfer is started
// here, so there is nothing to pause, abort or release.
void Request::EndClose() {}
void Request::IoStart(Engine&, const std::shared_ptr<Request>&) {}
void Request::IoUnpause(std::uint64_t) {}
void Request::IoAbort(Engine&, std::uint64_t) {}
void Request::IoRelease(Engine&) {}
void Request::IoTransferDone(Engine&, CURLcode) {}
// False tells the engine that no timer runs for this request.
bool Request::IoCheckTimeout(Engine&, std::chrono::steady_clock::time_point) { return false; }
void Request::IoConnectionClosed() {}
bool ValidProxySettings(const std::wstring&, const std::wstring&) { return true; }
}  // namespace vantrel::http

using namespace vantrel::http;

namespace {
BOOL NotYet(HINTERNET request) {
    // A failed lookup returns before the next line, so ERROR_NOT_SUPPORTED is reported only for a
    // handle that is a request.
    if (!FindHandleOf<Request>(request, HandleKind::Request)) return FALSE;
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}
}  // namespace

// The output parameters stay unnamed because none is written: after FALSE a caller's count or
// buffer holds what it held before.
BOOL WinHttpSendRequest(HINTERNET r, LPCWSTR, DWORD, LPVOID, DWORD, DWORD, DWORD_PTR) { return NotYet(r); }
BOOL WinHttpWriteData(HINTERNET r, LPCVOID, DWORD, LPDWORD) { return NotYet(r); }
BOOL WinHttpReceiveResponse(HINTERNET r, LPVOID) { return NotYet(r); }
BOOL WinHttpQueryHeaders(HINTERNET r, DWORD, LPCWSTR, LPVOID, LPDWORD, LPDWORD) { return NotYet(r); }
BOOL WinHttpQueryAuthSchemes(HINTERNET r, LPDWORD, LPDWORD, LPDWORD) { return NotYet(r); }
BOOL WinHttpSetCredentials(HINTERNET r, DWORD, DWORD, LPCWSTR, LPCWSTR, LPVOID) { return NotYet(r); }
BOOL WinHttpQueryDataAvailable(HINTERNET r, LPDWORD) { return NotYet(r); }
BOOL WinHttpReadData(HINTERNET r, LPVOID, DWORD, LPDWORD) { return NotYet(r); }
