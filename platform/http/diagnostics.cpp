/*
 * Process-wide atomics and two per-thread flags, written by the layer's threads and read by tests.
 * ThreadCounter and EngineThreadMark act on the thread that constructs them, so each has to be a
 * local of the thread it describes.
 */
#include "platform/http/diagnostics.h"

#include <atomic>

#include "platform/http/handle_table.h"
#include "platform/http/request.h"
#include "platform/http/session.h"
#include "platform/kernel.h"

namespace vantrel::http {

namespace {
std::atomic<std::size_t> g_liveThreads{0};
std::atomic<std::size_t> g_peakBuffered{0};
std::atomic<DWORD> g_resumeHandOffDelay{0};
thread_local bool t_engineThread = false;
thread_local bool t_layerThread = false;
}  // namespace

bool IsEngineThread() { return t_engineThread; }
std::size_t LiveLayerThreads() { return g_liveThreads.load(); }

std::size_t PeakReceiveBuffered() { return g_peakBuffered.load(); }
std::size_t ReceiveBufferBound() { return ReceiveBuffer::Bound(kReceiveCap, kCurlBuffer); }
// Raises the peak without a lock. A failed exchange reloads seen, so with 200 and 300 noted
// together over a peak of 100, the 200 either lands first or sees 300 and stops.
void NoteReceiveBuffered(std::size_t bytes) {
    std::size_t seen = g_peakBuffered.load(std::memory_order_relaxed);
    while (bytes > seen && !g_peakBuffered.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
    }
}

void DelayNextResumeHandOff(DWORD milliseconds) { g_resumeHandOffDelay.store(milliseconds); }
void WaitResumeHandOffDelay() {
    if (g_resumeHandOffDelay.load(std::memory_order_relaxed) == 0) return;
    // The exchange lets one caller take the delay; others racing past the load above get 0 and
    // don't sleep.
    if (const DWORD delay = g_resumeHandOffDelay.exchange(0)) Sleep(delay);
}

std::size_t ReceiveBuffersHeld() { return ReceiveRing::Held().load(std::memory_order_relaxed); }

SessionLoad SessionLoadOf(HINTERNET handle) {
    SessionLoad load;
    const DWORD lastError = GetLastError();  // a look, not a call of the API
    auto session = FindHandleOf<Session>(handle, HandleKind::Session);
    SetLastError(lastError);
    if (!session) return load;
    load.receiving = session->ReceivingRequests();
    load.contending = session->ContendingRequests();
    load.running = session->RunningTransfers();
    return load;
}

bool IsLayerThread() { return t_layerThread; }

ThreadCounter::ThreadCounter() {
    ++g_liveThreads;
    t_layerThread = true;
}
// Only the count drops: t_layerThread stays true until the thread ends.
ThreadCounter::~ThreadCounter() { --g_liveThreads; }

EngineThreadMark::EngineThreadMark() { t_engineThread = true; }
EngineThreadMark::~EngineThreadMark() { t_engineThread = false; }

}  // namespace vantrel::http
