// How far the dialog's transfer has come, as the console's progress line and summary and the
// window's progress bar show it. Everything reads the request's lock-free progress, so no
// reader ever waits for the transfer (a speed-limit pause holds the request's lock).
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "library/Vantrel.h"
#include "sample/framework/Backend.h"

class CTestVantrelDlg;

// "512 B", "12.3 KiB", "445 MiB", "1.00 GiB": three significant digits, binary units.
std::string FormatByteCount(ULONGLONG nBytes);

// Rate and time left from a series of readings of one transfer, over the last few seconds.
class CTransferMeter {
public:
    using Clock = std::chrono::steady_clock;
    void Add(const Vantrel::CTransferProgress& progress, Clock::time_point now);
    // Bytes a second received (or, while the request body goes, sent) lately; 0 until known.
    double Rate() const;
    // Seconds to go, when the total is known and bytes are moving.
    std::optional<double> SecondsLeft() const;
    const Vantrel::CTransferProgress& Last() const { return m_last; }
    // Whether the request body is what moves now (an upload not sent yet).
    bool Sending() const { return m_last.nBytesToSend > 0 && m_last.nBytesSent < m_last.nBytesToSend; }

private:
    struct Reading {
        Clock::time_point at;
        ULONGLONG bytes;
    };
    ULONGLONG Moving(const Vantrel::CTransferProgress& p) const;
    std::deque<Reading> m_window;
    bool m_bSending = false;
    Vantrel::CTransferProgress m_last;
};

// The one-line progress display: "  45% 1.20 GiB of 2.00 GiB, 312 MiB/s, 3 s left", or
// "sent 3.00 MiB of 6.00 MiB (50%), ..." while a request body goes.
std::string FormatProgressLine(const CTransferMeter& meter);

// What a transfer came to, for the line after it: "1.00 GiB in 2.3 s, 445 MiB/s, saved to FILE".
// nBytes is what moved in this run (without a resumed file's first part); sDestination is
// the download file, or empty for the memory body; bSucceeded says whether it was kept.
std::string FormatTransferSummary(ULONGLONG nBytesSent, ULONGLONG nBytes, double dSeconds,
                                  const std::string& sDestination, bool bSucceeded);

// The summary line of the dialog's transfer that just ended with the outcome in hr; on its
// thread, after the end (the request's fields are settled then).
std::string DescribeFinishedTransfer(CTestVantrelDlg& dlg, bool bSucceeded);

// The window's progress bar for the dialog: active while an asynchronous transfer runs, with
// the fraction done when the total is known. On the dialog's thread.
afx::ProgressIndicator DialogProgress(CTestVantrelDlg& dlg);
