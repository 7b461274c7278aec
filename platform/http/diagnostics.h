// Facts about the layer's own threads, for assertions in tests.
#pragma once

#include <cstddef>

namespace vantrel::http {

// True on a session's I/O thread.
bool IsEngineThread();
// Threads of the layer (I/O and callback threads) that are still running.
std::size_t LiveLayerThreads();

// The most body bytes any request has held buffered, and the bound it must keep
// (the receive cap plus one block of curl's).
std::size_t PeakReceiveBuffered();
std::size_t ReceiveBufferBound();
void NoteReceiveBuffered(std::size_t bytes);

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
