// The reader's fixed receive ring. `head` is where the next received byte goes, `tail` the
// next byte to consume; `full` tells a full ring from an empty one when they meet.
//
// Readers take their ring with take(): a ring a finished session gave back is used again,
// as mapping and unmapping 256 KiB on every connection costs more than the session's first
// messages (the sanitizer builds hide a ring's bytes while it waits for its next reader).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/dispatch/DispatchQueue.h"

namespace velmora {

struct VncRingBuffer {
    static constexpr uint32_t kSize = 0x40000;

    uint8_t ring[kSize];
    uint32_t head = 0;
    uint32_t tail = 0;
    bool full = false;

    uint32_t available() const {
        if (head == tail) return full ? kSize : 0;
        return (head - tail + kSize) % kSize;
    }
    // Readable bytes in one piece at `tail`.
    uint32_t contiguous() const {
        if (tail < head) return head - tail;
        if (tail > head || full) return kSize - tail;
        return 0;
    }
    // Free bytes in one piece at `head`.
    uint32_t contiguousSpace() const {
        if (head < tail) return tail - head;
        if (head == tail && full) return 0;
        return kSize - head;
    }
    void consume(uint32_t n) {
        PLATFORM_ASSERT(n <= available(), "ringbuffer: consume beyond the available bytes");
        if (n == 0) return;
        tail = (tail + n) % kSize;
        full = false;
    }
    void bytesAdded(uint32_t n) {
        PLATFORM_ASSERT(n <= contiguousSpace(), "ringbuffer: add beyond the free space");
        if (n == 0) return;
        head += n;
        if (head == kSize) head = 0;
        if (head == tail) full = true;
    }
    struct Recycle {
        void operator()(VncRingBuffer* ring) const;
    };
    using Owner = std::unique_ptr<VncRingBuffer, Recycle>;
    // An empty ring: a spare one when there is one, else a new one.
    static Owner take();

    // Copies up to `n` bytes out (in at most two pieces) and consumes them.
    uint32_t read(uint8_t* out, uint32_t n) {
        uint32_t copied = 0;
        while (copied < n) {
            uint32_t piece = contiguous();
            if (piece == 0) break;
            if (piece > n - copied) piece = n - copied;
            std::memcpy(out + copied, ring + tail, piece);
            consume(piece);
            copied += piece;
        }
        return copied;
    }
};

}  // namespace velmora
