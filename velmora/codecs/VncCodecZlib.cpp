#include "velmora/codecs/VncCodecZlib.h"

#include <algorithm>
#include <cstring>

#include "velmora/codecs/VncCodecInflater.h"
#include "velmora/codecs/VncCodecLog.h"
#include "velmora/wire/VncReader.h"

namespace velmora {

namespace {

// The rows of a tile layout in the order the inflated bytes fill them: across the tiles of
// a band, then down the band, then the next band.
class TileRows : public VncInflateTarget {
  public:
    TileRows(VncRectUpdateTile* tiles, uint32_t numTiles, uint32_t xTiles)
        : tiles_(tiles), numTiles_(numTiles), xTiles_(xTiles) {}

    // Whether the layout holds exactly the rectangle's bytes and every row lies inside its
    // tile's rows; a layout that does not is refused before anything is written.
    bool fits(uint64_t rectangleBytes) const {
        if (numTiles_ > 0 && (tiles_ == nullptr || xTiles_ == 0)) return false;
        uint64_t total = 0;
        for (uint32_t band = 0; band < numTiles_; band += xTiles_) {
            const uint32_t height = tiles_[band].height;
            uint64_t rowBytes = 0;
            for (uint32_t t = band; t < std::min(numTiles_, band + xTiles_); ++t) {
                const VncRectUpdateTile& tile = tiles_[t];
                if (tile.height < height) return false;
                if (tile.row_bytes > 0 && height > 0 &&
                    (tile.data == nullptr || (height > 1 && tile.bytes_per_row < tile.row_bytes)))
                    return false;
                rowBytes += tile.row_bytes;
            }
            total += rowBytes * height;
        }
        return total == rectangleBytes;
    }

    std::span<uint8_t> room() override {
        while (left_ == 0 && !done_) advance();
        return {segment_, left_};
    }
    bool produced(uint64_t count) override {
        segment_ += count;
        left_ -= count;
        return true;
    }

  private:
    void advance() {
        if (started_ && ++tile_ >= std::min(xTiles_, numTiles_ - band_)) {
            tile_ = 0;
            ++row_;
        }
        started_ = true;
        while (band_ < numTiles_ && row_ >= tiles_[band_].height) {
            row_ = 0;
            tile_ = 0;
            band_ += xTiles_;
        }
        if (band_ >= numTiles_) {
            done_ = true;
            segment_ = nullptr;
            left_ = 0;
            return;
        }
        const VncRectUpdateTile& tile = tiles_[band_ + tile_];
        segment_ = tile.data + row_ * tile.bytes_per_row;
        left_ = tile.row_bytes;
    }

    VncRectUpdateTile* const tiles_;
    const uint32_t numTiles_;
    const uint32_t xTiles_;
    uint32_t band_ = 0;  // index of the band's first tile
    uint32_t row_ = 0;
    uint32_t tile_ = 0;
    bool started_ = false;
    bool done_ = false;
    uint8_t* segment_ = nullptr;
    uint64_t left_ = 0;
};

// The rows a direct path hands out.
class PathRows : public VncInflateTarget {
  public:
    explicit PathRows(VncRenderingDirectPath& path) : path_(path) {}
    std::span<uint8_t> room() override {
        if (row_.empty() && !done_) {
            row_ = path_.nextScreenData();
            done_ = row_.empty();
        }
        return row_;
    }
    bool produced(uint64_t count) override {
        row_ = row_.subspan(count);
        return true;
    }

  private:
    VncRenderingDirectPath& path_;
    std::span<uint8_t> row_;
    bool done_ = false;
};

// Copies `length` bytes into the rows a direct path hands out; false when they run out.
// The Zlib road inflates into a staging area of many rows and copies from there: inflating
// straight into rows of a few KiB ends every call of zlib on its slow path, near a fifth
// slower than into one larger area.
bool copyIntoRows(PathRows& rows, const uint8_t* bytes, uint64_t length) {
    while (length > 0) {
        const std::span<uint8_t> room = rows.room();
        if (room.empty()) return false;
        const uint64_t piece = std::min<uint64_t>(length, room.size());
        std::memcpy(room.data(), bytes, piece);
        rows.produced(piece);
        bytes += piece;
        length -= piece;
    }
    return true;
}

// Whether a rectangle's piece inflated whole; a failed read was logged by the reader.
bool inflated(VncCodecInflater::Status status, const vnc_rect_header& header) {
    if (status == VncCodecInflater::Status::complete) return true;
    if (status != VncCodecInflater::Status::readFailed)
        VncCodecLog(kVncLogWarning, "VncCodecZlib decode: %ux%u at %u,%u: %s", header.width,
                    header.height, header.x, header.y, VncCodecInflater::describe(status));
    return false;
}

}  // namespace

VncCodecZlib::VncCodecZlib() = default;

VncCodecZlib::~VncCodecZlib() = default;

bool VncCodecZlib::decode(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat,
                          VncReader& reader, VncRenderingDirectPathProvider& provider,
                          std::string& fatalError) {
    const int32_t format = pixelOutputFormatForPixelFormat(pixelFormat);
    if (format == kVncPixelOutputFormatNone) return false;
    auto path = provider.directPathForRect(header.rect(), format);
    if (!path) return false;

    uint32_t length = 0;
    if (!reader.readU32(length)) {
        fatalError = "VncCodecZlib: could not read the length of the compressed data";
        return false;
    }
    auto status = VncCodecInflater::Status::complete;
    if (header.width == 0 || header.height == 0) {
        PathRows rows(*path);
        status = VncCodecInflater::inflate(reader, zlibStream_, length, rows);
    } else {
        const uint64_t rowBytes = uint64_t(header.width) * VncBytesPerPixelForOutputFormat(format);
        PathRows out(*path);
        const VncInflateRowStaging::RowHandler copy = [&](const uint8_t* rows, uint32_t,
                                                          uint32_t count) {
            return copyIntoRows(out, rows, count * rowBytes);
        };
        VncInflateRowStaging rows(staging_, kStagingSize, rowBytes, header.height, copy);
        status = VncCodecInflater::inflate(reader, zlibStream_, length, rows);
        // Rows the path holds beyond the rectangle's are as short an output as before.
        if (status == VncCodecInflater::Status::complete && !out.room().empty())
            status = VncCodecInflater::Status::shortOutput;
    }
    if (status != VncCodecInflater::Status::complete) {
        fatalError = std::string("VncCodecZlib: ") + VncCodecInflater::describe(status);
        return false;
    }
    provider.commitDirectPathForRect(header.rect());
    return true;
}

bool VncCodecZlib::decode(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat,
                          VncReader& reader, const VncBufferAllocator& allocator,
                          vnc_rect_buffer_descriptor& buffer) {
    uint32_t length = 0;
    if (!reader.readU32(length)) return false;
    const int32_t format = pixelOutputFormatForPixelFormat(pixelFormat);
    if (format == kVncPixelOutputFormatNone) return false;
    const uint32_t bytesPerPixel = VncBytesPerPixelForOutputFormat(format);
    // No pixels, no buffer: the data must still go through the stream, and inflate to
    // nothing.
    if (header.width == 0 || header.height == 0)
        return decode(header, bytesPerPixel, reader, length, nullptr, 0, 1);

    if (!allocator) return false;
    // x-5-5-5 pixels are widened as they are inflated where the allocator takes 32-bit
    // pixels: one pass over the rectangle instead of a second to draw it.
    if (format == kVncPixelOutputFormatRGB555 &&
        allocator(buffer, header.width, header.height, kVncPixelOutputFormatRGB8888)) {
        if (!VncBufferFits(buffer, header.width, header.height, 4) ||
            buffer.format != kVncPixelOutputFormatRGB8888) {
            VncCodecLog(kVncLogWarning,
                        "VncCodecZlib decode: the allocator gave a buffer unfit for %ux%u",
                        header.width, header.height);
            return false;
        }
        // x-5-5-5 rows inflated into the small staging area and widened from there: the
        // pixels pass through the cache once instead of a whole 16-bit rectangle being
        // written and read back.
        const uint64_t rowBytes = uint64_t(header.width) * 2;
        const VncInflateRowStaging::RowHandler widen = [&](const uint8_t* rows, uint32_t first,
                                                           uint32_t count) {
            for (uint32_t i = 0; i < count; ++i)
                VncWidenRGB555Row(rows + i * rowBytes,
                                  buffer.data + uint64_t(first + i) * buffer.bytes_per_row,
                                  header.width);
            return true;
        };
        VncInflateRowStaging rows(staging_, kStagingSize, rowBytes, header.height, widen);
        return inflated(VncCodecInflater::inflate(reader, zlibStream_, length, rows), header);
    }
    buffer.clear();
    if (!allocator(buffer, header.width, header.height, format)) return false;
    if (!VncBufferFits(buffer, header.width, header.height, bytesPerPixel)) {
        VncCodecLog(kVncLogWarning,
                    "VncCodecZlib decode: the allocator gave a buffer too small for %ux%u",
                    header.width, header.height);
        return false;
    }
    VncRectUpdateTile tile{header.width, header.height, buffer.bytes_per_row, buffer.data,
                           uint64_t(pixelFormat.bits_per_pixel) * header.width / 8};
    return decode(header, bytesPerPixel, reader, length, &tile, 1, 1);
}

bool VncCodecZlib::decode(const vnc_rect_header& header, const VncRectUpdateTileLayout& layout,
                          const vnc_pixel_format&, VncReader& reader, std::string& fatalError) {
    uint32_t length = 0;
    if (!reader.readU32(length)) {
        fatalError = "VncCodecZlib: could not read the length of the compressed data";
        return false;
    }
    if (!decode(header, layout.bytes_per_pixel, reader, length, layout.tiles, layout.tile_count,
                layout.tiles_per_row)) {
        fatalError = "VncCodecZlib: could not decode the rectangle";
        return false;
    }
    return true;
}

bool VncCodecZlib::decode(const vnc_rect_header& header, uint32_t bytesPerPixel, VncReader& from,
                          uint32_t numBytes, VncRectUpdateTile* tiles, uint32_t numTiles,
                          uint32_t xTiles) {
    TileRows rows(tiles, numTiles, xTiles);
    if (!rows.fits(uint64_t(header.width) * header.height * bytesPerPixel)) {
        VncCodecLog(kVncLogWarning,
                    "VncCodecZlib decode: the tiles do not match the %ux%u rectangle", header.width,
                    header.height);
        return false;
    }

    return inflated(VncCodecInflater::inflate(from, zlibStream_, numBytes, rows), header);
}

}  // namespace velmora
