/// @file
/// The owning WinHTTP handle and the routing of status notifications to the objects that own
/// request handles.
#pragma once

#include <atomic>

#include "library/HResult.h"
#include "platform/winhttp.h"

namespace Vantrel {

/// The owner of one WinHTTP handle (m_hInternet), closed by Close or the destructor, and the
/// receiver of the status notifications of the request handles it owns (OnStatusCallback,
/// OnOperationComplete, reached through StatusCallbackThunk). Not copyable, not movable: the
/// notifications find the object by its address.
class CHandle {
public:
    /// Lists the object among those that StatusCallbackThunk may reach.
    CHandle();
    /// Takes the object out of the thunk's reach (waiting for a callback of it that runs on
    /// another thread, see CAsyncDownloader), then closes the handle as Close does.
    virtual ~CHandle();

    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;
    CHandle(CHandle&&) = delete;
    CHandle& operator=(CHandle&&) = delete;

    /// One notification for the handle; a negative result means the transfer has failed and
    /// must end (StatusCallbackThunk then calls OnOperationComplete). Default: S_FALSE.
    virtual HRESULT OnStatusCallback(HINTERNET hInternet, DWORD dwInternetStatus,
                                     LPVOID lpvStatusInformation, DWORD dwStatusInformationLength);
    /// Where an asynchronous transfer ends; hr is its outcome, the other values those of the
    /// notification that ended it. Default: E_NOTIMPL.
    virtual HRESULT OnOperationComplete(HRESULT hr, HINTERNET hInternet, DWORD dwInternetStatus,
                                        LPVOID lpvStatusInformation,
                                        DWORD dwStatusInformationLength);

    /// Closes the handle if one is held (result ignored); may be called any number of times.
    /// Any thread may call it, at any time, also while a handler of the object runs on another
    /// thread: it takes no lock, and closing a request handle is how a transfer is cancelled
    /// (the exchange then ends through its handlers with ERROR_WINHTTP_OPERATION_CANCELLED).
    void Close() noexcept;

    /// The one status callback installed on request handles. The context value is the address
    /// of the CHandle that owns the request; context 0 is dropped, and so is a context whose
    /// object is being destroyed or has gone. Never lets an exception out into the platform's
    /// thread. A negative result of OnStatusCallback ends the exchange: for a request object
    /// through its end of exchange (CAsyncDownloader::EndExchange), else OnOperationComplete.
    static void StatusCallbackThunk(HINTERNET hInternet, DWORD_PTR dwContext, DWORD dwInternetStatus,
                                    LPVOID lpvStatusInformation, DWORD dwStatusInformationLength);

    /// Owned; null when the object holds no handle. Atomic because a cancel closes it from the
    /// owner's thread while notification handlers read it on the platform's threads.
    std::atomic<HINTERNET> m_hInternet{nullptr};
};

}  // namespace Vantrel
