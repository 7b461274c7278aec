// The sample's command line: one option per form field, filled into the dialog as a user would
// type it, and the console session that presses Download once and waits for the outcome line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <istream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "library/Failure.h"
#include "sample/Progress.h"
#include "sample/framework/ConsoleBackend.h"

struct SampleOptions {
    bool bHelp = false;
    bool bVersion = false;
    bool bConsole = false;
    // Console: no progress display on a terminal's standard error.
    bool bNoProgress = false;
    std::vector<std::pair<int, std::string>> texts;  // edit control id, text
    // The option that filled each edit control last, as the user spelt it ("-o", "--url"):
    // a validation message on the console names it.
    std::map<int, std::string> fieldOptions;
    std::optional<int> nConnectionType;
    std::optional<int> nProxyPreauthScheme;
    std::optional<int> nHTTPPreauthScheme;
    bool bNoURLRedirect = false;
    bool bNoHTTPPreauth = false;
    bool bNoProxyPreauth = false;
    bool bSync = false;
    // --resume-offset auto: resume at the download file's current size.
    bool bResumeAuto = false;
    // Window run, for benchmarks: press Download once the window is up, end at the outcome.
    bool bPressDownload = false;
    bool bExitAfterOutcome = false;
    std::optional<unsigned> nCancelAfterMs;
    // Console, as curl's -s and -S: nothing printed at all; with bShowError the error line
    // (and a validation message) on standard error all the same.
    bool bSilent = false;
    bool bShowError = false;
    // Console: --max-time (the whole run; past it the transfer is cancelled) and
    // --connect-timeout (resolving and connecting), in milliseconds.
    std::optional<unsigned> nMaxTimeMs;
    std::optional<unsigned> nConnectTimeoutMs;
    // Console, as curl's --retry N (retries after the first try), --retry-delay (a fixed wait
    // instead of 1 s doubling) and --retry-max-time (no retry starts after it), in ms.
    unsigned nRetries = 0;
    std::optional<unsigned> nRetryDelayMs;
    std::optional<unsigned> nRetryMaxTimeMs;
    bool bHTTPPasswordStdin = false;
    bool bProxyPasswordStdin = false;
    // Never from the command line: the environment or standard input.
    std::optional<std::string> sHTTPPassword;
    std::optional<std::string> sProxyPassword;
};

// Exit codes of the console run.
constexpr int kExitRetrieved = 0;
constexpr int kExitFailed = 1;
constexpr int kExitInvalid = 2;
// The kinds of failure, with curl's numbers where curl has the kind.
constexpr int kExitMalformedURL = 3;
constexpr int kExitNotResolved = 6;
constexpr int kExitCannotConnect = 7;
constexpr int kExitInvalidResponse = 8;  // curl's "weird server reply"
constexpr int kExitHTTPStatus = 22;
constexpr int kExitWriteError = 23;
constexpr int kExitReadError = 26;
constexpr int kExitTimedOut = 28;  // also: --max-time passed
constexpr int kExitTLSHandshake = 35;
constexpr int kExitConnectionLost = 56;  // curl's "failure receiving network data"
constexpr int kExitCancelled = 42;  // curl's "aborted": --cancel-after
constexpr int kExitTooManyRedirects = 47;
constexpr int kExitCertificate = 60;
constexpr int kExitLoginRefused = 67;

// False for a usage error, with its reason (one line; the caller points to --help).
bool ParseSampleOptions(int argc, const char* const* argv, SampleOptions& options, std::string& error);
// Takes the passwords from VANTREL_HTTP_PASSWORD / VANTREL_PROXY_PASSWORD, or, when asked, one
// line each from in (the HTTP password first). False when a line is missing.
bool ReadSamplePasswords(SampleOptions& options, std::istream& in, std::string& error);
std::string SampleUsage(const char* program);
// The exit code of a failure by its kind; 1 for a kind curl has no number for.
int ExitCodeOfFailure(const Vantrel::CFailure& failure);
class CDialog;
// The exit code of a failure line ("Failed to ..."), classified with what the dialog's request
// saw. On the dialog's thread, once the line is there.
int ExitCodeOfFailureLine(CDialog* dialog, const std::string& line);
// The exit codes, one line each ("   22  ..."), as --help ends.
std::string ExitCodeTable();
// The option that names an edit control of the form, as the user gave it, or its long name
// when none filled it ("" for a control that no option fills).
std::string OptionOfField(const SampleOptions& options, int controlId);
// For a console run: the password of a server or proxy user name that has none is asked for
// on the terminal, without echo, as curl's -u USER does. Only in the terminal's foreground
// (a background job never takes the terminal); without a terminal it stays empty.
void AskForMissingPasswords(SampleOptions& options);

// Fills the dialog's form from the options, as a user would.
void ApplyOptionsToForm(CDialog& dialog, const SampleOptions& options);

// Drives one console run: fills the form, presses Download once, and ends the dialog at the
// outcome line (exit 0 or 1) or after a validation message (exit 2). --cancel-after presses the
// button again that long after an asynchronous start. When standard error is a terminal, a
// progress line is redrawn there while the transfer runs, and a summary follows it; a failure
// is described there in words. Both come before the outcome line, which is the last line.
class ConsoleSession {
public:
    ConsoleSession(afx::ConsoleBackend& backend, const SampleOptions& options);
    ~ConsoleSession();
    ConsoleSession(const ConsoleSession&) = delete;
    ConsoleSession& operator=(const ConsoleSession&) = delete;

    int ExitCode() const { return m_nExitCode; }

private:
    void OnDialogReady(CDialog& dialog);
    void OnStatusLine(const std::string& line);
    void Finish(int code);
    // Runs action on a timer thread ms after now, unless the run ends first.
    void StartTimer(unsigned ms, std::function<void()> action);
    // Tells the timers to stop; JoinTimers also waits for them, handling messages meanwhile.
    void StopTimers();
    void JoinTimers();
    void OnMessageBox(const std::string& text);
    void OnValidationFailed(HWND control);
    // Prints the message box text not printed yet, after prefix.
    void PrintPendingMessage(const std::string& prefix);
    // Under the back end's output lock, on the thread that prints the line.
    void BeforeStatusLine(const std::string& line);
    void RunProgress();
    void DrawProgress();
    void ClearProgress();
    void StopProgress();

    afx::ConsoleBackend& m_backend;
    const SampleOptions& m_options;
    CDialog* m_pDialog = nullptr;
    std::thread::id m_dialogThread = std::this_thread::get_id();  // where the outcome lines come from
    bool m_bMessageBoxShown = false;
    bool m_bFinished = false;
    int m_nExitCode = kExitFailed;

    // Whether error texts reach standard error: not with -s, unless -S.
    const bool m_bShowErrors;
    // A message box's text waits here until it is known whether it is a validation message,
    // which names its option. Dialog thread only.
    std::optional<std::string> m_sPendingMessage;
    // --max-time has passed and the transfer was cancelled for it (set on the timer thread).
    std::atomic<bool> m_bMaxTimeExpired{false};
    // --retry, on the dialog's thread: the try running (1 for the first), the next wait, when
    // the first try began, whether a retry resumes at the file's size.
    unsigned m_nTry = 1;
    unsigned m_nNextDelayMs = 1000;
    std::chrono::steady_clock::time_point m_firstTry = std::chrono::steady_clock::now();
    bool m_bRetryResumes = false;
    std::atomic<bool> m_bRetryWaiting{false};  // between two tries (any thread reads it)
    // At a failure line: starts the wait before the next try and returns true, or returns false
    // when no retry is due (dialog's thread).
    bool RetryAfterFailure(const std::string& line);

    // --cancel-after and --max-time. Joined before the dialog ends, as they use it.
    std::vector<std::thread> m_timers;
    std::atomic<int> m_nTimersRunning{0};  // started and not yet out of their action
    std::mutex m_timerMutex;
    std::condition_variable m_timerStop;
    bool m_bStopTimer = false;

    // The progress display. m_progressThread redraws it; the rest is under the back end's
    // output lock, but for m_bStopProgress, under m_progressMutex.
    const bool m_bShowProgress;      // standard error is a terminal, and not --no-progress
    const bool m_bStdoutIsTerminal;  // status lines share the terminal: clear before each
    std::thread m_progressThread;
    std::mutex m_progressMutex;
    std::condition_variable m_progressWake;
    bool m_bStopProgress = false;
    bool m_bProgressOver = false;    // the outcome has come: nothing more is drawn
    std::size_t m_nProgressShown = 0;  // characters of the progress line on the terminal now
    CTransferMeter m_meter;
};
