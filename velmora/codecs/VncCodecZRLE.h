// Encoding 16 (ZRLE): a u32 big-endian length, then that many bytes of one session-long zlib
// stream. The inflated bytes describe the rectangle as 64 × 64 tiles, left to right and top
// to bottom, each opened by a subencoding byte: raw, solid, packed palette, plain RLE or
// palette RLE. Pixels travel as CPIXELs: three bytes for 32-bit pixels of depth 24, else
// the pixel itself.
//
// The whole rectangle is inflated in one go (at most the largest valid encoding of its
// tiles), then the tiles are decoded from memory straight into the destination; RLE tiles
// first into a buffer of one tile, where a run that crosses rows is one fill. Buffer and
// command roads; the direct road always declines. Through decodeAhead() the tiles are
// decoded on a helper thread of the codec's while the caller reads and inflates the next
// rectangles, up to kAheadAreas of them and kAheadAreaBytes inflated each, and one larger.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "velmora/codecs/VncAbstractTiledRectUpdateCodec.h"
#include "velmora/codecs/VncDecodeHelper.h"
#include "velmora/zlib/VncZlibInputStream.h"

namespace velmora {

class VncCodecZRLE : public VncAbstractTiledRectUpdateCodec {
  public:
    static constexpr uint32_t kTileSize = 64;
    // Inflated memory above this is given back after the rectangle.
    static constexpr uint64_t kKeptInflateCapacity = uint64_t(8) << 20;
    // Rectangles decoded ahead inflate into areas of at most this; a larger one moves to
    // the one large area, and the next that does waits until the helper is done with it.
    static constexpr uint64_t kAheadAreaBytes = uint64_t(1) << 20;
    // An RLE tile's pixels at their widest, and room past its end for the runs of a block
    // that is drawn whole before the tile's end is looked for in it.
    static constexpr uint64_t kRunTileBytes = 2 * kTileSize * kTileSize * 4 + 64;

    // Where a tile's pixels go: its top-left pixel and the distance between rows.
    struct Destination {
        uint8_t* data = nullptr;
        uint64_t bytes_per_row = 0;
    };

    VncCodecZRLE();
    ~VncCodecZRLE() override;

    // Buffer road.
    bool decode(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat,
                VncReader& reader, const VncBufferAllocator& allocator,
                vnc_rect_buffer_descriptor& buffer) override;
    // Direct road: always declines.
    bool decode(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat,
                VncReader& reader, VncRenderingDirectPathProvider& provider,
                std::string& fatalError) override;
    // Command road.
    bool decode(const vnc_rect_header& header, const VncRectUpdateTileLayout& layout,
                const vnc_pixel_format& pixelFormat, VncReader& reader,
                std::string& fatalError) override;
    using VncAbstractTiledRectUpdateCodec::decode;
    // The buffer road with the tiles decoded on a helper thread while the caller reads and
    // inflates the next rectangle: the two take about as long on text.
    bool decodeAhead(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat,
                     VncReader& reader, const VncBufferAllocator& allocator,
                     vnc_rect_buffer_descriptor& buffer) override;
    bool finishDecoding() override;

    // Reads the length and the compressed bytes and inflates them; the result lives until
    // the next call. Nothing on a failed read, corrupt data, or more data than a rectangle
    // of `header`'s size with `cpixelBytes`-byte pixels can need.
    std::optional<std::span<const uint8_t>> readAndDecompressUpdatewithStream(
        VncReader& reader, const vnc_rect_header& header, uint32_t cpixelBytes);

    // Decodes the inflated tiles into the layout. True when every tile decoded and exactly
    // all bytes were used.
    bool decodeInflatedData(std::span<const uint8_t> data, const vnc_rect_header& header,
                            const VncRectUpdateTileLayout& layout);

    // Tile decoders: the bytes after the subencoding byte, the destination, the tile's
    // size (at most kTileSize each way). Answer the bytes used, or a negative count when
    // the data does not hold the tile.
    int64_t decodeRaw(std::span<const uint8_t> data, const Destination& into, uint32_t width,
                      uint32_t height);
    int64_t decodeSolid(std::span<const uint8_t> data, const Destination& into, uint32_t width,
                        uint32_t height);
    int64_t decodeWithPalette(std::span<const uint8_t> data, const Destination& into,
                              uint32_t width, uint32_t height, uint32_t paletteSize);
    int64_t decodeRLE(std::span<const uint8_t> data, const Destination& into, uint32_t width,
                      uint32_t height);
    int64_t decodeWithPaletteRLE(std::span<const uint8_t> data, const Destination& into,
                                 uint32_t width, uint32_t height, uint32_t paletteSize);

    // CPIXEL bytes of a pixel format: 3 for 32 bits per pixel at depth 24 or less, else the
    // pixel's own size; 0 for formats this codec cannot decode.
    static uint32_t cpixelBytesForPixelFormat(const vnc_pixel_format& pixelFormat);
    // The most inflated bytes any valid encoding of a w × h rectangle takes.
    static uint64_t maximumInflatedLength(uint32_t width, uint32_t height, uint32_t cpixelBytes);

  private:
    // Rectangles inflated while the helper decodes earlier ones: as many as there are
    // areas for their inflated bytes.
    static constexpr uint32_t kAheadAreas = VncDecodeHelper::kSlots;
    // One rectangle's inflated tiles and where they go; the pixel sizes are set from it by
    // whichever thread decodes them.
    struct TileWork {
        std::span<const uint8_t> data;
        vnc_rect_header header{};
        VncRectUpdateTile tile{};
        int64_t cpixelBytes = 0;
        int64_t outBytes = 0;
        bool widen = false;
    };
    struct InflateArea {
        std::unique_ptr<uint8_t[]> memory;
        uint64_t capacity = 0;
    };

    bool setPixelSizes(const vnc_pixel_format& pixelFormat);
    void releaseLargeInflateBuffer();
    // Into an area of the ring ahead, else (and when it outgrows one) into the large area;
    // `large` says which.
    std::optional<std::span<const uint8_t>> inflateRect(VncReader& reader,
                                                        const vnc_rect_header& header,
                                                        uint32_t cpixelBytes, bool inArea,
                                                        uint32_t area, bool& large);
    bool decodeTiles(const TileWork& work);
    bool decodeBuffer(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat,
                      VncReader& reader, const VncBufferAllocator& allocator,
                      vnc_rect_buffer_descriptor& buffer, bool ahead);

    // The state of the tiles being decoded, which the helper writes as the caller inflates
    // into the stream: on lines of their own, or each write would cost the other a miss.
    alignas(64) vnc_rect_header rectHeader_;
    int64_t bytesPerPixel_ = 0;          // CPIXEL bytes
    int64_t outImageBytesPerPixel_ = 0;  // bytes of a decoded pixel
    // This rectangle's x-5-5-5 pixels go into a buffer of 32-bit pixels.
    bool widen_ = false;
    // Where RLE tiles are decoded before they are copied to their place.
    std::unique_ptr<uint8_t[]> runTile_ = std::make_unique<uint8_t[]>(kRunTileBytes);

    alignas(64) VncZlibInputStream zlibStream_;
    InflateArea largeArea_;
    InflateArea areas_[kAheadAreas];
    // The work of each of the helper's slots, a line each: the caller fills one while the
    // helper reads another.
    struct alignas(64) PostedWork {
        TileWork work;
    };
    PostedWork posted_[kAheadAreas];
    VncDecodeHelper helper_;  // last: it stops before what its work uses goes
};

}  // namespace velmora
