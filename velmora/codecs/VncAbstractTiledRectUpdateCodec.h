// Base of the codecs that can fill command buffers tile by tile (Zlib, ZRLE). It drives the
// command-renderer road: it cuts the rectangle into command tiles, asks the renderer's
// accumulator for command buffers (packing the narrow right and bottom edge tiles several to
// a buffer), records a quad per tile, and lets the subclass decode into the tiles.
//
// Subclasses implement the buffer and direct roads and decode(…, layout, …); they should
// add `using VncAbstractTiledRectUpdateCodec::decode;` so the other overloads stay visible.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "velmora/codecs/VncCodec.h"

namespace velmora {

class VncAbstractTiledRectUpdateCodec : public VncCodec {
  public:
    // A renderer that never hands out a valid accumulator gets this many tries.
    static constexpr int kMaxAccumulatorAttempts = 8;
    // More tiles than this for one rectangle: the road declines.
    static constexpr uint64_t kMaxTilesPerRect = 1 << 16;

    void setFramebufferWidth(uint32_t width, uint32_t height) override;
    int32_t pixelOutputFormatForPixelFormat(const vnc_pixel_format& pixelFormat) const;

    // The command-renderer driver. Declines (false, no error, nothing read) when the pixel
    // format is unsupported or the renderer cannot give buffers; otherwise the subclass's
    // answer.
    bool decode(const vnc_rect_header& header,
                const std::shared_ptr<VncRectCommandRenderer>& renderer,
                const vnc_pixel_format& pixelFormat, VncReader& reader,
                std::string& fatalError) override;

    // Decodes the rectangle into the tiles of `layout`, row by row.
    virtual bool decode(const vnc_rect_header& header, const VncRectUpdateTileLayout& layout,
                        const vnc_pixel_format& pixelFormat, VncReader& reader,
                        std::string& fatalError) = 0;
    using VncCodec::decode;

    uint32_t framebufferWidth() const { return framebufferWidth_; }
    uint32_t framebufferHeight() const { return framebufferHeight_; }
    uint32_t commandTileWidth() const { return commandTileWidth_; }
    uint32_t commandTileHeight() const { return commandTileHeight_; }

    // The command-tile edge for a frame-buffer dimension: the smallest power of two of at
    // least a quarter of it, at most `maxDimension`; without a known dimension
    // min(maxDimension, 1024).
    static uint32_t commandTileSize(uint32_t framebufferDimension, int64_t maxDimension);

  private:
    std::shared_ptr<VncRectRenderingCommandAccumulator> validAccumulator(
        VncRectCommandRenderer& renderer);

    uint32_t framebufferWidth_ = 0;
    uint32_t framebufferHeight_ = 0;
    uint32_t commandTileWidth_ = 0;
    uint32_t commandTileHeight_ = 0;
    std::weak_ptr<VncRectCommandRenderer> lastRenderer_;
};

}  // namespace velmora
