// Runs a command and prints "seconds=<wall> maxrss_kib=<peak RSS> cpu_seconds=<user+sys>"
// as the last line of stderr. A small process of its own, since a child's peak RSS counts
// the memory of whatever forked it, up to the exec.
//   bench_measure COMMAND [ARG...]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "bench/bench_util.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COMMAND [ARG...]\n", argv[0]);
        return 2;
    }
    bench::Stopwatch watch;
    pid_t pid = fork();
    if (pid < 0) bench::Die("fork", 0);
    if (pid == 0) {
        execvp(argv[1], argv + 1);
        std::perror(argv[1]);
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) < 0) bench::Die("wait4", 0);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::fprintf(stderr, "seconds=%.4f maxrss_kib=%ld cpu_seconds=%.3f\n", watch.Seconds(), usage.ru_maxrss, cpu);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
