// The view of a read-only multi-line edit (the status box): it keeps its own copy of the
// model's text, indexed by line, and draws only the rows that are visible, so showing a log of
// a hundred thousand lines costs what showing ten does. Lines end with CR LF, as in a Windows
// edit control; a lone LF is not shown. No word wrap: long lines are clipped.
#pragma once

#include <wx/vscroll.h>

#include <string>
#include <vector>

namespace afx {

class StatusView : public wxVScrolledWindow {
public:
    StatusView(wxWindow* parent, const wxPoint& pos, const wxSize& size);

    // Catches up with the model: the bytes appended since the last call, or all of them anew.
    void CatchUp(const std::string& model, bool replaced);
    void ScrollToEnd();

    std::size_t LineCount() const { return m_lineStarts.size(); }
    wxString Line(std::size_t index) const;
    // Every line, each followed by "\n" except a last one that is not ended yet.
    wxString Text() const;
    // Whether the last line is among the visible rows.
    bool ShowsEnd() const;

private:
    wxCoord OnGetRowHeight(size_t row) const override;
    void OnPaint(wxPaintEvent& event);
    void Index(std::size_t from);

    std::string m_text;
    std::vector<std::size_t> m_lineStarts;  // byte offset of each line in m_text
    wxCoord m_lineHeight;
};

}  // namespace afx
