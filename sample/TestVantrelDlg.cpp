#include "sample/TestVantrelDlg.h"

BEGIN_MESSAGE_MAP(CTestVantrelDlg, CDialog)
    ON_WM_PAINT()
    ON_WM_QUERYDRAGICON()
    ON_BN_CLICKED(IDC_DOWNLOAD, &CTestVantrelDlg::OnDownload)
END_MESSAGE_MAP()

CTestVantrelDlg::CTestVantrelDlg(CWnd* pParent)
    : CDialog(CTestVantrelDlg::IDD, pParent),
      m_hIcon(AfxGetApp()->LoadIcon(IDR_MAINFRAME)),
      m_bDownloading(false),
      m_dwResumeOffset(0),
      m_nConnectionType(0),
      m_dLimitSpeed(0.0),
      m_bNoURLRedirect(FALSE),
      m_sAcceptTypes("*/*"),
      m_bUseHTTPPreauthentication(TRUE),
      m_bUseProxyPreauthentication(TRUE),
      m_nHTTPPreauthScheme(0),
      m_nProxyPreauthScheme(0),
      m_bAsyncDownload(TRUE) {}

void CTestVantrelDlg::DoDataExchange(CDataExchange* pDX) {
    CDialog::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_FILE_TO_DOWNLOAD_INTO, m_sFileToDownloadInto);
    DDX_Text(pDX, IDC_FILE_TO_UPLOAD, m_sFileToUpload);
    DDX_Text(pDX, IDC_HTTP_PASSWORD, m_sHTTPPassword);
    DDX_Text(pDX, IDC_PROXY_PASSWORD, m_sProxyServerPassword);
    DDX_Text(pDX, IDC_URL, m_sURL);
    DDX_Text(pDX, IDC_HTTP_USERNAME, m_sHTTPUserName);
    DDX_Text(pDX, IDC_PROXY_USERNAME, m_sProxyServerUserName);
    DDX_Text(pDX, IDC_RESUME_OFFSET, m_dwResumeOffset);
    DDX_CBIndex(pDX, IDC_CONNECTION_TYPE, m_nConnectionType);
    DDX_Text(pDX, IDC_PROXY_SERVER, m_sProxyServer);
    DDX_Text(pDX, IDC_LIMIT_SPEED, m_dLimitSpeed);
    DDX_Text(pDX, IDC_HTTP_VERB, m_sVerb);
    // The range check belongs to the speed limit, not to the verb exchanged just before it.
    pDX->PrepareEditCtrl(IDC_LIMIT_SPEED);
    DDV_MinMaxDouble(pDX, m_dLimitSpeed, 0, 200000000);
    DDX_Check(pDX, IDC_NO_URL_REDIRECT, m_bNoURLRedirect);
    DDX_Text(pDX, IDC_ACCEPT_TYPES, m_sAcceptTypes);
    DDX_Check(pDX, IDC_USE_HTTP_PREAUTHENTICATION, m_bUseHTTPPreauthentication);
    DDX_Check(pDX, IDC_USE_PROXY_PREAUTHENTICATION, m_bUseProxyPreauthentication);
    DDX_Text(pDX, IDC_REFERRER, m_sReferrer);
    DDX_CBIndex(pDX, IDC_HTTP_PREAUTH_SCHEME, m_nHTTPPreauthScheme);
    DDX_CBIndex(pDX, IDC_PROXY_PREAUTH_SCHEME, m_nProxyPreauthScheme);
    DDX_Check(pDX, IDC_ASYNC_DOWNLOAD, m_bAsyncDownload);
    DDX_Control(pDX, IDC_STATUS, m_ctrlStatus);

    if (pDX->m_bSaveAndValidate) {
        if (m_sURL.empty()) {
            AfxMessageBox("Please enter a non-empty URL to download", MB_OK);
            pDX->PrepareEditCtrl(IDC_URL);
            pDX->Fail();
        } else if (m_nConnectionType == 2 && m_sProxyServer.empty()) {
            AfxMessageBox("Please enter a non-empty Proxy Server", MB_OK);
            pDX->PrepareEditCtrl(IDC_PROXY_SERVER);
            pDX->Fail();
        }
    }
}

BOOL CTestVantrelDlg::OnInitDialog() {
    CDialog::OnInitDialog();

    m_ctrlStatus.LimitText(0);
    m_ctrlStatus.SetWindowText("Status of download will appear here\r\n");

    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    return TRUE;
}

void CTestVantrelDlg::OnPaint() {
    if (IsIconic()) {
        CPaintDC dc(this);
        SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);

        int cxIcon = GetSystemMetrics(SM_CXICON);
        int cyIcon = GetSystemMetrics(SM_CYICON);
        RECT rect;
        GetClientRect(&rect);
        int x = (rect.right - rect.left - cxIcon + 1) / 2;
        int y = (rect.bottom - rect.top - cyIcon + 1) / 2;

        dc.DrawIcon(x, y, m_hIcon);
    } else {
        CDialog::OnPaint();
    }
}

HCURSOR CTestVantrelDlg::OnQueryDragIcon() { return static_cast<HCURSOR>(m_hIcon); }

void CTestVantrelDlg::AddStatusLine(const std::string& sLine) {
    int nLength = m_ctrlStatus.GetWindowTextLength();
    m_ctrlStatus.SetSel(nLength, nLength);  // EM_SETSEL, then EM_SCROLLCARET
    std::string sFormatted = sLine + "\r\n";
    m_ctrlStatus.ReplaceSel(sFormatted.c_str(), FALSE);
}

void CTestVantrelDlg::OnDownload() {
    // Save and validate the form; a failing form stops here.
    if (!UpdateData(TRUE)) return;
}
