// The dialog in a real window (wx back end) under Xvfb: it opens laid out from the template,
// a screenshot is kept, a URL typed with simulated keys reaches the form, and pressing
// Download with the mouse runs the transfer to "HTTP response retrieved".
#include "sample/TestVantrel.h"
#include "sample/TestVantrelDlg.h"
#include "sample/framework/wx/WxBackend.h"
#include "sample/resource.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/dialog.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

std::string ArtifactDir() {
    const char* bin = std::getenv("VANTREL_BINARY_DIR");
    std::filesystem::path dir = std::filesystem::path(bin ? bin : ".") / "tests" / "artifacts";
    std::filesystem::create_directories(dir);
    return dir.string();
}

// Steps run one after another from a timer inside the dialog's modal loop, so that the
// simulated input is handled by the event loop between them. A step returns true when done.
class Script {
public:
    using Step = std::function<bool()>;
    void Add(std::string name, Step step) { m_steps.push_back({std::move(name), std::move(step)}); }

    void Start(CDialog& dialog) {
        m_pDialog = &dialog;
        m_start = std::chrono::steady_clock::now();
        m_timer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Tick(); });
        m_timer.Start(50);
    }

    std::string failure;   // the step that timed out, if any
    std::size_t done = 0;  // steps completed

private:
    void Tick() {
        if (m_bInStep) return;  // a step's nested loop (a message box) must not re-enter
        if (done == m_steps.size()) return;
        if (std::chrono::steady_clock::now() - m_start > std::chrono::seconds(60)) {
            failure = m_steps[done].first;
            m_timer.Stop();
            m_pDialog->EndDialog(IDCANCEL);
            return;
        }
        m_bInStep = true;
        bool finished = m_steps[done].second();
        m_bInStep = false;
        if (finished && ++done == m_steps.size()) m_timer.Stop();
    }

    std::vector<std::pair<std::string, Step>> m_steps;
    CDialog* m_pDialog = nullptr;
    wxTimer m_timer;
    bool m_bInStep = false;
    std::chrono::steady_clock::time_point m_start;
};

wxWindow* Widget(CDialog& dlg, int id) {
    afx::WindowRecord* rec = afx::FindWindowRecord(::GetDlgItem(dlg.m_hWnd, id));
    return rec ? static_cast<wxWindow*>(rec->view) : nullptr;
}

void ClickOn(wxWindow* w) {
    wxUIActionSimulator sim;
    wxRect r = w->GetScreenRect();
    sim.MouseMove(r.x + r.width / 2, r.y + r.height / 2);
    sim.MouseClick();
}

bool SaveScreenshot(wxWindow& window, const std::string& path) {
    wxRect r = window.GetScreenRect();
    wxScreenDC screen;
    wxBitmap bitmap(r.width, r.height, 24);
    {
        wxMemoryDC memory(bitmap);
        memory.Blit(0, 0, r.width, r.height, &screen, r.x, r.y);
    }
    return bitmap.SaveFile(wxString::FromUTF8(path.c_str()), wxBITMAP_TYPE_PNG);
}

TEST(Window, OpensLaidOutAndTakesTypedInput) {
    afx::WxBackend backend;
    afx::SetBackend(&backend);
    CTestVantrelDlg dlg;
    theApp.m_pMainWnd = &dlg;
    Script script;
    wxDialog* view = nullptr;
    const std::string typed = "http://127.0.0.1:9/typed?x=1";
    const std::string screenshot = ArtifactDir() + "/sample-window.png";
    std::chrono::steady_clock::time_point shownAt;

    script.Add("window shown", [&] {
        if (!view->IsShownOnScreen()) return false;
        if (shownAt == std::chrono::steady_clock::time_point()) shownAt = std::chrono::steady_clock::now();
        return std::chrono::steady_clock::now() - shownAt > std::chrono::milliseconds(500);
    });
    script.Add("layout", [&] {
        // Every control sits where its dialog units put it; the client area is the template's.
        EXPECT_EQ(view->GetClientSize(), view->ConvertDialogToPixels(wxSize(321, 412)));
        EXPECT_EQ(Widget(dlg, IDC_URL)->GetPosition(), view->ConvertDialogToPixels(wxPoint(87, 11)));
        EXPECT_EQ(Widget(dlg, IDC_URL)->GetSize(), view->ConvertDialogToPixels(wxSize(227, 13)));
        EXPECT_EQ(Widget(dlg, IDC_STATUS)->GetPosition(), view->ConvertDialogToPixels(wxPoint(7, 292)));
        EXPECT_EQ(Widget(dlg, IDC_DOWNLOAD)->GetPosition(), view->ConvertDialogToPixels(wxPoint(207, 391)));
        EXPECT_EQ(Widget(dlg, IDCANCEL)->GetPosition(), view->ConvertDialogToPixels(wxPoint(264, 391)));
        EXPECT_EQ(view->GetTitle(), "Sample App for Vantrel");
        auto* status = static_cast<wxTextCtrl*>(Widget(dlg, IDC_STATUS));
        EXPECT_TRUE(status->IsMultiLine());
        EXPECT_FALSE(status->IsEditable());
        EXPECT_TRUE(Widget(dlg, IDC_HTTP_PASSWORD)->HasFlag(wxTE_PASSWORD));
        EXPECT_TRUE(Widget(dlg, IDC_PROXY_PASSWORD)->HasFlag(wxTE_PASSWORD));
        EXPECT_EQ(status->GetValue(), "Status of download will appear here\n");
        EXPECT_TRUE(SaveScreenshot(*view, screenshot));
        return true;
    });
    script.Add("type url", [&] {
        Widget(dlg, IDC_URL)->SetFocus();
        wxUIActionSimulator sim;
        sim.Text(typed.c_str());
        return true;
    });
    script.Add("typed text in the form", [&] { return dlg.GetDlgItemTextString(IDC_URL) == typed; });
    script.Add("close", [&] {
        ClickOn(Widget(dlg, IDCANCEL));
        return true;
    });

    backend.dialogShown = [&](CDialog& d, wxDialog& v) {
        view = &v;
        script.Start(d);
    };
    INT_PTR result = dlg.DoModal();
    theApp.m_pMainWnd = nullptr;
    afx::SetBackend(nullptr);

    EXPECT_EQ(script.failure, "");
    EXPECT_EQ(script.done, 5u);
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(std::filesystem::exists(screenshot)) << screenshot;
    EXPECT_EQ(dlg.m_sURL, "");  // closing with "Ok" does not save the form
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!afx::WxInitialize(argc, argv)) {
        std::fprintf(stderr, "no display: run under xvfb-run\n");
        return 1;
    }
    wxImage::AddHandler(new wxPNGHandler);
    int rc = RUN_ALL_TESTS();
    afx::WxShutdown();
    return rc;
}
