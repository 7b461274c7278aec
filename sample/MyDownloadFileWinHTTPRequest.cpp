/*
 * Turns each WinHTTP notification into one line of text, puts that line in the main dialog's
 * status box and passes the events that drive a transfer on to inherited handlers.
 * FormatStatusLine does the wording from its arguments alone, and OnStatusCallback calls it before
 * it locks the main window. The overrides of the transfer's steps run the base class first and
 * return its result unchanged; what they add is state for a later retry. OnOperationComplete
 * settles the files and then posts the result. Both ways to the dialog go through AfxLockMainWnd,
 * which comes back empty once the window is gone.
 */
#include "sample/MyDownloadFileWinHTTPRequest.h"

#include "sample/Format.h"
#include "sample/TestVantrelDlg.h"
#include "sample/framework/Afx.h"

namespace {
// The 32-bit number that the information block starts with.
DWORD ValueAt(LPVOID info) { return info ? *static_cast<const DWORD*>(info) : 0; }
// A null block stays null here, unlike in the helpers beside it; what is printed for it is up to
// the %ls conversion.
const wchar_t* WideAt(LPVOID info) { return static_cast<const wchar_t*>(info); }
// The block holds the handle itself, so it is dereferenced once. A null block gives a null handle,
// which OnStatusCallback can compare like any other.
const void* HandleAt(LPVOID info) { return info ? *static_cast<HINTERNET const*>(info) : nullptr; }
}  // namespace

// The status code alone decides how the untyped block is read: as a wide string, a 32-bit number,
// a handle or a WINHTTP_ASYNC_RESULT. A new case must take the reader that WinHTTP's contract
// names for that status, or the block is read as the wrong type. The order of the arguments must
// follow the conversions in the text, and it differs between cases: some put the handle before the
// number.
std::string CMyDownloadFileWinHTTPRequest::FormatStatusLine(HINTERNET hInternet, DWORD dwInternetStatus,
                                                            LPVOID lpvStatusInformation,
                                                            DWORD dwStatusInformationLength) {
    const void* h = hInternet;
    LPVOID info = lpvStatusInformation;
    std::string sStatus;
    switch (dwInternetStatus) {
    // This status and the next three pass text in the block: a host name while it is being
    // resolved, then an IP address.
    case WINHTTP_CALLBACK_STATUS_RESOLVING_NAME:
        sStatus = FormatText("Looking up the IP address of a server name:%ls, Handle:%p\n", {WideAt(info), h});
        break;
    case WINHTTP_CALLBACK_STATUS_NAME_RESOLVED:
        sStatus = FormatText("Successfully found the IP address of the server:%ls, Handle:%p\n", {WideAt(info), h});
        break;
    case WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER:
        sStatus = FormatText("Connecting to the server:%ls, Handle:%p\n", {WideAt(info), h});
        break;
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
        sStatus = FormatText("Successfully connected to the server:%ls, Handle:%p\n", {WideAt(info), h});
        break;
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
        sStatus = FormatText("Sending the information request to the server, Handle:%p\n", {h});
        break;
    // The block is a byte count. With 512 in it the line says "Data Sent:512"; a null block is
    // printed as 0.
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
        sStatus = FormatText("Successfully sent the information request to the server, Data Sent:%u, Handle:%p\n",
                             {ValueAt(info), h});
        break;
    case WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE:
        sStatus = FormatText("Waiting for the server to respond to a request, Handle:%p\n", {h});
        break;
    case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
        sStatus = FormatText("Successfully received a response from the server, Data Received:%u, Handle:%p\n",
                             {ValueAt(info), h});
        break;
    case WINHTTP_CALLBACK_STATUS_CLOSING_CONNECTION:
        sStatus = FormatText("Closing the connection to the server, Handle:%p\n", {h});
        break;
    case WINHTTP_CALLBACK_STATUS_CONNECTION_CLOSED:
        sStatus = FormatText("Successfully closed the connection to the server, Handle:%p\n", {h});
        break;
    // The line names the handle in the block, which for a new handle need not be the one the
    // callback was called with.
    case WINHTTP_CALLBACK_STATUS_HANDLE_CREATED:
        sStatus = FormatText("Handle created, Handle:%p\n", {HandleAt(info)});
        break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        sStatus = FormatText("Handle closing, Handle:%p\n", {HandleAt(info)});
        break;
    case WINHTTP_CALLBACK_STATUS_REDIRECT:
        sStatus = FormatText("An HTTP request is about to automatically redirect the request to %ls, Handle:%p\n",
                             {WideAt(info), h});
        break;
    case WINHTTP_CALLBACK_STATUS_INTERMEDIATE_RESPONSE:
        sStatus = FormatText(
            "Received an intermediate (100 level) status code message from the server, Handle:%p, Status:%u\n",
            {h, ValueAt(info)});
        break;
    // With an unknown authority and a wrong common name both flagged, the line speaks of the
    // common name, because that test comes later. When none of the tested flags is set, the text
    // stays empty; no other case returns an empty line.
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE: {
        // Each set flag replaces what an earlier one wrote: the line names the last of them.
        DWORD dwFlags = ValueAt(info);
        if (dwFlags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED)
            sStatus = FormatText("Certification revocation checking has been enabled, but the revocation check "
                                 "failed to verify whether a certificate has been revoked, Handle:%p\n",
                                 {h});
        if (dwFlags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT)
            sStatus = FormatText("SSL certificate is invalid, Handle:%p\n", {h});
        if (dwFlags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED)
            sStatus = FormatText("SSL certificate was revoked, Handle:%p\n", {h});
        if (dwFlags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA)
            sStatus = FormatText("The function is unfamiliar with the Certificate Authority that generated the "
                                 "server's certificate, Handle:%p\n",
                                 {h});
        if (dwFlags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
            sStatus = FormatText("SSL certificate common name (host name field) is incorrect, Handle:%p\n", {h});
        if (dwFlags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
            sStatus = FormatText(
                "SSL certificate date that was received from the server is bad. The certificate is expired, "
                "Handle:%p\n",
                {h});
        // This flag is bit 31, so a value that has it is negative when read as a signed LONG.
        if (static_cast<LONG>(dwFlags) < 0)
            sStatus = FormatText("The application experienced an internal error loading the SSL libraries, Handle:%p\n",
                                 {h});
        break;
    }
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        sStatus = FormatText("The response header has been received, Handle:%p\n", {h});
        break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        sStatus = FormatText("Data is available to be retrieved, Handle:%p, Data Available:%u\n", {h, ValueAt(info)});
        break;
    // Here the block is the data buffer, and the number of bytes read comes in the length
    // parameter. ValueAt would print the first bytes of the body as a number.
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        sStatus = FormatText("Data was successfully read from the server, Data Read:%u, Handle:%p\n",
                             {dwStatusInformationLength, h});
        break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
        sStatus = FormatText("Data was successfully written to the server, Data Written:%u, Handle:%p\n",
                             {ValueAt(info), h});
        break;
    // The block is a structure for this status, and its dwError is the error to show; a null block
    // is shown as error 0.
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        DWORD dwError = info ? static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError : 0;
        sStatus = FormatText("An error occurred while sending an HTTP request, Error:%u, Handle:%p\n", {dwError, h});
        break;
    }
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        sStatus = FormatText("The request completed successfully, Handle:%p\n", {h});
        break;
    // A status without a case still gives a line, with its code as eight hexadecimal digits: 0x10
    // is shown as 00000010.
    default:
        sStatus = FormatText("Unknown status:%08X, Handle:%p\n", {dwInternetStatus, h});
        break;
    }
    return sStatus;
}

// Logs first and dispatches last, so that a notification's line is in the box before its handler
// acts. AddStatusLine waits for the dialog's thread, so a lock taken before it would be held
// through that wait. The result is the handler's, or S_FALSE when no handler takes the status.
HRESULT CMyDownloadFileWinHTTPRequest::OnStatusCallback(HINTERNET hInternet, DWORD dwInternetStatus,
                                                        LPVOID lpvStatusInformation,
                                                        DWORD dwStatusInformationLength) {
    // Runs on the platform's callback threads (asynchronous) or inside the blocking calls on
    // the dialog's thread. No lock here: the dispatched handlers take m_Lock themselves.
    std::string sStatus =
        FormatStatusLine(hInternet, dwInternetStatus, lpvStatusInformation, dwStatusInformationLength);

    // Held for the whole notification: the dialog is not torn down while this handler runs.
    CMainWndRef mainWnd = AfxLockMainWnd();
    if (!mainWnd) {
        // The dialog is gone or closing, and its transfer has ended: nothing to log or to do.
        return S_FALSE;
    }
    // For a main window of another class the cast gives null: the line is dropped, but the
    // notification is still dispatched below.
    if (CTestVantrelDlg* pDlg = DYNAMIC_DOWNCAST(CTestVantrelDlg, mainWnd.get())) {
        // Hand-off: the dialog's thread appends the line; this thread waits until it is in.
        pDlg->AddStatusLine(sStatus);
    }
    // HANDLE_CLOSING is the last notification of a handle. The comparison limits the message to a
    // handle that reports its own closing, and posting after AddStatusLine means the line is
    // already in the box when the dialog handles it.
    if (dwInternetStatus == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING && HandleAt(lpvStatusInformation) == hInternet) {
        // Hand-off: the dialog learns that this handle's notifications are over.
        ::PostMessage(mainWnd.get()->m_hWnd, WM_REQUEST_HANDLE_CLOSED, 0, reinterpret_cast<LPARAM>(hInternet));
    }

    switch (dwInternetStatus) {
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        return OnHeadersAvailable(hInternet, dwInternetStatus, lpvStatusInformation, dwStatusInformationLength);
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        return OnReadComplete(hInternet, dwInternetStatus, lpvStatusInformation, dwStatusInformationLength);
    // One handler serves both statuses and can tell them apart by the status passed to it.
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        return OnSendOrWriteComplete(hInternet, dwInternetStatus, lpvStatusInformation, dwStatusInformationLength);
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        return OnRequestError(hInternet, dwInternetStatus, lpvStatusInformation, dwStatusInformationLength);
    default:
        return S_FALSE;
    }
}

// The flag goes up after the base call and also when that call failed, so that bytes of earlier
// chunks are covered too. This method does not raise it before a first chunk has come.
HRESULT CMyDownloadFileWinHTTPRequest::StoreReceivedData(const BYTE* pData, DWORD dwSize) {
    // Under m_Lock, held by the read step that calls it.
    HRESULT hr = CSyncDownloader::StoreReceivedData(pData, dwSize);
    if (m_bKeepStoredOnFailure) m_bKeepOnFailure = true;
    return hr;
}

// The base's verdict is returned as it is; whether the header query succeeds has no effect on it.
// The stored value is emptied on every call, so that an answer without the header does not leave
// an earlier answer's delay for the next retry.
HRESULT CMyDownloadFileWinHTTPRequest::CheckStatusCode() {
    // At the final headers, on the thread of the step, while the answer can still be asked.
    HRESULT hr = CSyncDownloader::CheckStatusCode();
    // The length is in bytes and leaves out the last element, which stays zero. A value too long
    // for the buffer makes the query fail and then counts as absent.
    WCHAR szValue[128] = {};
    DWORD dwLength = sizeof(szValue) - sizeof(WCHAR);
    m_sRetryAfter.clear();
    if (WinHttpQueryHeaders(m_hInternet, WINHTTP_QUERY_CUSTOM, L"Retry-After", szValue, &dwLength,
                            WINHTTP_NO_HEADER_INDEX)) {
        // After success dwLength is the value's size in bytes without its terminator, hence the
        // division. "120" is copied as it is, while a character outside 1 to 126 becomes '?', so
        // the narrow string holds plain ASCII.
        for (DWORD i = 0; i < dwLength / sizeof(WCHAR); ++i)
            m_sRetryAfter += szValue[i] > 0 && szValue[i] < 0x7F ? static_cast<char>(szValue[i]) : '?';
    }
    return hr;
}

// The steps depend on their order: the files are released before one of them is deleted, and the
// message goes out last, so that the dialog finds the files settled. Comparing hr with 0 is
// stricter than FAILED: S_FALSE deletes the file too.
HRESULT CMyDownloadFileWinHTTPRequest::OnOperationComplete(HRESULT hr, HINTERNET, DWORD, LPVOID, DWORD) {
    ReleaseResources();
    if (hr != 0) DeleteDownloadFile();
    // Hand-off: the dialog's thread reports the outcome when it handles the message.
    if (CMainWndRef mainWnd = AfxLockMainWnd())
        ::PostMessage(mainWnd.get()->m_hWnd, WM_DOWNLOAD_COMPLETE, 0, static_cast<LPARAM>(hr));
    return S_OK;
}
