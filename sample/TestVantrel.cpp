#include "sample/TestVantrel.h"

#include "sample/Resources.h"
#include "sample/TestVantrelDlg.h"

BEGIN_MESSAGE_MAP(CTestVantrelApp, CWinApp)
    ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

// No name of its own: the framework names the application after the program's file.
CTestVantrelApp::CTestVantrelApp() { AfxSetResourceTable(&SampleResources()); }

// The one application object.
CTestVantrelApp theApp;

BOOL CTestVantrelApp::InitInstance() {
    INITCOMMONCONTROLSEX InitCtrls;
    InitCtrls.dwSize = sizeof(InitCtrls);
    InitCtrls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&InitCtrls);

    CWinApp::InitInstance();

    // The settings root is named only; the program stores no settings.
    SetRegistryKey("Local AppWizard-Generated Applications");

    CTestVantrelDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();

    return FALSE;
}
