// Small helpers shared by the benchmark drivers.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace bench {

[[noreturn]] inline void Die(const char* what, unsigned long error) {
    std::fprintf(stderr, "bench: %s failed, error %lu (0x%08lX)\n", what, error, error);
    std::exit(1);
}

class Stopwatch {
public:
    double Seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    }

private:
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

inline void Report(std::uint64_t bytes, double seconds) {
    std::printf("bytes=%llu seconds=%.3f MBps=%.1f\n", static_cast<unsigned long long>(bytes), seconds,
                seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0.0);
}

// Bytes received over time, for the worst one-second window of a speed limit. One
// thread adds; it is read after the transfer.
class Timeline {
public:
    void Add(std::uint64_t bytes) {
        m_total += bytes;
        m_points.emplace_back(m_watch.Seconds(), m_total);
    }
    std::uint64_t Total() const { return m_total; }
    // The most bytes that arrived within any one second, over the limit's bytes per second.
    // The first second is left out: both sides let a burst through before any rate exists.
    double WorstWindow(double bytesPerSecond) const {
        if (m_points.empty() || bytesPerSecond <= 0) return 0;
        double worst = 0;
        std::size_t lo = 0;
        for (std::size_t hi = 0; hi < m_points.size(); ++hi) {
            if (m_points[hi].first < 1.0) continue;
            while (m_points[lo].first < m_points[hi].first - 1.0) ++lo;
            const std::uint64_t before = lo == 0 ? 0 : m_points[lo - 1].second;
            const double inWindow = static_cast<double>(m_points[hi].second - before);
            if (m_points[hi].first >= 2.0 && inWindow / bytesPerSecond > worst) worst = inWindow / bytesPerSecond;
        }
        return worst;
    }

private:
    Stopwatch m_watch;
    std::uint64_t m_total = 0;
    std::vector<std::pair<double, std::uint64_t>> m_points;
};

}  // namespace bench
