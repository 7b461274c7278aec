// The dialog in a real window (wx back end) under Xvfb: it opens laid out from the template,
// a screenshot is kept, a URL typed with simulated keys reaches the form, and pressing
// Download with the mouse runs the transfer to "HTTP response retrieved".
#include "sample/Progress.h"
#include "sample/TestVantrel.h"
#include "sample/TestVantrelDlg.h"
#include "sample/framework/wx/StatusView.h"
#include "sample/framework/wx/WxBackend.h"
#include "sample/resource.h"
#include "servers.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/dialog.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

// From GDK's X11 back end; declared here so that Xlib's macros stay out of this file.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace {

std::string ArtifactDir() {
    const char* bin = std::getenv("VANTREL_BINARY_DIR");
    std::filesystem::path dir = std::filesystem::path(bin ? bin : ".") / "tests" / "artifacts";
    std::filesystem::create_directories(dir);
    return dir.string();
}

// Frames painted on a top-level window, counted from its frame clock: "painted since" is
// an event of the toolkit's, not a guess at how long painting takes.
class FrameCounter {
public:
    void Watch(GtkWidget* toplevel) {
        if (m_clock) return;
        GdkWindow* gdk = gtk_widget_get_window(toplevel);
        m_clock = gdk ? gdk_window_get_frame_clock(gdk) : nullptr;
        if (!m_clock) return;
        g_object_ref(m_clock);
        m_handler = g_signal_connect(m_clock, "after-paint", G_CALLBACK(&FrameCounter::AfterPaint), this);
    }
    ~FrameCounter() {
        if (!m_clock) return;
        // A clock of a window already destroyed has let go of its handlers itself.
        if (g_signal_handler_is_connected(m_clock, m_handler)) g_signal_handler_disconnect(m_clock, m_handler);
        g_object_unref(m_clock);
    }
    // Asks for the whole window to be drawn again; Painted() is true once it has been.
    void Redraw(GtkWidget* toplevel) {
        Watch(toplevel);
        m_wanted = m_frames + 1;
        gtk_widget_queue_draw(toplevel);
    }
    bool Painted() const { return m_clock && m_frames >= m_wanted; }

private:
    static void AfterPaint(GdkFrameClock*, gpointer self) { ++static_cast<FrameCounter*>(self)->m_frames; }
    GdkFrameClock* m_clock = nullptr;
    gulong m_handler = 0;
    std::size_t m_frames = 0, m_wanted = 1;
};

// True once the top-level window has the keyboard, so that keys sent now reach it. The
// display has no window manager to give a new window the keyboard: until it has it, this asks
// the X server for it, as a window manager would, and the toolkit's focus event answers.
bool TakeKeyboard(GtkWidget* toplevel) {
    if (!GTK_IS_WINDOW(toplevel) || !gtk_widget_get_mapped(toplevel)) return false;
    if (gtk_window_is_active(GTK_WINDOW(toplevel))) return true;
    gdk_window_focus(gtk_widget_get_window(toplevel), GDK_CURRENT_TIME);
    return false;
}

// True once a message box is on the screen with the keyboard (see TakeKeyboard).
bool MessageBoxTakesKeyboard() {
    GList* windows = gtk_window_list_toplevels();
    bool taken = false;
    for (GList* w = windows; w; w = w->next)
        if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
            taken = TakeKeyboard(GTK_WIDGET(w->data));
    g_list_free(windows);
    return taken;
}

// Steps run one after another from a timer inside the dialog's modal loop, so that the
// simulated input is handled by the event loop between them. A step returns true when done.
// The first step runs once the window is on the screen, drawn and has the keyboard: input
// sent before that would go nowhere. A step that waits longer than a minute fails the script
// (a guard against a hang, not a measure: a slow machine only makes the steps slower).
class Script {
public:
    using Step = std::function<bool()>;
    void Add(std::string name, Step step) { m_steps.push_back({std::move(name), std::move(step)}); }

    void Start(CDialog& dialog, wxDialog& view) {
        m_pDialog = &dialog;
        m_pView = &view;
        m_stepStart = std::chrono::steady_clock::now();
        m_timer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Tick(); });
        m_timer.Start(50);
    }

    std::string failure;   // the step that timed out, if any
    std::size_t done = 0;  // steps completed
    std::size_t Steps() const { return m_steps.size(); }
    FrameCounter frames;   // of the dialog's window

private:
    bool WindowReady() {
        if (!m_pView->IsShownOnScreen()) return false;
        if (!m_bRedrawAsked) {
            frames.Redraw(m_pView->GetHandle());
            m_bRedrawAsked = true;
        }
        return frames.Painted() && TakeKeyboard(m_pView->GetHandle());
    }
    void Tick() {
        if (m_bInStep) return;  // a step's nested loop (a message box) must not re-enter
        if (done == m_steps.size()) return;
        if (std::chrono::steady_clock::now() - m_stepStart > std::chrono::seconds(60)) {
            failure = m_bReady ? m_steps[done].first : "the window on the screen";
            m_timer.Stop();
            m_pDialog->EndDialog(IDCANCEL);
            return;
        }
        if (!m_bReady) {
            if (!WindowReady()) return;
            m_bReady = true;
            m_stepStart = std::chrono::steady_clock::now();
        }
        m_bInStep = true;
        bool finished = m_steps[done].second();
        m_bInStep = false;
        if (!finished) return;
        m_stepStart = std::chrono::steady_clock::now();
        if (++done == m_steps.size()) m_timer.Stop();
    }

    std::vector<std::pair<std::string, Step>> m_steps;
    CDialog* m_pDialog = nullptr;
    wxDialog* m_pView = nullptr;
    wxTimer m_timer;
    bool m_bInStep = false;
    bool m_bReady = false;
    bool m_bRedrawAsked = false;
    std::chrono::steady_clock::time_point m_stepStart;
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

// The README shows the window in pictures kept under docs/: each must have the size of the
// window as it is now (a change of layout needs new pictures).
void ExpectReadmePictureLike(const std::string& picture, const std::string& screenshot) {
    const char* src = std::getenv("VANTREL_SOURCE_DIR");
    std::string kept = std::string(src ? src : ".") + "/docs/" + picture;
    wxImage keptImage(kept, wxBITMAP_TYPE_PNG);
    wxImage shotImage(screenshot, wxBITMAP_TYPE_PNG);
    ASSERT_TRUE(keptImage.IsOk()) << kept;
    ASSERT_TRUE(shotImage.IsOk()) << screenshot;
    EXPECT_EQ(keptImage.GetSize(), shotImage.GetSize()) << kept << " against " << screenshot;
}

// The window as it is on the display now, read from its own X window. Written beside the
// path and renamed onto it, so that a run in parallel never reads a picture half written.
bool SaveScreenshot(wxWindow& window, const std::string& path) {
    GdkWindow* gdk = gtk_widget_get_window(window.GetHandle());
    if (!gdk) return false;
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
    if (!pixbuf) return false;
    const std::string part = path + ".part-" + std::to_string(::getpid());
    bool saved = gdk_pixbuf_save(pixbuf, part.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    std::error_code ec;
    if (saved) std::filesystem::rename(part, path, ec);
    if (!saved || ec) std::filesystem::remove(part, ec);
    return saved && !ec;
}

TEST(Window, OpensTypesAndDownloads) {
    afx::WxBackend backend;
    afx::SetBackend(&backend);
    CTestVantrelDlg dlg;
    theApp.m_pMainWnd = &dlg;
    Script script;
    wxDialog* view = nullptr;
    const std::string typed = vtest::PythonServer::Shared().Url("/bytes?size=200000&seed=12");
    const std::string screenshot = ArtifactDir() + "/sample-window.png";
    script.Add("layout", [&] {
        // Every control sits where its dialog units put it; the client area is the template's.
        // The progress bar is a strip below it, not part of it.
        EXPECT_EQ(view->GetClientSize(),
                  view->ConvertDialogToPixels(wxSize(321, 412)) + wxSize(0, afx::WxBackend::kProgressBarHeight));
        RECT client;
        dlg.GetClientRect(&client);
        EXPECT_EQ(wxSize(client.right, client.bottom), view->ConvertDialogToPixels(wxSize(321, 412)));
        EXPECT_EQ(Widget(dlg, IDC_URL)->GetPosition(), view->ConvertDialogToPixels(wxPoint(87, 11)));
        EXPECT_EQ(Widget(dlg, IDC_URL)->GetSize(), view->ConvertDialogToPixels(wxSize(227, 13)));
        EXPECT_EQ(Widget(dlg, IDC_STATUS)->GetPosition(), view->ConvertDialogToPixels(wxPoint(7, 292)));
        EXPECT_EQ(Widget(dlg, IDC_DOWNLOAD)->GetPosition(), view->ConvertDialogToPixels(wxPoint(207, 391)));
        EXPECT_EQ(Widget(dlg, IDCANCEL)->GetPosition(), view->ConvertDialogToPixels(wxPoint(264, 391)));
        EXPECT_EQ(view->GetTitle(), "Sample App for Vantrel");
        auto* status = dynamic_cast<afx::StatusView*>(Widget(dlg, IDC_STATUS));
        EXPECT_NE(status, nullptr);
        if (!status) return true;
        EXPECT_TRUE(status->HasFlag(wxVSCROLL));
        EXPECT_TRUE(Widget(dlg, IDC_HTTP_PASSWORD)->HasFlag(wxTE_PASSWORD));
        EXPECT_TRUE(Widget(dlg, IDC_PROXY_PASSWORD)->HasFlag(wxTE_PASSWORD));
        EXPECT_EQ(status->Text(), "Status of download will appear here\n");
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
    script.Add("press download", [&] {
        ClickOn(Widget(dlg, IDC_DOWNLOAD));
        return true;
    });
    script.Add("outcome in the box", [&] {
        return dlg.GetDlgItemTextString(IDC_STATUS).find("HTTP response retrieved, Time Taken:") != std::string::npos;
    });
    script.Add("outcome on the screen", [&] {
        // The view catches up with the box's text within a refresh period.
        auto* status = dynamic_cast<afx::StatusView*>(Widget(dlg, IDC_STATUS));
        if (!status || status->Text().Find("HTTP response retrieved") == wxNOT_FOUND) return false;
        // Every line of the box is a row of the view, and the view is scrolled to the end.
        std::string box = dlg.GetDlgItemTextString(IDC_STATUS);
        std::size_t lines = 0;
        for (std::size_t p = box.find("\r\n"); p != std::string::npos; p = box.find("\r\n", p + 2)) ++lines;
        EXPECT_EQ(status->LineCount(), lines);
        EXPECT_TRUE(status->ShowsEnd());
        EXPECT_EQ(dlg.GetDlgItemTextString(IDC_DOWNLOAD), "Download");
        EXPECT_EQ(dlg.m_Request.m_ResponseBody.size(), 200000u);
        return true;
    });
    script.Add("redraw", [&] {
        script.frames.Redraw(view->GetHandle());
        return true;
    });
    script.Add("screenshot after painting", [&] {
        // What changed is on the screen once the window has been drawn again.
        if (!script.frames.Painted()) return false;
        EXPECT_TRUE(SaveScreenshot(*view, ArtifactDir() + "/sample-window-downloaded.png"));
        ExpectReadmePictureLike("sample-window-downloaded.png", ArtifactDir() + "/sample-window-downloaded.png");
        return true;
    });
    wxSize originalClient;
    wxRect url0, status0, download0, offset0;
    script.Add("resize", [&] {
        originalClient = view->GetClientSize();
        url0 = Widget(dlg, IDC_URL)->GetRect();
        status0 = Widget(dlg, IDC_STATUS)->GetRect();
        download0 = Widget(dlg, IDC_DOWNLOAD)->GetRect();
        offset0 = Widget(dlg, IDC_RESUME_OFFSET)->GetRect();
        // Without a window manager only the X server can resize the window.
        GdkWindow* gdk = gtk_widget_get_window(view->GetHandle());
        std::string command = "xdotool windowsize " + std::to_string(gdk_x11_window_get_xid(gdk)) + " " +
                              std::to_string(originalClient.x + 200) + " " + std::to_string(originalClient.y + 150);
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return true;
    });
    script.Add("controls follow their anchors", [&] {
        wxSize now = view->GetClientSize();
        if (now == originalClient) return false;
        int dw = now.x - originalClient.x, dh = now.y - originalClient.y;
        EXPECT_GT(dw, 0);
        EXPECT_GT(dh, 0);
        // Edits widen, the status box grows, the buttons keep to the bottom right, and the
        // short fields stay as they were.
        EXPECT_EQ(Widget(dlg, IDC_URL)->GetRect(), wxRect(url0.x, url0.y, url0.width + dw, url0.height));
        EXPECT_EQ(Widget(dlg, IDC_STATUS)->GetRect(),
                  wxRect(status0.x, status0.y, status0.width + dw, status0.height + dh));
        EXPECT_EQ(Widget(dlg, IDC_DOWNLOAD)->GetRect(),
                  wxRect(download0.x + dw, download0.y + dh, download0.width, download0.height));
        EXPECT_EQ(Widget(dlg, IDC_RESUME_OFFSET)->GetRect(), offset0);
        EXPECT_TRUE(SaveScreenshot(*view, ArtifactDir() + "/sample-window-resized.png"));
        return true;
    });
    script.Add("close", [&] {
        ClickOn(Widget(dlg, IDCANCEL));
        return true;
    });

    backend.dialogShown = [&](CDialog& d, wxDialog& v) {
        view = &v;
        script.Start(d, v);
    };
    INT_PTR result = dlg.DoModal();
    theApp.m_pMainWnd = nullptr;
    afx::SetBackend(nullptr);

    EXPECT_EQ(script.failure, "");
    EXPECT_EQ(script.done, 11u);
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(std::filesystem::exists(screenshot)) << screenshot;
    EXPECT_EQ(dlg.m_sURL, typed);
}

TEST(Window, ValidationShowsAMessageBoxAndFocusesTheField) {
    afx::WxBackend backend;
    afx::SetBackend(&backend);
    CTestVantrelDlg dlg;
    theApp.m_pMainWnd = &dlg;
    Script script;
    script.Add("press Download with an empty URL", [&] {
        ClickOn(Widget(dlg, IDC_DOWNLOAD));
        return true;
    });
    script.Add("message box shown", [&] { return backend.MessageBoxesShown() == 1 && MessageBoxTakesKeyboard(); });
    script.Add("answer it", [&] {
        EXPECT_EQ(backend.LastMessage(), "Please enter a non-empty URL to download");
        wxUIActionSimulator sim;
        sim.Char(WXK_RETURN);
        return true;
    });
    script.Add("the URL field has the focus", [&] {
        if (backend.MessageBoxesShown() != 0) return false;
        return wxWindow::FindFocus() == Widget(dlg, IDC_URL) && GetDlgCtrlID(GetFocus()) == IDC_URL;
    });
    script.Add("close", [&] {
        EXPECT_EQ(dlg.GetDlgItemTextString(IDC_STATUS), "Status of download will appear here\r\n");
        ClickOn(Widget(dlg, IDCANCEL));
        return true;
    });
    backend.dialogShown = [&](CDialog& d, wxDialog& v) { script.Start(d, v); };
    dlg.DoModal();
    theApp.m_pMainWnd = nullptr;
    afx::SetBackend(nullptr);
    EXPECT_EQ(script.failure, "");
    EXPECT_EQ(script.done, 5u);
}

TEST(Window, LinesKeepComingWhileAMessageBoxIsUp) {
    afx::WxBackend backend;
    afx::SetBackend(&backend);
    CTestVantrelDlg dlg;
    theApp.m_pMainWnd = &dlg;
    Script script;
    std::size_t lengthAtBox = 0;
    script.Add("start a slow transfer", [&] {
        dlg.SetDlgItemText(IDC_URL, vtest::PythonServer::Shared()
                                        .Url("/bytes?size=1200000&trickle=8000&trickle_ms=20")
                                        .c_str());
        ClickOn(Widget(dlg, IDC_DOWNLOAD));
        return true;
    });
    script.Add("running", [&] { return dlg.m_bDownloading; });
    script.Add("press again with the URL emptied", [&] {
        dlg.SetDlgItemText(IDC_URL, "");
        ClickOn(Widget(dlg, IDC_DOWNLOAD));
        return true;
    });
    script.Add("message box shown", [&] {
        if (backend.MessageBoxesShown() != 1 || !MessageBoxTakesKeyboard()) return false;
        lengthAtBox = dlg.GetDlgItemTextString(IDC_STATUS).size();
        return true;
    });
    script.Add("lines arrive under the box", [&] {
        // The workers' lines are handled by the box's own loop: the transfer goes on.
        return dlg.GetDlgItemTextString(IDC_STATUS).size() > lengthAtBox + 1000;
    });
    script.Add("answer it", [&] {
        wxUIActionSimulator sim;
        sim.Char(WXK_RETURN);
        return true;
    });
    script.Add("the transfer ends by itself", [&] { return backend.MessageBoxesShown() == 0 && !dlg.m_bDownloading; });
    script.Add("close", [&] {
        EXPECT_NE(dlg.GetDlgItemTextString(IDC_STATUS).find("HTTP response retrieved"), std::string::npos);
        EXPECT_EQ(dlg.GetDlgItemTextString(IDC_STATUS).find("Cancelling download"), std::string::npos);
        ClickOn(Widget(dlg, IDCANCEL));
        return true;
    });
    backend.dialogShown = [&](CDialog& d, wxDialog& v) { script.Start(d, v); };
    dlg.DoModal();
    theApp.m_pMainWnd = nullptr;
    afx::SetBackend(nullptr);
    EXPECT_EQ(script.failure, "");
    EXPECT_EQ(script.done, 8u);
}

TEST(Window, OkDuringATransferCancelsAndWaitsForItsEnd) {
    afx::WxBackend backend;
    afx::SetBackend(&backend);
    CTestVantrelDlg dlg;
    theApp.m_pMainWnd = &dlg;
    Script script;
    script.Add("start a slow transfer", [&] {
        dlg.SetDlgItemText(IDC_URL, vtest::PythonServer::Shared()
                                        .Url("/bytes?size=4000000&trickle=4000&trickle_ms=20")
                                        .c_str());
        ClickOn(Widget(dlg, IDC_DOWNLOAD));
        return true;
    });
    script.Add("data arrives", [&] {
        return dlg.GetDlgItemTextString(IDC_STATUS).find("Data was successfully read") != std::string::npos;
    });
    script.Add("press Ok", [&] {
        EXPECT_EQ(dlg.GetDlgItemTextString(IDC_DOWNLOAD), "Cancel");
        ClickOn(Widget(dlg, IDCANCEL));
        return true;
    });
    backend.dialogShown = [&](CDialog& d, wxDialog& v) { script.Start(d, v); };
    INT_PTR result = dlg.DoModal();
    theApp.m_pMainWnd = nullptr;
    afx::SetBackend(nullptr);

    EXPECT_EQ(script.failure, "");
    EXPECT_EQ(result, IDCANCEL);
    // The dialog ended only after the cancelled transfer had reported its end.
    EXPECT_FALSE(dlg.m_bDownloading);
    EXPECT_EQ(dlg.m_Request.m_hInternet, nullptr);
}


wxString ClipboardText() {
    wxClipboardLocker clipboard;
    if (!clipboard) return "<no clipboard>";
    wxTextDataObject data;
    if (!wxTheClipboard->GetData(data)) return "<nothing>";
    return data.GetText();
}

void PutOnClipboard(const wxString& text) {
    wxClipboardLocker clipboard;
    if (!!clipboard) wxTheClipboard->SetData(new wxTextDataObject(text));
}

// Runs dlg modally as the main window on backend, with script played once it is shown, and
// expects every step of it done.
void RunScript(afx::WxBackend& backend, CTestVantrelDlg& dlg, Script& script) {
    afx::SetBackend(&backend);
    theApp.m_pMainWnd = &dlg;
    backend.dialogShown = [&](CDialog& d, wxDialog& v) { script.Start(d, v); };
    dlg.DoModal();
    theApp.m_pMainWnd = nullptr;
    afx::SetBackend(nullptr);
    EXPECT_EQ(script.failure, "");
    EXPECT_EQ(script.done, script.Steps());
}

// While an asynchronous transfer runs, the bar below the client area shows how far it has
// come, from the same reading as the console's progress line; idle again with the outcome.
TEST(Window, TheProgressBarFollowsTheTransfer) {
    afx::WxBackend backend;
    backend.progressSource = [](CDialog& d) { return DialogProgress(static_cast<CTestVantrelDlg&>(d)); };
    CTestVantrelDlg dlg;
    Script script;
    std::vector<double> fractions;
    script.Add("idle before", [&] {
        EXPECT_FALSE(backend.ShownProgress(dlg.m_hWnd).active);
        dlg.SetDlgItemText(IDC_URL, vtest::PythonServer::Shared()
                                        .Url("/bytes?size=600000&trickle=30000&trickle_ms=100")
                                        .c_str());
        ClickOn(Widget(dlg, IDC_DOWNLOAD));
        return true;
    });
    script.Add("the bar moves", [&] {
        afx::ProgressIndicator shown = backend.ShownProgress(dlg.m_hWnd);
        if (shown.active && shown.fraction && (fractions.empty() || *shown.fraction != fractions.back()))
            fractions.push_back(*shown.fraction);
        // Until the outcome, not while the button says so: the click may not have been
        // handled yet when this first looks.
        return fractions.size() >= 3 ||
               dlg.GetDlgItemTextString(IDC_STATUS).find("HTTP response retrieved") != std::string::npos;
    });
    std::chrono::steady_clock::time_point screenshotAt;
    script.Add("screenshot of the bar", [&] {
        if (screenshotAt == std::chrono::steady_clock::time_point()) {
            screenshotAt = std::chrono::steady_clock::now();
            EXPECT_TRUE(SaveScreenshot(*Widget(dlg, IDC_STATUS)->GetParent(), ArtifactDir() + "/sample-window-progress.png"));
            ExpectReadmePictureLike("sample-window-progress.png", ArtifactDir() + "/sample-window-progress.png");
        }
        return true;
    });
    script.Add("the outcome", [&] {
        return dlg.GetDlgItemTextString(IDC_STATUS).find("HTTP response retrieved") != std::string::npos;
    });
    script.Add("idle after", [&] { return !backend.ShownProgress(dlg.m_hWnd).active; });
    script.Add("close", [&] {
        ClickOn(Widget(dlg, IDCANCEL));
        return true;
    });
    RunScript(backend, dlg, script);
    ASSERT_GE(fractions.size(), 3u);
    for (std::size_t i = 1; i < fractions.size(); ++i) EXPECT_GT(fractions[i], fractions[i - 1]);
    // The first reading may come before the first byte (the length is known from the headers).
    EXPECT_GE(fractions.front(), 0.0);
    EXPECT_GT(fractions.back(), 0.0);
    EXPECT_LT(fractions.back(), 1.0001);
}

// A failed transfer is described in words in the status box, just before its outcome line,
// which stays as it is and last.
TEST(Window, AFailureIsDescribedBeforeItsOutcome) {
    afx::WxBackend backend;
    CTestVantrelDlg dlg;
    Script script;
    script.Add("start", [&] {
        dlg.SetDlgItemText(IDC_URL, vtest::PythonServer::Shared().Url("/no-such-thing").c_str());
        ClickOn(Widget(dlg, IDC_DOWNLOAD));
        return true;
    });
    script.Add("the outcome", [&] {
        return dlg.GetDlgItemTextString(IDC_STATUS).find("Failed to obtain HTTP response") != std::string::npos;
    });
    std::string status;
    script.Add("close", [&] {
        status = dlg.GetDlgItemTextString(IDC_STATUS);
        ClickOn(Widget(dlg, IDCANCEL));
        return true;
    });
    RunScript(backend, dlg, script);
    // A 404, judged by the status check, named with the server's reason phrase.
    const std::string described = "Error 80072F79: the server answered 404 Not Found\r\n";
    const std::string outcome = "Failed to obtain HTTP response, Last HTTP Status Code:404, Error:80072F79\r\n";
    EXPECT_NE(status.find(described + outcome), std::string::npos) << status;
    EXPECT_EQ(status.size() - status.rfind(outcome), outcome.size()) << status;
}

// The status box as people use it: a frame and both scroll bars, a line too long for it
// scrolls sideways, text selected with the mouse or the keyboard is copied with Ctrl+C, Ctrl+A
// takes everything, the context menu offers Copy and Select All, and typing changes nothing.
TEST(Window, StatusTextCanBeSelectedAndCopied) {
    afx::WxBackend backend;
    CTestVantrelDlg dlg;
    Script script;
    afx::StatusView* status = nullptr;
    const std::string longLine = "A long line " + std::string(400, 'x') + " end";
    script.Add("fill the box", [&] {
        status = dynamic_cast<afx::StatusView*>(Widget(dlg, IDC_STATUS));
        EXPECT_NE(status, nullptr);
        if (!status) return true;
        EXPECT_TRUE(status->HasFlag(wxHSCROLL));
        EXPECT_TRUE(status->HasFlag(wxVSCROLL));
        EXPECT_EQ(status->GetBorder(), wxBORDER_SUNKEN);
        dlg.AddStatusLine("first line of the log");
        dlg.AddStatusLine("second line");
        dlg.AddStatusLine(longLine);
        return true;
    });
    script.Add("the view has the lines", [&] { return status && status->LineCount() == 4; });
    script.Add("a long line scrolls sideways", [&] {
        EXPECT_GT(status->ContentWidth(), status->GetClientSize().x);
        EXPECT_GT(status->GetColumnCount(), status->GetVisibleColumnsEnd() - status->GetVisibleColumnsBegin());
        return true;
    });
    script.Add("drag over the first two lines", [&] {
        PutOnClipboard("before");
        wxRect r = status->GetScreenRect();
        int row = status->GetCharHeight() + 1;
        wxUIActionSimulator sim;
        sim.MouseMove(r.x + 3, r.y + row / 2);  // the start of the first line
        sim.MouseDown();
        sim.MouseMove(r.x + 40, r.y + row + row / 2);
        sim.MouseMove(r.x + 60, r.y + 2 * row + row / 2);  // into the third line
        sim.MouseUp();
        return true;
    });
    script.Add("mouse selection", [&] {
        if (!status->HasSelection()) return false;
        wxString selected = status->SelectedText();
        EXPECT_TRUE(selected.StartsWith("Status of download will appear here\nfirst line of the log\nsecond"))
            << selected;
        wxUIActionSimulator sim;
        sim.Char('c', wxMOD_CONTROL);
        return true;
    });
    script.Add("Ctrl+C copied it", [&] {
        if (ClipboardText() == "before") return false;
        EXPECT_EQ(ClipboardText(), status->SelectedText());
        wxUIActionSimulator sim;
        sim.Char('a', wxMOD_CONTROL);
        sim.Char('c', wxMOD_CONTROL);
        return true;
    });
    script.Add("Ctrl+A and Ctrl+C copied everything", [&] {
        wxString all = "Status of download will appear here\nfirst line of the log\nsecond line\n" + wxString(longLine);
        if (ClipboardText() != all) return false;
        // Keys that would edit an edit control change nothing here.
        wxUIActionSimulator sim;
        sim.Char('z');
        sim.Char(WXK_DELETE);
        sim.Char(WXK_BACK);
        // The keyboard moves the selection: Ctrl+Home, then Shift+End takes the first line.
        sim.Char(WXK_HOME, wxMOD_CONTROL);
        sim.Char(WXK_END, wxMOD_SHIFT);
        return true;
    });
    script.Add("keyboard selection", [&] {
        if (status->SelectedText() != "Status of download will appear here") return false;
        EXPECT_EQ(dlg.GetDlgItemTextString(IDC_STATUS),
                  "Status of download will appear here\r\nfirst line of the log\r\nsecond line\r\n" + longLine + "\r\n");
        return true;
    });
    script.Add("context menu", [&] {
        std::unique_ptr<wxMenu> menu = status->MakeContextMenu();
        EXPECT_EQ(menu->GetMenuItemCount(), 2u);
        EXPECT_EQ(menu->GetLabelText(wxID_COPY), "Copy");
        EXPECT_EQ(menu->GetLabelText(wxID_SELECTALL), "Select All");
        EXPECT_TRUE(menu->IsEnabled(wxID_COPY));
        status->Select({1, 0}, {1, 0});
        EXPECT_FALSE(status->MakeContextMenu()->IsEnabled(wxID_COPY));
        // Its commands, as the menu sends them.
        wxCommandEvent selectAll(wxEVT_MENU, wxID_SELECTALL);
        status->GetEventHandler()->ProcessEvent(selectAll);
        EXPECT_EQ(status->SelectedText(), status->Text().BeforeLast('\n'));
        PutOnClipboard("before");
        wxCommandEvent copy(wxEVT_MENU, wxID_COPY);
        status->GetEventHandler()->ProcessEvent(copy);
        EXPECT_EQ(ClipboardText(), status->SelectedText());
        return true;
    });
    script.Add("a new line", [&] {
        status->Select({0, 7}, {1, 5});
        dlg.AddStatusLine("one more");
        return true;
    });
    script.Add("keeps the selection", [&] { return status->LineCount() == 5; });
    script.Add("close", [&] {
        EXPECT_EQ(status->SelectedText(), "of download will appear here\nfirst");
        EXPECT_TRUE(SaveScreenshot(*Widget(dlg, IDC_STATUS)->GetParent(), ArtifactDir() + "/sample-window-selection.png"));
        ClickOn(Widget(dlg, IDCANCEL));
        return true;
    });
    RunScript(backend, dlg, script);
}

// What is selected in the status box is X11's primary selection, as another program reads it
// (xclip, from another process): after a drag, a keyboard selection and Select All; the
// clipboard is left alone until Copy.
TEST(Window, TheSelectionIsThePrimarySelection) {
    afx::WxBackend backend;
    CTestVantrelDlg dlg;
    Script script;
    afx::StatusView* status = nullptr;
    // xclip runs on a thread of its own while the event loop answers its request.
    std::thread reader;
    std::atomic<bool> read{false};
    std::string primary;
    auto startReading = [&] {
        read = false;
        primary.clear();
        reader = std::thread([&] {
            vtest::RunCommand({"xclip", "-o", "-selection", "primary"}, &primary);
            read = true;
        });
    };
    auto readDone = [&] {
        if (!read) return false;
        reader.join();
        return true;
    };
    script.Add("fill the box", [&] {
        status = dynamic_cast<afx::StatusView*>(Widget(dlg, IDC_STATUS));
        EXPECT_NE(status, nullptr);
        dlg.AddStatusLine("first line of the log");
        dlg.AddStatusLine("second line");
        return true;
    });
    script.Add("drag over the first two lines", [&] {
        if (!status || status->LineCount() != 3) return false;
        PutOnClipboard("before");
        wxRect r = status->GetScreenRect();
        int row = status->GetCharHeight() + 1;
        wxUIActionSimulator sim;
        sim.MouseMove(r.x + 3, r.y + row / 2);
        sim.MouseDown();
        sim.MouseMove(r.x + 40, r.y + row + row / 2);
        sim.MouseMove(r.x + 60, r.y + row + row / 2);
        sim.MouseUp();
        return true;
    });
    script.Add("read after the drag", [&] {
        if (!status->HasSelection()) return false;
        startReading();
        return true;
    });
    script.Add("the drag's text", [&] {
        if (!readDone()) return false;
        EXPECT_EQ(primary, status->SelectedText().ToStdString());
        EXPECT_EQ(primary.rfind("Status of download will appear here\nfirst", 0), 0u) << primary;
        EXPECT_EQ(ClipboardText(), "before");
        // The keyboard: Ctrl+Home, then Shift+End takes the first line.
        wxUIActionSimulator sim;
        sim.Char(WXK_HOME, wxMOD_CONTROL);
        sim.Char(WXK_END, wxMOD_SHIFT);
        return true;
    });
    script.Add("read after the keys", [&] {
        if (status->SelectedText() != "Status of download will appear here") return false;
        startReading();
        return true;
    });
    script.Add("the keys' text", [&] {
        if (!readDone()) return false;
        EXPECT_EQ(primary, "Status of download will appear here");
        status->SelectAll();
        startReading();
        return true;
    });
    script.Add("everything", [&] {
        if (!readDone()) return false;
        EXPECT_EQ(primary, "Status of download will appear here\nfirst line of the log\nsecond line");
        EXPECT_EQ(ClipboardText(), "before");
        ClickOn(Widget(dlg, IDCANCEL));
        return true;
    });
    RunScript(backend, dlg, script);
    if (reader.joinable()) reader.join();
}

// A worker appends a hundred thousand lines: they all reach the view, and the window answers
// the user meanwhile and after. How long it takes is the benchmark's business, not this test's.
TEST(Window, AHundredThousandLinesFromAWorkerKeepTheWindowAnswering) {
    afx::WxBackend backend;
    CTestVantrelDlg dlg;
    Script script;
    constexpr int kLines = 100000;
    std::atomic<int> appended{0};
    std::thread worker;
    std::chrono::steady_clock::time_point started, shown;
    script.Add("start the worker", [&] {
        started = std::chrono::steady_clock::now();
        worker = std::thread([&] {
            for (int i = 0; i < kLines; ++i) {
                dlg.AddStatusLine("Data was successfully read from the server, Data Read:8096, Handle:0x" +
                                  std::to_string(i));
                appended.store(i + 1, std::memory_order_release);
            }
        });
        return true;
    });
    script.Add("the user ticks a box meanwhile", [&] {
        if (appended.load() < 1000) return false;
        ClickOn(Widget(dlg, IDC_NO_URL_REDIRECT));
        return true;
    });
    script.Add("the tick arrives", [&] { return dlg.IsDlgButtonChecked(IDC_NO_URL_REDIRECT) == BST_CHECKED; });
    script.Add("every line appended", [&] { return appended.load() == kLines; });
    script.Add("every line in the view", [&] {
        auto* status = dynamic_cast<afx::StatusView*>(Widget(dlg, IDC_STATUS));
        if (!status || status->LineCount() != kLines + 1u) return false;
        shown = std::chrono::steady_clock::now();
        EXPECT_TRUE(status->ShowsEnd());
        EXPECT_EQ(status->Line(kLines), "Data was successfully read from the server, Data Read:8096, Handle:0x" +
                                             std::to_string(kLines - 1));
        ClickOn(Widget(dlg, IDC_NO_URL_REDIRECT));
        return true;
    });
    script.Add("the window still answers", [&] { return dlg.IsDlgButtonChecked(IDC_NO_URL_REDIRECT) == BST_UNCHECKED; });
    script.Add("close", [&] {
        ClickOn(Widget(dlg, IDCANCEL));
        return true;
    });
    RunScript(backend, dlg, script);
    if (worker.joinable()) worker.join();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(shown - started).count();
    ::testing::Test::RecordProperty("lines_shown_ms", std::to_string(ms));
    std::printf("%d lines appended and shown in %lld ms\n", kLines, static_cast<long long>(ms));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // A display of this run's own: a run beside it, or the machine's own display, never
    // shares its windows, pointer or keyboard.
    try {
        ::setenv("DISPLAY", vtest::VirtualDisplay::Shared().Name().c_str(), 1);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    if (!afx::WxInitialize(argc, argv)) {
        std::fprintf(stderr, "the display %s cannot be used\n", std::getenv("DISPLAY"));
        return 1;
    }
    wxImage::AddHandler(new wxPNGHandler);
    int rc = RUN_ALL_TESTS();
    afx::WxShutdown();
    return rc;
}
