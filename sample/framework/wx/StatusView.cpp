/*
 * Copies log text into a byte buffer, records where its lines start, and decodes a line when it
 * has to be measured, drawn, hit or copied. CatchUp feeds that index and sets the row and column
 * counts from which wx works out the scroll bars. Mouse and key input becomes a Place, which
 * MoveCaret or Select stores as anchor and caret for painting and copying to read. The index
 * counts bytes of the raw text while a Place counts characters of the decoded line, so code that
 * crosses between them goes through Line.
 */
#include "sample/framework/wx/StatusView.h"

#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/dcbuffer.h>
#include <wx/settings.h>

#include <gtk/gtk.h>

#include <algorithm>

namespace afx {
namespace {
// The horizontal scroll bar moves in steps of this many pixels.
constexpr wxCoord kColumnWidth = 8;
// The text starts this far from the left edge.
constexpr wxCoord kMargin = 2;
}  // namespace

// wxWANTS_CHARS brings Tab and the arrow keys to OnKey instead of leaving them to the dialog's
// keyboard navigation. OnKey must therefore pass Tab on itself, or the focus could not leave the
// view by keyboard.
StatusView::StatusView(wxWindow* parent, const wxPoint& pos, const wxSize& size)
    : wxHVScrolledWindow(parent, wxID_ANY, pos, size, wxBORDER_SUNKEN | wxVSCROLL | wxHSCROLL | wxWANTS_CHARS) {
    // wxAutoBufferedPaintDC in OnPaint requires this style. It also keeps the system from erasing
    // the background before a paint, so OnPaint has to clear the area itself.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
    SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT));
    SetCursor(wxCursor(wxCURSOR_IBEAM));
    // Taken once, from the font in force now. Drawing, hit testing and scrolling to the caret
    // share this height, so they agree on where a row lies.
    m_lineHeight = GetCharHeight() + 1;
    Bind(wxEVT_PAINT, &StatusView::OnPaint, this);
    for (auto type : {wxEVT_LEFT_DOWN, wxEVT_LEFT_UP, wxEVT_MOTION, wxEVT_LEFT_DCLICK})
        Bind(type, &StatusView::OnMouse, this);
    // wx expects a window that captures the mouse to handle the loss of it, and asserts otherwise.
    // The button-up may never arrive after that, so the drag has to end here.
    Bind(wxEVT_MOUSE_CAPTURE_LOST, [this](wxMouseCaptureLostEvent&) { m_bDragging = false; });
    Bind(wxEVT_KEY_DOWN, &StatusView::OnKey, this);
    Bind(wxEVT_CONTEXT_MENU, &StatusView::OnContextMenu, this);
    Bind(wxEVT_MENU, &StatusView::OnMenu, this);
    // The caret and the highlight colours depend on the focus, so gaining or losing it needs a
    // repaint. Skip lets wx do its own focus handling too.
    Bind(wxEVT_SET_FOCUS, [this](wxFocusEvent& e) {
        Refresh();
        e.Skip();
    });
    Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& e) {
        Refresh();
        e.Skip();
    });
    // Both bars always, as the edit control's: disabled while everything fits. GTK would
    // otherwise float thin bars over the text only while the pointer moves, and draw no frame.
    if (GtkWidget* widget = GetHandle(); widget && GTK_IS_SCROLLED_WINDOW(widget)) {
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(widget), GTK_POLICY_ALWAYS, GTK_POLICY_ALWAYS);
        gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(widget), FALSE);
        gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(widget), GTK_SHADOW_IN);
    }
    SetRowColumnCount(0, 1);
}

// Either rebuilds everything or appends the new bytes. An append keeps the anchor and caret, since
// the lines already indexed keep their numbers; a rebuild drops the selection. What is needed is
// copied, so the model may change once this returns.
void StatusView::CatchUp(const std::string& model, bool replaced) {
    std::size_t from;
    // The model only grew unless it says otherwise (replaced covers every other edit): a look
    // at the end of what the view has is enough, where comparing all of it would cost a pass
    // over the whole log on every refresh.
    std::size_t tail = std::min<std::size_t>(m_text.size(), 64);
    // The size test must come before compare, which throws when its start lies past the end of a
    // shorter model. With 1000 bytes here and 1010 in the model, bytes 936 to 999 are compared. An
    // empty view compares nothing, matches, and takes the append path.
    if (replaced || model.size() < m_text.size() ||
        model.compare(m_text.size() - tail, tail, m_text, m_text.size() - tail, tail) != 0) {
        m_text = model;
        m_lineStarts.clear();
        m_anchor = m_caret = Place{};
        // Both maxima start over so that the new text can have a narrower scroll range. Widen
        // ignores smaller widths, hence the direct reset of the column count below.
        m_widest = 0;
        m_longestBytes = 0;
        SetColumnCount(1);
        from = 0;
    } else {
        if (model.size() == m_text.size()) return;
        // Re-index from the start of the last line, which may have been unended.
        from = m_lineStarts.empty() ? 0 : m_lineStarts.back();
        // Index pushes this start again, so leaving it in would list the line twice. For
        // "ab\r\ncd" the starts are 0 and 4; appending "ef" drops the 4, scans from there and
        // finds one line, "cdef".
        if (!m_lineStarts.empty()) m_lineStarts.pop_back();
        m_text.append(model, m_text.size(), std::string::npos);
    }
    Index(from);
    // Has to follow Index, and comes before a caller's ScrollToEnd, which can reach only rows that
    // wx has been told of.
    SetRowCount(m_lineStarts.size());
    Refresh();
}

// Expects from to be the start of a line that is not in the index at the moment. A closing CR LF
// opens no empty line after it: "a\r\nb\r\n" gives the starts 0 and 3, and the loop ends at 6.
void StatusView::Index(std::size_t from) {
    std::size_t pos = from;
    std::size_t longest = m_lineStarts.size();
    bool longer = false;
    while (pos < m_text.size()) {
        m_lineStarts.push_back(pos);
        std::size_t end = m_text.find("\r\n", pos);
        std::size_t bytes = (end == std::string::npos ? m_text.size() : end) - pos;
        if (bytes > m_longestBytes) {
            // Measuring every line of a long batch would cost more than showing it: the
            // longest one is measured now, the others when they are drawn.
            m_longestBytes = bytes;
            longest = m_lineStarts.size() - 1;
            longer = true;
        }
        if (end == std::string::npos) break;
        pos = end + 2;
    }
    // Measured after the loop because Line finds the end of a line from the start of the next one,
    // which is not yet known when the line is pushed.
    if (longer) Widen(GetTextExtent(Line(longest)).x);
}

void StatusView::Widen(int width) {
    if (width <= m_widest) return;
    m_widest = width;
    // Rounds up to whole columns with a margin on both sides: 100 pixels need 104, which is 13
    // columns of 8, while 101 need 105 and get 14.
    SetColumnCount(static_cast<std::size_t>((m_widest + 2 * kMargin + kColumnWidth - 1) / kColumnWidth));
}

void StatusView::ScrollToEnd() {
    // ScrollToRow asks for the row at the top, but wx does not scroll past the last page, so the
    // last line ends up at the bottom.
    if (!m_lineStarts.empty()) ScrollToRow(m_lineStarts.size() - 1);
}

bool StatusView::ShowsEnd() const {
    // The visible end is one past the last row in sight, and that row may be cut off, so a partly
    // shown last line counts. So does an empty view.
    return m_lineStarts.empty() || GetVisibleRowsEnd() >= m_lineStarts.size();
}

wxString StatusView::Line(std::size_t index) const {
    if (index >= m_lineStarts.size()) return wxString();
    std::size_t start = m_lineStarts[index];
    std::size_t end = index + 1 < m_lineStarts.size() ? m_lineStarts[index + 1] - 2 : m_text.size();
    if (index + 1 == m_lineStarts.size() && m_text.size() >= 2 && m_text.compare(m_text.size() - 2, 2, "\r\n") == 0)
        end = m_text.size() - 2;
    std::string line;
    line.reserve(end - start);
    for (std::size_t i = start; i < end; ++i)
        if (m_text[i] != '\n') line += m_text[i];
    // FromUTF8 gives an empty string for invalid input. The whole line is then read as ISO 8859-1,
    // one character per byte, so text with a bad byte is still shown and its character count is
    // its byte count.
    wxString shown = wxString::FromUTF8(line.data(), line.size());
    if (shown.empty() && !line.empty()) shown = wxString(line.data(), wxConvISO8859_1, line.size());
    return shown;
}

wxString StatusView::Text() const {
    wxString all;
    for (std::size_t i = 0; i < m_lineStarts.size(); ++i) {
        all += Line(i);
        bool ended = i + 1 < m_lineStarts.size() ||
                     (m_text.size() >= 2 && m_text.compare(m_text.size() - 2, 2, "\r\n") == 0);
        if (ended) all += "\n";
    }
    return all;
}

// ---- selection ----------------------------------------------------------------------------
void StatusView::Select(Place anchor, Place caret) {
    auto clamp = [this](Place p) {
        if (m_lineStarts.empty()) return Place{};
        // The line is limited first, because the character limit is the length of that line.
        p.line = std::min(p.line, m_lineStarts.size() - 1);
        p.ch = std::min(p.ch, LineLength(p.line));
        return p;
    };
    m_anchor = clamp(anchor);
    m_caret = clamp(caret);
    OfferPrimarySelection();
    Refresh();
}

void StatusView::SelectAll() {
    if (m_lineStarts.empty()) return;
    std::size_t last = m_lineStarts.size() - 1;
    Select(Place{0, 0}, Place{last, LineLength(last)});
}

wxString StatusView::SelectedText() const {
    Place from = std::min(m_anchor, m_caret), to = std::max(m_anchor, m_caret);
    wxString text;
    for (std::size_t line = from.line; line <= to.line && line < m_lineStarts.size(); ++line) {
        wxString l = Line(line);
        std::size_t start = line == from.line ? from.ch : 0;
        std::size_t end = line == to.line ? std::min(to.ch, l.length()) : l.length();
        if (start < end) text += l.Mid(start, end - start);
        if (line != to.line) text += "\n";
    }
    return text;
}

bool StatusView::CopySelection() {
    if (!HasSelection()) return false;
    wxClipboardLocker clipboard;
    if (!clipboard) return false;
    // The clipboard takes ownership of the data object, so it is not deleted here.
    return wxTheClipboard->SetData(new wxTextDataObject(SelectedText()));
}

void StatusView::OfferPrimarySelection() {
    // X11's primary selection follows what is selected, as in other GTK programs, so that a
    // middle click elsewhere pastes it; the clipboard itself is left to Copy.
    if (!HasSelection()) return;
    wxClipboardLocker clipboard;
    if (!clipboard) return;
    // The switch belongs to the shared wxTheClipboard object and stays set until changed. It has
    // to go back to false, or the next Copy would write to the primary selection.
    wxTheClipboard->UsePrimarySelection(true);
    // SetData stands first so that it runs even when the flag is already set. The flag stays true
    // after a later failure, as an earlier offer may still be in place for the destructor to
    // clear.
    m_bOfferedPrimary = wxTheClipboard->SetData(new wxTextDataObject(SelectedText())) || m_bOfferedPrimary;
    wxTheClipboard->UsePrimarySelection(false);
}

StatusView::~StatusView() {
    // The primary selection goes with the view, as a GTK text view's does (wx would keep its
    // text to the program's end).
    if (!m_bOfferedPrimary) return;
    wxClipboardLocker clipboard;
    if (!clipboard) return;
    wxTheClipboard->UsePrimarySelection(true);
    wxTheClipboard->Clear();
    wxTheClipboard->UsePrimarySelection(false);
}

std::unique_ptr<wxMenu> StatusView::MakeContextMenu() const {
    auto menu = std::make_unique<wxMenu>();
    menu->Append(wxID_COPY, "&Copy");
    menu->Append(wxID_SELECTALL, "Select &All");
    menu->Enable(wxID_COPY, HasSelection());
    menu->Enable(wxID_SELECTALL, !m_lineStarts.empty());
    return menu;
}

void StatusView::OnContextMenu(wxContextMenuEvent&) {
    std::unique_ptr<wxMenu> menu = MakeContextMenu();
    // PopupMenu returns after the menu has closed, so a local menu lives long enough. The choice
    // arrives in OnMenu.
    PopupMenu(menu.get());
}

void StatusView::OnMenu(wxCommandEvent& e) {
    if (e.GetId() == wxID_COPY)
        CopySelection();
    else if (e.GetId() == wxID_SELECTALL)
        SelectAll();
    else
        e.Skip();
}

// Pixels from the start of the line; the margin and the horizontal scroll are left to the caller.
int StatusView::XOf(const wxString& line, std::size_t ch) const {
    if (ch == 0) return 0;
    return GetTextExtent(line.Left(ch)).x;
}

StatusView::Place StatusView::HitTest(wxPoint point) const {
    if (m_lineStarts.empty()) return Place{};
    // With row 100 on top and rows of 20 pixels, y 45 hits row 102. A point above the view needs
    // its own case, as -5 / 20 would round to 0: it gives the row before the top one, so dragging
    // upwards scrolls. The clamp is signed because that row can be -1.
    long row = static_cast<long>(GetVisibleRowsBegin()) + (point.y < 0 ? -1 : point.y / m_lineHeight);
    row = std::clamp<long>(row, 0, static_cast<long>(m_lineStarts.size()) - 1);
    Place p{static_cast<std::size_t>(row), 0};
    wxString line = Line(p.line);
    // Undoes the margin and adds what is scrolled off to the left: at x 50 with 3 columns
    // scrolled, 50 - 2 + 24 = 72 pixels into the line.
    int x = point.x - kMargin + static_cast<int>(GetVisibleColumnsBegin()) * kColumnWidth;
    if (x <= 0 || line.empty()) return p;
    wxClientDC dc(const_cast<StatusView*>(this));
    dc.SetFont(GetFont());
    wxArrayInt widths;  // widths[i]: the first i + 1 characters
    dc.GetPartialTextExtents(line, widths);
    p.ch = line.length();
    for (std::size_t i = 0; i < widths.size(); ++i) {
        int before = i == 0 ? 0 : widths[i - 1];
        // The nearer edge of a character wins. With characters ending at 10 and 20 pixels, x 4
        // gives place 0, x 5 to 14 gives 1, and from 15 on the loop finds nothing and the line's
        // end stands.
        if (x < (before + widths[i]) / 2) {
            p.ch = i;
            break;
        }
    }
    return p;
}

void StatusView::ShowCaret() {
    std::size_t begin = GetVisibleRowsBegin(), end = GetVisibleRowsEnd();
    std::size_t rows = end > begin ? end - begin : 1;
    // The last visible row may be cut off: count only the whole ones.
    if (rows > 1 && static_cast<wxCoord>(rows) * m_lineHeight > GetClientSize().y) --rows;
    if (m_caret.line < begin)
        ScrollToRow(m_caret.line);
    else if (m_caret.line >= begin + rows)
        ScrollToRow(m_caret.line + 1 - rows);
    int x = XOf(Line(m_caret.line), m_caret.ch) + kMargin;
    int left = static_cast<int>(GetVisibleColumnsBegin()) * kColumnWidth;
    int width = GetClientSize().x;
    // Both sides are in pixels of the unscrolled line. For a width of 400 and x 500 the right-hand
    // case picks column 14, which shows 112 to 512 and leaves some room after the caret. There x -
    // width is above -8 and divides to 0 at least, so the cast gets no negative number.
    if (x < left)
        ScrollToColumn(static_cast<std::size_t>(x / kColumnWidth));
    else if (x > left + width - kColumnWidth)
        ScrollToColumn(static_cast<std::size_t>((x - width) / kColumnWidth + 2));
}

// Expects a place that exists in the text, as HitTest and OnKey supply; it does no clamping.
// Without extend the anchor follows the caret, which empties the selection.
void StatusView::MoveCaret(Place to, bool extend) {
    m_caret = to;
    if (!extend) m_anchor = to;
    // A drag offers its selection once, when the button goes up.
    if (!m_bDragging) OfferPrimarySelection();
    ShowCaret();
    Refresh();
}

void StatusView::OnMouse(wxMouseEvent& e) {
    if (e.LeftDown()) {
        SetFocus();
        MoveCaret(HitTest(e.GetPosition()), e.ShiftDown());
        // Capture keeps the motion events coming when the pointer leaves the view during a drag.
        // wx asserts when a window captures twice, hence the test.
        if (!HasCapture()) CaptureMouse();
        m_bDragging = true;
    } else if (e.Dragging() && m_bDragging) {
        MoveCaret(HitTest(e.GetPosition()), true);
    } else if (e.LeftUp()) {
        if (HasCapture()) ReleaseMouse();
        if (m_bDragging) {
            m_bDragging = false;
            OfferPrimarySelection();
        }
    } else if (e.LeftDClick() && !m_lineStarts.empty()) {
        // A double click takes the whole line.
        Place p = HitTest(e.GetPosition());
        Select(Place{p.line, 0}, Place{p.line, LineLength(p.line)});
    }
    e.Skip();
}

void StatusView::OnKey(wxKeyEvent& e) {
    int key = e.GetKeyCode();
    bool ctrl = e.GetModifiers() == wxMOD_CONTROL || e.GetModifiers() == (wxMOD_CONTROL | wxMOD_SHIFT);
    bool shift = e.ShiftDown();
    if (ctrl && (key == 'A' || key == 'a')) {
        SelectAll();
        return;
    }
    if (ctrl && (key == 'C' || key == 'c' || key == WXK_INSERT)) {
        CopySelection();
        return;
    }
    if (key == WXK_TAB) {
        Navigate(shift ? wxNavigationKeyEvent::IsBackward : wxNavigationKeyEvent::IsForward);
        return;
    }
    // Needed before the subtraction below, which would wrap around with no lines.
    if (m_lineStarts.empty()) {
        e.Skip();
        return;
    }
    std::size_t last = m_lineStarts.size() - 1;
    std::size_t page = std::max<std::size_t>(1, static_cast<std::size_t>(GetClientSize().y / m_lineHeight) - 1);
    Place p = m_caret;
    switch (key) {
    case WXK_LEFT:
        if (p.ch > 0) --p.ch;
        else if (p.line > 0) p = Place{p.line - 1, LineLength(p.line - 1)};
        break;
    case WXK_RIGHT:
        if (p.ch < LineLength(p.line)) ++p.ch;
        else if (p.line < last) p = Place{p.line + 1, 0};
        break;
    case WXK_UP:
        if (p.line > 0) --p.line;
        break;
    case WXK_DOWN:
        if (p.line < last) ++p.line;
        break;
    case WXK_PAGEUP:
        p.line = p.line > page ? p.line - page : 0;
        break;
    case WXK_PAGEDOWN:
        p.line = std::min(last, p.line + page);
        break;
    case WXK_HOME:
        p = ctrl ? Place{0, 0} : Place{p.line, 0};
        break;
    case WXK_END:
        p = ctrl ? Place{last, LineLength(last)} : Place{p.line, LineLength(p.line)};
        break;
    default:
        e.Skip();
        return;
    }
    // Up, Down and the page keys keep the character number, which may be past the end of a shorter
    // line. From character 40 onto a line of 10 the caret goes to 10, and the old column is not
    // remembered.
    p.ch = std::min(p.ch, LineLength(p.line));
    MoveCaret(p, shift);
}

// ---- drawing -----------------------------------------------------------------------------
wxCoord StatusView::OnGetRowHeight(size_t) const { return m_lineHeight; }
wxCoord StatusView::OnGetColumnWidth(size_t) const { return kColumnWidth; }

void StatusView::OnPaint(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(this);
    dc.SetBackground(wxBrush(GetBackgroundColour()));
    dc.Clear();
    dc.SetFont(GetFont());
    const wxColour text = GetForegroundColour();
    const bool focused = HasFocus();
    const wxColour highlight = wxSystemSettings::GetColour(focused ? wxSYS_COLOUR_HIGHLIGHT : wxSYS_COLOUR_BTNFACE);
    const wxColour highlightText =
        focused ? wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHTTEXT) : GetForegroundColour();
    Place from = std::min(m_anchor, m_caret), to = std::max(m_anchor, m_caret);
    std::size_t first = GetVisibleRowsBegin();
    std::size_t last = GetVisibleRowsEnd();
    // Lines are drawn from their first character even when that is out of sight: with 3 columns
    // scrolled, x0 is 2 - 24 = -22.
    wxCoord x0 = kMargin - static_cast<wxCoord>(GetVisibleColumnsBegin()) * kColumnWidth;
    wxCoord y = 0;
    int widest = m_widest;
    for (std::size_t row = first; row < last && row < m_lineStarts.size(); ++row, y += m_lineHeight) {
        wxString line = Line(row);
        dc.SetTextForeground(text);
        // The whole line is drawn plain first; a selected part is then painted over it with its
        // own background and text colour.
        dc.DrawText(line, x0, y);
        widest = std::max(widest, dc.GetTextExtent(line).x);
        if (HasSelection() && row >= from.line && row <= to.line) {
            std::size_t start = row == from.line ? from.ch : 0;
            std::size_t end = row == to.line ? std::min(to.ch, line.length()) : line.length();
            wxCoord left = x0 + XOf(line, start);
            wxCoord right = x0 + XOf(line, end);
            // A selected line end shows as a space's width.
            if (row != to.line) right += dc.GetTextExtent(" ").x;
            // A selection that ends at character 0 of its last line draws nothing there, while an
            // empty line in the middle still gets the space's width.
            if (right > left) {
                dc.SetPen(*wxTRANSPARENT_PEN);
                dc.SetBrush(wxBrush(highlight));
                dc.DrawRectangle(left, y, right - left, m_lineHeight);
                dc.SetTextForeground(highlightText);
                if (end > start) dc.DrawText(line.Mid(start, end - start), left, y);
            }
        }
        // Drawn after the highlight, which would otherwise cover the caret at an edge of the
        // selection.
        if (focused && row == m_caret.line) {
            wxCoord cx = x0 + XOf(line, m_caret.ch);
            dc.SetPen(wxPen(text));
            dc.DrawLine(cx, y, cx, y + m_lineHeight);
        }
    }
    // A wider line came into sight: the horizontal bar grows to it, after this paint.
    if (widest > m_widest) CallAfter([this, widest] { Widen(widest); });
}

}  // namespace afx
