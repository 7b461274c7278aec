/*
 * Runs modal dialogs and moves values between their controls and the members of the dialog object.
 * DoModal creates and attaches the window, sends WM_INITDIALOG, which reaches OnInitDialog through
 * the message map, and lets the back end run the loop. EndDialog only records the result and ends
 * that loop; the teardown happens afterwards in DoModal. The DDX functions share one
 * CDataExchange, which gives the direction and remembers the control prepared last, so a failed
 * parse or range check can focus that control and leave by exception.
 */
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "sample/framework/Afx.h"
#include "sample/framework/Resource.h"

namespace afx {
void ForgetHandles(const std::vector<HWND>& windows);
}

// ---- CDialog ---------------------------------------------------------------------------------
BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_MESSAGE(WM_INITDIALOG, &CDialog::HandleInitDialog)
    ON_COMMAND(IDOK, &CDialog::OnOK)
    ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd) : m_pParentWnd(pParentWnd), m_nIDTemplate(nIDTemplate) {}

CDialog::~CDialog() {
    if (m_hWnd) {
        HWND h = m_hWnd;
        Detach();
        afx::DestroyDialogWindow(h);
    }
}

INT_PTR CDialog::DoModal() {
    const DialogTemplate* tmpl = AfxFindDialogTemplate(m_nIDTemplate);
    // An object that already has a window is refused as well, so a second DoModal cannot replace
    // the running one.
    if (!tmpl || m_hWnd) return -1;
    afx::Backend& backend = afx::GetBackend();
    m_bEnded = false;
    m_nModalResult = -1;

    HWND hwnd = afx::CreateDialogWindow(*tmpl, this);
    Attach(hwnd);
    afx::WindowRecord* rec = afx::FindWindowRecord(hwnd);
    backend.CreateDialogView(*rec);

    // TRUE from the initialisation puts the focus on the first control with a tab stop.
    if (SendMessage(WM_INITDIALOG)) {
        for (HWND child : rec->children) {
            afx::WindowRecord* c = afx::FindWindowRecord(child);
            if (c && (c->item->style & WS_TABSTOP)) {
                ::SetFocus(child);
                break;
            }
        }
    }
    // EndDialog may already have been called during initialisation, before a loop existed to be
    // ended. Starting one now could wait forever: the console back end marks the dialog as not
    // ended when its loop begins.
    if (!m_bEnded) backend.RunModalLoop(*this);

    // The window's last message, while it can still handle others.
    SendMessage(WM_DESTROY);

    // Workers that still act on the dialog as the main window finish before it goes.
    if (CWinApp* app = AfxGetApp()) app->m_pMainWnd.Release(this);

    // The status lines the workers appended last reach the view before it goes.
    afx::FlushControlChanges(hwnd);
    // Copied while the record still exists, because ForgetHandles needs the handles after
    // DestroyDialogWindow.
    std::vector<HWND> windows = rec->children;
    windows.push_back(hwnd);
    backend.DestroyDialogView(*rec);
    Detach();
    afx::DestroyDialogWindow(hwnd);
    afx::ForgetHandles(windows);
    return m_nModalResult;
}

// The BOOL travels back as the result of WM_INITDIALOG, where DoModal uses it to decide whether to
// set the focus.
LRESULT CDialog::HandleInitDialog(WPARAM, LPARAM) { return OnInitDialog(); }

BOOL CDialog::OnInitDialog() {
    // The template's list data first, so that loading the members finds the items.
    if (const DialogTemplate* tmpl = AfxFindDialogTemplate(m_nIDTemplate)) {
        for (int i = 0; i < tmpl->initCount; ++i) {
            std::string text(tmpl->initData[i].text);
            ::SendMessage(::GetDlgItem(m_hWnd, tmpl->initData[i].controlId), CB_ADDSTRING, 0,
                          reinterpret_cast<LPARAM>(text.c_str()));
        }
    }
    UpdateData(FALSE);
    return TRUE;
}

// The flag and result are stored before the back end is told, so a call from OnInitDialog counts
// too.
void CDialog::EndDialog(int nResult) {
    m_bEnded = true;
    m_nModalResult = nResult;
    if (afx::WindowRecord* rec = afx::FindWindowRecord(m_hWnd)) afx::GetBackend().EndModalLoop(*rec, nResult);
}

void CDialog::OnOK() {
    // When validation fails the dialog stays open, with the field to correct focused by
    // CDataExchange::Fail.
    if (!UpdateData(TRUE)) return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

// The dialog's own map entries win over the application's for the same command.
BOOL CDialog::OnCmdMsg(UINT nID, int nCode) {
    if (CWnd::OnCmdMsg(nID, nCode)) return TRUE;
    CWinApp* app = AfxGetApp();
    return app && app->OnCmdMsg(nID, nCode);
}

LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    afx::WindowRecord* rec = afx::FindWindowRecord(m_hWnd);
    if (!rec) return 0;
    switch (message) {
    case WM_SETICON: {
        std::size_t which = wParam == ICON_BIG ? 1 : 0;
        HICON previous = rec->icons[which];
        rec->icons[which] = reinterpret_cast<HICON>(lParam);
        afx::GetBackend().SetIcon(*rec, wParam, rec->icons[which]);
        return reinterpret_cast<LRESULT>(previous);
    }
    case WM_CLOSE:
        // As the dialog manager does: the close box is the cancel command.
        return SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED));
    default:
        return 0;
    }
}

// ---- data exchange -----------------------------------------------------------------------------
const char* const AFX_MSG_PARSE_UINT = "Please enter a whole number from 0 to 4294967295.";
const char* const AFX_MSG_PARSE_REAL = "Please enter a number.";

namespace {
// Fifteen significant digits hide binary rounding: 0.1 + 0.2 gives "0.3", and 2.50 gives "2.5".
// The buffer is ample for that precision, so the conversion's error code is not examined.
std::string FormatReal(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
    return std::string(buf, r.ptr);
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Leaves out untouched on failure. from_chars takes no plus sign, so one is removed by hand: " +42
// " gives 42. "12x" fails because parsing stops before the end, and 4294967296 fits the wider v
// but fails the limit.
bool ParseUnsigned32(std::string_view s, DWORD& out) {
    s = Trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    unsigned long long v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v > 0xFFFFFFFFull) return false;
    out = static_cast<DWORD>(v);
    return true;
}

bool ParseReal(std::string_view s, double& out) {
    s = Trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // from_chars accepts "inf" and "nan" as numbers, so the finite test rejects them; "1e400"
    // already fails with a range error.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) return false;
    out = v;
    return true;
}
}  // namespace

std::string AfxFormatRealRangeMessage(double minVal, double maxVal) {
    return "Please enter a number from " + FormatReal(minVal) + " to " + FormatReal(maxVal) + ".";
}

CDataExchange::CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate)
    : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}

HWND CDataExchange::PrepareCtrl(int nIDC) {
    HWND h = ::GetDlgItem(m_pDlgWnd->m_hWnd, nIDC);
    m_idLastControl = h;
    m_bEditLastControl = FALSE;
    return h;
}

HWND CDataExchange::PrepareEditCtrl(int nIDC) {
    HWND h = PrepareCtrl(nIDC);
    // Set after PrepareCtrl, which clears the flag.
    m_bEditLastControl = TRUE;
    return h;
}

// The exception skips the rest of DoDataExchange, so later members keep their old values while
// earlier ones have already been saved. When loading, nothing is focused or reported.
void CDataExchange::Fail() {
    if (m_bSaveAndValidate) afx::GetBackend().ValidationFailed(m_idLastControl);
    if (m_bSaveAndValidate && m_idLastControl) {
        ::SetFocus(m_idLastControl);
        if (m_bEditLastControl) ::SendMessage(m_idLastControl, EM_SETSEL, 0, -1);
    }
    throw CUserException();
}

void DDX_Text(CDataExchange* pDX, int nIDC, std::string& value) {
    HWND h = pDX->PrepareEditCtrl(nIDC);
    if (pDX->m_bSaveAndValidate)
        value = GetWindowTextString(h);
    else
        ::SetWindowText(h, value.c_str());
}

void DDX_Text(CDataExchange* pDX, int nIDC, DWORD& value) {
    HWND h = pDX->PrepareEditCtrl(nIDC);
    if (pDX->m_bSaveAndValidate) {
        // Parsed into a local so that bad input leaves the member unchanged.
        DWORD parsed = 0;
        if (!ParseUnsigned32(GetWindowTextString(h), parsed)) {
            AfxMessageBox(AFX_MSG_PARSE_UINT, MB_ICONEXCLAMATION);
            pDX->Fail();
        }
        value = parsed;
    } else {
        ::SetWindowText(h, std::to_string(value).c_str());
    }
}

void DDX_Text(CDataExchange* pDX, int nIDC, double& value) {
    HWND h = pDX->PrepareEditCtrl(nIDC);
    if (pDX->m_bSaveAndValidate) {
        double parsed = 0;
        if (!ParseReal(GetWindowTextString(h), parsed)) {
            AfxMessageBox(AFX_MSG_PARSE_REAL, MB_ICONEXCLAMATION);
            pDX->Fail();
        }
        value = parsed;
    } else {
        ::SetWindowText(h, FormatReal(value).c_str());
    }
}

void DDX_Check(CDataExchange* pDX, int nIDC, BOOL& value) {
    HWND h = pDX->PrepareCtrl(nIDC);
    if (pDX->m_bSaveAndValidate)
        value = static_cast<BOOL>(::SendMessage(h, BM_GETCHECK));
    else
        ::SendMessage(h, BM_SETCHECK, static_cast<WPARAM>(value));
}

void DDX_CBIndex(CDataExchange* pDX, int nIDC, int& index) {
    HWND h = pDX->PrepareCtrl(nIDC);
    if (pDX->m_bSaveAndValidate)
        index = static_cast<int>(::SendMessage(h, CB_GETCURSEL));
    else
        ::SendMessage(h, CB_SETCURSEL, static_cast<WPARAM>(static_cast<LPARAM>(index)));
}

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& control) {
    // DoDataExchange runs again for later loads and saves; the control is attached on the first
    // pass. Returning here also leaves the control prepared last as it was.
    if (control.m_hWnd) return;
    control.Attach(pDX->PrepareCtrl(nIDC));
}

// Call it right after the DDX_Text of the same field, or Fail focuses another control. Both bounds
// are allowed: with 0 to 100, 100 passes and 100.5 fails. The member already holds the rejected
// value by then.
void DDV_MinMaxDouble(CDataExchange* pDX, const double& value, double minVal, double maxVal) {
    if (!pDX->m_bSaveAndValidate) return;
    if (value < minVal || value > maxVal) {
        AfxMessageBox(AfxFormatRealRangeMessage(minVal, maxVal).c_str(), MB_ICONEXCLAMATION);
        pDX->Fail();
    }
}
