// The sample's main dialog: a form with every option of the request object, its validation,
// and the read-only status box.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "library/Vantrel.h"
#include "sample/MyDownloadFileWinHTTPRequest.h"
#include "sample/framework/Afx.h"
#include "sample/resource.h"

// Connection Type list index to WinHTTP access type (any other index: the default proxy).
DWORD AccessTypeFromConnectionType(int nConnectionType);
// The accept-types field as tokens: maximal runs of characters other than "," and ";".
std::vector<std::wstring> TokenizeAcceptTypes(const std::string& sAcceptTypes);

class CTestVantrelDlg : public CDialog {
public:
    explicit CTestVantrelDlg(CWnd* pParent = nullptr);

    enum { IDD = IDD_TESTVANTREL_DIALOG };

    // Appends one line (the text and "\r\n") at the end of the status box. Any thread may call
    // it: each step is a message that the dialog's thread carries out, the caller waiting.
    void AddStatusLine(const std::string& sLine);

    // ---- the form, in declaration order ----
    HICON m_hIcon;
    std::string m_sURL;
    std::string m_sFileToDownloadInto;
    std::string m_sFileToUpload;
    bool m_bDownloading;
    std::string m_sHTTPPassword;
    std::string m_sProxyServerPassword;
    std::string m_sHTTPUserName;
    std::string m_sProxyServerUserName;
    DWORD m_dwResumeOffset;
    int m_nConnectionType;
    std::string m_sProxyServer;
    std::string m_sVerb;
    double m_dLimitSpeed;
    BOOL m_bNoURLRedirect;
    std::string m_sAcceptTypes;
    BOOL m_bUseHTTPPreauthentication;
    BOOL m_bUseProxyPreauthentication;
    std::string m_sReferrer;
    int m_nHTTPPreauthScheme;
    int m_nProxyPreauthScheme;
    BOOL m_bAsyncDownload;
    CEdit m_ctrlStatus;
    // The WinHTTP objects, for the dialog's whole life and reused for every transfer.
    Vantrel::CSession m_Session;
    CMyDownloadFileWinHTTPRequest m_Request;
    Vantrel::CConnection m_Connection;
    // Resume at the download file's size when Download is pressed, instead of the form's
    // offset (the console's --resume-offset auto). Dialog thread only.
    bool m_bResumeAtFileSize = false;
    // Timeouts set on the session right after it is opened (the console's --connect-timeout
    // and --max-time), as WinHttpSetTimeouts takes them; none: WinHTTP's defaults. Dialog
    // thread only.
    struct SessionTimeouts {
        int nResolveMs, nConnectMs, nSendMs, nReceiveMs;
    };
    std::optional<SessionTimeouts> m_SessionTimeouts;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    afx_msg void OnPaint();
    afx_msg HCURSOR OnQueryDragIcon();
    afx_msg void OnDownload();
    afx_msg LRESULT OnDownloadComplete(WPARAM wParam, LPARAM lParam);
    // Closing (Ok, Escape, the close box) during an asynchronous transfer cancels it and
    // waits for its completion, handling messages meanwhile, before the dialog ends.
    void OnCancel() override;
    // Every teardown passes here: a transfer still running is cancelled and waited for, and
    // so is the last notification of every request handle the dialog closed, so that none
    // reaches the request object or the dialog after they are gone.
    afx_msg void OnDestroy();
    afx_msg LRESULT OnRequestHandleClosed(WPARAM wParam, LPARAM lParam);

private:
    // Closes the request handle, as Close does. A running transfer's handle (the cancel) is
    // remembered until its HANDLE_CLOSING has been handled; any other handle loses its
    // routing first, so that nothing of it can arrive later.
    void CloseRequestHandle();
    void WaitForTransferEnd();

    // The outcome line of a transfer that ended with hr.
    // The outcome line, after the line that says how a resume went (if it was one).
    void ReportOutcome(HRESULT hr, bool bFailed);

    // Request handles closed here whose last notification has not arrived yet.
    std::vector<HINTERNET> m_ClosingRequests;

    DECLARE_MESSAGE_MAP()
};
