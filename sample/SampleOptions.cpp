#include "sample/SampleOptions.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "sample/TestVantrelDlg.h"
#include "sample/framework/Afx.h"
#include "sample/resource.h"

namespace {

struct TextOption {
    const char* name;
    int controlId;
};
const TextOption kTextOptions[] = {
    {"--url", IDC_URL},
    {"--file-to-download-into", IDC_FILE_TO_DOWNLOAD_INTO},
    {"--file-to-upload", IDC_FILE_TO_UPLOAD},
    {"--http-username", IDC_HTTP_USERNAME},
    {"--proxy-server", IDC_PROXY_SERVER},
    {"--proxy-username", IDC_PROXY_USERNAME},
    {"--resume-offset", IDC_RESUME_OFFSET},
    {"--verb", IDC_HTTP_VERB},
    {"--limit-speed", IDC_LIMIT_SPEED},
    {"--referrer", IDC_REFERRER},
    {"--accept-types", IDC_ACCEPT_TYPES},
};

const char* const kConnectionTypes[] = {"preconfigured", "direct", "proxy"};
const char* const kSchemes[] = {"basic", "ntlm", "passport", "digest", "negotiate"};

template <std::size_t N>
std::optional<int> IndexOf(const char* const (&names)[N], const std::string& value) {
    for (std::size_t i = 0; i < N; ++i)
        if (value == names[i]) return static_cast<int>(i);
    return std::nullopt;
}

bool ReadLine(std::istream& in, std::string& line) {
    if (!std::getline(in, line)) return false;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return true;
}

}  // namespace

bool ParseSampleOptions(int argc, const char* const* argv, SampleOptions& o, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasInlineValue = false;
        if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.erase(eq);
            hasInlineValue = true;
        }
        auto takeValue = [&]() -> bool {
            if (hasInlineValue) return true;
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            value = argv[++i];
            return true;
        };
        auto noValue = [&]() -> bool {
            if (!hasInlineValue) return true;
            error = arg + " takes no value";
            return false;
        };

        if (arg == "--help" || arg == "-h") {
            if (!noValue()) return false;
            o.bHelp = true;
            continue;
        }
        if (arg == "--version") {
            if (!noValue()) return false;
            o.bVersion = true;
            continue;
        }
        if (arg == "--http-password" || arg == "--proxy-password") {
            error = arg + " is not accepted: other users can read a command line. Use " +
                    (arg == "--http-password" ? "VANTREL_HTTP_PASSWORD or --http-password-stdin"
                                              : "VANTREL_PROXY_PASSWORD or --proxy-password-stdin");
            return false;
        }
        const TextOption* text = nullptr;
        for (const TextOption& t : kTextOptions)
            if (arg == t.name) text = &t;
        if (text) {
            if (!takeValue()) return false;
            if (text->controlId == IDC_RESUME_OFFSET) {
                o.bResumeAuto = value == "auto";  // the last one given wins, as for every field
                if (o.bResumeAuto) continue;
            }
            o.texts.emplace_back(text->controlId, value);
            continue;
        }
        if (arg == "--connection-type") {
            if (!takeValue()) return false;
            o.nConnectionType = IndexOf(kConnectionTypes, value);
            if (!o.nConnectionType) {
                error = "--connection-type must be preconfigured, direct or proxy, not '" + value + "'";
                return false;
            }
            continue;
        }
        if (arg == "--proxy-preauth-scheme" || arg == "--http-preauth-scheme") {
            if (!takeValue()) return false;
            std::optional<int> index = IndexOf(kSchemes, value);
            if (!index) {
                error = arg + " must be basic, ntlm, passport, digest or negotiate, not '" + value + "'";
                return false;
            }
            (arg == "--proxy-preauth-scheme" ? o.nProxyPreauthScheme : o.nHTTPPreauthScheme) = index;
            continue;
        }
        if (arg == "--cancel-after") {
            if (!takeValue()) return false;
            unsigned ms = 0;
            auto r = std::from_chars(value.data(), value.data() + value.size(), ms);
            if (value.empty() || r.ec != std::errc() || r.ptr != value.data() + value.size()) {
                error = "--cancel-after needs a number of milliseconds, not '" + value + "'";
                return false;
            }
            o.nCancelAfterMs = ms;
            continue;
        }
        struct Flag {
            const char* name;
            bool SampleOptions::*field;
        };
        static const Flag kFlags[] = {
            {"--console", &SampleOptions::bConsole},
            {"--no-progress", &SampleOptions::bNoProgress},
            {"--no-url-redirect", &SampleOptions::bNoURLRedirect},
            {"--no-http-preauth", &SampleOptions::bNoHTTPPreauth},
            {"--no-proxy-preauth", &SampleOptions::bNoProxyPreauth},
            {"--sync", &SampleOptions::bSync},
            {"--press-download", &SampleOptions::bPressDownload},
            {"--exit-after-outcome", &SampleOptions::bExitAfterOutcome},
            {"--http-password-stdin", &SampleOptions::bHTTPPasswordStdin},
            {"--proxy-password-stdin", &SampleOptions::bProxyPasswordStdin},
        };
        const Flag* flag = nullptr;
        for (const Flag& f : kFlags)
            if (arg == f.name) flag = &f;
        if (flag) {
            if (!noValue()) return false;
            o.*(flag->field) = true;
            continue;
        }
        error = "unknown option " + arg;
        return false;
    }
    if (o.nCancelAfterMs && o.bSync) {
        // The dialog cannot press the button again while a blocking transfer holds its thread.
        error = "--cancel-after cannot be used with --sync: a blocking transfer cannot be cancelled";
        return false;
    }
    return true;
}

bool ReadSamplePasswords(SampleOptions& o, std::istream& in, std::string& error) {
    if (const char* env = std::getenv("VANTREL_HTTP_PASSWORD")) o.sHTTPPassword = env;
    if (const char* env = std::getenv("VANTREL_PROXY_PASSWORD")) o.sProxyPassword = env;
    std::string line;
    if (o.bHTTPPasswordStdin) {
        if (!ReadLine(in, line)) {
            error = "--http-password-stdin: no password line on standard input";
            return false;
        }
        o.sHTTPPassword = line;
    }
    if (o.bProxyPasswordStdin) {
        if (!ReadLine(in, line)) {
            error = "--proxy-password-stdin: no password line on standard input";
            return false;
        }
        o.sProxyPassword = line;
    }
    return true;
}

std::string SampleUsage(const char* program) {
    std::string p = program ? program : "vantrel-sample";
    return "Usage: " + p + " [--console] [options]\n"
        "\n"
        "Opens the sample dialog in a window when a display is available; with --console, or\n"
        "without a display, fills the form from the options, presses Download once, prints each\n"
        "status line and exits: 0 after \"HTTP response retrieved\", 1 after a failure line,\n"
        "2 after a validation message or a usage error. In the window the options fill the form.\n"
        "\n"
        "Form fields:\n"
        "  --url URL                       URL to download\n"
        "  --file-to-download-into PATH    file that receives the response body (empty: memory)\n"
        "  --file-to-upload PATH           file sent as the request body\n"
        "  --http-username NAME            user name for the server\n"
        "  --proxy-server HOST[:PORT]      proxy server (with --connection-type proxy)\n"
        "  --proxy-username NAME           user name for the proxy\n"
        "  --resume-offset BYTES           file offset at which the download resumes (0..4294967295)\n"
        "  --resume-offset auto            resume at the download file's current size (like a\n"
        "                                  restart after an interruption); the file's stored\n"
        "                                  validator tells whether the server still has the same\n"
        "                                  version, and a line before the outcome says how it went\n"
        "  --verb VERB                     HTTP verb (default GET)\n"
        "  --connection-type TYPE          preconfigured (environment proxies), direct or proxy\n"
        "  --limit-speed KB_PER_S          speed limit in kilobytes (1000 bytes) a second, 0 = none\n"
        "  --referrer URL                  Referer header\n"
        "  --accept-types LIST             accepted media types separated by , or ; (default */*)\n"
        "  --proxy-preauth-scheme SCHEME   basic, ntlm, passport, digest or negotiate\n"
        "  --http-preauth-scheme SCHEME    basic, ntlm, passport, digest or negotiate\n"
        "  --no-url-redirect               do not follow redirects\n"
        "  --no-http-preauth               no preauthentication to the server\n"
        "  --no-proxy-preauth              no preauthentication to the proxy\n"
        "  --sync                          run the transfer synchronously (Async Download off)\n"
        "\n"
        "Passwords never come on the command line:\n"
        "  VANTREL_HTTP_PASSWORD, VANTREL_PROXY_PASSWORD   taken from the environment\n"
        "  --http-password-stdin           read the HTTP password as the first line of stdin\n"
        "  --proxy-password-stdin          read the proxy password as the next line of stdin\n"
        "\n"
        "Console run:\n"
        "  --cancel-after MS               press the button again MS milliseconds after an\n"
        "                                  asynchronous start (cancels the transfer; not with\n"
        "                                  --sync)\n"
        "  --console                       no window, even when a display is available\n"
        "  --no-progress                   no progress line on a terminal's standard error\n"
        "  --help                          this text\n"
        "  --version                       the program's version\n"
        "\n"
        "Window run (benchmarks and tests):\n"
        "  --press-download                press Download once the window is up\n"
        "  --exit-after-outcome            print the outcome line and close the window; exit\n"
        "                                  codes as on the console\n";
}

void ApplyOptionsToForm(CDialog& dlg, const SampleOptions& o) {
    for (const auto& [id, text] : o.texts) dlg.SetDlgItemText(id, text.c_str());
    if (o.sHTTPPassword) dlg.SetDlgItemText(IDC_HTTP_PASSWORD, o.sHTTPPassword->c_str());
    if (o.sProxyPassword) dlg.SetDlgItemText(IDC_PROXY_PASSWORD, o.sProxyPassword->c_str());
    auto select = [&](int id, const std::optional<int>& index) {
        if (index) ::SendMessage(::GetDlgItem(dlg.m_hWnd, id), CB_SETCURSEL, static_cast<WPARAM>(*index));
    };
    select(IDC_CONNECTION_TYPE, o.nConnectionType);
    select(IDC_PROXY_PREAUTH_SCHEME, o.nProxyPreauthScheme);
    select(IDC_HTTP_PREAUTH_SCHEME, o.nHTTPPreauthScheme);
    if (o.bNoURLRedirect) dlg.CheckDlgButton(IDC_NO_URL_REDIRECT, BST_CHECKED);
    if (o.bNoHTTPPreauth) dlg.CheckDlgButton(IDC_USE_HTTP_PREAUTHENTICATION, BST_UNCHECKED);
    if (o.bNoProxyPreauth) dlg.CheckDlgButton(IDC_USE_PROXY_PREAUTHENTICATION, BST_UNCHECKED);
    if (o.bSync) dlg.CheckDlgButton(IDC_ASYNC_DOWNLOAD, BST_UNCHECKED);
    if (auto* testDlg = DYNAMIC_DOWNCAST(CTestVantrelDlg, &dlg)) testDlg->m_bResumeAtFileSize = o.bResumeAuto;
}

// ---- ConsoleSession ---------------------------------------------------------------------------
ConsoleSession::ConsoleSession(afx::ConsoleBackend& backend, const SampleOptions& options)
    : m_backend(backend),
      m_options(options),
      m_bShowProgress(!options.bNoProgress && ::isatty(STDERR_FILENO) == 1),
      m_bStdoutIsTerminal(::isatty(STDOUT_FILENO) == 1) {
    m_backend.hooks.beforeStatusLine = [this](const std::string& line) { BeforeStatusLine(line); };
    m_backend.hooks.dialogReady = [this](CDialog& dialog) { OnDialogReady(dialog); };
    m_backend.hooks.statusLine = [this](HWND, const std::string& line) { OnStatusLine(line); };
    // Workers' lines are printed on their own threads; only the dialog's thread ends the run.
    m_backend.hooks.statusLineOnAnyThread = true;
    m_backend.hooks.messageBox = [this](const std::string&) { m_bMessageBoxShown = true; };
    // Each line is printed and gone: memory does not grow with the length of the log.
    m_backend.keepStatusText = false;
}

ConsoleSession::~ConsoleSession() {
    {
        std::lock_guard lock(m_timerMutex);
        m_bStopTimer = true;
    }
    m_timerStop.notify_all();
    if (m_cancelTimer.joinable()) m_cancelTimer.join();
    StopProgress();
    m_backend.hooks = {};
}

void ConsoleSession::Finish(int code) {
    if (m_bFinished) return;
    m_bFinished = true;
    // The progress thread reads the dialog's request: it ends before the dialog does.
    StopProgress();
    m_nExitCode = code;
    AfxPostQuitMessage(code);
    // The outcome is the last line printed; what the teardown still logs is not shown.
    std::fflush(stdout);
    m_backend.SetOutput(nullptr, nullptr);
    if (m_pDialog) m_pDialog->EndDialog(code == kExitRetrieved ? IDOK : IDCANCEL);
}

void ConsoleSession::OnStatusLine(const std::string& line) {
    // A notification's line never ends the run: the outcome comes from the dialog's thread.
    if (std::this_thread::get_id() != m_dialogThread) return;
    if (line.rfind("HTTP response retrieved", 0) == 0)
        Finish(kExitRetrieved);
    else if (line.rfind("Failed to ", 0) == 0)
        Finish(kExitFailed);
}

namespace {
bool IsOutcomeLine(const std::string& line) {
    return line.rfind("HTTP response retrieved", 0) == 0 || line.rfind("Failed to ", 0) == 0;
}
// The error of a failure line: the HRESULT that ends it, or the Windows error of a URL that
// could not be parsed.
std::optional<HRESULT> ErrorOfFailureLine(const std::string& line) {
    std::size_t at = line.rfind("Error:");
    if (line.rfind("Failed to ", 0) != 0 || at == std::string::npos) return std::nullopt;
    const char* digits = line.c_str() + at + 6;
    const char* end = line.c_str() + line.size();
    bool bWindowsError = line.rfind("Failed to parse URL", 0) == 0;
    unsigned long value = 0;
    auto r = std::from_chars(digits, end, value, bWindowsError ? 10 : 16);
    if (r.ec != std::errc() || r.ptr != end || digits == end) return std::nullopt;
    if (bWindowsError) return HRESULT_FROM_WIN32(static_cast<DWORD>(value));
    return static_cast<HRESULT>(static_cast<DWORD>(value));
}
}  // namespace

void ConsoleSession::BeforeStatusLine(const std::string& line) {
    bool bDialogThread = std::this_thread::get_id() == m_dialogThread;
    if (bDialogThread && IsOutcomeLine(line)) {
        // The outcome comes last on standard output: what goes to standard error about the
        // transfer goes now, before it.
        m_bProgressOver = true;
        ClearProgress();
        bool bRetrieved = line.rfind("HTTP response retrieved", 0) == 0;
        auto* dlg = DYNAMIC_DOWNCAST(CTestVantrelDlg, m_pDialog);
        // A failed transfer is summed up only when some of it moved.
        bool bMoved = dlg && (dlg->m_Request.GetProgress().nBytesReceived > 0 || dlg->m_Request.GetProgress().nBytesSent > 0);
        if (m_bShowProgress && dlg && (bRetrieved || (bMoved && line.rfind("Failed to obtain HTTP response", 0) == 0)))
            std::fprintf(stderr, "%s\n", DescribeFinishedTransfer(*dlg, bRetrieved).c_str());
        if (std::optional<HRESULT> hr = ErrorOfFailureLine(line)) {
            // Only a transfer that ran has facts of its own; a URL that could not be parsed
            // is described by its error alone.
            const bool bRan = dlg && line.rfind("Failed to obtain HTTP response", 0) == 0;
            const Vantrel::CFailure failure =
                bRan ? Vantrel::ClassifyFailure(dlg->m_Request, *hr) : Vantrel::ClassifyFailure(*hr, {});
            std::fprintf(stderr, "Error %08X: %s\n", static_cast<unsigned>(*hr), failure.sText.c_str());
        }
        std::fflush(stderr);
        return;
    }
    if (bDialogThread && line == "Starting download" && m_bShowProgress && !m_progressThread.joinable()) {
        m_progressThread = std::thread([this] { RunProgress(); });
        return;
    }
    // A line on the same terminal as the progress line takes its place; the next redraw
    // puts the progress line back below it.
    if (m_bStdoutIsTerminal) ClearProgress();
}

void ConsoleSession::RunProgress() {
    // The progress thread: at most ten redraws a second, each under the output lock.
    std::unique_lock lock(m_progressMutex);
    while (!m_progressWake.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_bStopProgress; })) {
        lock.unlock();
        {
            std::lock_guard outputLock(m_backend.OutputMutex());
            if (!m_bProgressOver) DrawProgress();
        }
        lock.lock();
    }
}

void ConsoleSession::DrawProgress() {
    auto* dlg = DYNAMIC_DOWNCAST(CTestVantrelDlg, m_pDialog);
    if (!dlg) return;
    // Lock-free: a transfer paused by its speed limit holds its lock, never this thread.
    m_meter.Add(dlg->m_Request.GetProgress(), CTransferMeter::Clock::now());
    std::string text = FormatProgressLine(m_meter);
    text.insert(text.begin(), '\r');
    std::size_t shown = text.size() - 1;
    if (shown < m_nProgressShown) text.append(m_nProgressShown - shown, ' ');
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    m_nProgressShown = shown;
}

void ConsoleSession::ClearProgress() {
    if (m_nProgressShown == 0) return;
    std::string blank(m_nProgressShown + 2, ' ');
    blank.front() = blank.back() = '\r';
    std::fputs(blank.c_str(), stderr);
    std::fflush(stderr);
    m_nProgressShown = 0;
}

void ConsoleSession::StopProgress() {
    {
        std::lock_guard lock(m_progressMutex);
        m_bStopProgress = true;
    }
    m_progressWake.notify_all();
    if (m_progressThread.joinable()) m_progressThread.join();
}

void ConsoleSession::OnDialogReady(CDialog& dialog) {
    m_pDialog = &dialog;
    ApplyOptionsToForm(dialog, m_options);
    HWND button = ::GetDlgItem(dialog.m_hWnd, IDC_DOWNLOAD);
    dialog.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_DOWNLOAD, BN_CLICKED), reinterpret_cast<LPARAM>(button));
    if (m_bFinished) return;
    if (m_bMessageBoxShown) {
        Finish(kExitInvalid);
        return;
    }
    auto* dlg = DYNAMIC_DOWNCAST(CTestVantrelDlg, &dialog);
    if (!dlg || !dlg->m_bDownloading) {
        // The press ended without an outcome line; nothing more will come.
        Finish(kExitFailed);
        return;
    }
    if (m_options.nCancelAfterMs) StartCancelTimer(dialog.m_hWnd, button, *m_options.nCancelAfterMs);
}

void ConsoleSession::StartCancelTimer(HWND dialog, HWND button, unsigned ms) {
    m_cancelTimer = std::thread([this, dialog, button, ms] {
        std::unique_lock lock(m_timerMutex);
        if (m_timerStop.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_bStopTimer; })) return;
        // Hand-off: the press is handled on the dialog's thread, as a user's click would be.
        ::PostMessage(dialog, WM_COMMAND, MAKEWPARAM(IDC_DOWNLOAD, BN_CLICKED), reinterpret_cast<LPARAM>(button));
    });
}
