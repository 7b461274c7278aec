// vantrel-sample: the sample dialog in a window when a display is available, else (or with
// --console) the same dialog driven from the command line.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "library/Vantrel.h"
#include "sample/SampleOptions.h"
#include "sample/framework/Afx.h"
#include "sample/framework/ConsoleBackend.h"
#include "sample/resource.h"
#if defined(VANTREL_SAMPLE_WINDOW_MODULE)
#include <dlfcn.h>
#endif

namespace {
bool DisplayAvailable() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
}
#if defined(VANTREL_SAMPLE_WINDOW_MODULE)
// Loads the window module from beside the executable and runs the dialog in a window; false
// when the module or the display cannot be used.
bool RunWindowModule(const char* argv0, const SampleOptions& options, int& code) {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) self = argv0;
    std::string path = (self.parent_path() / VANTREL_SAMPLE_WINDOW_MODULE).string();
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "vantrel-sample: %s\n", dlerror());
        return false;
    }
    // Kept loaded to the end: GTK does not survive being unloaded.
    using RunWindow = bool (*)(const char*, const SampleOptions*, int*);
    auto run = reinterpret_cast<RunWindow>(dlsym(module, "VantrelSampleRunWindow"));
    return run && run(argv0, &options, &code);
}
#endif
}  // namespace

int main(int argc, char** argv) {
    // A reader that stops early (`| head -1`) closes the pipe of the log; a write there then
    // fails with EPIPE instead of killing the process, and the download goes on to its end.
    std::signal(SIGPIPE, SIG_IGN);
    SampleOptions options;
    std::string error;
    std::string program = std::filesystem::path(argc > 0 && argv[0] ? argv[0] : "vantrel-sample").filename().string();
    if (!ParseSampleOptions(argc, argv, options, error)) {
        // What is wrong and where to look, not the whole usage.
        std::fprintf(stderr, "%s: %s\nTry '%s --help'\n", program.c_str(), error.c_str(), program.c_str());
        return kExitInvalid;
    }
    if (options.bHelp) {
        std::fputs(SampleUsage(argv[0]).c_str(), stdout);
        return 0;
    }
    if (options.bVersion) {
        // The program is the library's sample: it carries the library's version.
        std::printf("vantrel-sample %s\n", VANTREL_VERSION_STRING);
        return 0;
    }
    if (!ReadSamplePasswords(options, std::cin, error)) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
        return kExitInvalid;
    }

#if defined(VANTREL_SAMPLE_WINDOW_MODULE)
    if (!options.bConsole && DisplayAvailable()) {
        // The window back end and its hundred GTK libraries are loaded only for a window:
        // a console run does not pay for mapping them.
        int code = 0;
        if (RunWindowModule(argv[0], options, code)) return code;
        std::fputs("vantrel-sample: no usable display, running on the console\n", stderr);
    }
#else
    (void)DisplayAvailable;
#endif

    AskForMissingPasswords(options);
    afx::ConsoleBackend backend;
    int code;
    {
        ConsoleSession session(backend, options);
        afx::SetBackend(&backend);
        AfxWinMain();
        code = session.ExitCode();
        afx::SetBackend(nullptr);
    }
    return code;
}
