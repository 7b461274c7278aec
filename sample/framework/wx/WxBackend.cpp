#include "sample/framework/wx/WxBackend.h"

#include "sample/framework/wx/StatusView.h"

// The framework's Windows types come before GTK's, whose TRUE and FALSE are macros.
#include "sample/framework/Afx.h"

#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dcclient.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/icon.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_map>
#include <vector>

namespace afx {
namespace {

wxString FromNarrow(const std::string& s) {
    wxString w = wxString::FromUTF8(s.data(), s.size());
    if (w.empty() && !s.empty()) w = wxString(s.data(), wxConvISO8859_1, s.size());
    return w;
}

// A read-only multi-line edit shows a log: its view is a StatusView.
bool IsStatusBox(DWORD style) { return (style & ES_MULTILINE) && (style & ES_READONLY); }

// Character position in the view of a byte position in the model's UTF-8 text.
long CharPos(const std::string& s, std::size_t bytes) {
    long n = 0;
    for (std::size_t i = 0; i < bytes && i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
    return n;
}

class SampleWxApp : public wxApp {
public:
    // The program parses its own options; wx's command line parsing stays out of it.
    bool OnInit() override { return true; }
};

// The thin progress bar below a dialog's client area: a fraction filled, or, when the total
// is not known, a block that moves to and fro; empty while idle.
class ProgressStrip : public wxWindow {
public:
    explicit ProgressStrip(wxWindow* parent) : wxWindow(parent, wxID_ANY) {
        SetBackgroundStyle(wxBG_STYLE_PAINT);
        Bind(wxEVT_PAINT, &ProgressStrip::OnPaint, this);
    }
    void Display(const ProgressIndicator& state) {
        bool moving = state.active && !state.fraction;
        if (!moving && state.active == m_state.active && state.fraction == m_state.fraction) return;
        if (moving) m_nStep = (m_nStep + 1) % 40;
        m_state = state;
        Refresh();
    }
    const ProgressIndicator& Shown() const { return m_state; }

private:
    void OnPaint(wxPaintEvent&) {
        wxPaintDC dc(this);
        wxSize size = GetClientSize();
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.SetBrush(wxBrush(GetParent()->GetBackgroundColour()));
        dc.DrawRectangle(0, 0, size.x, size.y);
        if (!m_state.active) return;
        dc.SetBrush(wxBrush(wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT)));
        if (m_state.fraction) {
            dc.DrawRectangle(0, 0, static_cast<int>(size.x * std::clamp(*m_state.fraction, 0.0, 1.0)), size.y);
        } else {
            // A fifth of the width, there and back in four seconds.
            int block = size.x / 5;
            int travel = size.x - block;
            int step = m_nStep < 20 ? m_nStep : 40 - m_nStep;
            dc.DrawRectangle(travel * step / 20, 0, block, size.y);
        }
    }
    ProgressIndicator m_state;
    int m_nStep = 0;
};

// One control of a dialog view: its widget, its place for the original size, its anchor.
struct ControlView {
    HWND hwnd;
    wxWindow* widget;
    wxRect rect;
    Anchor anchor;
};

class DialogView : public wxDialog {
    static constexpr int kStatusTimerId = wxID_HIGHEST + 1;
    static constexpr int kProgressTimerId = wxID_HIGHEST + 2;

public:
    DialogView(WindowRecord& rec, WxBackend& backend)
        : wxDialog(nullptr, wxID_ANY, FromNarrow(std::string(rec.dialog->caption)), wxDefaultPosition,
                   wxDefaultSize, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER),
          m_hwnd(rec.hwnd),
          m_backend(backend),
          m_statusTimer(this, kStatusTimerId),
          m_progressTimer(this, kProgressTimerId) {
        const DialogTemplate& t = *rec.dialog;
        // "MS Shell Dlg" is the desktop's default sans font at the template's size.
        wxFont font = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
        font.SetPointSize(t.fontPointSize);
        SetFont(font);
        m_clientSize = ConvertDialogToPixels(wxSize(t.cx, t.cy));
        // The progress bar goes below the template's client area, not over its controls.
        wxSize withBar(m_clientSize.x, m_clientSize.y + WxBackend::kProgressBarHeight);
        SetClientSize(withBar);
        SetMinClientSize(withBar);
        m_progress = new ProgressStrip(this);
        m_progress->SetSize(0, m_clientSize.y, m_clientSize.x, WxBackend::kProgressBarHeight);

        for (HWND child : rec.children) {
            WindowRecord* c = FindWindowRecord(child);
            if (c) AddControl(*c);
        }
        Bind(wxEVT_SIZE, &DialogView::OnSize, this);
        Bind(wxEVT_CLOSE_WINDOW, &DialogView::OnClose, this);
        Bind(wxEVT_CHAR_HOOK, &DialogView::OnCharHook, this);
        Bind(wxEVT_PAINT, &DialogView::OnPaint, this);
        Bind(wxEVT_TIMER, &DialogView::OnStatusTimer, this, kStatusTimerId);
        Bind(wxEVT_TIMER, &DialogView::OnProgressTimer, this, kProgressTimerId);
        m_progressTimer.Start(100);
    }

    ~DialogView() override {
        m_statusTimer.Stop();
        m_progressTimer.Stop();
    }

    // The template's client area, without the progress bar below it.
    wxSize TemplateClientSize() const {
        wxSize s = GetClientSize();
        return wxSize(s.x, std::max(0, s.y - WxBackend::kProgressBarHeight));
    }
    const ProgressIndicator& ShownProgress() const { return m_progress->Shown(); }

    wxDC* CurrentDC() const { return m_paintDC; }
    bool m_bEndRequested = false;
    INT_PTR m_nEndResult = 0;

    void Changed(WindowRecord& rec, Change what) {
        auto* w = static_cast<wxWindow*>(rec.view);
        if (!w) return;
        const ControlModel& m = rec.model;
        if (what == Change::Focus) {
            w->SetFocus();
            return;
        }
        switch (m.cls) {
        case ControlClass::Edit:
            if (IsStatusBox(m.style)) {
                StatusChanged(rec, what);
                return;
            }
            if (what == Change::TextReplaced || what == Change::TextAppended || what == Change::TextEdited) {
                static_cast<wxTextCtrl*>(w)->ChangeValue(FromNarrow(m.text));
            } else if (what == Change::Selection) {
                auto* text = static_cast<wxTextCtrl*>(w);
                if (m.selStart == 0 && m.selEnd == m.text.size())
                    text->SelectAll();
                else
                    text->SetSelection(CharPos(m.text, m.selStart), CharPos(m.text, m.selEnd));
            }
            return;
        case ControlClass::Button:
            if (auto* check = dynamic_cast<wxCheckBox*>(w)) {
                if (what == Change::Check) check->SetValue(m.check == BST_CHECKED);
                else if (what == Change::TextReplaced) check->SetLabel(FromNarrow(m.text));
            } else if (what == Change::TextReplaced) {
                w->SetLabel(FromNarrow(m.text));
            }
            return;
        case ControlClass::ComboBox: {
            auto* choice = static_cast<wxChoice*>(w);
            if (what == Change::ListItems) {
                choice->Clear();
                for (const std::string& item : m.items) choice->Append(FromNarrow(item));
            }
            choice->SetSelection(m.curSel >= 0 ? m.curSel : wxNOT_FOUND);
            return;
        }
        case ControlClass::Static:
            if (what == Change::TextReplaced) w->SetLabel(FromNarrow(m.text));
            return;
        }
    }

private:
    void AddControl(WindowRecord& c) {
        const DialogItemTemplate& item = *c.item;
        wxPoint pos = ConvertDialogToPixels(wxPoint(item.x, item.y));
        wxSize size = ConvertDialogToPixels(wxSize(item.cx, item.cy));
        wxWindow* w = nullptr;
        switch (item.cls) {
        case ControlClass::Static:
            w = new wxStaticText(this, wxID_ANY, FromNarrow(c.model.text), pos, size, wxST_NO_AUTORESIZE);
            break;
        case ControlClass::Edit: {
            if (IsStatusBox(item.style)) {
                auto* status = new StatusView(this, pos, size);
                status->CatchUp(c.model.text, true);
                w = status;
                break;
            }
            long style = 0;
            if (item.style & ES_PASSWORD) style |= wxTE_PASSWORD;
            if (item.style & ES_MULTILINE) style |= wxTE_MULTILINE | wxTE_DONTWRAP | wxHSCROLL;
            if (item.style & ES_READONLY) style |= wxTE_READONLY;
            auto* text = new wxTextCtrl(this, wxID_ANY, FromNarrow(c.model.text), pos, size, style);
            if (!(item.style & ES_READONLY)) {
                HWND h = c.hwnd;
                text->Bind(wxEVT_TEXT, [h, text](wxCommandEvent&) { UserSetText(h, std::string(text->GetValue().utf8_str())); });
            }
            w = text;
            break;
        }
        case ControlClass::Button:
            if ((item.style & 0xF) == BS_AUTOCHECKBOX) {
                auto* check = new wxCheckBox(this, wxID_ANY, FromNarrow(c.model.text), pos, size);
                // GTK draws a check box taller than 12 dialog units.
                int best = check->GetBestSize().y;
                if (best > size.y) check->SetSize(wxSize(size.x, best));
                HWND h = c.hwnd;
                int id = item.id;
                check->Bind(wxEVT_CHECKBOX, [this, h, id](wxCommandEvent& e) {
                    UserSetCheck(h, e.IsChecked() ? BST_CHECKED : BST_UNCHECKED);
                    Command(id, BN_CLICKED, h);
                });
                w = check;
            } else {
                auto* button = new wxButton(this, wxID_ANY, FromNarrow(c.model.text), pos, size);
                if ((item.style & 0xF) == BS_DEFPUSHBUTTON) button->SetDefault();
                HWND h = c.hwnd;
                int id = item.id;
                button->Bind(wxEVT_BUTTON, [this, h, id](wxCommandEvent&) { Command(id, BN_CLICKED, h); });
                w = button;
            }
            break;
        case ControlClass::ComboBox: {
            // The template's height includes the open list; the closed box is one edit high.
            size.y = ConvertDialogToPixels(wxSize(0, 13)).y;
            auto* choice = new wxChoice(this, wxID_ANY, pos, size);
            HWND h = c.hwnd;
            int id = item.id;
            choice->Bind(wxEVT_CHOICE, [this, h, id](wxCommandEvent& e) {
                UserSetListSelection(h, e.GetSelection());
                Command(id, CBN_SELCHANGE, h);
            });
            w = choice;
            break;
        }
        }
        HWND h = c.hwnd;
        w->Bind(wxEVT_SET_FOCUS, [h](wxFocusEvent& e) {
            UserSetFocus(h);
            e.Skip();
        });
        c.view = w;
        m_controls.push_back({c.hwnd, w, w->GetRect(), item.anchor});
        if (item.cls == ControlClass::Edit && IsStatusBox(item.style)) m_statusViews[c.hwnd] = StatusState{};
    }

    void Command(int id, UINT code, HWND control) {
        ::SendMessage(m_hwnd, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), static_cast<WORD>(code)),
                      reinterpret_cast<LPARAM>(control));
    }

    // ---- the status box: the model has every line; the view catches up on a timer ----
    struct StatusState {
        bool full = true;  // the view must be rebuilt from the model
        bool scroll = false;
    };

    void StatusChanged(WindowRecord& rec, Change what) {
        StatusState& sv = m_statusViews[rec.hwnd];
        if (what == Change::TextReplaced || what == Change::TextEdited) sv.full = true;
        if (what == Change::ScrollCaret || what == Change::TextAppended) sv.scroll = true;
        if (!m_statusTimer.IsRunning()) m_statusTimer.StartOnce(std::max(m_backend.statusRefreshMs, m_nextRefreshMs));
    }

    void OnProgressTimer(wxTimerEvent&) {
        WindowRecord* rec = FindWindowRecord(m_hwnd);
        auto* dialog = rec ? dynamic_cast<CDialog*>(rec->pWnd) : nullptr;
        m_progress->Display(m_backend.progressSource && dialog ? m_backend.progressSource(*dialog) : ProgressIndicator{});
    }

    void OnStatusTimer(wxTimerEvent&) {
        // A refresh of a long log costs GTK real time on this thread, which the transfer's
        // workers then wait for: the view lags more as it gets dearer, keeping the refreshes
        // to about a tenth of the thread's time.
        auto start = std::chrono::steady_clock::now();
        RefreshStatusViews();
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        m_nextRefreshMs = static_cast<int>(std::min<long long>(took.count() * 9, 1000));
    }

public:
    void RefreshStatusViews() {
        for (auto& [hwnd, sv] : m_statusViews) {
            WindowRecord* rec = FindWindowRecord(hwnd);
            if (!rec || !rec->view) continue;
            auto* status = static_cast<StatusView*>(rec->view);
            {
                // Workers append to the model meanwhile (see WindowRecord::sharedModel).
                std::lock_guard modelLock(rec->modelMutex);
                status->CatchUp(rec->model.text, sv.full);
            }
            if (sv.full || sv.scroll) status->ScrollToEnd();
            sv.full = false;
            sv.scroll = false;
        }
    }

private:
    void OnSize(wxSizeEvent& e) {
        wxSize now = TemplateClientSize();
        m_progress->SetSize(0, now.y, now.x, WxBackend::kProgressBarHeight);
        int dw = std::max(0, now.x - m_clientSize.x);
        int dh = std::max(0, now.y - m_clientSize.y);
        for (const ControlView& cv : m_controls) {
            wxRect r = cv.rect;
            switch (cv.anchor) {
            case Anchor::None: break;
            case Anchor::StretchX: r.width += dw; break;
            case Anchor::StretchXY: r.width += dw; r.height += dh; break;
            case Anchor::MoveXY: r.x += dw; r.y += dh; break;
            }
            if (r != cv.widget->GetRect()) cv.widget->SetSize(r);
        }
        e.Skip();
    }

    void OnClose(wxCloseEvent& e) {
        if (!e.CanVeto()) {
            e.Skip();
            return;
        }
        // The close box is the cancel command; the dialog decides when it ends.
        e.Veto();
        ::SendMessage(m_hwnd, WM_CLOSE);
    }

    void OnCharHook(wxKeyEvent& e) {
        if (e.GetKeyCode() == WXK_ESCAPE && !e.HasAnyModifiers()) {
            ::SendMessage(m_hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED));
            return;
        }
        if (e.GetKeyCode() == WXK_F1 && !e.HasAnyModifiers()) {
            ::SendMessage(m_hwnd, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(ID_HELP), 0));
            return;
        }
        e.Skip();
    }

    void OnPaint(wxPaintEvent&) {
        wxPaintDC dc(this);
        m_paintDC = &dc;
        ::SendMessage(m_hwnd, WM_PAINT);
        m_paintDC = nullptr;
    }

    HWND m_hwnd;
    WxBackend& m_backend;
    wxSize m_clientSize;
    std::vector<ControlView> m_controls;
    std::map<HWND, StatusState> m_statusViews;
    wxTimer m_statusTimer;
    wxTimer m_progressTimer;
    ProgressStrip* m_progress = nullptr;  // a child: wx deletes it with the dialog
    int m_nextRefreshMs = 0;
    wxDC* m_paintDC = nullptr;
};

DialogView* ViewOf(WindowRecord& rec) { return static_cast<DialogView*>(rec.view); }

// wxIcon objects made from the icon resources, one per handle.
wxIcon MakeIcon(HICON icon) {
    static std::unordered_map<HICON, wxIcon> cache;
    auto it = cache.find(icon);
    if (it != cache.end()) return it->second;
    wxIcon made;
    if (auto* res = reinterpret_cast<const IconResource*>(icon); res && res->xpm) made.CopyFromBitmap(wxBitmap(res->xpm));
    cache.emplace(icon, made);
    return made;
}

}  // namespace

bool WxInitialize(int& argc, char** argv) {
    wxApp::SetInstance(new SampleWxApp);
    if (!wxEntryStart(argc, argv)) {
        // wxEntryStart deletes the instance on failure.
        return false;
    }
    // Headless runs must never meet a modal log box at exit.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    // GTK 3 wants entries and buttons far taller than the template's 13 dialog units.
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "entry, button { min-height: 0; padding-top: 0; padding-bottom: 0; }", -1,
                                    nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    wxTheApp->CallOnInit();
    return true;
}

void WxShutdown() {
    if (wxTheApp) wxTheApp->OnExit();
    wxEntryCleanup();
}

WxBackend::WxBackend() {
    SetQueueWakeHook([this] { Wake(); });
}

WxBackend::~WxBackend() {
    SetQueueWakeHook(nullptr);
    m_wake->alive = false;
}

void WxBackend::CreateDialogView(WindowRecord& dialog) {
    auto* view = new DialogView(dialog, *this);
    dialog.view = view;
}

void WxBackend::DestroyDialogView(WindowRecord& dialog) {
    DialogView* view = ViewOf(dialog);
    if (!view) return;
    for (HWND child : dialog.children)
        if (WindowRecord* c = FindWindowRecord(child)) c->view = nullptr;
    dialog.view = nullptr;
    view->Destroy();
    // Let wx delete it now rather than at some later idle time.
    if (wxTheApp) wxTheApp->ProcessIdle();
}

void WxBackend::RunModalLoop(CDialog& dialog) {
    WindowRecord* rec = FindWindowRecord(dialog.m_hWnd);
    DialogView* view = rec ? ViewOf(*rec) : nullptr;
    if (!view || view->m_bEndRequested) return;
    if (dialogShown) {
        view->CallAfter([this, &dialog, view] {
            if (dialogShown) dialogShown(dialog, *view);
        });
    }
    view->ShowModal();
}

void WxBackend::EndModalLoop(WindowRecord& dialog, INT_PTR result) {
    DialogView* view = ViewOf(dialog);
    if (!view) return;
    view->m_bEndRequested = true;
    view->m_nEndResult = result;
    if (view->IsModal()) view->EndModal(static_cast<int>(result));
}

void WxBackend::PumpMessage() {
    if (DrainQueue() > 0) return;
    // Handle view events for a moment; a queued message wakes the loop through CallAfter,
    // and the timeout bounds the wait should a wake-up find no loop running.
    if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) {
        loop->DispatchTimeout(50);
    } else {
        wxGUIEventLoop temporary;
        wxEventLoopActivator activate(&temporary);
        temporary.DispatchTimeout(50);
    }
    if (wxTheApp) wxTheApp->ProcessPendingEvents();
    DrainQueue();
}

namespace {
void PostWake(std::shared_ptr<WxBackend::WakeState> state) {
    // Hand-off: any thread; the queue is drained on the user-interface thread by CallAfter.
    // While a drain runs the flag stays set, so the workers' sends cost no further wake-ups.
    if (state->pending.exchange(true)) return;
    if (!wxTheApp) return;
    wxTheApp->CallAfter([state] {
        if (!state->alive) return;
        // While a transfer's workers keep sending, stay with them instead of returning to
        // GTK between two lines; GTK gets its turn at least every 20 ms (50 times a second),
        // so the window is still painted and answers the user.
        DrainQueue({std::chrono::microseconds(50), std::chrono::microseconds(2000), std::chrono::microseconds(20000)});
        state->pending = false;
        // A message queued after the drain but before the flag fell found it set: look again.
        if (QueueHasMessages()) PostWake(state);
    });
}
}  // namespace

void WxBackend::Wake() { PostWake(m_wake); }

void WxBackend::ControlChanged(WindowRecord& control, Change what, const std::string& piece) {
    WindowRecord* dialog = FindWindowRecord(control.parent);
    if (!dialog || !dialog->view) return;
    ViewOf(*dialog)->Changed(control, what);
    if (statusText && IsStatusBox(control.model.style) &&
        (what == Change::TextReplaced || what == Change::TextAppended || what == Change::TextEdited))
        statusText(piece);
}

void WxBackend::SetIcon(WindowRecord& dialog, WPARAM, HICON icon) {
    if (DialogView* view = ViewOf(dialog); view && icon) view->SetIcon(MakeIcon(icon));
}

bool WxBackend::IsIconic(WindowRecord& dialog) {
    DialogView* view = ViewOf(dialog);
    return view && view->IsIconized();
}

RECT WxBackend::GetClientRect(WindowRecord& dialog) {
    DialogView* view = ViewOf(dialog);
    if (!view) return RECT{0, 0, 0, 0};
    wxSize s = view->TemplateClientSize();
    return RECT{0, 0, s.x, s.y};
}

ProgressIndicator WxBackend::ShownProgress(HWND dialog) const {
    WindowRecord* rec = FindWindowRecord(dialog);
    DialogView* view = rec ? ViewOf(*rec) : nullptr;
    return view ? view->ShownProgress() : ProgressIndicator{};
}

void WxBackend::DrawIcon(HDC dc, int x, int y, HICON icon) {
    if (dc && icon) reinterpret_cast<wxDC*>(dc)->DrawIcon(MakeIcon(icon), x, y);
}

HDC WxBackend::BeginPaint(WindowRecord& dialog) {
    DialogView* view = ViewOf(dialog);
    return view ? reinterpret_cast<HDC>(view->CurrentDC()) : nullptr;
}

void WxBackend::EndPaint(WindowRecord&, HDC) {}

int WxBackend::MessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type) {
    if (messageBoxAnswered && messageBoxAnswered(text)) return IDOK;
    WindowRecord* rec = FindWindowRecord(owner);
    wxWindow* parent = rec && rec->view ? static_cast<wxWindow*>(rec->view) : nullptr;
    long style = wxOK | wxCENTRE;
    UINT icon = type & 0xF0;
    if (icon == MB_ICONERROR) style |= wxICON_ERROR;
    else if (icon == MB_ICONEXCLAMATION) style |= wxICON_WARNING;
    else if (icon == MB_ICONINFORMATION) style |= wxICON_INFORMATION;
    wxMessageDialog box(parent, FromNarrow(text), FromNarrow(caption), style);
    m_sLastMessage = text;
    ++m_nMessageBoxes;
    box.ShowModal();
    --m_nMessageBoxes;
    return IDOK;
}

void WxBackend::SetWaitCursor(bool on) {
    if (on == m_bBusy) return;
    m_bBusy = on;
    if (on)
        wxBeginBusyCursor();
    else
        wxEndBusyCursor();
}

int WxBackend::SystemMetric(int index) {
    if (index == SM_CXICON) return std::max(32, wxSystemSettings::GetMetric(wxSYS_ICON_X));
    if (index == SM_CYICON) return std::max(32, wxSystemSettings::GetMetric(wxSYS_ICON_Y));
    return 0;
}

}  // namespace afx
