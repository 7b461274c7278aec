// Runs the vantrel-sample executable as a user would: through pipes, or on a pseudo-terminal.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "servers.h"

namespace sproc {

inline std::string Program() {
    const char* bin = std::getenv("VANTREL_BINARY_DIR");
    return std::string(bin ? bin : ".") + "/sample/vantrel-sample";
}

struct SampleRun {
    int exitCode = -1;
    std::vector<std::string> out;
    std::vector<std::chrono::steady_clock::time_point> outAt;  // when each line came through the pipe
    std::chrono::steady_clock::time_point startedAt;
    std::string err;
};

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Standard output through a pipe, standard error into a file, standard input /dev/null.
// prefix runs the program under another one (e.g. {"setsid", "-w"}: no controlling terminal).
inline SampleRun RunSample(std::vector<std::string> args, const std::vector<std::string>& prefix = {}) {
    args.insert(args.begin(), Program());
    args.insert(args.begin(), prefix.begin(), prefix.end());
    std::string errPath = vtest::TempDir() + "/stderr.txt";
    vtest::ChildProcess child;
    vtest::SpawnOptions options;
    options.stderrPath = errPath;
    options.holdStdin = false;
    child.Start(args, options);
    SampleRun r;
    r.startedAt = std::chrono::steady_clock::now();
    while (auto line = child.WaitForLine("", std::chrono::seconds(60))) {
        r.out.push_back(*line);
        r.outAt.push_back(std::chrono::steady_clock::now());
    }
    int status = child.Wait();
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = ReadFile(errPath);
    return r;
}

// Runs the sample with its standard error (and, unless stdoutPath is given, its standard
// output) on a pseudo-terminal; returns what reached the terminal.
inline std::string RunOnTerminal(const std::vector<std::string>& args, const std::string& stdoutPath = "") {
    std::string command = "'" + Program() + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    if (!stdoutPath.empty()) command += " > '" + stdoutPath + "'";
    std::string typescript = vtest::TempDir() + "/terminal-" + vtest::UniqueTag() + ".txt";
    vtest::RunCommand({"script", "-q", "-f", "-e", "-c", command, typescript});
    return ReadFile(typescript);
}

struct TerminalRun {
    int exitCode = -1;
    std::string shown;  // everything the program wrote to its terminal
};

// Runs the sample on a pseudo-terminal of its own (its controlling terminal, the program in
// its foreground, as from a shell). Each answer is typed, with its line end, once its prompt
// has appeared, and not before: what is typed then is what a user types after the prompt.
inline TerminalRun RunWithTerminal(std::vector<std::string> args,
                                   const std::vector<std::pair<std::string, std::string>>& answers = {}) {
    args.insert(args.begin(), Program());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    TerminalRun r;
    if (pid < 0) {
        ADD_FAILURE() << "forkpty failed";
        return r;
    }
    std::size_t answered = 0, searchFrom = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO: the program and all it started have closed the terminal
        r.shown.append(buffer, static_cast<std::size_t>(n));
        if (answered < answers.size()) {
            std::size_t at = r.shown.find(answers[answered].first, searchFrom);
            if (at != std::string::npos) {
                searchFrom = at + answers[answered].first.size();
                std::string typed = answers[answered].second + "\n";
                (void)!::write(master, typed.data(), typed.size());
                ++answered;
            }
        }
    }
    if (std::chrono::steady_clock::now() >= deadline) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace sproc
