#include "sample/framework/ConsoleBackend.h"

#include "sample/framework/Afx.h"

namespace afx {

ConsoleBackend::ConsoleBackend(std::FILE* out, std::FILE* err) : m_out(out), m_err(err) {}

HICON ConsoleBackend::Icon(HWND dialog, WPARAM which) const {
    const auto& icons = m_icons[which == ICON_BIG ? 1 : 0];
    auto it = icons.find(dialog);
    return it == icons.end() ? nullptr : it->second;
}

void ConsoleBackend::CreateDialogView(WindowRecord& dialog) {
    if (keepStatusText) return;
    for (HWND child : dialog.children) {
        WindowRecord* c = FindWindowRecord(child);
        if (c && c->model.cls == ControlClass::Edit && (c->model.style & ES_MULTILINE)) c->model.forgetsShownText = true;
    }
}

void ConsoleBackend::DestroyDialogView(WindowRecord& dialog) {
    m_icons[0].erase(dialog.hwnd);
    m_icons[1].erase(dialog.hwnd);
    m_iconic.erase(dialog.hwnd);
}

void ConsoleBackend::RunModalLoop(CDialog& dialog) {
    HWND h = dialog.m_hWnd;
    m_ended.emplace(h, false);
    if (hooks.dialogReady) hooks.dialogReady(dialog);
    while (!m_ended[h]) PumpMessage();
    m_ended.erase(h);
    if (hooks.modalLoopEnded) hooks.modalLoopEnded(dialog);
    std::lock_guard outputLock(m_outputMutex);
    if (m_out) std::fflush(m_out);
}

void ConsoleBackend::EndModalLoop(WindowRecord& dialog, INT_PTR) {
    if (auto it = m_ended.find(dialog.hwnd); it != m_ended.end()) it->second = true;
}

void ConsoleBackend::PumpMessage() {
    if (DrainQueue() > 0) return;
    WaitForQueue(-1);
    DrainQueue();
}

// The queue's own condition variable wakes PumpMessage.
void ConsoleBackend::Wake() {}

void ConsoleBackend::EmitLines(HWND edit, const std::string& text) {
    // One appended piece is one status line; its trailing CR/LF pairs are not printed.
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
    std::string line;
    line.reserve(end + 1);
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\r' && i + 1 < end && text[i + 1] == '\n') continue;
        line += text[i];
    }
    {
        std::lock_guard outputLock(m_outputMutex);
        if (hooks.beforeStatusLine) hooks.beforeStatusLine(line);
        if (m_out) {
            // Flushed line by line, whatever stdout is: a reader of a pipe sees each line as
            // it happens, not when a buffer fills. One write call for the line and its end.
            line += '\n';
            bool bWritten = std::fwrite(line.data(), 1, line.size(), m_out) == line.size();
            if (std::fflush(m_out) != 0 || !bWritten) {
                // The reader has gone (a closed pipe) or the output cannot take more: the log
                // is not the product, so it stops here and the transfer goes on.
                m_out = nullptr;
            }
            line.pop_back();
        }
    }
    if (hooks.statusLine) hooks.statusLine(edit, line);
}

void ConsoleBackend::ControlChanged(WindowRecord& control, Change what, const std::string& piece) {
    if (control.model.cls != ControlClass::Edit || !(control.model.style & ES_MULTILINE)) return;
    // The piece, not the model: other threads may have appended to the model since.
    if (what == Change::TextReplaced || what == Change::TextAppended || what == Change::TextEdited)
        EmitLines(control.hwnd, piece);
}

void ConsoleBackend::SetIcon(WindowRecord& dialog, WPARAM which, HICON icon) {
    m_icons[which == ICON_BIG ? 1 : 0][dialog.hwnd] = icon;
}

bool ConsoleBackend::IsIconic(WindowRecord& dialog) {
    auto it = m_iconic.find(dialog.hwnd);
    return it != m_iconic.end() && it->second;
}

RECT ConsoleBackend::GetClientRect(WindowRecord& dialog) {
    // Dialog units at an 8-point font: 4 horizontal units per average character width of
    // about 7 pixels, 8 vertical units per line of about 13 pixels.
    return RECT{0, 0, dialog.dialog->cx * 7 / 4, dialog.dialog->cy * 13 / 8};
}

void ConsoleBackend::DrawIcon(HDC, int x, int y, HICON icon) { m_drawn.push_back({x, y, icon}); }
// A device context that stands for the console itself.
HDC ConsoleBackend::BeginPaint(WindowRecord&) { return reinterpret_cast<HDC>(this); }
void ConsoleBackend::EndPaint(WindowRecord&, HDC) {}

int ConsoleBackend::MessageBox(HWND, const std::string& text, const std::string&, UINT) {
    {
        std::lock_guard outputLock(m_outputMutex);
        if (m_out) std::fflush(m_out);
        if (m_err) {
            std::fprintf(m_err, "%s\n", text.c_str());
            std::fflush(m_err);
        }
    }
    if (hooks.messageBox) hooks.messageBox(text);
    return IDOK;
}

void ConsoleBackend::SetWaitCursor(bool on) {
    if (on != m_bWaitCursor) ++m_nWaitCursorChanges;
    m_bWaitCursor = on;
}

int ConsoleBackend::SystemMetric(int index) {
    return index == SM_CXICON || index == SM_CYICON ? 32 : 0;
}

}  // namespace afx
