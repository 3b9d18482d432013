// A recording of what a VNC server sent one client, from the version string on, walked
// without decoding: the frame-buffer size, every rectangle with its encoding and bytes, and
// the pieces the limits need (each zlib stream's compressed bytes, each JPEG image).
//
// The server's stream does not say which pixel format the client asked for, so the caller
// gives its bits per pixel. Only the None security type is understood.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::bench {

class VncRecordedStream {
  public:
    struct Rect {
        uint16_t x, y, width, height;
        int32_t encoding;
        uint64_t wireBytes;  // header included
        uint64_t offset;     // of the bytes after the header, in the recording
    };
    // One sync-flushed piece of a zlib stream; `stream` is 0 for Zlib, 16 for ZRLE and
    // 70-73 for Tight's four, and `reset` says the server reset it first.
    struct ZlibPiece {
        int stream;
        bool reset;
        std::span<const uint8_t> bytes;
        uint64_t inflatedLength;  // what the rectangle needs; 0 when only the stream knows
    };

    // Walks `bytes` (kept by reference: they must outlive this object). Nothing when the
    // stream is not a None-authenticated RFB 3.x session in a form it understands; a stream
    // cut off in the middle of a message keeps what came before.
    static std::optional<VncRecordedStream> parse(std::span<const uint8_t> bytes,
                                                  uint32_t bitsPerPixel, std::string& error);

    uint32_t framebufferWidth() const { return width_; }
    uint32_t framebufferHeight() const { return height_; }
    const std::vector<Rect>& rects() const { return rects_; }
    const std::vector<ZlibPiece>& zlibPieces() const { return zlibPieces_; }
    const std::vector<std::span<const uint8_t>>& jpegs() const { return jpegs_; }
    uint64_t totalBytes() const { return totalBytes_; }
    uint64_t updateCount() const { return updates_; }
    // Pixels of the rectangles that carry pixels (codec encodings), per encoding and in all.
    uint64_t decodedPixels() const;
    std::map<int32_t, uint64_t> pixelsByEncoding() const;
    // The bytes that were cut off at the end, if any.
    uint64_t trailingBytes() const { return trailing_; }

  private:
    uint32_t width_ = 0, height_ = 0;
    std::vector<Rect> rects_;
    std::vector<ZlibPiece> zlibPieces_;
    std::vector<std::span<const uint8_t>> jpegs_;
    uint64_t totalBytes_ = 0;
    uint64_t updates_ = 0;
    uint64_t trailing_ = 0;
};

}  // namespace velmora::bench
