// Facts about the layer's own threads, for assertions in tests.
#pragma once

#include <cstddef>

#include "platform/wintypes.h"

namespace vantrel::http {

// True on a session's I/O thread.
bool IsEngineThread();
// Threads of the layer (I/O and callback threads) that are still running.
std::size_t LiveLayerThreads();
bool IsLayerThread();

// The most body bytes any request has held buffered, and the bound it must keep
// (the receive cap plus one block of curl's).
std::size_t PeakReceiveBuffered();
std::size_t ReceiveBufferBound();
void NoteReceiveBuffered(std::size_t bytes);
// Receive buffers (of all requests) that hold their memory now: a request whose body has
// been read to its end, or has failed, holds none.
std::size_t ReceiveBuffersHeld();
// What a session's requests take of it: requests that share its receive budget (an exchange
// sent and not ended), and transfers in the I/O loops of its engines. Zeros for a handle
// that is not a live session.
struct SessionLoad {
    std::size_t receiving = 0;
    std::size_t contending = 0;  // receiving, and the requests open but never sent
    std::size_t running = 0;
};
SessionLoad SessionLoadOf(HINTERNET session);

// Holds up the next hand-off of a caller's resume (a read that drained a paused buffer, a
// queued write) to the I/O thread by this many milliseconds, so that a test can widen the
// moment between the two; the ones after it go at once. Any thread.
void DelayNextResumeHandOff(DWORD milliseconds);
void WaitResumeHandOffDelay();  // at each hand-off, on the caller's thread

// Counts a layer thread for its lifetime.
struct ThreadCounter {
    ThreadCounter();
    ~ThreadCounter();
    ThreadCounter(const ThreadCounter&) = delete;
    ThreadCounter& operator=(const ThreadCounter&) = delete;
};

// Marks the current thread as an I/O thread for its lifetime.
struct EngineThreadMark {
    EngineThreadMark();
    ~EngineThreadMark();
    EngineThreadMark(const EngineThreadMark&) = delete;
    EngineThreadMark& operator=(const EngineThreadMark&) = delete;
};

}  // namespace vantrel::http
