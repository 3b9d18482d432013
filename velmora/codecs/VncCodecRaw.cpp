#include "velmora/codecs/VncCodecRaw.h"

#include <vector>

#include "velmora/codecs/VncCodecLog.h"
#include "velmora/render/VncRenderingDirectPath.h"
#include "velmora/wire/VncReader.h"

namespace velmora {

bool VncCodecRaw::decode(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat,
                         VncReader& reader, const VncBufferAllocator& allocator,
                         vnc_rect_buffer_descriptor& buffer) {
    const int32_t format = VncPixelOutputFormatForPixelFormat(pixelFormat);
    if (format == kVncPixelOutputFormatNone) return false;
    // No pixels: nothing to read and no buffer, as for the other codecs; asking the
    // renderer for an empty buffer would fail the session over a legal rectangle.
    if (header.width == 0 || header.height == 0) return true;
    const uint32_t bytesPerPixel = VncBytesPerPixelForOutputFormat(format);
    if (!allocator || !allocator(buffer, header.width, header.height, format)) return false;
    if (!VncBufferFits(buffer, header.width, header.height, bytesPerPixel)) {
        VncCodecLog(kVncLogWarning,
                    "VncCodecRaw decode: the allocator gave a buffer too small for %ux%u",
                    header.width, header.height);
        return false;
    }

    const uint64_t rowBytes = uint64_t(header.width) * bytesPerPixel;
    if (buffer.bytes_per_row == rowBytes)
        return reader.readBlocking(rowBytes * header.height, buffer.data);
    return reader.readRows(buffer.data, rowBytes, buffer.bytes_per_row, header.height);
}

bool VncCodecRaw::decode(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat,
                         VncReader& reader, VncRenderingDirectPathProvider& provider,
                         std::string& fatalError) {
    const int32_t format = VncPixelOutputFormatForPixelFormat(pixelFormat);
    if (format == kVncPixelOutputFormatNone) return false;
    if (header.width == 0 || header.height == 0) return true;
    auto path = provider.directPathForRect(header.rect(), format);
    if (!path) return false;
    const uint64_t rectBytes =
        uint64_t(header.width) * header.height * VncBytesPerPixelForOutputFormat(format);
    // The path's pieces: the whole region in one, or its rows.
    std::vector<std::span<uint8_t>> pieces;
    uint64_t covered = 0;
    for (std::span<uint8_t> rows = path->nextScreenData(); !rows.empty() && covered < rectBytes;
         rows = path->nextScreenData()) {
        if (rows.size() > rectBytes - covered) rows = rows.first(rectBytes - covered);
        pieces.push_back(rows);
        covered += rows.size();
    }
    if (covered != rectBytes) {
        fatalError = "VncCodecRaw: the frame buffer's rows do not match the rectangle";
        return false;
    }
    // Rows of one size evenly spaced, as a frame buffer's are, are read together.
    bool even = pieces.size() > 1;
    const ptrdiff_t stride = even ? pieces[1].data() - pieces[0].data() : 0;
    for (size_t i = 1; even && i < pieces.size(); ++i)
        even = pieces[i].size() == pieces[0].size() &&
               pieces[i].data() - pieces[i - 1].data() == stride;
    bool read = true;
    if (even && stride >= ptrdiff_t(pieces[0].size())) {
        read = reader.readRows(pieces[0].data(), pieces[0].size(), uint64_t(stride), pieces.size());
    } else {
        for (const auto& piece : pieces)
            if (!(read = reader.readBlocking(piece.size(), piece.data()))) break;
    }
    if (!read) {
        fatalError = "VncCodecRaw: could not read the pixels";
        return false;
    }
    provider.commitDirectPathForRect(header.rect());
    return true;
}

}  // namespace velmora
