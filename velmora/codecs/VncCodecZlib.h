// Encoding 6 (Zlib): a u32 big-endian length, then that many bytes of one session-long zlib
// stream that inflate to the rectangle's pixels in the session's pixel format, row by row.
//
// Two roads. The direct road inflates straight into the frame buffer's rows; the buffer
// and command roads into the decode buffer or the tiles. Every road reads the payload in
// chunks of at most 16 KiB and inflates each on the calling thread: handing chunks to a
// queue of its own cost more in thread wake-ups than the overlap won.
//
// Every road inflates every compressed byte of the rectangle (the sync-flush marker after
// the last pixel included) and fails a rectangle whose data inflates to more or fewer bytes
// than its pixels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velmora/codecs/VncAbstractTiledRectUpdateCodec.h"
#include "velmora/codecs/VncCodecInflater.h"
#include "velmora/zlib/VncZlibInputStream.h"

namespace velmora {

class VncCodecZlib : public VncAbstractTiledRectUpdateCodec {
  public:
    static constexpr uint64_t kChunkSize = VncCodecInflater::kChunkSize;
    // x-5-5-5 rows widened on the buffer road are inflated into about this much first.
    static constexpr uint64_t kStagingSize = 64 * 1024;

    VncCodecZlib();
    ~VncCodecZlib() override;

    // Buffer road.
    bool decode(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat,
                VncReader& reader, const VncBufferAllocator& allocator,
                vnc_rect_buffer_descriptor& buffer) override;
    // Direct road: declines (nothing read) when the renderer has no path for the
    // rectangle in its format; once the length is read, every failure is fatal.
    bool decode(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat,
                VncReader& reader, VncRenderingDirectPathProvider& provider,
                std::string& fatalError) override;
    // Command road: reads the length and runs the chunked inflation into the tiles.
    bool decode(const vnc_rect_header& header, const VncRectUpdateTileLayout& layout,
                const vnc_pixel_format& pixelFormat, VncReader& reader,
                std::string& fatalError) override;
    using VncAbstractTiledRectUpdateCodec::decode;

    // The inflation of `numBytes` compressed bytes into `numTiles` tiles, `xTiles` side by
    // side in each band; the rectangle's rows run across a band's tiles.
    bool decode(const vnc_rect_header& header, uint32_t bytesPerPixel, VncReader& from,
                uint32_t numBytes, VncRectUpdateTile* tiles, uint32_t numTiles, uint32_t xTiles);

  private:
    VncZlibInputStream zlibStream_;
    std::vector<uint8_t> staging_;
};

}  // namespace velmora
