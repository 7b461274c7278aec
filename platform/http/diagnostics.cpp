#include "platform/http/diagnostics.h"

#include <atomic>

namespace vantrel::http {

namespace {
std::atomic<std::size_t> g_liveThreads{0};
thread_local bool t_engineThread = false;
}  // namespace

bool IsEngineThread() { return t_engineThread; }
std::size_t LiveLayerThreads() { return g_liveThreads.load(); }

ThreadCounter::ThreadCounter() { ++g_liveThreads; }
ThreadCounter::~ThreadCounter() { --g_liveThreads; }

EngineThreadMark::EngineThreadMark() { t_engineThread = true; }
EngineThreadMark::~EngineThreadMark() { t_engineThread = false; }

}  // namespace vantrel::http
