/*
 * Turns a command line into the settings of the sample's form and, for a run without a window,
 * drives that form and reduces the result to an exit code. ParseSampleOptions fills a
 * SampleOptions, the password functions complete it, and ApplyOptionsToForm writes it into the
 * controls. ConsoleSession hooks into the backend: OnDialogReady presses Download, and from then
 * on status lines steer the run, as an outcome line on the dialog's thread leads to a retry or to
 * Finish. Timers and a progress thread run beside the dialog and have to end before it does.
 */
#include "sample/SampleOptions.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "library/Retry.h"
#include "sample/TestVantrelDlg.h"
#include "sample/framework/Afx.h"
#include "sample/resource.h"

namespace {

// Ties a long option to the control that receives its text. TakesValue, ParseSampleOptions and
// OptionOfField all read the table, so a new row is parsed, put into the form and named in
// messages without more code; the usage text is written separately.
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

// A name's position is the index that ApplyOptionsToForm selects in the combo box, so the order
// here must match the dialog's lists. "proxy" is 2, the number that -x sets directly.
const char* const kConnectionTypes[] = {"preconfigured", "direct", "proxy"};
const char* const kSchemes[] = {"basic", "ntlm", "passport", "digest", "negotiate"};

// The comparison is exact, so "Basic" is not found. The array's length comes from its type, and a
// name added to a list needs no count.
template <std::size_t N>
std::optional<int> IndexOf(const char* const (&names)[N], const std::string& value) {
    for (std::size_t i = 0; i < N; ++i)
        if (value == names[i]) return static_cast<int>(i);
    return std::nullopt;
}

// getline has already dropped the line feed; the loop removes the carriage return of a CRLF line,
// which would otherwise become part of a password. An empty line is read successfully as an empty
// text; false means that no line could be read.
bool ReadLine(std::istream& in, std::string& line) {
    if (!std::getline(in, line)) return false;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return true;
}

}  // namespace

namespace {

// One option as the parser meets it: a long name, its value when one was given with it
// ("--name=value", or a short form's value), and how the user spelt it.
struct Token {
    // The name that ParseSampleOptions compares. A short form has its long option's name here,
    // except -L, which stands for itself.
    std::string name;
    std::string value;
    // Kept apart from the value because "--url=" gives an empty value that still counts as given.
    bool hasValue = false;
    // Shown in messages, and used to tell -T, -x and -C from their long forms where the two behave
    // differently.
    std::string spelling;
    bool lone = false;  // a lone argument: the URL
};

// curl's short forms, each standing for one of the long options.
struct ShortForm {
    // The letter is compared with one character of a bundle, and takesValue decides whether that
    // letter ends the bundle.
    char letter;
    const char* name;
    bool takesValue;
};
// A row with takesValue set must name a long option that expects a value, since ParseSampleOptions
// handles both spellings in the same branch.
const ShortForm kShortForms[] = {
    {'o', "--file-to-download-into", true},
    {'C', "--resume-offset", true},
    {'T', "--file-to-upload", true},
    {'X', "--verb", true},
    {'u', "--http-username", true},
    {'U', "--proxy-username", true},
    {'x', "--proxy-server", true},
    {'m', "--max-time", true},
    {'L', "-L", false},
    {'s', "--silent", false},
    {'S', "--show-error", false},
    {'h', "--help", false},
    {'V', "--version", false},
};

// Tells Tokenize whether a long option uses up the next argument; short forms carry their own
// flag. An option that needs a value but is not known here would reach the parser without one, and
// takeValue would fail there without a message.
bool TakesValue(const std::string& name) {
    for (const TextOption& t : kTextOptions)
        if (name == t.name) return true;
    for (const char* n : {"--connection-type", "--proxy-preauth-scheme", "--http-preauth-scheme", "--cancel-after",
                          "--max-time", "--connect-timeout", "--retry", "--retry-delay", "--retry-max-time"})
        if (name == n) return true;
    return false;
}

// Splits the command line into tokens: "--name[=value]", a bundle of short forms ("-sS",
// "-ofile", "-o file"), or a lone argument. A short form's value is the rest of its argument,
// else the next argument.
bool Tokenize(int argc, const char* const* argv, std::vector<Token>& tokens, std::string& error) {
    // Starts after the program's name. The index also moves inside the loop when an option takes
    // the next argument, so that this argument is not read as an option itself.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) == 0) {
            Token t;
            // The first '=' splits the argument, so the value may contain others: "--referrer=a=b"
            // gives "--referrer" and "a=b".
            if (auto eq = arg.find('='); eq != std::string::npos) {
                t.value = arg.substr(eq + 1);
                t.hasValue = true;
                arg.erase(eq);
            }
            t.name = t.spelling = arg;
            if (!t.hasValue && TakesValue(t.name)) {
                // The next argument, whatever it looks like: "--resume-offset -1" is the form's to judge.
                if (i + 1 >= argc) {
                    error = arg + " needs a value";
                    return false;
                }
                t.value = argv[++i];
                t.hasValue = true;
            }
            tokens.push_back(std::move(t));
            continue;
        }
        // A single "-" and an empty argument are shorter than two characters and also count as
        // lone arguments.
        if (arg.size() < 2 || arg[0] != '-') {
            Token t;
            t.name = "--url";
            t.value = arg;
            t.hasValue = true;
            t.lone = true;
            tokens.push_back(std::move(t));
            continue;
        }
        // Reads a bundle letter by letter: "-sofile" gives --silent and then
        // --file-to-download-into with the value "file".
        for (std::size_t k = 1; k < arg.size(); ++k) {
            const ShortForm* form = nullptr;
            for (const ShortForm& f : kShortForms)
                if (f.letter == arg[k]) form = &f;
            if (!form) {
                error = std::string("unknown option -") + arg[k];
                return false;
            }
            Token t;
            t.name = form->name;
            t.spelling = std::string("-") + arg[k];
            if (form->takesValue) {
                if (k + 1 < arg.size()) {
                    // The value begins right after the letter and '=' has no meaning here: "-o=f"
                    // gives "=f".
                    t.value = arg.substr(k + 1);
                } else if (i + 1 < argc) {
                    t.value = argv[++i];
                } else {
                    error = t.spelling + " needs a value";
                    return false;
                }
                t.hasValue = true;
                tokens.push_back(std::move(t));
                // The value took the rest of this argument, or there was no rest, so no letter is
                // left to read.
                break;
            }
            tokens.push_back(std::move(t));
        }
    }
    return true;
}

// A number of seconds, as curl takes them (fractions allowed), in milliseconds.
bool ParseSeconds(const std::string& value, unsigned& ms) {
    double seconds = 0;
    // from_chars ignores the locale and accepts no leading space or plus sign; the fixed format
    // also rules out an exponent. Comparing r.ptr with the end refuses text after the number, as
    // in "5s".
    auto r = std::from_chars(value.data(), value.data() + value.size(), seconds, std::chars_format::fixed);
    // Written as !(seconds > 0) so that "nan" fails as well; it would pass a test for <= 0. The
    // upper limit gives 2147483000 ms, which still fits the signed int that OnDialogReady converts
    // to.
    if (value.empty() || r.ec != std::errc() || r.ptr != value.data() + value.size() || !(seconds > 0) ||
        seconds > 2147483.0)
        return false;
    // Rounds up, so that a tiny positive time does not become 0: 0.0004 s gives 1 ms, and 1.5 s
    // gives 1500 ms.
    ms = static_cast<unsigned>(std::ceil(seconds * 1000));
    return true;
}

}  // namespace

// One pass over the tokens, in which each branch deals with its option and continues; what reaches
// the bottom is unknown. The options are filled along the way and are not reset on failure, so
// after false only the error text is meaningful. A control may appear several times in o.texts:
// the order is kept and the last entry wins.
bool ParseSampleOptions(int argc, const char* const* argv, SampleOptions& o, std::string& error) {
    std::vector<Token> tokens;
    if (!Tokenize(argc, argv, tokens, error)) return false;
    std::optional<std::string> sLoneUrl;
    bool bUrlOption = false;
    bool bVerbGiven = false, bUploadShortForm = false;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token& token = tokens[i];
        const std::string& arg = token.name;
        const std::string& shown = token.spelling;
        std::string value = token.value;
        // Tokenize gave every option that takes a value its value.
        auto takeValue = [&]() -> bool { return token.hasValue; };
        // An option without a value must not be given one: "--sync=1" is an error, not a way to
        // switch it on.
        auto noValue = [&]() -> bool {
            if (!token.hasValue) return true;
            error = shown + " takes no value";
            return false;
        };

        if (token.lone) {
            // One transfer a run: one URL, lone or with --url.
            if (sLoneUrl || bUrlOption) {
                error = "one URL a run: '" + value + "' is a second one";
                return false;
            }
            // Kept besides the form text because a later --url is refused with a message that
            // quotes it.
            sLoneUrl = value;
            o.texts.emplace_back(IDC_URL, value);
            continue;
        }
        if (arg == "--help") {
            if (!noValue()) return false;
            o.bHelp = true;
            continue;
        }
        if (arg == "--version") {
            if (!noValue()) return false;
            o.bVersion = true;
            continue;
        }
        if (arg == "-L") continue;  // redirects are followed unless --no-url-redirect says otherwise
        // These names are recognised only to be refused with advice. Tokenize has cut the name at
        // '=', so the message does not repeat a password that was given with it.
        if (arg == "--http-password" || arg == "--proxy-password") {
            error = arg + " is not accepted: other users can read a command line. Use " +
                    (arg == "--http-password" ? "VANTREL_HTTP_PASSWORD or --http-password-stdin"
                                              : "VANTREL_PROXY_PASSWORD or --proxy-password-stdin");
            return false;
        }
        if (arg == "--retry") {
            if (!takeValue()) return false;
            unsigned n = 0;
            // Parsing into an unsigned refuses a minus sign, and a number too large for it sets an
            // error. Comparing with the end refuses "3x".
            auto r = std::from_chars(value.data(), value.data() + value.size(), n);
            if (value.empty() || r.ec != std::errc() || r.ptr != value.data() + value.size() || n > 1000) {
                error = shown + " needs a number of retries from 0 to 1000, not '" + value + "'";
                return false;
            }
            o.nRetries = n;
            continue;
        }
        if (arg == "--retry-delay" || arg == "--retry-max-time") {
            if (!takeValue()) return false;
            unsigned ms = 0;
            if (!ParseSeconds(value, ms)) {
                error = shown + " needs a number of seconds greater than 0, not '" + value + "'";
                return false;
            }
            (arg == "--retry-delay" ? o.nRetryDelayMs : o.nRetryMaxTimeMs) = ms;
            continue;
        }
        if (arg == "--max-time" || arg == "--connect-timeout") {
            if (!takeValue()) return false;
            unsigned ms = 0;
            if (!ParseSeconds(value, ms)) {
                error = shown + " needs a number of seconds greater than 0, not '" + value + "'";
                return false;
            }
            (arg == "--max-time" ? o.nMaxTimeMs : o.nConnectTimeoutMs) = ms;
            continue;
        }
        // Stays null when the option is not a text field, and the tests further down then get
        // their turn.
        const TextOption* text = nullptr;
        for (const TextOption& t : kTextOptions)
            if (arg == t.name) text = &t;
        if (text) {
            if (!takeValue()) return false;
            // A lone URL and --url exclude each other in either order: this branch looks for a
            // lone one before it, and the branch for lone arguments looks at bUrlOption.
            if (text->controlId == IDC_URL) {
                if (sLoneUrl) {
                    error = "one URL a run: " + shown + " beside the URL '" + *sLoneUrl + "'";
                    return false;
                }
                bUrlOption = true;
            }
            // A spelling of two characters is the short form. The long options take a user name
            // with a colon in it as it stands.
            if ((text->controlId == IDC_HTTP_USERNAME || text->controlId == IDC_PROXY_USERNAME) &&
                token.spelling.size() == 2 && value.find(':') != std::string::npos) {
                // curl's USER:PASSWORD would put the password where every user can read it.
                bool bServer = text->controlId == IDC_HTTP_USERNAME;
                error = shown + " takes a user name only: a password on the command line can be read by every user "
                        "of the machine.\nGive " + shown + " USER alone to be asked for it on the terminal, or set " +
                        (bServer ? "VANTREL_HTTP_PASSWORD (or use --http-password-stdin)"
                                 : "VANTREL_PROXY_PASSWORD (or use --proxy-password-stdin)");
                return false;
            }
            // OptionOfField returns this spelling, so a validation message names the option as the
            // user typed it.
            o.fieldOptions[text->controlId] = shown;
            if (text->controlId == IDC_HTTP_VERB) bVerbGiven = true;
            if (text->controlId == IDC_FILE_TO_UPLOAD && shown == "-T") bUploadShortForm = true;
            // A --connection-type after it writes the same field, so the later of the two decides.
            if (text->controlId == IDC_PROXY_SERVER && shown == "-x") o.nConnectionType = 2;  // a named proxy
            // "-C 100" clears the flag and sends "100" to the form. "--resume-offset -" is not the
            // automatic form, as only -C gives "-" that meaning; its "-" goes to the form as text.
            if (text->controlId == IDC_RESUME_OFFSET) {
                // -C - is curl's "from the file's size".
                o.bResumeAuto = value == "auto" || (shown == "-C" && value == "-");  // the last one given wins
                if (o.bResumeAuto) continue;
            }
            o.texts.emplace_back(text->controlId, value);
            continue;
        }
        if (arg == "--connection-type") {
            if (!takeValue()) return false;
            // Stored before it is tested: an unknown name leaves the field empty, but then parsing
            // ends with an error.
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
        // Unlike the options in seconds this one accepts 0: the press is then posted as soon as
        // the timer's thread runs.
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
        // The pointer to member lets one loop set whichever bool the row names, so a new flag
        // needs a field, a row and its line in the usage text.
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
            {"--silent", &SampleOptions::bSilent},
            {"--show-error", &SampleOptions::bShowError},
        };
        const Flag* flag = nullptr;
        for (const Flag& f : kFlags)
            if (arg == f.name) flag = &f;
        if (flag) {
            if (!noValue()) return false;
            o.*(flag->field) = true;
            continue;
        }
        // Only long names get here, because Tokenize refuses an unknown letter itself.
        error = "unknown option " + arg;
        return false;
    }
    // -T is an upload: PUT, as with curl, unless a verb was given.
    if (bUploadShortForm && !bVerbGiven) o.texts.emplace_back(IDC_HTTP_VERB, "PUT");
    // Tested after the loop, since the two options may come in either order.
    if (o.nCancelAfterMs && o.bSync) {
        // The dialog cannot press the button again while a blocking transfer holds its thread.
        error = "--cancel-after cannot be used with --sync: a blocking transfer cannot be cancelled";
        return false;
    }
    return true;
}

// Standard input is read after the environment and replaces what came from it. With both stdin
// options the HTTP password is the first line and the proxy's the second, so this order is part of
// the interface. A variable that is set but empty counts as a password, and AskForMissingPasswords
// then does not ask.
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

namespace {
// One line of the usage text's exit code table, with the code and the words printed beside it.
struct ExitCodeRow {
    int code;
    const char* when;
};
// The rows are printed in this order. 130 is the number a shell reports for a process ended by
// SIGINT, 128 + 2, and is listed as a plain number because it is not one of the kExit constants.
const ExitCodeRow kExitCodeRows[] = {
    {kExitRetrieved, "\"HTTP response retrieved\""},
    {kExitFailed, "any other failure, an unsupported URL scheme among them"},
    {kExitInvalid, "a usage error, or the form refused a field (the message names its option)"},
    {kExitMalformedURL, "a malformed URL"},
    {kExitNotResolved, "the host name could not be resolved"},
    {kExitCannotConnect, "the connection was refused or failed"},
    {kExitInvalidResponse, "the server's response could not be trusted (its framing, its headers)"},
    {kExitHTTPStatus, "a final HTTP status outside 2xx (4xx, 5xx, a 3xx not followed, a 401 unanswered)"},
    {kExitWriteError, "writing the download file failed (a full disk, ...)"},
    {kExitReadError, "reading the upload file failed"},
    {kExitTimedOut, "a timeout, or --max-time passed"},
    {kExitTLSHandshake, "the TLS handshake failed"},
    {kExitCancelled, "cancelled by --cancel-after"},
    {kExitTooManyRedirects, "too many redirects"},
    {kExitConnectionLost, "the connection was lost (a body cut short, ...)"},
    {kExitCertificate, "the certificate was refused (not trusted, expired, another name)"},
    {kExitLoginRefused, "the login was refused after the challenges"},
    {130, "Ctrl+C, as the shell reports it (the partial file stays)"},
};
}  // namespace

std::string ExitCodeTable() {
    std::string table;
    for (const ExitCodeRow& row : kExitCodeRows) {
        // Codes are right-aligned to three places: "28" gets one space before it and "130" none. A
        // code of four digits would make the unsigned subtraction wrap around.
        std::string code = std::to_string(row.code);
        table += "  " + std::string(3 - code.size(), ' ') + code + "  " + row.when + "\n";
    }
    return table;
}

// A null program name falls back to a fixed one. Only the exit codes are generated; the option
// list is plain text and must be kept in step with the option tables by hand.
std::string SampleUsage(const char* program) {
    std::string p = program ? program : "vantrel-sample";
    return "Usage: " + p + " [--console] [options] [URL]\n"
        "\n"
        "Opens the sample dialog in a window when a display is available; with --console, or\n"
        "without a display, fills the form from the options, presses Download once, prints each\n"
        "status line and exits with a code that says how it ended (the table at the end). In the\n"
        "window the options fill the form. A lone argument is the URL (one a run).\n"
        "\n"
        "Form fields:\n"
        "  --url URL                       URL to download\n"
        "  -o, --file-to-download-into PATH\n"
        "                                  file that receives the response body; without it the\n"
        "                                  body is kept in memory and not written anywhere\n"
        "  -T, --file-to-upload PATH       file sent as the request body (-T also makes the verb\n"
        "                                  PUT unless -X names one)\n"
        "  -u, --http-username NAME        user name for the server (-u USER:PASSWORD is refused)\n"
        "  -x, --proxy-server HOST[:PORT]  proxy server (-x also selects --connection-type proxy)\n"
        "  -U, --proxy-username NAME       user name for the proxy\n"
        "  -C, --resume-offset BYTES       file offset at which the download resumes (0..4294967295)\n"
        "  -C -, --resume-offset auto      resume at the download file's current size (like a\n"
        "                                  restart after an interruption); the file's stored\n"
        "                                  validator tells whether the server still has the same\n"
        "                                  version, and a line before the outcome says how it went\n"
        "  -X, --verb VERB                 HTTP verb (default GET)\n"
        "  --connection-type TYPE          preconfigured (environment proxies), direct or proxy\n"
        "  --limit-speed KB_PER_S          speed limit in kilobytes (1000 bytes) a second, 0 = none\n"
        "  --referrer URL                  Referer header\n"
        "  --accept-types LIST             accepted media types separated by , or ; (default */*)\n"
        "  --proxy-preauth-scheme SCHEME   basic, ntlm, passport, digest or negotiate\n"
        "  --http-preauth-scheme SCHEME    basic, ntlm, passport, digest or negotiate\n"
        "  --no-url-redirect               do not follow redirects (-L is accepted: redirects\n"
        "                                  are followed unless this says otherwise)\n"
        "  --no-http-preauth               no preauthentication to the server\n"
        "  --no-proxy-preauth              no preauthentication to the proxy\n"
        "  --sync                          run the transfer synchronously (Async Download off)\n"
        "\n"
        "Passwords never come on the command line:\n"
        "  VANTREL_HTTP_PASSWORD, VANTREL_PROXY_PASSWORD   taken from the environment\n"
        "  --http-password-stdin           read the HTTP password as the first line of stdin\n"
        "  --proxy-password-stdin          read the proxy password as the next line of stdin\n"
        "  Otherwise a user name's password is asked for on the terminal, not echoed (on the\n"
        "  console, in the terminal's foreground; without a terminal it stays empty).\n"
        "\n"
        "Console run:\n"
        "  -m, --max-time SECONDS          the longest the transfer may take; then it is\n"
        "                                  cancelled (exit 28); no step's timeout is longer\n"
        "  --connect-timeout SECONDS       the longest resolving the name and connecting may take\n"
        "  --retry N                       try again up to N times after a failure a second try\n"
        "                                  can cure (a lost or refused connection, a timeout,\n"
        "                                  408, 429, 500, 502, 503, 504); a download into a file\n"
        "                                  goes on at the file's size; the exit code is the last\n"
        "                                  try's\n"
        "  --retry-delay SECONDS           wait this long before each retry (default 1 s, doubled\n"
        "                                  each time up to 10 minutes; a server's Retry-After\n"
        "                                  comes first)\n"
        "  --retry-max-time SECONDS        no retry starts once this long has passed\n"
        "  --cancel-after MS               press the button again MS milliseconds after an\n"
        "                                  asynchronous start (cancels the transfer; not with\n"
        "                                  --sync)\n"
        "  -s, --silent                    print nothing at all; the exit code tells\n"
        "  -S, --show-error                with -s: the error line on standard error all the same\n"
        "  --console                       no window, even when a display is available\n"
        "  --no-progress                   no progress line on a terminal's standard error\n"
        "  -h, --help                      this text\n"
        "  -V, --version                   the program's version\n"
        "\n"
        "Window run (benchmarks and tests):\n"
        "  --press-download                press Download once the window is up\n"
        "  --exit-after-outcome            print the outcome line and close the window; exit\n"
        "                                  codes as on the console\n"
        "\n"
        "Exit codes (curl's numbers where curl has the kind):\n" + ExitCodeTable();
}

// Looks for the user's spelling first, then for the long name of the field. Controls that no text
// option fills, such as the password boxes, give an empty string, and the message then goes out
// without a prefix.
std::string OptionOfField(const SampleOptions& o, int controlId) {
    if (auto it = o.fieldOptions.find(controlId); it != o.fieldOptions.end()) return it->second;
    for (const TextOption& t : kTextOptions)
        if (t.controlId == controlId) return t.name;
    return "";
}

namespace {

// The terminal's settings while a password is typed, for a signal that ends the program then.
int g_ttyFd = -1;
// Global because a signal handler is passed nothing but the signal's number. AskOnTerminal writes
// the settings and the descriptor before it installs the handler, and resets the descriptor after
// the handler is out again.
termios g_ttySaved{};

// Puts the echo back and then lets the same signal end the process by its default action, so that
// the parent sees the true cause. The signal is blocked while its handler runs, so the raised one
// takes effect when this returns. Code added here must keep to calls that are allowed in a signal
// handler, as these three are.
void RestoreTerminalAndDie(int signal) {
    ::tcsetattr(g_ttyFd, TCSANOW, &g_ttySaved);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// One line typed on the terminal without echo; none when there is no terminal, or when this
// process is not in its foreground.
std::optional<std::string> AskOnTerminal(const std::string& prompt) {
    // The controlling terminal is opened by name, so the question works even when standard input
    // or output is redirected. O_NOCTTY keeps the open from giving the process a new controlling
    // terminal.
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    termios saved{};
    // A background process that changes the terminal's settings is stopped by SIGTTOU, so the
    // foreground is checked before anything is changed.
    if (::tcgetpgrp(fd) != ::getpgrp() || ::tcgetattr(fd, &saved) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    g_ttyFd = fd;
    g_ttySaved = saved;
    struct sigaction restore {}, previous[4];
    restore.sa_handler = RestoreTerminalAndDie;
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    // The handlers go in before the echo is switched off and come out after it is back on. In
    // between, a Ctrl+C would otherwise end the program and leave the user's shell without echo.
    for (int i = 0; i < 4; ++i) ::sigaction(signals[i], &restore, &previous[i]);
    // Only the echo flags change. The terminal stays in line mode, so erasing a character still
    // works and the text arrives as whole lines.
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    // Echo goes off before the prompt shows, so that nothing typed after it is ever echoed.
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
    (void)!::write(fd, prompt.data(), prompt.size());
    std::string line;
    char c;
    // Reads single bytes up to the line feed, so nothing beyond the line is taken. A signal that
    // merely interrupts the read does not end it. At end of file or on an error the text so far is
    // the answer: Ctrl+D on an empty line gives an empty password, not "no terminal".
    while (true) {
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        line += c;
    }
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    for (int i = 0; i < 4; ++i) ::sigaction(signals[i], &previous[i], nullptr);
    (void)!::write(fd, "\n", 1);
    ::close(fd);
    g_ttyFd = -1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Applies the form's rule that the last text given for a control counts. An option that was not
// given and one given as empty both come back as an empty string.
std::string LastText(const SampleOptions& o, int controlId) {
    std::string text;
    for (const auto& [id, given] : o.texts)
        if (id == controlId) text = given;
    return text;
}

}  // namespace

// Has to run after ReadSamplePasswords, because a password that is already there suppresses the
// question. The table pairs each user name's control with the password field that belongs to it,
// server first and proxy second.
void AskForMissingPasswords(SampleOptions& o) {
    struct Ask {
        int userControl;
        std::optional<std::string> SampleOptions::*password;
        const char* what;
    };
    for (const Ask& ask : {Ask{IDC_HTTP_USERNAME, &SampleOptions::sHTTPPassword, "host"},
                           Ask{IDC_PROXY_USERNAME, &SampleOptions::sProxyPassword, "proxy"}}) {
        std::string user = LastText(o, ask.userControl);
        // Tests whether a password is present, not whether it has text: an empty one counts as an
        // answer.
        if (user.empty() || o.*(ask.password)) continue;
        // Without a usable terminal the password stays unset, and ApplyOptionsToForm then leaves
        // its control alone.
        if (auto typed = AskOnTerminal(std::string("Enter ") + ask.what + " password for user '" + user + "': "))
            o.*(ask.password) = *typed;
    }
}

// Writes only what was given, so other controls keep the state the dialog set up. Texts are
// written in command-line order, which is what makes the last one win.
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
    // This box is negative like its option, so it gets checked. The three below it stand for the
    // positive setting, and their options uncheck them.
    if (o.bNoURLRedirect) dlg.CheckDlgButton(IDC_NO_URL_REDIRECT, BST_CHECKED);
    if (o.bNoHTTPPreauth) dlg.CheckDlgButton(IDC_USE_HTTP_PREAUTHENTICATION, BST_UNCHECKED);
    if (o.bNoProxyPreauth) dlg.CheckDlgButton(IDC_USE_PROXY_PREAUTHENTICATION, BST_UNCHECKED);
    if (o.bSync) dlg.CheckDlgButton(IDC_ASYNC_DOWNLOAD, BST_UNCHECKED);
    // Resuming at the file's size is passed to the dialog as a member, not through a control. It
    // is assigned in both cases, so false clears an earlier true.
    if (auto* testDlg = DYNAMIC_DOWNCAST(CTestVantrelDlg, &dlg)) testDlg->m_bResumeAtFileSize = o.bResumeAuto;
}

// ---- ConsoleSession ---------------------------------------------------------------------------
ConsoleSession::ConsoleSession(afx::ConsoleBackend& backend, const SampleOptions& options)
    : m_backend(backend),
      m_options(options),
      m_bShowErrors(!options.bSilent || options.bShowError),
      m_bShowProgress(!options.bNoProgress && !options.bSilent && ::isatty(STDERR_FILENO) == 1),
      m_bStdoutIsTerminal(::isatty(STDOUT_FILENO) == 1) {
    // Message boxes are printed here, once it is known which option a validation is about;
    // -s prints no status line at all.
    m_backend.SetOutput(options.bSilent ? nullptr : stdout, nullptr);
    // The hooks capture this session, which is why the destructor empties them. Two of them see
    // each status line: one before it is printed, to clear the progress line, and one that decides
    // what the line means for the run.
    m_backend.hooks.beforeStatusLine = [this](const std::string& line) { BeforeStatusLine(line); };
    m_backend.hooks.dialogReady = [this](CDialog& dialog) { OnDialogReady(dialog); };
    m_backend.hooks.statusLine = [this](HWND, const std::string& line) { OnStatusLine(line); };
    // Workers' lines are printed on their own threads; only the dialog's thread ends the run.
    m_backend.hooks.statusLineOnAnyThread = true;
    m_backend.hooks.messageBox = [this](const std::string& text) { OnMessageBox(text); };
    m_backend.hooks.validationFailed = [this](HWND control) { OnValidationFailed(control); };
    m_backend.hooks.modalLoopEnded = [this](CDialog&) { JoinTimers(); };
    // Each line is printed and gone: memory does not grow with the length of the log.
    m_backend.keepStatusText = false;
}

// Both kinds of threads are joined before the hooks are emptied and the members go. They use the
// session, and destroying a std::thread that is still joinable ends the program.
ConsoleSession::~ConsoleSession() {
    JoinTimers();
    StopProgress();
    m_backend.hooks = {};
}

// The flag is set under the mutex that the timers wait with; otherwise the wake could fall between
// a timer's test and its sleep, and be lost. Nothing here resets the flag, so a timer started
// afterwards ends without acting. It does not join, so it may be called while a status line is
// being handled.
void ConsoleSession::StopTimers() {
    {
        std::lock_guard lock(m_timerMutex);
        m_bStopTimer = true;
    }
    m_timerStop.notify_all();
}

void ConsoleSession::JoinTimers() {
    StopTimers();
    // A timer that closed a blocking transfer's request may be in that handle's last
    // notification, whose line waits for this thread: handle messages until it is out.
    while (m_nTimersRunning.load() > 0 && m_pDialog && std::this_thread::get_id() == m_dialogThread) {
        // Keeps the queue moving in steps of at most about 10 ms, because a plain join would block
        // the thread that the timer is waiting for. Called from another thread, or without a
        // dialog, the function goes straight to the joins.
        afx::DrainQueue();
        afx::WaitForQueue(10);
    }
    // A timer joined by an earlier call is no longer joinable, so the hook at the end of the modal
    // loop and the destructor can both come through here.
    for (std::thread& timer : m_timers)
        if (timer.joinable()) timer.join();
}

// Ends the run with its exit code. The caller must not hold the output lock, because StopProgress
// joins a thread that takes it to draw.
void ConsoleSession::Finish(int code) {
    // The first outcome decides the exit code; a later call changes nothing.
    if (m_bFinished) return;
    m_bFinished = true;
    // The timers and the progress thread use the dialog: they end before it (the timers are
    // joined once the modal loop is over: this may run inside a status line's change).
    StopTimers();
    StopProgress();
    m_nExitCode = code;
    AfxPostQuitMessage(code);
    // The outcome is the last line printed; what the teardown still logs is not shown.
    std::fflush(stdout);
    m_backend.SetOutput(nullptr, nullptr);
    // Comes after the output has been switched off, so lines logged while the dialog closes are
    // not printed. Without a dialog yet, the quit message alone ends the run.
    if (m_pDialog) m_pDialog->EndDialog(code == kExitRetrieved ? IDOK : IDCANCEL);
}

namespace {
std::optional<HRESULT> ErrorOfFailureLine(const std::string& line);

// The failure that a failure line reports, classified with what the request saw when it was
// used (a file it could not open, the exchange); a URL, session or connection failure came
// before it was. None for a line without an error.
std::optional<Vantrel::CFailure> FailureOfLine(CDialog* dialog, const std::string& line) {
    std::optional<HRESULT> hr = ErrorOfFailureLine(line);
    if (!hr) return std::nullopt;
    auto* dlg = DYNAMIC_DOWNCAST(CTestVantrelDlg, dialog);
    // These beginnings mark the failures for which the request's own record is consulted. For
    // other lines it could only describe something else, so they are classified by their error
    // code alone.
    bool bRequestUsed = line.rfind("Failed to obtain", 0) == 0 || line.rfind("Failed to create request", 0) == 0 ||
                        line.rfind("Failed to start", 0) == 0;
    return bRequestUsed && dlg ? Vantrel::ClassifyFailure(dlg->m_Request, *hr) : Vantrel::ClassifyFailure(*hr, {});
}
}  // namespace

// Steers the run by how a line begins: an outcome finishes it or leads to a retry, the first
// "Starting download" settles whether retries may resume, and other lines are ignored. The texts
// are therefore a contract with the dialog: rewording one there changes the exit code here.
void ConsoleSession::OnStatusLine(const std::string& line) {
    // A notification's line never ends the run: the outcome comes from the dialog's thread.
    if (std::this_thread::get_id() != m_dialogThread) return;
    if (line.rfind("HTTP response retrieved", 0) == 0) {
        Finish(kExitRetrieved);
    } else if (line.rfind("Failed to ", 0) == 0) {
        // Hand-off: the max-time timer set the flag before it cancelled; the cancel it caused
        // (whatever the closed request then failed with) ends here, on the dialog's thread.
        if (!m_bMaxTimeExpired && RetryAfterFailure(line)) return;
        Finish(m_bMaxTimeExpired ? kExitTimedOut : ExitCodeOfFailureLine(m_pDialog, line));
    } else if (line == "Starting download" && m_nTry == 1) {
        // The form is saved by now: whether a retry may go on where a try stopped. A download
        // that replaces a file that was there starts over, so the file stays until one succeeds.
        if (auto* dlg = DYNAMIC_DOWNCAST(CTestVantrelDlg, m_pDialog)) {
            // Checked on the first try only; later the file may exist because an earlier try made
            // it.
            struct stat st {};
            bool bWasThere = stat(dlg->m_sFileToDownloadInto.c_str(), &st) == 0;
            bool bResuming = dlg->m_bResumeAtFileSize || dlg->m_dwResumeOffset > 0;
            // A new file without an upload gives true. An existing file with no resume asked for
            // gives false, and each retry then starts from the beginning.
            m_bRetryResumes = !dlg->m_sFileToDownloadInto.empty() && dlg->m_sFileToUpload.empty() &&
                              (bResuming || !bWasThere);
        }
    }
}

// True means that a timer now owns the next try and the run goes on; false leaves it to the caller
// to finish. The wait takes place on the timer's thread, because this runs on the dialog's thread,
// whose loop must go on to show the line and handle the press.
bool ConsoleSession::RetryAfterFailure(const std::string& line) {
    auto* dlg = DYNAMIC_DOWNCAST(CTestVantrelDlg, m_pDialog);
    // Tries count from 1, so --retry 2 allows three: after the third failure 3 > 2 ends it.
    if (!dlg || m_nTry > m_options.nRetries) return false;
    std::optional<Vantrel::CFailure> failure = FailureOfLine(m_pDialog, line);
    // A status is passed on only if the last exchange had one; otherwise 0 stands for none.
    // Whether the request may be sent twice depends on its verb and on whether it has an upload.
    bool bHasStatus = false;
    DWORD dwStatus = dlg->m_Request.GetLastStatusCode(bHasStatus);
    bool bResendable = Vantrel::IsResendableRequest(dlg->m_sVerb, !dlg->m_sFileToUpload.empty());
    if (!failure || !Vantrel::IsCurableFailure(failure->eKind, bHasStatus ? static_cast<int>(dwStatus) : 0, bResendable))
        return false;
    // The wait: a fixed --retry-delay, or 1 s doubled each time up to 10 minutes, or what the
    // server's Retry-After asks (at most 10 minutes); no retry starts past --retry-max-time or
    // --max-time, and no wait runs past them.
    unsigned nWait = m_options.nRetryDelayMs.value_or(m_nNextDelayMs);
    // Doubles on each pass, even when a fixed delay or Retry-After is used instead. From 1 s it
    // runs 2, 4 and so on to 512 s, and 1024 s is cut to 600 s; the cap also keeps the doubling
    // from overflowing.
    m_nNextDelayMs = std::min(m_nNextDelayMs * 2, 600000u);
    if (failure->eKind == Vantrel::EFailureKind::HttpStatus) {
        std::string sValue = dlg->m_Request.m_sRetryAfter;
        // Trims blanks at both ends. For a value of blanks the first erase empties it, and npos +
        // 1 wraps to 0 in the second, which is then a valid erase of nothing.
        sValue.erase(0, sValue.find_first_not_of(' '));
        sValue.erase(sValue.find_last_not_of(' ') + 1);
        // The current time is passed because Retry-After may be a date as well as a number of
        // seconds. A value that cannot be read leaves the wait as it was.
        if (auto ms = Vantrel::RetryAfterMs(sValue, static_cast<long long>(std::time(nullptr))))
            nWait = static_cast<unsigned>(std::min<std::uint64_t>(*ms, 600000));
    }
    auto elapsed = static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_firstTry).count());
    // Each bound that was given either refuses the retry or shortens the wait. With a bound of
    // 10000 ms, 7000 ms gone and a wait of 4000 ms, the wait becomes 3000 ms. The test with >=
    // comes first, so the subtraction cannot go below zero.
    for (std::optional<unsigned> bound : {m_options.nRetryMaxTimeMs, m_options.nMaxTimeMs}) {
        if (!bound) continue;
        if (elapsed >= *bound) return false;
        nWait = static_cast<unsigned>(std::min<unsigned long long>(nWait, *bound - elapsed));
    }
    // Three kinds get a short phrase; for the others the failure's own text is used.
    const char* reason = nullptr;
    switch (failure->eKind) {
        case Vantrel::EFailureKind::ConnectionLost: reason = "the connection was lost"; break;
        case Vantrel::EFailureKind::ConnectFailed: reason = "could not connect"; break;
        case Vantrel::EFailureKind::Timeout: reason = "the operation timed out"; break;
        default: break;
    }
    char szWait[32];
    // %g drops trailing zeros: 1500 ms is shown as "1.5 s" and 1000 ms as "1 s".
    std::snprintf(szWait, sizeof(szWait), "%g s", nWait / 1000.0);
    // Counted up before the line is built, so the first retry with --retry 3 reads "try 2 of 4".
    ++m_nTry;
    std::string sLine = std::string("Retrying in ") + szWait + " (try " + std::to_string(m_nTry) + " of " +
                        std::to_string(m_options.nRetries + 1) + "): " + (reason ? reason : failure->sText);
    // Only ever switched on here: when a retry may not resume, the setting of the form stays as it
    // was.
    if (m_bRetryResumes) dlg->m_bResumeAtFileSize = true;
    // The failure line has just stopped the display through this flag. The progress thread itself
    // is still running and starts to draw again once it is false.
    m_bProgressOver = false;
    // Raised before the timer exists, because OnDialogReady reads it to tell a pending retry from
    // a press that led to nothing, and the --max-time timer reads it to hold back its own press.
    m_bRetryWaiting = true;
    HWND button = ::GetDlgItem(m_pDialog->m_hWnd, IDC_DOWNLOAD);
    HWND hDialog = m_pDialog->m_hWnd;
    // Counted before the thread starts, so that JoinTimers cannot see 0 while this timer is still
    // on its way.
    ++m_nTimersRunning;
    m_timers.emplace_back([this, dlg, nWait, sLine, hDialog, button] {
        // Hand-off: the line goes to the status box through the dialog's thread, once it is
        // back in its loop; the next try starts with a press handled there, as a user's would.
        dlg->AddStatusLine(sLine);
        std::unique_lock lock(m_timerMutex);
        // The wait returns the stop flag: true means the run is ending and no press follows, false
        // means the time is up.
        if (!m_timerStop.wait_for(lock, std::chrono::milliseconds(nWait), [this] { return m_bStopTimer; })) {
            lock.unlock();
            // Lowered before the press is posted, so the dialog handles that press with the flag
            // already down.
            m_bRetryWaiting = false;
            ::PostMessage(hDialog, WM_COMMAND, MAKEWPARAM(IDC_DOWNLOAD, BN_CLICKED), reinterpret_cast<LPARAM>(button));
        }
        // The thread's last use of the session; JoinTimers handles messages until the count
        // reaches 0.
        --m_nTimersRunning;
    });
    return true;
}

// A failure line whose error number is absent or unreadable still has to end the run with a code,
// and gets the general kExitFailed.
int ExitCodeOfFailureLine(CDialog* dialog, const std::string& line) {
    std::optional<Vantrel::CFailure> failure = FailureOfLine(dialog, line);
    return failure ? ExitCodeOfFailure(*failure) : kExitFailed;
}

// Four certificate kinds share one code. There is no default label: a kind without a case leaves
// the switch and ends as kExitFailed.
int ExitCodeOfFailure(const Vantrel::CFailure& failure) {
    using Vantrel::EFailureKind;
    switch (failure.eKind) {
        case EFailureKind::NoFailure: return kExitRetrieved;
        case EFailureKind::MalformedUrl: return kExitMalformedURL;
        case EFailureKind::HostNotResolved: return kExitNotResolved;
        case EFailureKind::ConnectFailed: return kExitCannotConnect;
        case EFailureKind::ConnectionLost: return kExitConnectionLost;
        case EFailureKind::Timeout: return kExitTimedOut;
        case EFailureKind::TlsHandshake: return kExitTLSHandshake;
        case EFailureKind::CertificateNotTrusted:
        case EFailureKind::CertificateExpired:
        case EFailureKind::CertificateWrongName:
        case EFailureKind::CertificateRejected: return kExitCertificate;
        case EFailureKind::HttpStatus: return kExitHTTPStatus;
        case EFailureKind::InvalidResponse: return kExitInvalidResponse;
        case EFailureKind::TooManyRedirects: return kExitTooManyRedirects;
        case EFailureKind::LoginRefused: return kExitLoginRefused;
        case EFailureKind::WriteError: return kExitWriteError;
        case EFailureKind::ReadError: return kExitReadError;
        case EFailureKind::Cancelled: return kExitCancelled;
        case EFailureKind::UnsupportedScheme:  // curl's 1 is "unsupported protocol"
        case EFailureKind::Other: break;
    }
    return kExitFailed;
}

namespace {
// Must recognise the same beginnings as OnStatusLine: this test clears the display for the very
// lines on which that method ends or repeats the run.
bool IsOutcomeLine(const std::string& line) {
    return line.rfind("HTTP response retrieved", 0) == 0 || line.rfind("Failed to ", 0) == 0;
}
// The error of a failure line: the HRESULT that ends it, or the Windows error of a URL that
// could not be parsed.
std::optional<HRESULT> ErrorOfFailureLine(const std::string& line) {
    // Takes the last "Error:" in the line, as the text before it may contain the word too.
    std::size_t at = line.rfind("Error:");
    if (line.rfind("Failed to ", 0) != 0 || at == std::string::npos) return std::nullopt;
    // 6 is the length of "Error:", so this points at the first digit.
    const char* digits = line.c_str() + at + 6;
    const char* end = line.c_str() + line.size();
    // A URL failure ends in a decimal Windows error, the others in a hexadecimal HRESULT.
    // "Error:12005" there and "Error:80072EE5" elsewhere both give 0x80072EE5.
    bool bWindowsError = line.rfind("Failed to parse URL", 0) == 0;
    unsigned long value = 0;
    auto r = std::from_chars(digits, end, value, bWindowsError ? 10 : 16);
    // The number must reach the end of the line; anything after it, even a line feed, means that
    // no error is reported.
    if (r.ec != std::errc() || r.ptr != end || digits == end) return std::nullopt;
    if (bWindowsError) return HRESULT_FROM_WIN32(static_cast<DWORD>(value));
    // Goes through the 32-bit DWORD first, since unsigned long may be wider, so that the top bit
    // becomes the HRESULT's sign.
    return static_cast<HRESULT>(static_cast<DWORD>(value));
}
}  // namespace

// Clears the way on the terminal for a line about to be printed. It also runs on worker threads,
// so what touches the dialog's outcome or starts the progress thread is limited to the dialog's
// thread; other lines merely wipe the progress line.
void ConsoleSession::BeforeStatusLine(const std::string& line) {
    bool bDialogThread = std::this_thread::get_id() == m_dialogThread;
    if (bDialogThread && IsOutcomeLine(line)) {
        // The outcome comes last on standard output: what goes to standard error about the
        // transfer goes now, before it.
        m_bProgressOver = true;
        // The flag above is set first, so that the progress thread does not put the line back
        // after it is wiped.
        ClearProgress();
        bool bRetrieved = line.rfind("HTTP response retrieved", 0) == 0;
        auto* dlg = DYNAMIC_DOWNCAST(CTestVantrelDlg, m_pDialog);
        // A failed transfer is summed up only when some of it moved.
        bool bMoved = dlg && (dlg->m_Request.GetProgress().nBytesReceived > 0 || dlg->m_Request.GetProgress().nBytesSent > 0);
        if (m_bShowProgress && dlg && (bRetrieved || (bMoved && line.rfind("Failed to obtain HTTP response", 0) == 0)))
            std::fprintf(stderr, "%s\n", DescribeFinishedTransfer(*dlg, bRetrieved).c_str());
        // Depends on m_bShowErrors and not on the progress display, so -s with -S still prints
        // this line.
        if (std::optional<Vantrel::CFailure> failure = FailureOfLine(m_pDialog, line); failure && m_bShowErrors)
            std::fprintf(stderr, "Error %08X: %s\n", static_cast<unsigned>(failure->hr), failure->sText.c_str());
        std::fflush(stderr);
        return;
    }
    // A retry logs "Starting download" again while the thread is still there. The joinable test
    // keeps it to one thread; assigning over a running std::thread would end the program.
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
    // The wait gives false after 100 ms, which means draw, and true once StopProgress has set the
    // flag.
    while (!m_progressWake.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_bStopProgress; })) {
        // Released while drawing: StopProgress needs this mutex to set its flag, and the output
        // lock may take a while to get.
        lock.unlock();
        {
            std::lock_guard outputLock(m_backend.OutputMutex());
            // Tested under the output lock just before drawing, so that a transfer that has ended
            // meanwhile is not drawn.
            if (!m_bProgressOver) DrawProgress();
        }
        lock.lock();
    }
}

// Overwrites the line in place by starting with a carriage return. Spaces cover what a longer line
// left behind: after 40 characters, a text of 36 gets 4 of them. The length remembered for the
// next time leaves out both the return and the padding.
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

// Writes as many blanks as the line had characters, between two carriage returns, so the cursor
// ends in the first column. The two extra places in the string are those returns. With nothing
// shown it writes nothing.
void ConsoleSession::ClearProgress() {
    if (m_nProgressShown == 0) return;
    std::string blank(m_nProgressShown + 2, ' ');
    blank.front() = blank.back() = '\r';
    std::fputs(blank.c_str(), stderr);
    std::fflush(stderr);
    m_nProgressShown = 0;
}

// Sets the flag under the progress mutex so that the wake is not lost, then waits for the thread.
// The progress thread may be waiting for the output lock, so a caller that holds it would wait for
// ever. A second call finds nothing to join.
void ConsoleSession::StopProgress() {
    {
        std::lock_guard lock(m_progressMutex);
        m_bStopProgress = true;
    }
    m_progressWake.notify_all();
    if (m_progressThread.joinable()) m_progressThread.join();
}

// Holds the text back, because the hook that tells which field it is about comes after the box. A
// text still held from before is printed first without a prefix, so it is not lost. The flag stays
// set and later tells OnDialogReady that the form was refused.
void ConsoleSession::OnMessageBox(const std::string& text) {
    m_bMessageBoxShown = true;
    PrintPendingMessage("");
    m_sPendingMessage = text;
}

// Puts the option in front of the held message, so a refused download path given with -o is
// reported as "-o: ..." and one given by its long name under that name.
void ConsoleSession::OnValidationFailed(HWND control) {
    std::string option = OptionOfField(m_options, ::GetDlgCtrlID(control));
    PrintPendingMessage(option.empty() ? "" : option + ": ");
}

// Prints at most once: with nothing held it returns at once. The text is dropped before the test
// for silence, so a message suppressed by -s does not turn up later.
void ConsoleSession::PrintPendingMessage(const std::string& prefix) {
    if (!m_sPendingMessage) return;
    std::string text = prefix + *m_sPendingMessage + "\n";
    m_sPendingMessage.reset();
    if (!m_bShowErrors) return;
    std::lock_guard outputLock(m_backend.OutputMutex());
    // Standard output is flushed first, so that earlier lines stay ahead of the message when both
    // go to the same terminal.
    std::fflush(stdout);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

// Prepares everything a transfer reads, then presses Download and works out from the state
// afterwards whether the run is over. The form, timeouts and the --max-time timer must be set
// before the press, because a blocking transfer runs to its end inside it.
void ConsoleSession::OnDialogReady(CDialog& dialog) {
    m_pDialog = &dialog;
    ApplyOptionsToForm(dialog, m_options);
    auto* dlg = DYNAMIC_DOWNCAST(CTestVantrelDlg, &dialog);
    if (dlg && (m_options.nMaxTimeMs || m_options.nConnectTimeoutMs)) {
        // WinHTTP's defaults, cut to what was asked: --connect-timeout for the name and the
        // connection, --max-time for every step.
        CTestVantrelDlg::SessionTimeouts t{0, 60000, 30000, 30000};
        if (m_options.nConnectTimeoutMs) t.nResolveMs = t.nConnectMs = static_cast<int>(*m_options.nConnectTimeoutMs);
        // A step of 0 has no limit of its own and is therefore cut as well. With --max-time 20
        // alone, all four steps become 20000 ms; with --connect-timeout 5 added, the first two are
        // 5000 ms.
        if (unsigned max = m_options.nMaxTimeMs.value_or(0)) {
            for (int* step : {&t.nResolveMs, &t.nConnectMs, &t.nSendMs, &t.nReceiveMs})
                if (*step == 0 || static_cast<unsigned>(*step) > max) *step = static_cast<int>(max);
        }
        dlg->m_SessionTimeouts = t;
    }
    HWND button = ::GetDlgItem(dialog.m_hWnd, IDC_DOWNLOAD);
    auto press = [hDialog = dialog.m_hWnd, button] {
        // Hand-off: the press is handled on the dialog's thread, as a user's click would be.
        ::PostMessage(hDialog, WM_COMMAND, MAKEWPARAM(IDC_DOWNLOAD, BN_CLICKED), reinterpret_cast<LPARAM>(button));
    };
    if (dlg && m_options.nMaxTimeMs) {
        // The whole run is cut at --max-time: an asynchronous transfer by a press of Cancel; a
        // blocking one holds the dialog's thread, so its request is closed from the timer's,
        // which ends it as a cancel does.
        bool bSync = m_options.bSync;
        StartTimer(*m_options.nMaxTimeMs, [this, dlg, bSync, press] {
            m_bMaxTimeExpired = true;
            if (bSync)
                dlg->m_Request.Close();
            else if (!m_bRetryWaiting)  // between two tries a press would start one
                press();
        });
    }
    // Set only when retries are possible, since keeping a partial file serves a next try that
    // resumes.
    if (dlg && m_options.nRetries > 0) dlg->m_Request.m_bKeepStoredOnFailure = true;
    // The start from which RetryAfterFailure measures; it is not set again for later tries, so the
    // bounds cover the whole run with its waits.
    m_firstTry = std::chrono::steady_clock::now();
    // Sent and not posted, so the press has been handled when this returns: a synchronous transfer
    // is over by then, an asynchronous one has only been started.
    dialog.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_DOWNLOAD, BN_CLICKED), reinterpret_cast<LPARAM>(button));
    // A message box that no validation claimed (a file name that cannot be used).
    PrintPendingMessage("");
    // The outcome line may have come during the press, and Finish has then done all there is to
    // do.
    if (m_bFinished) return;
    // A message box without an outcome means that the form refused a field, which is a usage error
    // and not a failed transfer.
    if (m_bMessageBoxShown) {
        Finish(kExitInvalid);
        return;
    }
    if (!dlg || (!dlg->m_bDownloading && !m_bRetryWaiting)) {
        // The press ended without an outcome line (or a retry); nothing more will come.
        Finish(kExitFailed);
        return;
    }
    // Started after the press, so the delay counts from the start of the transfer, and only when a
    // transfer or a retry is under way.
    if (m_options.nCancelAfterMs) StartTimer(*m_options.nCancelAfterMs, press);
}

// Runs the action on a thread of its own unless StopTimers comes first. The count goes up on the
// caller's side, before the thread exists, so JoinTimers cannot overlook it.
void ConsoleSession::StartTimer(unsigned ms, std::function<void()> action) {
    ++m_nTimersRunning;
    m_timers.emplace_back([this, ms, action = std::move(action)] {
        std::unique_lock lock(m_timerMutex);
        if (!m_timerStop.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_bStopTimer; })) {
            // The action runs without the mutex, because it may close a request and wait for the
            // dialog's thread, which takes this mutex in StopTimers.
            lock.unlock();
            action();
        }
        // Goes down whether or not the action ran, since JoinTimers waits for the count and not
        // for the action.
        --m_nTimersRunning;
    });
}
