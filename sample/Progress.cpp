/*
 * Measures how fast a transfer moves and words its progress and outcome for the user.
 * CTransferMeter.Add takes successive progress readings and keeps a short window of them; Rate and
 * SecondsLeft derive their figures from that window, and FormatProgressLine joins them into one
 * line. The summary of a finished transfer and the dialog's progress bar bypass the meter and read
 * the request's counters directly.
 */
#include "sample/Progress.h"

#include <cmath>
#include <cstdio>

#include "platform/kernel.h"
#include "sample/TestVantrelDlg.h"

namespace {
// How far back the rate looks.
constexpr auto kRateWindow = std::chrono::seconds(3);

std::string Printf(const char* fmt, double value, const char* unit) {
    char text[64];
    std::snprintf(text, sizeof text, fmt, value, unit);
    return text;
}

// Rounding comes before the choice of form, so 59.6 becomes "1 min 00 s" and not "60 s". 75 gives
// "1 min 15 s", and 3725 gives "1 h 02 min".
std::string FormatSeconds(double seconds) {
    if (seconds < 10) return Printf("%.1f %s", seconds, "s");
    auto s = static_cast<unsigned long long>(std::llround(seconds));
    char text[64];
    if (s < 60)
        std::snprintf(text, sizeof text, "%llu s", s);
    else if (s < 3600)
        std::snprintf(text, sizeof text, "%llu min %02llu s", s / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%llu h %02llu min", s / 3600, s / 60 % 60);
    return text;
}

// An empty transfer counts as complete, which also avoids a division by zero. Multiplying as
// double keeps done * 100 from overflowing, and the fraction is cut off: 999 of 1000 gives 99, so
// 100 is not shown early.
int Percent(ULONGLONG done, ULONGLONG total) {
    if (total == 0) return 100;
    return static_cast<int>(std::min<ULONGLONG>(100, static_cast<ULONGLONG>(static_cast<double>(done) * 100.0 / static_cast<double>(total))));
}
}  // namespace

std::string FormatByteCount(ULONGLONG nBytes) {
    if (nBytes < 1024) return std::to_string(nBytes) + " B";
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(nBytes) / 1024.0;
    std::size_t unit = 0;
    // Dividing from 1000 and not 1024 keeps four-digit values out: 1,024,000 bytes are 1000 KiB
    // and show as "0.98 MiB".
    while (value >= 1000.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    // Three significant digits; a value that rounds up to 1000 shows in the next unit.
    if (value >= 999.5 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    // The limits sit where rounding would add a digit: 9.996 would print as "10.00" with two
    // decimals, so it takes one and prints "10.0".
    const char* fmt = value < 9.995 ? "%.2f %s" : value < 99.95 ? "%.1f %s" : "%.0f %s";
    return Printf(fmt, value, kUnits[unit]);
}

// ---- CTransferMeter -----------------------------------------------------------------------
ULONGLONG CTransferMeter::Moving(const Vantrel::CTransferProgress& p) const {
    // Chooses by m_bSending, so Add has to update that field before it calls this.
    return m_bSending ? p.nBytesSent : p.nBytesReceived;
}

void CTransferMeter::Add(const Vantrel::CTransferProgress& progress, Clock::time_point now) {
    m_last = progress;
    bool sending = Sending();
    if (sending != m_bSending) {
        // The body has gone and the answer comes: the rate starts over for the new direction.
        m_bSending = sending;
        // Sent and received bytes are separate counters; a difference across the two would mean
        // nothing.
        m_window.clear();
    }
    ULONGLONG bytes = Moving(progress);
    // The first reading with bytes is where the rate starts: a resumed file's first part,
    // which arrives all at once when the answer comes, is not counted as moved.
    if (bytes == 0) {
        m_window.clear();
        return;
    }
    // The counts are unsigned, so a smaller reading left in the window would make the subtraction
    // in Rate wrap to a huge number.
    if (!m_window.empty() && bytes < m_window.back().bytes) m_window.clear();  // a challenge's resend
    // An old reading goes only when the one after it is itself 3 seconds old. With readings each
    // second from 0 to 4, the one at 0 is dropped and the window spans 1 to 4. Two readings always
    // survive this trimming.
    m_window.push_back({now, bytes});
    while (m_window.size() > 2 && now - m_window[1].at >= kRateWindow) m_window.pop_front();
}

// Returns 0 when no rate can be given, including for two readings at the same instant; callers
// treat 0 as unknown.
double CTransferMeter::Rate() const {
    if (m_window.size() < 2) return 0;
    double seconds = std::chrono::duration<double>(m_window.back().at - m_window.front().at).count();
    if (seconds <= 0) return 0;
    return static_cast<double>(m_window.back().bytes - m_window.front().bytes) / seconds;
}

// The inner min stops the unsigned subtraction at zero: 120 bytes received of 100 expected leave 0
// seconds, not a wrapped value.
std::optional<double> CTransferMeter::SecondsLeft() const {
    double rate = Rate();
    if (rate <= 0) return std::nullopt;
    if (m_bSending) return static_cast<double>(m_last.nBytesToSend - std::min(m_last.nBytesToSend, m_last.nBytesSent)) / rate;
    if (!m_last.nBytesExpected) return std::nullopt;
    ULONGLONG total = *m_last.nBytesExpected;
    return static_cast<double>(total - std::min(total, m_last.nBytesReceived)) / rate;
}

std::string FormatProgressLine(const CTransferMeter& meter) {
    const Vantrel::CTransferProgress& p = meter.Last();
    std::string line;
    if (meter.Sending()) {
        line = "sent " + FormatByteCount(p.nBytesSent) + " of " + FormatByteCount(p.nBytesToSend) + " (" +
               std::to_string(Percent(p.nBytesSent, p.nBytesToSend)) + "%)";
    } else if (p.nBytesExpected) {
        char percent[8];
        // The width of 3 pads " 42%" to the length of "100%", so the text after it does not shift.
        std::snprintf(percent, sizeof percent, "%3d%%", Percent(p.nBytesReceived, *p.nBytesExpected));
        line = std::string(percent) + " " + FormatByteCount(p.nBytesReceived) + " of " +
               FormatByteCount(*p.nBytesExpected);
    } else {
        line = FormatByteCount(p.nBytesReceived);
        if (p.nBytesToSend > 0) line = "sent " + FormatByteCount(p.nBytesSent) + ", received " + line;
    }
    double rate = meter.Rate();
    if (rate > 0) line += ", " + FormatByteCount(static_cast<ULONGLONG>(rate)) + "/s";
    if (std::optional<double> left = meter.SecondsLeft()) line += ", " + FormatSeconds(*left) + " left";
    return line;
}

// For 1,048,576 bytes in 2 seconds with no destination, the line is "1.00 MiB in 2.0 s, 512 KiB/s,
// kept in memory". A failed transfer gets no word on where the data went.
std::string FormatTransferSummary(ULONGLONG nBytesSent, ULONGLONG nBytes, double dSeconds,
                                  const std::string& sDestination, bool bSucceeded) {
    std::string line;
    if (nBytesSent > 0) line = "sent " + FormatByteCount(nBytesSent) + ", received ";
    line += FormatByteCount(nBytes) + " in " + FormatSeconds(dSeconds);
    if (dSeconds > 0) line += ", " + FormatByteCount(static_cast<ULONGLONG>(static_cast<double>(nBytes) / dSeconds)) + "/s";
    if (bSucceeded) line += sDestination.empty() ? ", kept in memory" : ", saved to " + sDestination;
    return line;
}

std::string DescribeFinishedTransfer(CTestVantrelDlg& dlg, bool bSucceeded) {
    Vantrel::CTransferProgress p = dlg.m_Request.GetProgress();
    bool bHasStatus = false;
    DWORD dwStatus = dlg.m_Request.GetLastStatusCode(bHasStatus);
    // What came in this run: a resumed file's first part was there before.
    ULONGLONG nBytes = p.nBytesReceived;
    // Status 206 means the server sent only the requested part, so the offset is taken off. With
    // 200 the whole file came again and counts in full.
    if (bHasStatus && dwStatus == 206) nBytes -= std::min(nBytes, dlg.m_Request.m_nResumeOffset);
    double dSeconds = static_cast<double>(GetTickCount64() - dlg.m_Request.m_nStartTick) / 1000.0;
    return FormatTransferSummary(p.nBytesSent, nBytes, dSeconds, dlg.m_sFileToDownloadInto, bSucceeded);
}

// The upload fills the bar until the whole body is sent, then the download starts it afresh.
// Without a known, nonzero total only active is set and fraction keeps its default.
afx::ProgressIndicator DialogProgress(CTestVantrelDlg& dlg) {
    afx::ProgressIndicator bar;
    if (!dlg.m_bDownloading) return bar;
    bar.active = true;
    Vantrel::CTransferProgress p = dlg.m_Request.GetProgress();
    if (p.nBytesToSend > 0 && p.nBytesSent < p.nBytesToSend)
        bar.fraction = static_cast<double>(p.nBytesSent) / static_cast<double>(p.nBytesToSend);
    else if (p.nBytesExpected && *p.nBytesExpected > 0)
        bar.fraction = std::min(1.0, static_cast<double>(p.nBytesReceived) / static_cast<double>(*p.nBytesExpected));
    return bar;
}
