#include "velmora/wire/VncRingBuffer.h"

#include <sanitizer/asan_interface.h>

#include <mutex>
#include <vector>

namespace velmora {
namespace {

// A few spare rings: enough for the sessions that end and start together (a reconnect, a
// window's sessions replaced), not a cache that grows.
constexpr size_t kMaxSpareRings = 2;

struct SpareRings {
    std::mutex mutex;
    std::vector<VncRingBuffer*> rings;
};

SpareRings& spareRings() {
    static auto* instance = new SpareRings;  // never destroyed: readers may end during exit
    return *instance;
}

}  // namespace

VncRingBuffer::Owner VncRingBuffer::take() {
    VncRingBuffer* ring = nullptr;
    {
        std::lock_guard lock(spareRings().mutex);
        if (!spareRings().rings.empty()) {
            ring = spareRings().rings.back();
            spareRings().rings.pop_back();
        }
    }
    if (ring) {
        ASAN_UNPOISON_MEMORY_REGION(ring, sizeof *ring);
        ring->head = 0;
        ring->tail = 0;
        ring->full = false;
    } else {
        // Its bytes are written before they are read: no need to clear 256 KiB.
        ring = std::make_unique_for_overwrite<VncRingBuffer>().release();
    }
    return Owner(ring);
}

void VncRingBuffer::Recycle::operator()(VncRingBuffer* ring) const {
    if (!ring) return;
    {
        std::lock_guard lock(spareRings().mutex);
        if (spareRings().rings.size() < kMaxSpareRings) {
            // A spare ring is no one's: a use through a finished reader is reported as one.
            ASAN_POISON_MEMORY_REGION(ring, sizeof *ring);
            spareRings().rings.push_back(ring);
            return;
        }
    }
    delete ring;
}

}  // namespace velmora
