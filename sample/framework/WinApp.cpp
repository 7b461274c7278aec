/*
 * Keeps the program-wide pointers to the application, the back end and the resource table, and the
 * free functions that work through them. It also keeps the main window alive while workers use it:
 * AfxLockMainWnd counts a user in, the CMainWndRef destructor counts it out, and Release turns new
 * users away and handles messages until the count is zero. AfxWinMain runs the application from
 * InitInstance to ExitInstance, so the application object has to exist before it is called.
 */
#include <unistd.h>

#include <errno.h>

#include <climits>
#include <cstring>

#include "sample/framework/Afx.h"
#include "sample/framework/ConsoleBackend.h"
#include "sample/framework/Resource.h"

namespace {
CWinApp* g_pApp = nullptr;
afx::Backend* g_pBackend = nullptr;
// Kept by pointer, not copied: the table has to outlive every lookup and every icon handle.
const ResourceTable* g_pResources = nullptr;

// The running program's file name without directory and extension.
std::string ProgramName() {
    char path[PATH_MAX];
    // readlink adds no terminating null, so the returned length delimits the name. On failure it
    // is -1, and the name the program was started with is used instead.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string name = n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
    if (name.empty() && program_invocation_name) name = program_invocation_name;
    if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    // Only the last extension goes: "tool.v2.bin" becomes "tool.v2". A dot in first place is kept,
    // or ".tool" would become empty.
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}
}  // namespace

namespace afx {
// Without a back end set, the first call installs a console one on standard output and standard
// error, which then stays in use until SetBackend replaces it.
Backend& GetBackend() {
    if (!g_pBackend) {
        static ConsoleBackend fallback;
        g_pBackend = &fallback;
    }
    return *g_pBackend;
}
void SetBackend(Backend* backend) { g_pBackend = backend; }
}  // namespace afx

// ---- resources ---------------------------------------------------------------------------------
void AfxSetResourceTable(const ResourceTable* table) { g_pResources = table; }

const DialogTemplate* AfxFindDialogTemplate(UINT id) {
    if (!g_pResources) return nullptr;
    for (int i = 0; i < g_pResources->dialogCount; ++i)
        if (g_pResources->dialogs[i].id == id) return &g_pResources->dialogs[i];
    return nullptr;
}

const IconResource* AfxFindIconResource(UINT id) {
    if (!g_pResources) return nullptr;
    for (int i = 0; i < g_pResources->iconCount; ++i)
        if (g_pResources->icons[i].id == id) return &g_pResources->icons[i];
    return nullptr;
}

// ---- the main window ------------------------------------------------------------------------------
CMainWndPtr& CMainWndPtr::operator=(CWnd* pWnd) {
    std::lock_guard lock(m_mutex);
    m_pWnd = pWnd;
    return *this;
}

// The lock covers only the reading of the pointer. A worker that goes on to use the window needs
// AfxLockMainWnd, which holds off its destruction.
CMainWndPtr::operator CWnd*() const {
    std::lock_guard lock(m_mutex);
    return m_pWnd;
}

void CMainWndPtr::Release(CWnd* pWnd) {
    {
        std::lock_guard lock(m_mutex);
        // A dialog that is not the main window, such as one opened from it, has nothing to wait
        // for.
        if (!pWnd || m_pWnd != pWnd) return;
        m_pWnd = nullptr;
        m_bReleasing = true;
    }
    // A worker that holds the window may be waiting for this thread to handle its message.
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_nUsers == 0) {
                m_bReleasing = false;
                return;
            }
        }
        // Called without the mutex: a worker needs it to give up its reference, and would
        // otherwise block while this thread waits for it.
        AfxPumpMessage();
    }
}

CMainWndRef AfxLockMainWnd() {
    CMainWndRef ref;
    CWinApp* app = AfxGetApp();
    if (!app) return ref;
    CMainWndPtr& owner = app->m_pMainWnd;
    std::lock_guard lock(owner.m_mutex);
    // The caller gets an empty reference and has to test for it. The test and the count share one
    // lock, so Release cannot see zero users between them.
    if (!owner.m_pWnd || owner.m_bReleasing) return ref;
    ++owner.m_nUsers;
    ref.m_pOwner = &owner;
    ref.m_pWnd = owner.m_pWnd;
    return ref;
}

CMainWndRef::CMainWndRef(CMainWndRef&& other) noexcept : m_pOwner(other.m_pOwner), m_pWnd(other.m_pWnd) {
    // Emptied so that only the new reference lowers the count.
    other.m_pOwner = nullptr;
    other.m_pWnd = nullptr;
}

CMainWndRef::~CMainWndRef() {
    if (!m_pOwner) return;
    // The handle is copied under the lock because, once the count is zero and the lock is free,
    // the window may go. Only the last user during a release posts: the waiting thread may be
    // asleep on an empty queue, and WM_NULL makes it look at the count again.
    HWND wake = nullptr;
    {
        std::lock_guard lock(m_pOwner->m_mutex);
        // The window is still alive here: its thread waits for this count before destroying it.
        if (--m_pOwner->m_nUsers == 0 && m_pOwner->m_bReleasing) wake = m_pWnd->m_hWnd;
    }
    // Hand-off: wakes the user-interface thread that waits in Release.
    if (wake) ::PostMessage(wake, WM_NULL);
}

// ---- CWinApp --------------------------------------------------------------------------------------
BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

CWinApp::CWinApp(const char* lpszAppName) {
    m_sAppName = lpszAppName ? std::string(lpszAppName) : ProgramName();
    m_pszAppName = m_sAppName.c_str();
    g_pApp = this;
}

CWinApp::~CWinApp() {
    // A later application object may have taken the place; its registration is left alone.
    if (g_pApp == this) g_pApp = nullptr;
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return m_nExitCode; }

void CWinApp::SetRegistryKey(const char* lpszRegistryKey) {
    m_sRegistryKey = lpszRegistryKey ? lpszRegistryKey : "";
    m_pszRegistryKey = m_sRegistryKey.c_str();
    m_pszProfileName = m_pszAppName;
}

HICON CWinApp::LoadIcon(UINT nIDResource) const {
    // An icon handle names its resource entry, which lives as long as the program.
    return reinterpret_cast<HICON>(const_cast<IconResource*>(AfxFindIconResource(nIDResource)));
}

// Calls nest: 1, 1, -1 leaves a count of 1 and the wait cursor on. A surplus -1 stops at 0, and 0
// only applies the current state again.
void CWinApp::DoWaitCursor(int nCode) {
    if (nCode > 0) ++m_nWaitCursorCount;
    if (nCode < 0 && m_nWaitCursorCount > 0) --m_nWaitCursorCount;
    afx::GetBackend().SetWaitCursor(m_nWaitCursorCount > 0);
}

void CWinApp::OnHelp() {
    AfxMessageBox("There is no help for this program.", MB_ICONINFORMATION);
}

CWinApp* AfxGetApp() { return g_pApp; }

CWnd* AfxGetMainWnd() {
    CWinApp* app = AfxGetApp();
    return app ? static_cast<CWnd*>(app->m_pMainWnd) : nullptr;
}

int AfxMessageBox(const char* text, UINT nType, UINT) {
    CWnd* owner = AfxGetMainWnd();
    CWinApp* app = AfxGetApp();
    return afx::GetBackend().MessageBox(owner ? owner->m_hWnd : nullptr, text ? text : "",
                                        app ? app->m_pszAppName : "", nType);
}

void AfxPostQuitMessage(int nExitCode) {
    if (CWinApp* app = AfxGetApp()) app->m_nExitCode = nExitCode;
}

void AfxPumpMessage() { afx::GetBackend().PumpMessage(); }

int AfxWinMain() {
    CWinApp* app = AfxGetApp();
    if (!app) return 1;
    // A dialog program runs its dialog inside InitInstance and returns FALSE: no loop follows.
    app->InitInstance();
    return app->ExitInstance();
}
