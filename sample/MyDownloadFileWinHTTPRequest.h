// The sample's request class: every status notification becomes a line in the dialog's status
// box, and the end of an asynchronous transfer is posted to the dialog as WM_DOWNLOAD_COMPLETE.
#pragma once

#include <string>

#include "library/Vantrel.h"
#include "sample/framework/WinDefs.h"

// Posted to the main dialog when an asynchronous transfer ends; lParam is its HRESULT.
constexpr UINT WM_DOWNLOAD_COMPLETE = WM_APP + 1;
// Posted to the main dialog after the last notification of a closed request handle (its
// HANDLE_CLOSING) has been logged; lParam is the handle. Nothing of that handle follows.
constexpr UINT WM_REQUEST_HANDLE_CLOSED = WM_APP + 2;

class CMyDownloadFileWinHTTPRequest : public Vantrel::CSyncDownloader {
public:
    // Logs the notification, then hands it to the handler of CAsyncDownloader's dispatch.
    HRESULT OnStatusCallback(HINTERNET hInternet, DWORD dwInternetStatus, LPVOID lpvStatusInformation,
                             DWORD dwStatusInformationLength) override;
    // Releases the transfer's files and buffers, deletes the download file unless hr is 0,
    // and posts WM_DOWNLOAD_COMPLETE with hr to the main window. Returns S_OK.
    HRESULT OnOperationComplete(HRESULT hr, HINTERNET hInternet, DWORD dwInternetStatus,
                                LPVOID lpvStatusInformation, DWORD dwStatusInformationLength) override;

    // The status line of one notification, with the text's own line feed.
    static std::string FormatStatusLine(HINTERNET hInternet, DWORD dwInternetStatus, LPVOID lpvStatusInformation,
                                        DWORD dwStatusInformationLength);

    // Stores the chunk as the base does; with m_bKeepStoredOnFailure a failure then keeps the
    // bytes stored, so that the console's next try resumes at the file's size.
    HRESULT StoreReceivedData(const BYTE* pData, DWORD dwSize) override;
    // Judges the status as the base does, and keeps the answer's Retry-After for the console.
    HRESULT CheckStatusCode() override;
    // Set by the console before a transfer that it may try again (its dialog's thread).
    bool m_bKeepStoredOnFailure = false;
    // The last final answer's Retry-After ("" when none); written at its status check, read on
    // the dialog's thread once the transfer has ended.
    std::string m_sRetryAfter;
};
