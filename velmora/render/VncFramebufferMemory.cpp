#include "velmora/render/VncFramebufferMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

#include "velmora/render/VncPixelPages.h"

namespace velmora {

namespace {

struct Mapping {
    uint8_t* base;
    uint64_t length;
};

struct Spares {
    std::mutex mutex;
    size_t limit = VncFramebufferMemory::kDefaultSpareMappings;
    std::vector<Mapping> mappings;  // the newest last
};

Spares& spares() {
    static auto* kept = new Spares;  // outlives every frame buffer, static ones included
    return *kept;
}

// A kept mapping of `length` bytes, taken out of the spares; null when there is none.
uint8_t* takeSpare(uint64_t length) {
    Spares& s = spares();
    std::lock_guard lock(s.mutex);
    for (auto it = s.mappings.rbegin(); it != s.mappings.rend(); ++it) {
        if (it->length != length) continue;
        uint8_t* base = it->base;
        s.mappings.erase(std::next(it).base());
        return base;
    }
    return nullptr;
}

// Keeps the mapping among the spares, in place of the oldest one when they are full (the
// newest are the likeliest to be asked for again); unmaps what is not kept.
void release(uint8_t* base, uint64_t length) {
    Spares& s = spares();
    Mapping unmapped{base, length};
    {
        std::lock_guard lock(s.mutex);
        if (s.limit > 0) {
            s.mappings.push_back(unmapped);
            if (s.mappings.size() <= s.limit) return;
            unmapped = s.mappings.front();
            s.mappings.erase(s.mappings.begin());
        }
    }
    munmap(unmapped.base, unmapped.length);
}

}  // namespace

void VncFramebufferMemory::keepSpareMappings(size_t count) {
    std::vector<Mapping> surplus;
    {
        Spares& s = spares();
        std::lock_guard lock(s.mutex);
        s.limit = count;
        while (s.mappings.size() > count) {
            surplus.push_back(s.mappings.front());
            s.mappings.erase(s.mappings.begin());
        }
    }
    for (const Mapping& m : surplus) munmap(m.base, m.length);
}

std::shared_ptr<VncFramebufferMemory> VncFramebufferMemory::create(uint64_t paddedWidth,
                                                                   uint64_t paddedHeight,
                                                                   uint32_t bytesPerPixel,
                                                                   std::string* error) {
    uint64_t length = 0;
    if (__builtin_mul_overflow(paddedWidth, paddedHeight, &length) ||
        __builtin_mul_overflow(length, uint64_t(bytesPerPixel), &length)) {
        if (error) *error = "size overflows";
        return nullptr;
    }
    if (length == 0) {
        if (error) *error = "empty size";
        return nullptr;
    }
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    const uint64_t pixelPages = (length + page - 1) / page * page;
    const uint64_t mappingLength = pixelPages + 2 * page;
    uint8_t* base = takeSpare(mappingLength);
    if (base) {
        // The same pages between the same guards: only what the last owner drew goes.
        std::memset(base + page, 0, pixelPages);
    } else {
        // The pixels start on a huge-page boundary where the buffer fills one: a frame
        // buffer of huge pages is mapped in a few faults instead of one per 4 KiB page, and
        // a tile's rows, each on a page of its own, no longer miss the TLB row after row.
        base = VncMapPixelPages(page, length, page);
        if (!base) {
            if (error) *error = std::strerror(errno);
            return nullptr;
        }
    }
    // Every page gets written by the first full screen: mapped in one call now instead of a
    // page fault each (a few thousand for a large screen, dear on virtual machines). Kernels
    // without it fault the pages in as they are written.
    VncPrefaultPixels(base + page, pixelPages);
    std::shared_ptr<VncFramebufferMemory> memory(new VncFramebufferMemory);
    memory->mapping_ = base;
    memory->mappingLength_ = mappingLength;
    memory->bytes_ = base + page + (pixelPages - length);
    memory->length_ = length;
    memory->paddedWidth_ = paddedWidth;
    memory->paddedHeight_ = paddedHeight;
    memory->bytesPerPixel_ = bytesPerPixel;
    return memory;
}

VncFramebufferMemory::~VncFramebufferMemory() {
    if (mapping_) release(mapping_, mappingLength_);
}

}  // namespace velmora
