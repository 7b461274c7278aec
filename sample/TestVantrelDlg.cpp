#include "sample/TestVantrelDlg.h"

#include <filesystem>

#include "platform/kernel.h"
#include "platform/winhttp.h"
#include "sample/Format.h"

BEGIN_MESSAGE_MAP(CTestVantrelDlg, CDialog)
    ON_WM_PAINT()
    ON_WM_QUERYDRAGICON()
    ON_BN_CLICKED(IDC_DOWNLOAD, &CTestVantrelDlg::OnDownload)
    ON_MESSAGE(WM_DOWNLOAD_COMPLETE, &CTestVantrelDlg::OnDownloadComplete)
    ON_MESSAGE(WM_REQUEST_HANDLE_CLOSED, &CTestVantrelDlg::OnRequestHandleClosed)
    ON_WM_DESTROY()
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

DWORD AccessTypeFromConnectionType(int nConnectionType) {
    switch (nConnectionType) {
    case 1:
        return WINHTTP_ACCESS_TYPE_NO_PROXY;
    case 2:
        return WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    default:
        return WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
    }
}

std::vector<std::wstring> TokenizeAcceptTypes(const std::string& sAcceptTypes) {
    std::vector<std::wstring> tokens;
    std::size_t pos = 0;
    while (pos < sAcceptTypes.size()) {
        std::size_t start = sAcceptTypes.find_first_not_of(",;", pos);
        if (start == std::string::npos) break;
        std::size_t end = sAcceptTypes.find_first_of(",;", start);
        if (end == std::string::npos) end = sAcceptTypes.size();
        tokens.push_back(AnsiToWide(sAcceptTypes.substr(start, end - start)));
        pos = end;
    }
    return tokens;
}

namespace {

constexpr const char* kUnusableFileName =
    "A file name is not valid text and cannot be used; nothing was written";

// A wide copy of a form field, or none for an empty field.
const wchar_t* OrNull(const std::wstring& s) { return s.empty() ? nullptr : s.c_str(); }
// Where a download into the file resumes: its current size, 0 when it is missing.
ULONGLONG FileSizeOrZero(const std::string& sPath) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(sPath, ec);
    return ec ? 0 : static_cast<ULONGLONG>(size);
}
}  // namespace

void CTestVantrelDlg::OnDownload() {
    // 1. Save and validate the form; a failing form also blocks a cancel.
    if (!UpdateData(TRUE)) return;

    // 2. A press during an asynchronous transfer cancels it; the completion resets the button.
    if (m_bDownloading) {
        AddStatusLine("Cancelling download");
        CloseRequestHandle();
        return;
    }

    // File names are taken as they are or not at all: one that is not valid text would
    // otherwise become another name.
    std::wstring sDownloadFile, sUploadFile;
    if (!AnsiPathToWide(m_sFileToDownloadInto, sDownloadFile) || !AnsiPathToWide(m_sFileToUpload, sUploadFile)) {
        AfxMessageBox(kUnusableFileName, MB_OK);
        return;
    }

    // A cancelled request's last lines may still be on their way after its completion;
    // they belong to the log that is about to go, so let them land there first.
    while (!m_ClosingRequests.empty()) AfxPumpMessage();

    // 3. The log of the previous transfer goes.
    m_ctrlStatus.SetWindowText("Starting download\r\n");

    // 4. Crack the URL; the components point into sURL.
    std::wstring sURL = AnsiToWide(m_sURL);
    URL_COMPONENTS urlComponents{};
    urlComponents.dwStructSize = sizeof(urlComponents);
    urlComponents.dwSchemeLength = static_cast<DWORD>(-1);
    urlComponents.dwHostNameLength = static_cast<DWORD>(-1);
    urlComponents.dwUrlPathLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(sURL.c_str(), 0, 0, &urlComponents)) {
        DWORD dwError = GetLastError();
        AddStatusLine(FormatText("Failed to parse URL, Error:%u", {dwError}));
        return;
    }

    // 5. Access type.
    DWORD dwAccessType = AccessTypeFromConnectionType(m_nConnectionType);

    // 6. Session.
    std::wstring sAppName = AnsiToWide(AfxGetApp()->m_pszAppName);
    std::wstring sProxyServer = AnsiToWide(m_sProxyServer);
    m_Session.Close();
    HRESULT hr = m_Session.Initialize(sAppName.c_str(), dwAccessType, OrNull(sProxyServer),
                                      WINHTTP_NO_PROXY_BYPASS, m_bAsyncDownload ? WINHTTP_FLAG_ASYNC : 0);
    if (SUCCEEDED(hr) && m_SessionTimeouts) {
        const SessionTimeouts& t = *m_SessionTimeouts;
        if (!WinHttpSetTimeouts(m_Session.m_hInternet, t.nResolveMs, t.nConnectMs, t.nSendMs, t.nReceiveMs))
            hr = HRESULT_FROM_WIN32(GetLastError());
    }
    if (FAILED(hr)) {
        AddStatusLine(FormatText("Failed to create session, Error:%08X", {hr}));
        return;
    }

    // 7. Connection, to exactly the host name characters that were cracked.
    std::wstring sHostName(urlComponents.lpszHostName, urlComponents.dwHostNameLength);
    m_Connection.Close();
    hr = m_Connection.Initialize(m_Session, sHostName.c_str(), urlComponents.nPort);
    if (FAILED(hr)) {
        AddStatusLine(FormatText("Failed to create connection, Error:%08X", {hr}));
        return;
    }

    // 8. The request handle of the previous transfer goes (what m_Request.Close() does).
    CloseRequestHandle();

    // 9. The form into the request's settings.
    m_Request.m_sServerUserName = AnsiToWide(m_sHTTPUserName);
    m_Request.m_sServerPassword = AnsiToWide(m_sHTTPPassword);
    m_Request.m_sProxyUserName = AnsiToWide(m_sProxyServerUserName);
    m_Request.m_sProxyPassword = AnsiToWide(m_sProxyServerPassword);
    m_Request.m_nResumeOffset = m_bResumeAtFileSize ? FileSizeOrZero(m_sFileToDownloadInto) : m_dwResumeOffset;
    m_Request.m_bServerPreauth = m_bUseHTTPPreauthentication != 0;
    m_Request.m_dwServerPreauthScheme = 1u << m_nHTTPPreauthScheme;
    m_Request.m_bProxyPreauth = m_bUseProxyPreauthentication != 0;
    m_Request.m_dwProxyPreauthScheme = 1u << m_nProxyPreauthScheme;
    m_Request.m_bDisableRedirects = m_bNoURLRedirect != 0;
    m_Request.m_sDownloadFile = sDownloadFile;
    m_Request.m_sUploadFile = sUploadFile;
    m_Request.m_dSpeedLimit = m_dLimitSpeed;

    // 10. Accept types: the tokens and a closing null pointer, or none at all.
    std::vector<std::wstring> acceptTypes = TokenizeAcceptTypes(m_sAcceptTypes);
    std::vector<LPCWSTR> acceptTypePointers;
    for (const std::wstring& t : acceptTypes) acceptTypePointers.push_back(t.c_str());
    acceptTypePointers.push_back(nullptr);

    // 11. to 13. Flags, referrer, verb and object name.
    DWORD dwFlags = urlComponents.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    std::wstring sReferrer = AnsiToWide(m_sReferrer);
    std::wstring sVerb = AnsiToWide(m_sVerb);
    std::wstring sObjectName(urlComponents.lpszUrlPath, urlComponents.dwUrlPathLength);

    // 14. The request. A path the library cannot convert is refused by an exception.
    try {
        hr = m_Request.Initialize(m_Connection, sObjectName.c_str(), OrNull(sVerb), OrNull(sReferrer),
                                  acceptTypes.empty() ? nullptr : acceptTypePointers.data(), dwFlags);
    } catch (const Vantrel::CHResultError&) {
        AfxMessageBox(kUnusableFileName, MB_OK);
        return;
    }
    if (FAILED(hr)) {
        AddStatusLine(FormatText("Failed to create request, Error:%08X", {hr}));
        return;
    }

    if (m_bAsyncDownload) {
        // 15. Start it; the platform's threads carry it on and WM_DOWNLOAD_COMPLETE ends it.
        std::wstring sHeaders = m_Request.BuildRequestHeaders();
        hr = m_Request.SendRequest(nullptr, 0, sHeaders);
        if (FAILED(hr)) {
            AddStatusLine(FormatText("Failed to start download, Error:%08X", {hr}));
            return;
        }
        GetDlgItem(IDC_DOWNLOAD)->SetWindowText("Cancel");
        m_bDownloading = true;
        return;
    }

    // 16. The whole exchange in one blocking call, notifications logged on this thread.
    CWaitCursor wait;
    hr = m_Request.SendRequestSync(nullptr, 0);
    ReportOutcome(hr, FAILED(hr));
}  // the cursor is restored here, after the line

void CTestVantrelDlg::ReportOutcome(HRESULT hr, bool bFailed) {
    const ULONGLONG nOffset = m_Request.m_nResumeOffset;
    switch (m_Request.GetResumeOutcome()) {
        case Vantrel::EResumeOutcome::NotResumed: break;
        case Vantrel::EResumeOutcome::Verified:
            AddStatusLine(FormatText("Resumed at %I64u: verified", {nOffset}));
            break;
        case Vantrel::EResumeOutcome::NotVerifiedNoValidator:
            AddStatusLine(FormatText("Resumed at %I64u: not verified, no validator was stored for this URL", {nOffset}));
            break;
        case Vantrel::EResumeOutcome::NotVerifiedNoAttributes:
            AddStatusLine(FormatText("Resumed at %I64u: not verified, the file system keeps no extended attributes", {nOffset}));
            break;
        case Vantrel::EResumeOutcome::Restarted:
            AddStatusLine("The file changed on the server: downloaded again from the start");
            break;
        case Vantrel::EResumeOutcome::RestartedWholeBody:
            AddStatusLine("The server sent the whole file: downloaded again from the start");
            break;
        case Vantrel::EResumeOutcome::Refused:
            AddStatusLine(FormatText("The file changed on the server, which sent part of the new version: nothing appended, the first %I64u bytes kept", {nOffset}));
            break;
        case Vantrel::EResumeOutcome::AlreadyComplete:
            AddStatusLine(FormatText("Resumed at %I64u: the file is complete already, nothing to fetch", {nOffset}));
            break;
    }
    std::string sLine;
    if (bFailed) {
        bool bHasStatusCode = false;
        DWORD dwStatusCode = m_Request.GetLastStatusCode(bHasStatusCode);
        if (bHasStatusCode)
            sLine = FormatText("Failed to obtain HTTP response, Last HTTP Status Code:%u, Error:%08X", {dwStatusCode, hr});
        else
            sLine = FormatText("Failed to obtain HTTP response, Error:%08X", {hr});
        if (afx::GetBackend().StatusBoxDescribesErrors())
            AddStatusLine(FormatText("Error %08X: ", {hr}) + Vantrel::ClassifyFailure(m_Request, hr).sText);
    } else {
        ULONGLONG nTimeTaken = GetTickCount64() - m_Request.m_nStartTick;
        sLine = FormatText("HTTP response retrieved, Time Taken:%I64u ms", {nTimeTaken});
    }
    AddStatusLine(sLine);
}

LRESULT CTestVantrelDlg::OnDownloadComplete(WPARAM, LPARAM lParam) {
    HRESULT hr = static_cast<HRESULT>(lParam);
    ReportOutcome(hr, hr != 0);
    GetDlgItem(IDC_DOWNLOAD)->SetWindowText("Download");
    m_bDownloading = false;
    return 0;
}

void CTestVantrelDlg::CloseRequestHandle() {
    HINTERNET h = m_Request.m_hInternet;
    if (!h) return;
    if (m_bDownloading) {
        // The cancel: the transfer ends through the notifications of the closed handle.
        m_ClosingRequests.push_back(h);
    } else {
        // A finished transfer's handle (or one that never started): nothing more to hear.
        WinHttpSetStatusCallback(h, nullptr, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
    }
    WinHttpCloseHandle(h);
    m_Request.m_hInternet = nullptr;
}

void CTestVantrelDlg::WaitForTransferEnd() {
    if (m_bDownloading) CloseRequestHandle();
    // Never wait without handling messages: the transfer's workers wait on this thread.
    while (m_bDownloading || !m_ClosingRequests.empty()) AfxPumpMessage();
}

LRESULT CTestVantrelDlg::OnRequestHandleClosed(WPARAM, LPARAM lParam) {
    auto h = reinterpret_cast<HINTERNET>(lParam);
    for (auto it = m_ClosingRequests.begin(); it != m_ClosingRequests.end(); ++it) {
        if (*it == h) {
            m_ClosingRequests.erase(it);
            break;
        }
    }
    return 0;
}

void CTestVantrelDlg::OnCancel() {
    // The window stays up, and keeps logging, until the cancelled transfer has ended.
    WaitForTransferEnd();
    CDialog::OnCancel();
}

void CTestVantrelDlg::OnDestroy() {
    WaitForTransferEnd();
    CDialog::OnDestroy();
}
