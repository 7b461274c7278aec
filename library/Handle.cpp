#include "library/Handle.h"

#include <new>

namespace Vantrel {

CHandle::~CHandle()
{
    Close();
}

HRESULT CHandle::OnStatusCallback(HINTERNET, DWORD, LPVOID, DWORD)
{
    return S_FALSE;
}

HRESULT CHandle::OnOperationComplete(HRESULT, HINTERNET, DWORD, LPVOID, DWORD)
{
    return E_NOTIMPL;
}

void CHandle::Close() noexcept
{
    // One exchange, so that a cancel racing the destructor cannot close the handle twice.
    if (HINTERNET hInternet = m_hInternet.exchange(nullptr)) {
        WinHttpCloseHandle(hInternet);
    }
}

namespace {

// Runs one call of the object's handlers on a platform thread; an exception becomes the
// HRESULT that ends the exchange.
template <typename Call>
HRESULT CallWithoutThrowing(Call&& call) noexcept
{
    try {
        return call();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace

// Runs on the platform's callback threads (asynchronous session) or on the caller's thread
// inside a blocking call. Takes no lock and keeps no state.
void CHandle::StatusCallbackThunk(HINTERNET hInternet, DWORD_PTR dwContext, DWORD dwInternetStatus,
                                  LPVOID lpvStatusInformation, DWORD dwStatusInformationLength)
{
    if (dwContext == 0) {
        return;  // no object was named for this handle
    }
    CHandle* pObject = reinterpret_cast<CHandle*>(dwContext);
    const HRESULT hr = CallWithoutThrowing([&] {
        return pObject->OnStatusCallback(hInternet, dwInternetStatus, lpvStatusInformation,
                                         dwStatusInformationLength);
    });
    if (hr < 0) {
        // The result of the completion is not looked at; an exception from it is swallowed
        // here, as there is nobody left to report it to.
        CallWithoutThrowing([&] {
            return pObject->OnOperationComplete(ExchangeResult(hr), hInternet, dwInternetStatus,
                                                lpvStatusInformation, dwStatusInformationLength);
        });
    }
}

}  // namespace Vantrel
