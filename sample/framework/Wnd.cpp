/*
 * Carries window messages to C++ objects and forwards object calls to the global window functions.
 * A message enters WindowProc, which looks through the class's chain of message maps and falls
 * back to DefWindowProc, where a control's message reaches its model through ControlProc.
 * WM_COMMAND takes a side path through OnCommand and OnCmdMsg, matched by control id and
 * notification code. One shared table pairs handles with attached objects, or with wrappers that
 * FromHandle makes on demand and ForgetHandles later destroys.
 */
#include <mutex>
#include <unordered_map>

#include "sample/framework/Afx.h"

namespace {

// Objects attached to windows, and the wrappers FromHandle made for the others. Used on the
// user-interface thread; the mutex only keeps a stray call from elsewhere from corrupting it.
struct HandleMap {
    std::mutex mutex;
    // Not owned: Attach enters an object, and Detach, which ~CWnd calls while a handle is still
    // set, takes it out.
    std::unordered_map<HWND, CWnd*> attached;
    // Owned. Declared last so that it is destroyed first: a wrapper that still has a handle at
    // exit calls Detach, which needs the mutex and the attached map above.
    std::unordered_map<HWND, std::unique_ptr<CWnd>> wrappers;
};
HandleMap& Handles() {
    static HandleMap map;
    return map;
}

}  // namespace

namespace afx {
// Drops the wrappers of windows that are gone.
void ForgetHandles(const std::vector<HWND>& windows) {
    // Declared outside the locked block, so the wrappers are destroyed after the mutex is
    // released; ~CWnd can reach Detach, which takes the same non-recursive mutex.
    std::vector<std::unique_ptr<CWnd>> dead;
    {
        HandleMap& m = Handles();
        std::lock_guard lock(m.mutex);
        for (HWND h : windows) {
            auto it = m.wrappers.find(h);
            if (it != m.wrappers.end()) {
                // With no handle left, ~CWnd skips Detach.
                it->second->m_hWnd = nullptr;
                dead.push_back(std::move(it->second));
                m.wrappers.erase(it);
            }
        }
    }
}
}  // namespace afx

// ---- CCmdTarget ------------------------------------------------------------------------------
const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
    // The null pfn ends the entry loop in FindMessageEntry, and the null base function in the map
    // below ends its walk up the classes.
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {nullptr, &entries[0]};
    return &map;
}
const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

// Walks from the object's own class towards the base and returns the first match, so a derived
// class's entry hides one for the same message further up. Code and id count only for WM_COMMAND,
// which is why WindowProc passes zeros for the rest.
const AFX_MSGMAP_ENTRY* CCmdTarget::FindMessageEntry(UINT nMessage, UINT nCode, UINT nID) const {
    for (const AFX_MSGMAP* map = GetMessageMap(); map;
         map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn; ++e) {
            if (e->nMessage != nMessage) continue;
            if (nMessage == WM_COMMAND && (e->nCode != nCode || e->nID != nID)) continue;
            return e;
        }
    }
    return nullptr;
}

// FALSE means no map has the command, and WindowProc then tries DefWindowProc. The handler gets
// zeros for both parameters, and its result is dropped.
BOOL CCmdTarget::OnCmdMsg(UINT nID, int nCode) {
    const AFX_MSGMAP_ENTRY* e = FindMessageEntry(WM_COMMAND, static_cast<UINT>(nCode), nID);
    if (!e) return FALSE;
    e->pfn(this, 0, 0);
    return TRUE;
}

// ---- CWnd ------------------------------------------------------------------------------------
BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()

CWnd::~CWnd() {
    if (m_hWnd) Detach();
}

// An attached object wins over a wrapper. Otherwise repeated calls return the same wrapper, which
// stays owned by the table, so the caller must not delete it.
CWnd* CWnd::FromHandle(HWND hwnd) {
    if (!hwnd || !IsWindow(hwnd)) return nullptr;
    HandleMap& m = Handles();
    std::lock_guard lock(m.mutex);
    if (auto it = m.attached.find(hwnd); it != m.attached.end()) return it->second;
    // The first request inserts an empty slot, which is filled just below.
    auto& wrapper = m.wrappers[hwnd];
    if (!wrapper) {
        wrapper = std::make_unique<CWnd>();
        wrapper->m_hWnd = hwnd;
    }
    return wrapper.get();
}

// Refuses an object that already has a handle: it must be detached first, or its old map entry
// would be left behind.
BOOL CWnd::Attach(HWND hwnd) {
    if (!hwnd || m_hWnd) return FALSE;
    HandleMap& m = Handles();
    std::lock_guard lock(m.mutex);
    m_hWnd = hwnd;
    m.attached[hwnd] = this;
    return TRUE;
}

HWND CWnd::Detach() {
    HWND h = m_hWnd;
    if (h) {
        HandleMap& m = Handles();
        std::lock_guard lock(m.mutex);
        auto it = m.attached.find(h);
        // Erases only its own entry: a wrapper has a handle but was never in this map, and a later
        // Attach may have given the handle to another object.
        if (it != m.attached.end() && it->second == this) m.attached.erase(it);
    }
    m_hWnd = nullptr;
    return h;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // Remember the message for Default(); handlers may nest.
    UINT savedMessage = m_nCurrentMessage;
    WPARAM savedW = m_wCurrentParam;
    LPARAM savedL = m_lCurrentParam;
    m_nCurrentMessage = message;
    m_wCurrentParam = wParam;
    m_lCurrentParam = lParam;
    LRESULT result;
    if (message == WM_COMMAND) {
        result = OnCommand(wParam, lParam) ? 0 : DefWindowProc(message, wParam, lParam);
    } else if (const AFX_MSGMAP_ENTRY* e = FindMessageEntry(message, 0, 0)) {
        result = e->pfn(this, wParam, lParam);
    } else {
        result = DefWindowProc(message, wParam, lParam);
    }
    // If a handler sends this window a second message, the inner call overwrites these fields;
    // putting them back lets the outer handler's Default() still act on its own message.
    m_nCurrentMessage = savedMessage;
    m_wCurrentParam = savedW;
    m_lCurrentParam = savedL;
    return result;
}

// Only a control has default handling. A dialog's record has no item, so its unhandled messages
// give 0, as do those for a window that is gone.
LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    afx::WindowRecord* rec = afx::FindWindowRecord(m_hWnd);
    if (rec && rec->item) return afx::ControlProc(*rec, message, wParam, lParam);
    return 0;
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM) {
    // The low word is the control id and the high word the notification code: 0x00010005 means id
    // 5, code 1.
    return OnCmdMsg(LOWORD(wParam), HIWORD(wParam));
}

LRESULT CWnd::Default() { return DefWindowProc(m_nCurrentMessage, m_wCurrentParam, m_lCurrentParam); }

void CWnd::OnPaint() { Default(); }
void CWnd::OnDestroy() { Default(); }

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) const {
    return ::SendMessage(m_hWnd, message, wParam, lParam);
}
BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) const {
    return ::PostMessage(m_hWnd, message, wParam, lParam);
}

void CWnd::SetWindowText(const char* text) { ::SetWindowText(m_hWnd, text); }
void CWnd::GetWindowText(std::string& text) const { text = GetWindowTextString(m_hWnd); }
int CWnd::GetWindowTextLength() const { return static_cast<int>(SendMessage(WM_GETTEXTLENGTH)); }
CWnd* CWnd::GetDlgItem(int nID) const { return FromHandle(::GetDlgItem(m_hWnd, nID)); }
void CWnd::SetDlgItemText(int nID, const char* text) { ::SetWindowText(::GetDlgItem(m_hWnd, nID), text); }
std::string CWnd::GetDlgItemTextString(int nID) const { return GetWindowTextString(::GetDlgItem(m_hWnd, nID)); }
void CWnd::CheckDlgButton(int nID, UINT nCheck) { ::SendMessage(::GetDlgItem(m_hWnd, nID), BM_SETCHECK, nCheck); }
UINT CWnd::IsDlgButtonChecked(int nID) const {
    return static_cast<UINT>(::SendMessage(::GetDlgItem(m_hWnd, nID), BM_GETCHECK));
}
CWnd* CWnd::SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }
HICON CWnd::SetIcon(HICON hIcon, BOOL bBigIcon) {
    return reinterpret_cast<HICON>(SendMessage(WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL,
                                               reinterpret_cast<LPARAM>(hIcon)));
}
// Reads the record directly instead of sending a message, so it belongs on the window's own
// thread, as does GetClientRect.
BOOL CWnd::IsIconic() const {
    afx::WindowRecord* rec = afx::FindWindowRecord(m_hWnd);
    return rec && afx::GetBackend().IsIconic(*rec) ? TRUE : FALSE;
}
void CWnd::GetClientRect(RECT* rect) const {
    afx::WindowRecord* rec = afx::FindWindowRecord(m_hWnd);
    *rect = rec ? afx::GetBackend().GetClientRect(*rec) : RECT{0, 0, 0, 0};
}

// The flag gives DoDataExchange its direction. A CUserException stops the exchange and becomes
// FALSE, but values moved before it are not rolled back here; other exceptions pass through.
BOOL CWnd::UpdateData(BOOL bSaveAndValidate) {
    CDataExchange dx(this, bSaveAndValidate);
    try {
        DoDataExchange(&dx);
    } catch (const CUserException&) {
        return FALSE;
    }
    return TRUE;
}

void CWnd::DoDataExchange(CDataExchange*) {}

// ---- CEdit, CButton ---------------------------------------------------------------------------
void CEdit::SetSel(int nStartChar, int nEndChar, BOOL bNoScroll) {
    SendMessage(EM_SETSEL, static_cast<WPARAM>(static_cast<LPARAM>(nStartChar)), nEndChar);
    if (!bNoScroll) SendMessage(EM_SCROLLCARET);
}
void CEdit::ReplaceSel(const char* text, BOOL bCanUndo) {
    // Only the pointer travels. That works because SendMessage returns after the message is
    // handled, so the text need only live as long as this call.
    SendMessage(EM_REPLACESEL, static_cast<WPARAM>(bCanUndo), reinterpret_cast<LPARAM>(text));
}
void CEdit::LimitText(int nChars) { SendMessage(EM_LIMITTEXT, static_cast<WPARAM>(nChars)); }
void CEdit::SetLimitText(UINT nMax) { SendMessage(EM_SETLIMITTEXT, nMax); }

int CButton::GetCheck() const { return static_cast<int>(SendMessage(BM_GETCHECK)); }
void CButton::SetCheck(int nCheck) { SendMessage(BM_SETCHECK, static_cast<WPARAM>(nCheck)); }

// ---- CPaintDC, CWaitCursor --------------------------------------------------------------------
CPaintDC::CPaintDC(CWnd* pWnd) : m_pWnd(pWnd), m_hDC(nullptr) {
    // For a window that is gone m_hDC stays null and DrawIcon does nothing. The destructor looks
    // the record up again, since a handler may have destroyed the window in between.
    if (afx::WindowRecord* rec = afx::FindWindowRecord(pWnd->m_hWnd)) m_hDC = afx::GetBackend().BeginPaint(*rec);
}
CPaintDC::~CPaintDC() {
    if (afx::WindowRecord* rec = afx::FindWindowRecord(m_pWnd->m_hWnd)) afx::GetBackend().EndPaint(*rec, m_hDC);
}
void CPaintDC::DrawIcon(int x, int y, HICON hIcon) {
    if (m_hDC) afx::GetBackend().DrawIcon(m_hDC, x, y, hIcon);
}

// The +1 here and the -1 in the destructor balance, so these objects may nest; Restore passes 0
// and leaves the balance alone.
CWaitCursor::CWaitCursor() { AfxGetApp()->DoWaitCursor(1); }
CWaitCursor::~CWaitCursor() { AfxGetApp()->DoWaitCursor(-1); }
void CWaitCursor::Restore() { AfxGetApp()->DoWaitCursor(0); }
