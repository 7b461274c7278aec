// The bounded receive buffer of a request: a ring with one producer (curl's write
// callback on the I/O thread) and one consumer (the reader). The positions are
// guarded by the request's mutex; the producer copies into free space without it,
// so a reader never waits for a large copy.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/http/limits.h"

// Streaming stores on x86-64. Sanitizer builds keep memcpy, which they check.
#if defined(__SSE2__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#if defined(__has_feature)
#if !__has_feature(address_sanitizer) && !__has_feature(thread_sanitizer) && !__has_feature(memory_sanitizer)
#define VANTREL_STREAM_COPY 1
#endif
#else
#define VANTREL_STREAM_COPY 1
#endif
#endif
#ifndef VANTREL_STREAM_COPY
#define VANTREL_STREAM_COPY 0
#endif
#if VANTREL_STREAM_COPY
#include <emmintrin.h>
#endif

namespace vantrel::http {

class ReceiveRing {
public:
    explicit ReceiveRing(std::size_t capacity) : m_capacity(capacity) {}
    ~ReceiveRing() { Release(); }
    ReceiveRing(const ReceiveRing&) = delete;
    ReceiveRing& operator=(const ReceiveRing&) = delete;

    // ---- under the request's mutex
    std::size_t Buffered() const { return static_cast<std::size_t>(m_tail - m_head); }
    std::size_t Free() const { return m_capacity - Buffered(); }
    std::size_t Capacity() const { return m_capacity; }
    std::uint64_t Tail() const { return m_tail; }
    void Commit(std::size_t n) { m_tail += n; }
    void Clear() { m_head = m_tail = 0; }
    // Gives the memory back once the body has been read to its end; Ensure makes it again.
    void Release() {
        Clear();
        if (m_data) Held().fetch_sub(1, std::memory_order_relaxed);
        m_data.reset();
    }
    // A new size for the memory, taken only while nothing is buffered (else kept): the
    // memory is made again at the next Ensure.
    void Resize(std::size_t capacity) {
        if (capacity == m_capacity || Buffered() != 0) return;
        Release();
        m_capacity = capacity;
    }
    // The memory, made on first use; false when it cannot be had.
    bool Ensure() {
        if (!m_data) {
            m_data.reset(new (std::nothrow) char[m_capacity]);  // untouched pages cost nothing
            if (m_data) Held().fetch_add(1, std::memory_order_relaxed);
        }
        return m_data != nullptr;
    }
    // Rings of the process that hold their memory now (any thread).
    static std::atomic<std::size_t>& Held() {
        static std::atomic<std::size_t> held{0};
        return held;
    }
    // Moves up to n buffered bytes out; returns how many.
    std::size_t Take(char* out, std::size_t n) {
        std::size_t k = n < Buffered() ? n : Buffered();
        std::size_t at = static_cast<std::size_t>(m_head % m_capacity);
        std::size_t first = k < m_capacity - at ? k : m_capacity - at;
        std::memcpy(out, m_data.get() + at, first);
        std::memcpy(out + first, m_data.get(), k - first);
        m_head += k;
        return k;
    }

    // ---- producer, without the mutex: fills [at, at + n), which the consumer does not
    // touch until Commit; the caller checked Free() >= n under the mutex.
    void CopyIn(std::uint64_t at, const char* data, std::size_t n) {
        std::size_t pos = static_cast<std::size_t>(at % m_capacity);
        std::size_t first = n < m_capacity - pos ? n : m_capacity - pos;
        if (n >= kRingStreamFrom) {
            StreamCopy(m_data.get() + pos, data, first);
            StreamCopy(m_data.get(), data + first, n - first);
            StreamFence();  // the streamed bytes are in memory before Commit publishes them
            return;
        }
        std::memcpy(m_data.get() + pos, data, first);
        std::memcpy(m_data.get(), data + first, n - first);
    }

    // A copy with stores that bypass the cache. The bytes go to a reader on another core:
    // written through this core's cache, each line would first be taken from the reader's
    // cache, where it was last read. Measured on 1 GiB from loopback nginx, one transfer read
    // 8096 bytes at a time on another thread: 1.1 to 1.4 times as fast as with memcpy.
    static void StreamCopy(char* out, const char* in, std::size_t n) {
#if VANTREL_STREAM_COPY
        for (; n > 0 && (reinterpret_cast<std::uintptr_t>(out) & 15) != 0; --n) *out++ = *in++;
        for (; n >= 64; n -= 64, in += 64, out += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(out), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + 48), d);
        }
#endif
        std::memcpy(out, in, n);
    }
    static void StreamFence() {
#if VANTREL_STREAM_COPY
        _mm_sfence();
#endif
    }

private:
    std::size_t m_capacity;
    std::unique_ptr<char[]> m_data;  // made for a body's bytes, given back once they are all read
    std::uint64_t m_head = 0;        // bytes taken
    std::uint64_t m_tail = 0;        // bytes committed
};

}  // namespace vantrel::http
