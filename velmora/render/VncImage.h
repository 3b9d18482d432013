// The library's image: 32-bit pixels, rows packed, in one of three formats that match the
// view toolkit's own (Qt's Format_RGB32, Format_ARGB32, Format_ARGB32_Premultiplied). A
// pixel is the host-order word 0xAARRGGBB, so in memory the bytes blue, green, red, alpha.
//
// Screen images and tile snapshots are RGB32 with the top byte 0xFF; cursors carry alpha.
// An image is filled by its maker and then handed out as shared_ptr<const VncImage>.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "velmora/render/VncGeometry.h"

namespace velmora {

class VncImage {
  public:
    enum class Format { RGB32, ARGB32, ARGB32Premultiplied };

    // The largest edge an image may have.
    static constexpr uint32_t kMaxDimension = 32768;

    // A zeroed image; null for an empty or oversized size, or when memory runs out.
    static std::shared_ptr<VncImage> create(uint32_t width, uint32_t height, Format format);
    // As create(), but the pixels are left as they come: for a maker that writes every one
    // (a snapshot's copy), which saves a pass over them.
    static std::shared_ptr<VncImage> createForOverwrite(uint32_t width, uint32_t height,
                                                        Format format);

  private:
    // An image's pixels. A large image's are a mapping of their own, of which only the last
    // one let go is kept (for the next image of its size): from malloc, whose threshold for
    // mappings rises to the size of the last one freed, a screen image's freed memory stayed
    // resident in one thread's arena while the next session's came from another's.
    struct FreePixels {
        uint64_t mappedBytes;  // 0: from the heap
        void operator()(uint32_t* pixels) const;
    };
    using Pixels = std::unique_ptr<uint32_t[], FreePixels>;
    static constexpr uint64_t kMappedPixelBytes = uint64_t(1) << 20;
    static Pixels allocatePixels(uint64_t count, bool zeroed);

  public:
    // Pixel memory that images of one maker give back when they go, for its next images:
    // memory the process touched before costs no page faults, where a fresh allocation of a
    // tile's size (above malloc's mapping threshold) faults in every page again. Holds at
    // most a few buffers; any thread.
    class Pool {
      public:
        // At most `capacity` buffers and `maxBytes` bytes; a buffer larger than that is not
        // kept.
        explicit Pool(size_t capacity = 16, uint64_t maxBytes = UINT64_MAX)
            : capacity_(capacity), maxBytes_(maxBytes) {}
        // The process's pool for images the library makes (tile snapshots, screen images):
        // a new session's images reuse the memory of the sessions before it.
        static const std::shared_ptr<Pool>& shared();
        // Buffers handed back and reused so far (tests).
        uint64_t reuses() const;
        // Bytes held for reuse (tests).
        uint64_t spareBytes() const;

      private:
        friend class VncImage;
        Pixels take(uint64_t count);
        void give(Pixels pixels, uint64_t count);
        const size_t capacity_;
        const uint64_t maxBytes_;
        mutable std::mutex mutex_;
        std::vector<std::pair<uint64_t, Pixels>> spare_;
        uint64_t spareBytes_ = 0;
        uint64_t reuses_ = 0;
    };
    // As createForOverwrite(), with memory from `pool` that goes back to it with the image.
    static std::shared_ptr<VncImage> createForOverwrite(uint32_t width, uint32_t height,
                                                        Format format,
                                                        const std::shared_ptr<Pool>& pool);

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    VncPixelSize size() const { return {width_, height_}; }
    Format format() const { return format_; }
    uint64_t bytesPerLine() const { return uint64_t(width_) * 4; }
    uint64_t byteCount() const { return bytesPerLine() * height_; }

    uint8_t* bits() { return reinterpret_cast<uint8_t*>(pixels_.get()); }
    const uint8_t* bits() const { return reinterpret_cast<const uint8_t*>(pixels_.get()); }
    uint32_t* scanLine(uint32_t y) { return pixels_.get() + uint64_t(y) * width_; }
    const uint32_t* scanLine(uint32_t y) const { return pixels_.get() + uint64_t(y) * width_; }
    uint32_t pixel(uint32_t x, uint32_t y) const { return scanLine(y)[x]; }
    void setPixel(uint32_t x, uint32_t y, uint32_t value) { scanLine(y)[x] = value; }

  private:
    VncImage(uint32_t width, uint32_t height, Format format);
    static std::shared_ptr<VncImage> make(uint32_t width, uint32_t height, Format format,
                                          bool zeroed);
    uint32_t width_;
    uint32_t height_;
    Format format_;
    Pixels pixels_;
};

}  // namespace velmora
