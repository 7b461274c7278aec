/// @file
/// The blocking driver: a whole exchange as one call on the caller's thread, for a request on a
/// session opened without WINHTTP_FLAG_ASYNC.
#pragma once

#include <string>

#include "library/AsyncDownloader.h"

namespace Vantrel {

/// Both calls run on the owner's thread and block it to the end of the exchange, speed-limit
/// pauses included. The informational notifications reach OnStatusCallback on the calling
/// thread, from inside them. After either returns, the object may be destroyed or
/// used for the next transfer (Close, settings, Initialize).
class CSyncDownloader : public CAsyncDownloader {
public:
    /// Detaches from the notification routing before the base's destructor begins, so that a
    /// callback still running on another thread never meets an object half torn down.
    ~CSyncDownloader() override { DetachFromNotifications(); }

    /// SendRequestSyncEx with the text of BuildRequestHeaders.
    virtual HRESULT SendRequestSync(LPVOID pOptionalData, DWORD dwOptionalDataSize);
    /// Sends, writes the body, receives the response, answers 401 and 407, reads the body into
    /// the download file or m_ResponseBody; releases the resources in every outcome and deletes
    /// the download file on failure.
    virtual HRESULT SendRequestSyncEx(LPVOID pOptionalData, DWORD dwOptionalDataSize,
                                      const std::wstring& sHeaders);
};

}  // namespace Vantrel
