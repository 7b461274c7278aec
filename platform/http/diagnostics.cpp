/*
 * Keeps process-wide figures for running threads and peak buffered bytes, and a per-thread flag;
 * scoped objects maintain the count and flag.
 */
#include "platform/http/diagnostics.h"

#include <atomic>

#include "platform/http/request.h"

namespace vantrel::http {

namespace {
std::atomic<std::size_t> g_liveThreads{0};
std::atomic<std::size_t> g_peakBuffered{0};
thread_local bool t_engineThread = false;
}  // namespace

bool IsEngineThread() { return t_engineThread; }
std::size_t LiveLayerThreads() { return g_liveThreads.load(); }

std::size_t PeakReceiveBuffered() { return g_peakBuffered.load(); }
std::size_t ReceiveBufferBound() { return kReceiveCap + kCurlBuffer; }
void NoteReceiveBuffered(std::size_t bytes) {
    std::size_t seen = g_peakBuffered.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once another thread has stored as much: 200
    // noted after 300 changes nothing.
    while (bytes > seen && !g_peakBuffered.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
    }
}

ThreadCounter::ThreadCounter() { ++g_liveThreads; }
ThreadCounter::~ThreadCounter() { --g_liveThreads; }

EngineThreadMark::EngineThreadMark() { t_engineThread = true; }
// Clears the flag instead of restoring it, so marks must not nest on a thread.
EngineThreadMark::~EngineThreadMark() { t_engineThread = false; }

}  // namespace vantrel::http
