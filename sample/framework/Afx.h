// The MFC-shaped classes that the sample is written against: command targets with message
// maps, windows, the edit control, the modal dialog with data exchange and validation, the
// application object, message boxes and the wait cursor.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "sample/framework/Backend.h"
#include "sample/framework/Window.h"

#define afx_msg

// ---- message maps -------------------------------------------------------------------------
class CCmdTarget;
using AFX_PMSG_THUNK = LRESULT (*)(CCmdTarget* target, WPARAM wParam, LPARAM lParam);
struct AFX_MSGMAP_ENTRY {
    UINT nMessage;
    UINT nCode;  // WM_COMMAND: the notification code
    UINT nID;    // WM_COMMAND: the control or command id
    AFX_PMSG_THUNK pfn;
};
struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

#define DECLARE_MESSAGE_MAP()                      \
protected:                                         \
    static const AFX_MSGMAP* GetThisMessageMap();  \
    const AFX_MSGMAP* GetMessageMap() const override;

// Each entry is a small function that casts the target back to the class of the map and calls
// the member with the message's arguments.
#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                       \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const AFX_MSGMAP* theClass::GetThisMessageMap() {                                 \
        using ThisClass = theClass;                                                   \
        using TheBaseClass = baseClass;                                               \
        static const AFX_MSGMAP_ENTRY messageEntries[] = {
#define END_MESSAGE_MAP()                                                             \
        {0, 0, 0, nullptr}};                                                          \
        static_cast<void>(sizeof(ThisClass));                                         \
        static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &messageEntries[0]}; \
        return &messageMap;                                                           \
    }

#define ON_COMMAND(id, memberFxn)                                                                  \
    {WM_COMMAND, 0, static_cast<UINT>(id), [](CCmdTarget* t, WPARAM, LPARAM) -> LRESULT {          \
         (static_cast<ThisClass*>(t)->*(memberFxn))();                                             \
         return 0;                                                                                 \
     }},
#define ON_BN_CLICKED(id, memberFxn)                                                               \
    {WM_COMMAND, BN_CLICKED, static_cast<UINT>(id), [](CCmdTarget* t, WPARAM, LPARAM) -> LRESULT { \
         (static_cast<ThisClass*>(t)->*(memberFxn))();                                             \
         return 0;                                                                                 \
     }},
#define ON_MESSAGE(message, memberFxn)                                                       \
    {static_cast<UINT>(message), 0, 0, [](CCmdTarget* t, WPARAM w, LPARAM l) -> LRESULT {    \
         return (static_cast<ThisClass*>(t)->*(memberFxn))(w, l);                            \
     }},
#define ON_WM_PAINT()                                                                  \
    {WM_PAINT, 0, 0, [](CCmdTarget* t, WPARAM, LPARAM) -> LRESULT {                    \
         static_cast<ThisClass*>(t)->OnPaint();                                        \
         return 0;                                                                     \
     }},
#define ON_WM_DESTROY()                                                                \
    {WM_DESTROY, 0, 0, [](CCmdTarget* t, WPARAM, LPARAM) -> LRESULT {                  \
         static_cast<ThisClass*>(t)->OnDestroy();                                      \
         return 0;                                                                     \
     }},
#define ON_WM_QUERYDRAGICON()                                                          \
    {WM_QUERYDRAGICON, 0, 0, [](CCmdTarget* t, WPARAM, LPARAM) -> LRESULT {            \
         return reinterpret_cast<LRESULT>(static_cast<ThisClass*>(t)->OnQueryDragIcon()); \
     }},

// A run-time type test on a framework object pointer; null when it is not of that class.
#define DYNAMIC_DOWNCAST(theClass, pointer) dynamic_cast<theClass*>(pointer)

class CCmdTarget {
public:
    CCmdTarget() = default;
    virtual ~CCmdTarget() = default;
    CCmdTarget(const CCmdTarget&) = delete;
    CCmdTarget& operator=(const CCmdTarget&) = delete;

    // Runs the map entry of a command, if this target has one.
    virtual BOOL OnCmdMsg(UINT nID, int nCode);

protected:
    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;
    // The first entry for the message in this class's map or a base class's.
    const AFX_MSGMAP_ENTRY* FindMessageEntry(UINT nMessage, UINT nCode, UINT nID) const;
};

class CDataExchange;

class CWnd : public CCmdTarget {
public:
    CWnd() = default;
    ~CWnd() override;

    HWND m_hWnd = nullptr;  // the window this object handles; null before it is attached
    HWND GetSafeHwnd() const { return m_hWnd; }

    // The object attached to a window, or a wrapper that the framework owns until the window
    // is destroyed.
    static CWnd* FromHandle(HWND hwnd);
    BOOL Attach(HWND hwnd);
    HWND Detach();

    // The message handling of a window attached to this object: its message map, WM_COMMAND
    // through OnCommand, everything else DefWindowProc.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);

    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;

    void SetWindowText(const char* text);
    void GetWindowText(std::string& text) const;
    int GetWindowTextLength() const;
    CWnd* GetDlgItem(int nID) const;
    void SetDlgItemText(int nID, const char* text);
    std::string GetDlgItemTextString(int nID) const;
    void CheckDlgButton(int nID, UINT nCheck);
    UINT IsDlgButtonChecked(int nID) const;
    CWnd* SetFocus();
    HICON SetIcon(HICON hIcon, BOOL bBigIcon);
    BOOL IsIconic() const;
    void GetClientRect(RECT* rect) const;

    // Exchanges the form with the members: TRUE saves (and validates), FALSE loads.
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);
    virtual void DoDataExchange(CDataExchange* pDX);

protected:
    afx_msg void OnPaint();
    // The window is about to go; its messages are still handled during the call.
    afx_msg void OnDestroy();
    // DefWindowProc of the message being handled.
    LRESULT Default();

    static const AFX_MSGMAP* GetThisMessageMap();
    const AFX_MSGMAP* GetMessageMap() const override;

private:
    UINT m_nCurrentMessage = 0;
    WPARAM m_wCurrentParam = 0;
    LPARAM m_lCurrentParam = 0;
};

class CEdit : public CWnd {
public:
    void SetSel(int nStartChar, int nEndChar, BOOL bNoScroll = FALSE);
    void ReplaceSel(const char* text, BOOL bCanUndo = FALSE);
    void LimitText(int nChars = 0);
    void SetLimitText(UINT nMax);
};

class CButton : public CWnd {
public:
    int GetCheck() const;
    void SetCheck(int nCheck);
};

// The exception with which a failing exchange leaves DoDataExchange; UpdateData catches it.
class CUserException {};

class CDataExchange {
public:
    CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate);

    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;

    // The control of the next exchange, remembered as the field to correct when it fails.
    HWND PrepareCtrl(int nIDC);
    HWND PrepareEditCtrl(int nIDC);
    // Focuses the field to correct (selecting an edit's text) and ends the exchange.
    [[noreturn]] void Fail();

    HWND m_idLastControl = nullptr;
    BOOL m_bEditLastControl = FALSE;
};

void DDX_Text(CDataExchange* pDX, int nIDC, std::string& value);
void DDX_Text(CDataExchange* pDX, int nIDC, DWORD& value);
void DDX_Text(CDataExchange* pDX, int nIDC, double& value);
void DDX_Check(CDataExchange* pDX, int nIDC, BOOL& value);
void DDX_CBIndex(CDataExchange* pDX, int nIDC, int& index);
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& control);
// Saving only; the field to correct is the control prepared last.
void DDV_MinMaxDouble(CDataExchange* pDX, const double& value, double minVal, double maxVal);

// The framework's own messages for data exchange.
extern const char* const AFX_MSG_PARSE_UINT;
extern const char* const AFX_MSG_PARSE_REAL;
std::string AfxFormatRealRangeMessage(double minVal, double maxVal);

class CDialog : public CWnd {
public:
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    ~CDialog() override;

    // Creates the window from the template, runs it modally and destroys it; the result of
    // EndDialog, or -1 when the template is missing.
    virtual INT_PTR DoModal();
    // Fills the lists from the template's initialisation data and loads the members.
    virtual BOOL OnInitDialog();
    void EndDialog(int nResult);
    UINT GetTemplateId() const { return m_nIDTemplate; }
    // Commands the dialog does not handle go to the application last.
    BOOL OnCmdMsg(UINT nID, int nCode) override;
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    virtual void OnOK();
    virtual void OnCancel();

    CWnd* m_pParentWnd;  // the owner named at construction; null for a top-level dialog

    DECLARE_MESSAGE_MAP()

private:
    LRESULT HandleInitDialog(WPARAM wParam, LPARAM lParam);

    UINT m_nIDTemplate;
    bool m_bEnded = false;
    INT_PTR m_nModalResult = -1;
};

class CPaintDC {
public:
    explicit CPaintDC(CWnd* pWnd);
    ~CPaintDC();
    CPaintDC(const CPaintDC&) = delete;
    CPaintDC& operator=(const CPaintDC&) = delete;
    HDC GetSafeHdc() const { return m_hDC; }
    void DrawIcon(int x, int y, HICON hIcon);

private:
    CWnd* m_pWnd;
    HDC m_hDC;
};

class CWaitCursor {
public:
    CWaitCursor();
    ~CWaitCursor();
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;
    void Restore();
};

class CMainWndRef;

// The application's main window: read and written from any thread. Worker threads that act on
// the main window hold it through a CMainWndRef; the window's teardown waits until none is held.
class CMainWndPtr {
public:
    CMainWndPtr& operator=(CWnd* pWnd);
    operator CWnd*() const;
    CWnd* operator->() const { return *this; }

    // Stops handing out pWnd (if it is the main window), then handles messages until every
    // CMainWndRef on it has been given back.
    void Release(CWnd* pWnd);

private:
    friend class CMainWndRef;
    friend CMainWndRef AfxLockMainWnd();
    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    CWnd* m_pWnd = nullptr;
    int m_nUsers = 0;
    bool m_bReleasing = false;
};

class CMainWndRef {
public:
    CMainWndRef() = default;
    ~CMainWndRef();
    CMainWndRef(CMainWndRef&& other) noexcept;
    CMainWndRef& operator=(CMainWndRef&&) = delete;
    CMainWndRef(const CMainWndRef&) = delete;
    explicit operator bool() const { return m_pWnd != nullptr; }
    CWnd* get() const { return m_pWnd; }

private:
    friend CMainWndRef AfxLockMainWnd();
    CMainWndPtr* m_pOwner = nullptr;
    CWnd* m_pWnd = nullptr;
};

class CWinApp : public CCmdTarget {
public:
    // A null name selects the running program's file name without directory and extension.
    explicit CWinApp(const char* lpszAppName = nullptr);
    ~CWinApp() override;

    virtual BOOL InitInstance();
    // The program's exit code: the value given to AfxPostQuitMessage, else 0.
    virtual int ExitInstance();

    // Names the settings root. Only the name is kept: nothing is written anywhere.
    void SetRegistryKey(const char* lpszRegistryKey);
    HICON LoadIcon(UINT nIDResource) const;
    // 1 shows the wait cursor, -1 ends one showing of it, 0 shows it again if it is on.
    void DoWaitCursor(int nCode);

    const char* m_pszAppName = nullptr;
    const char* m_pszRegistryKey = nullptr;
    const char* m_pszProfileName = nullptr;
    CMainWndPtr m_pMainWnd;

    afx_msg void OnHelp();

protected:
    DECLARE_MESSAGE_MAP()

private:
    friend void AfxPostQuitMessage(int nExitCode);
    std::string m_sAppName;
    std::string m_sRegistryKey;
    int m_nWaitCursorCount = 0;
    int m_nExitCode = 0;
};

CWinApp* AfxGetApp();
CWnd* AfxGetMainWnd();
// The main window for use on any thread (empty when there is none or it is being closed).
CMainWndRef AfxLockMainWnd();
int AfxMessageBox(const char* text, UINT nType = MB_OK, UINT nIDHelp = 0);
void AfxPostQuitMessage(int nExitCode);
// Handles queued messages and view events on the user-interface thread, waiting for one.
void AfxPumpMessage();
// The framework's entry: InitInstance, then the message loop when it returned TRUE, then
// ExitInstance, whose value is returned.
int AfxWinMain();
