// The reference state of one codec of encoding 1011 and its frame buffer, as the painter
// computes it: quantisation tables, tile cache, tile map, cache indices, generation counter,
// the sticky error, and the expected pixels. Start it with the same geometry as the codec and
// the direct path's frame buffer, then feed it the same steps.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/support/adaptive/AdaptiveCoefficients.h"
#include "tests/support/adaptive/AdaptiveProgram.h"
#include "tests/support/adaptive/AdaptiveTransform.h"

namespace adaptivetest {

// Where a kind-0 copy took its pixels from.
enum class CopySource : uint8_t {
    None,
    Framebuffer,  // `sourceOffset` pixels from the frame buffer's start
    Scratch,      // an edge box's whole 8×8 pixels, held outside the frame buffer
};

struct MapTile {
    StoredCoefficients coefficients;
    uint8_t threshold = 0;
    uint8_t numCb = 0;
    uint8_t numCr = 0;
    int32_t generation = 0;
    int32_t sourceTileIndex = -1;
    CopySource source = CopySource::None;
    int64_t sourceOffset = 0;
    uint32_t sourceResizeCount = 0;  // the model's resize count when the source was taken
};

// The tile cache's entries, zero to start with. A model is made for every session: its 6.4 MB
// block goes back to a small per-thread store when the model ends and the next model zeroes
// it, where a fresh block each time (calloc) faulted every page of it and, under ASan, its
// shadow's pages twice (allocated, then freed): most of a round trip's page faults.
class CoefficientCache {
  public:
    explicit CoefficientCache(size_t size = 0) { allocate(size); }
    CoefficientCache(const CoefficientCache& other) {
        allocate(other.size_);
        if (size_) std::memcpy(entries_.get(), other.entries_.get(), bytes());
    }
    CoefficientCache(CoefficientCache&& other) noexcept
        : entries_(std::move(other.entries_)), size_(std::exchange(other.size_, 0)) {}
    CoefficientCache& operator=(const CoefficientCache& other) {
        if (this != &other) *this = CoefficientCache(other);
        return *this;
    }
    CoefficientCache& operator=(CoefficientCache&& other) noexcept {
        entries_ = std::move(other.entries_);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    StoredCoefficients& operator[](size_t i) { return entries_[i]; }
    const StoredCoefficients& operator[](size_t i) const { return entries_[i]; }
    size_t size() const { return size_; }
    StoredCoefficients* begin() { return entries_.get(); }
    StoredCoefficients* end() { return entries_.get() + size_; }
    void clear() { *this = CoefficientCache(); }

  private:
    // Blocks no model holds, by entry count; a few, for the models alive at once.
    struct Spare {
        size_t size;
        StoredCoefficients* entries;
    };
    struct Spares {
        std::vector<Spare> blocks;
        ~Spares() {
            for (const Spare& spare : blocks) std::free(spare.entries);
        }
    };
    static Spares& spares() {
        thread_local Spares store;
        return store;
    }
    struct Free {
        size_t size;
        void operator()(StoredCoefficients* p) const {
            auto& blocks = spares().blocks;
            if (blocks.size() < 2)
                blocks.push_back({size, p});
            else
                std::free(p);
        }
    };
    void allocate(size_t size) {
        size_ = size;
        if (size == 0) return;
        // All-zero bytes are value-initialised entries (plain arrays of int8_t).
        auto& blocks = spares().blocks;
        for (auto it = blocks.begin(); it != blocks.end(); ++it) {
            if (it->size != size) continue;
            StoredCoefficients* entries = it->entries;
            blocks.erase(it);
            std::memset(static_cast<void*>(entries), 0, size * sizeof(StoredCoefficients));
            entries_ = {entries, Free{size}};
            return;
        }
        void* memory = std::calloc(size, sizeof(StoredCoefficients));
        if (!memory) throw std::bad_alloc();
        entries_ = {static_cast<StoredCoefficients*>(memory), Free{size}};
    }
    size_t bytes() const { return size_ * sizeof(StoredCoefficients); }

    std::unique_ptr<StoredCoefficients[], Free> entries_{nullptr, Free{0}};
    size_t size_ = 0;
};
static_assert(std::is_trivially_copyable_v<StoredCoefficients>);

class AdaptiveModel {
  public:
    // Codec geometry width × height (setFramebufferWidth:height:), frame buffer
    // areaWidth × areaHeight pixels (the direct path's padded size).
    AdaptiveModel(uint32_t width, uint32_t height, uint32_t areaWidth, uint32_t areaHeight);

    // setFramebufferWidth:height: with its rule: nothing when the box counts stay; else the
    // map is resized, kept entries keep their contents, new ones are reset.
    void setFramebufferSize(uint32_t width, uint32_t height);
    // A new, zero-filled frame buffer.
    void resizeArea(uint32_t areaWidth, uint32_t areaHeight);
    void apply(const FramebufferResize& r);

    // Map index of box (column, row) of a rectangle.
    uint64_t mapIndex(const Rect& r, uint32_t column, uint32_t row) const {
        return (r.x / 8u + column) + static_cast<uint64_t>(r.y / 8u + row) * tilesX;
    }
    uint32_t pixel(uint32_t x, uint32_t y) const {
        return pixels[static_cast<size_t>(y) * areaWidth + x];
    }
    // Whether an 8×8 copy from pixel offset `src` to an in-place box at `dest` (both read and
    // written with the frame buffer's stride) would overlap itself.
    bool copyOverlaps(int64_t src, int64_t dest) const {
        for (int64_t k = -7; k <= 7; ++k) {
            const int64_t d = src - dest + k * int64_t{areaWidth};
            if (d > -8 && d < 8) return true;
        }
        return false;
    }
    // Compares a frame buffer of areaWidth × areaHeight pixels (rows `stride` pixels apart)
    // with the expected pixels: empty when equal, else the first difference and a count.
    std::string firstDifference(const uint32_t* framebuffer, size_t stride) const;

    // Codec state.
    QuantTable quantLuma{};
    QuantTable quantChroma{};
    CoefficientCache cache;  // kTileCacheSize entries
    uint32_t width = 0, height = 0;
    uint32_t tilesX = 0, tilesY = 0, tiles = 0;
    std::vector<MapTile> map;
    uint32_t lastCacheWritten = 0;
    uint32_t lastCacheRead = 0;
    uint32_t generation = 0;
    bool failed = false;          // the sticky error
    std::string failedCondition;  // the condition of the check that failed

    // The frame buffer: pixels 0xAARRGGBB (memory B, G, R, A), rows areaWidth apart.
    uint32_t areaWidth = 0, areaHeight = 0;
    std::vector<uint32_t> pixels;
    uint32_t resizeCount = 0;
};

}  // namespace adaptivetest
