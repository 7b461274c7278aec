// The sample program's application object.
#pragma once

#include "sample/framework/Afx.h"

class CTestVantrelApp : public CWinApp {
public:
    CTestVantrelApp();

    // Runs the main dialog modally; returns FALSE so that no message loop follows.
    BOOL InitInstance() override;

    DECLARE_MESSAGE_MAP()
};

extern CTestVantrelApp theApp;
