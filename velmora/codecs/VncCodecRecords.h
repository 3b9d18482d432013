// The records that pass between the session, the codecs and the renderer: the rectangle
// header, decode and command buffers, the frame buffer as a direct path exposes it, and the
// tiles of the command-renderer road.
#pragma once

#include <cstdint>
#include <memory>

#include "velmora/render/VncGeometry.h"

namespace velmora {

// The 12-byte header that opens every rectangle of an update, in host order.
struct vnc_rect_header {
    uint16_t x = 0;
    uint16_t y = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    int32_t enconding_type = 0;  // the encoding number (the field is spelt so on purpose)

    // In 64 bits: x + width never wraps at 16 bits.
    VncPixelRect rect() const { return {x, y, width, height}; }
};

// What keeps the memory of a buffer alive. The allocator puts its own subclass into the
// descriptor; dropping it frees the memory (and returns budgeted bytes).
class VncRectBufferStorage {
  public:
    virtual ~VncRectBufferStorage() = default;
};

// One decode buffer or command buffer. The allocator owns the memory through
// `renderer_private`; a codec only writes into it. Move-only: whoever holds the descriptor
// holds the buffer, and a descriptor dropped without being drawn gives its memory back.
struct vnc_rect_buffer_descriptor {
    union {
        uint8_t* data;
        uint8_t* planes[3] = {nullptr, nullptr, nullptr};  // Y, Cb, Cr (output format 7)
    };
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t bytes_per_row = 0;  // for format 7 the stride of each plane
    uint32_t bytes_per_pixel = 0;
    int32_t format = -1;
    std::unique_ptr<VncRectBufferStorage> renderer_private;

    vnc_rect_buffer_descriptor() = default;
    vnc_rect_buffer_descriptor(vnc_rect_buffer_descriptor&& other) noexcept {
        *this = std::move(other);
    }
    vnc_rect_buffer_descriptor& operator=(vnc_rect_buffer_descriptor&& other) noexcept {
        if (this == &other) return *this;
        for (int i = 0; i < 3; ++i) planes[i] = other.planes[i];
        width = other.width;
        height = other.height;
        bytes_per_row = other.bytes_per_row;
        bytes_per_pixel = other.bytes_per_pixel;
        format = other.format;
        renderer_private = std::move(other.renderer_private);
        other.clear();
        return *this;
    }
    vnc_rect_buffer_descriptor(const vnc_rect_buffer_descriptor&) = delete;
    vnc_rect_buffer_descriptor& operator=(const vnc_rect_buffer_descriptor&) = delete;

    bool hasBuffer() const { return planes[0] != nullptr; }
    // Bytes of one plane: height × bytes per row.
    uint64_t byteCount() const { return uint64_t(height) * bytes_per_row; }
    // Drops the buffer (its storage gives the memory back) and empties the record.
    void clear() {
        for (auto& plane : planes) plane = nullptr;
        width = height = 0;
        bytes_per_row = 0;
        bytes_per_pixel = 0;
        format = -1;
        renderer_private.reset();
    }
};

// Whether an allocator's answer can take width × height pixels of `bytesPerPixel` bytes:
// memory present, the pixel size as asked, rows long enough. Codecs check it before writing.
inline bool VncBufferFits(const vnc_rect_buffer_descriptor& buffer, uint64_t width, uint64_t height,
                          uint32_t bytesPerPixel) {
    return buffer.hasBuffer() && buffer.bytes_per_pixel == bytesPerPixel && buffer.width >= width &&
           buffer.height >= height && buffer.bytes_per_row >= width * bytesPerPixel;
}

// Surface types of a frame buffer.
enum : int64_t {
    kVncScreenViewQuartzSurface32bpp = 0,  // 4 bytes a pixel, output format 0
    kVncScreenViewQuartzSurface16bpp = 1,  // 2 bytes a pixel, output format 3
};

// The renderer's frame-buffer memory as a direct path exposes it. Pixel (x, y) lies at
// buffer + (y × padded_width + x) × bytes per pixel.
struct vnc_framebuffer {
    uint8_t* buffer = nullptr;
    uint64_t user_width = 0;
    uint64_t user_height = 0;
    uint64_t padded_width = 0;   // user_width rounded up to a multiple of 8
    uint64_t padded_height = 0;  // likewise
    int64_t surface_type = kVncScreenViewQuartzSurface32bpp;

    uint64_t bytesPerPixel() const {
        return surface_type == kVncScreenViewQuartzSurface16bpp ? 2 : 4;
    }
    uint64_t bytesPerRow() const { return padded_width * bytesPerPixel(); }
    VncPixelRect paddedBounds() const {
        return {0, 0, static_cast<int64_t>(padded_width), static_cast<int64_t>(padded_height)};
    }
};

// One tile of the command-renderer road: where a codec writes one tile's pixels.
struct VncRectUpdateTile {
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t bytes_per_row = 0;  // of the command buffer
    uint8_t* data = nullptr;     // the tile's top-left pixel
    uint64_t row_bytes = 0;      // width × bytes per pixel
};

// The tiles of one rectangle, row by row.
struct VncRectUpdateTileLayout {
    VncRectUpdateTile* tiles = nullptr;
    uint32_t tile_count = 0;
    uint32_t tiles_per_row = 0;
    uint32_t bytes_per_pixel = 0;
};

}  // namespace velmora
