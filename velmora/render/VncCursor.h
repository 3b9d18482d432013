// The remote mouse cursor: an image with its hot spot, made from the RFB Cursor
// pseudo-rectangle (−239: pixels in the session's pixel format and a transparency bitmask)
// or from Apple's cursor record (1104: a zlib stream of colour and alpha planes).
//
// Sizes are bounded: a cursor larger than kVncCursorMaxDimension on either edge, or in a
// pixel format without 8, 16 or 32 bits a pixel, is refused before a byte is read. Its data
// is then still on the stream, so the caller cannot go on reading and should fail the update
// (check VncCursorIsReadable first).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "velmora/codecs/VncCodecRecords.h"
#include "velmora/codecs/VncPixelFormat.h"
#include "velmora/render/VncGeometry.h"
#include "velmora/render/VncImage.h"

namespace velmora {

class VncReader;

inline constexpr uint32_t kVncCursorMaxDimension = 512;

// Whether VncCreateCursorImage would read this cursor: within the size bound and in a
// pixel format it understands. (An empty cursor is readable: it has no data.)
bool VncCursorIsReadable(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat);

// −239: reads w × h pixels and h × ceil(w / 8) mask bytes and makes a premultiplied ARGB32
// image, transparent where the mask bit is 0. Null for an empty or refused size or a
// failed read.
std::shared_ptr<VncImage> VncCreateCursorImage(const vnc_rect_header& header,
                                               const vnc_pixel_format& pixelFormat,
                                               VncReader& reader);

// 1104: `record` is identifier (u32), length L (u32), both in host order, then exactly L
// bytes of one zlib stream: w × h pixels of blue, green, red, (ignored), then w × h alpha
// bytes. Makes an ARGB32 image. Null for an empty or oversized size, a length that does
// not match the record, a failed inflation, too little data, or more than the image needs.
std::shared_ptr<VncImage> VncCreateCursorImageApple(const vnc_rect_header& header,
                                                    std::span<const uint8_t> record);

struct VncCursor {
    std::shared_ptr<const VncImage> image;
    VncPixelPoint centerOffset;  // the hot spot in image pixels (the header's x and y)

    // Nothing, without reading, for an empty size; nothing when the image cannot be made.
    static std::optional<VncCursor> withHeader(const vnc_rect_header& header,
                                               const vnc_pixel_format& pixelFormat,
                                               VncReader& reader);
    static std::optional<VncCursor> withHeader(const vnc_rect_header& header,
                                               std::span<const uint8_t> appleCursorRecord);
};

}  // namespace velmora
