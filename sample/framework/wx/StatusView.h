// The view of a read-only multi-line edit (the status box): it keeps its own copy of the
// model's text, indexed by line, and draws only the rows that are visible, so showing a log of
// a hundred thousand lines costs what showing ten does. Lines end with CR LF, as in a Windows
// edit control; a lone LF is not shown. No word wrap: a long line scrolls sideways.
//
// The user can select text with the mouse (drag, shift-click) and the keyboard (the arrows,
// Home, End, Page Up/Down, with Shift), select everything with Ctrl+A and copy with Ctrl+C or
// the context menu; what is selected is also X11's primary selection (a middle click pastes
// it). The selection is the view's own: the program's appends, which move the model's caret
// to the end, leave it alone. All of it runs on the user-interface thread.
#pragma once

#include <wx/menu.h>
#include <wx/vscroll.h>

#include <memory>
#include <string>
#include <vector>

namespace afx {

class StatusView : public wxHVScrolledWindow {
public:
    StatusView(wxWindow* parent, const wxPoint& pos, const wxSize& size);
    ~StatusView() override;

    // Catches up with the model: the bytes appended since the last call, or all of them anew.
    void CatchUp(const std::string& model, bool replaced);
    void ScrollToEnd();

    std::size_t LineCount() const { return m_lineStarts.size(); }
    wxString Line(std::size_t index) const;
    // Every line, each followed by "\n" except a last one that is not ended yet.
    wxString Text() const;
    // Whether the last line is among the visible rows.
    bool ShowsEnd() const;

    // A place in the text: a line and a character of it (0 to its length).
    struct Place {
        std::size_t line = 0;
        std::size_t ch = 0;
        bool operator==(const Place&) const = default;
        auto operator<=>(const Place&) const = default;
    };
    void Select(Place anchor, Place caret);
    void SelectAll();
    bool HasSelection() const { return m_anchor != m_caret; }
    // The selected text, its lines joined with "\n".
    wxString SelectedText() const;
    // Puts the selected text on the clipboard; false when there is none or no clipboard.
    bool CopySelection();
    // Makes the selected text X11's primary selection (none: nothing changes). Every change
    // of the selection calls it, but for the moves of a drag, which end with one call.
    void OfferPrimarySelection();
    // The context menu's items: Copy (wxID_COPY) and Select All (wxID_SELECTALL).
    std::unique_ptr<wxMenu> MakeContextMenu() const;
    // The widest line measured so far, in pixels (what the horizontal scroll bar covers).
    int ContentWidth() const { return m_widest; }

private:
    wxCoord OnGetRowHeight(size_t row) const override;
    wxCoord OnGetColumnWidth(size_t column) const override;
    void OnPaint(wxPaintEvent& event);
    void OnMouse(wxMouseEvent& event);
    void OnKey(wxKeyEvent& event);
    void OnContextMenu(wxContextMenuEvent& event);
    void OnMenu(wxCommandEvent& event);
    void Index(std::size_t from);
    // Widens the scrollable area to a line of width pixels, if it is wider.
    void Widen(int width);
    Place HitTest(wxPoint point) const;
    int XOf(const wxString& line, std::size_t ch) const;
    void MoveCaret(Place to, bool extend);
    void ShowCaret();
    std::size_t LineLength(std::size_t line) const { return Line(line).length(); }

    std::string m_text;
    std::vector<std::size_t> m_lineStarts;  // byte offset of each line in m_text
    wxCoord m_lineHeight;
    int m_widest = 0;                 // pixels of the widest line measured
    std::size_t m_longestBytes = 0;   // bytes of the longest line, which is measured at once
    Place m_anchor, m_caret;          // the selection runs between them
    bool m_bDragging = false;
    bool m_bOfferedPrimary = false;  // the primary selection was set from this view
};

}  // namespace afx
