#include "library/Handle.h"

#include <new>

#include "library/AsyncDownloader.h"
#include "library/Dispatch.h"

namespace Vantrel {

CHandle::CHandle()
{
    detail::RegisterObject(this);
}

CHandle::~CHandle()
{
    detail::DetachObject(this);  // a request object has detached already, in its own destructor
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
// inside a blocking call. Holds the dispatch list's lock only to look the object up and to
// count the call; the object's handlers run without it.
void CHandle::StatusCallbackThunk(HINTERNET hInternet, DWORD_PTR dwContext, DWORD dwInternetStatus,
                                  LPVOID lpvStatusInformation, DWORD dwStatusInformationLength)
{
    if (dwContext == 0) {
        return;  // no object was named for this handle
    }
    CHandle* pObject = reinterpret_cast<CHandle*>(dwContext);
    std::uint64_t nSerial = 0;
    if (!detail::BeginCallback(pObject, hInternet, dwInternetStatus, nSerial)) {
        return;  // the object is being destroyed or has gone
    }
    if (dwInternetStatus == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && lpvStatusInformation != nullptr &&
        dwStatusInformationLength >= sizeof(DWORD)) {
        // Kept for the failure's text before any override sees it.
        if (auto* pRequest = dynamic_cast<CAsyncDownloader*>(pObject)) {
            pRequest->NoteSecureFailure(*static_cast<const DWORD*>(lpvStatusInformation));
        }
    }
    {
        // Tells this call whether the object was destroyed while it ran (the owner may delete
        // it from inside its own callback); then nothing of it may be touched.
        detail::CCallbackFrame frame(pObject, true);
        const HRESULT hr = CallWithoutThrowing([&] {
            return pObject->OnStatusCallback(hInternet, dwInternetStatus, lpvStatusInformation,
                                             dwStatusInformationLength);
        });
        // Most notifications (every READ_COMPLETE among them) end here: the cast below is
        // for a failure and for HANDLE_CLOSING only.
        const bool bFollowUp = hr < 0 || dwInternetStatus == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING;
        if (bFollowUp && !frame.Destroyed()) {
            auto* pRequest = dynamic_cast<CAsyncDownloader*>(pObject);
            // The result of the completion is not looked at; an exception from it is
            // swallowed here, as there is nobody left to report it to.
            if (hr < 0) {
                CallWithoutThrowing([&] {
                    return pRequest != nullptr
                               ? pRequest->EndExchange(ExchangeResult(hr), hInternet,
                                                       dwInternetStatus, lpvStatusInformation,
                                                       dwStatusInformationLength)
                               : pObject->OnOperationComplete(ExchangeResult(hr), hInternet,
                                                              dwInternetStatus,
                                                              lpvStatusInformation,
                                                              dwStatusInformationLength);
                });
            } else if (pRequest != nullptr &&
                       dwInternetStatus == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
                CallWithoutThrowing([&] {
                    pRequest->OnRequestHandleClosing(hInternet, dwInternetStatus,
                                                     lpvStatusInformation,
                                                     dwStatusInformationLength);
                    return S_OK;
                });
            }
        }
    }
    detail::EndCallback(pObject, nSerial, hInternet, dwInternetStatus);
}

}  // namespace Vantrel
