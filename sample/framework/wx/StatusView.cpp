#include "sample/framework/wx/StatusView.h"

#include <wx/dcbuffer.h>
#include <wx/settings.h>

namespace afx {

StatusView::StatusView(wxWindow* parent, const wxPoint& pos, const wxSize& size)
    : wxVScrolledWindow(parent, wxID_ANY, pos, size, wxBORDER_THEME | wxVSCROLL | wxWANTS_CHARS) {
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
    SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT));
    m_lineHeight = GetCharHeight() + 1;
    Bind(wxEVT_PAINT, &StatusView::OnPaint, this);
    SetRowCount(0);
}

void StatusView::CatchUp(const std::string& model, bool replaced) {
    std::size_t from;
    if (replaced || model.size() < m_text.size() || model.compare(0, m_text.size(), m_text) != 0) {
        m_text = model;
        m_lineStarts.clear();
        from = 0;
    } else {
        if (model.size() == m_text.size()) return;
        // Re-index from the start of the last line, which may have been unended.
        from = m_lineStarts.empty() ? 0 : m_lineStarts.back();
        if (!m_lineStarts.empty()) m_lineStarts.pop_back();
        m_text.append(model, m_text.size(), std::string::npos);
    }
    Index(from);
    SetRowCount(m_lineStarts.size());
    Refresh();
}

void StatusView::Index(std::size_t from) {
    std::size_t pos = from;
    while (pos < m_text.size()) {
        m_lineStarts.push_back(pos);
        std::size_t end = m_text.find("\r\n", pos);
        if (end == std::string::npos) return;
        pos = end + 2;
    }
}

void StatusView::ScrollToEnd() {
    if (!m_lineStarts.empty()) ScrollToRow(m_lineStarts.size() - 1);
}

bool StatusView::ShowsEnd() const {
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

wxCoord StatusView::OnGetRowHeight(size_t) const { return m_lineHeight; }

void StatusView::OnPaint(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(this);
    dc.SetBackground(wxBrush(GetBackgroundColour()));
    dc.Clear();
    dc.SetFont(GetFont());
    dc.SetTextForeground(GetForegroundColour());
    std::size_t first = GetVisibleRowsBegin();
    std::size_t last = GetVisibleRowsEnd();
    wxCoord y = 0;
    for (std::size_t row = first; row < last && row < m_lineStarts.size(); ++row, y += m_lineHeight)
        dc.DrawText(Line(row), 2, y);
}

}  // namespace afx
