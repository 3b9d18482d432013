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
    // The path's pieces: the whole region in one, or its rows. Rows of one size evenly
    // spaced, as a frame buffer's are, are read together; they are kept as their first row,
    // spacing and count rather than a list built for every rectangle.
    std::span<uint8_t> first;
    ptrdiff_t stride = 0;
    uint64_t evenRows = 0;
    std::vector<std::span<uint8_t>> rest;  // pieces after the even run, if any
    uint64_t covered = 0;
    for (std::span<uint8_t> rows = path->nextScreenData(); !rows.empty() && covered < rectBytes;
         rows = path->nextScreenData()) {
        if (rows.size() > rectBytes - covered) rows = rows.first(rectBytes - covered);
        covered += rows.size();
        if (evenRows == 0) {
            first = rows;
            evenRows = 1;
            continue;
        }
        const ptrdiff_t step = rows.data() - first.data();
        const bool even =
            rest.empty() && rows.size() == first.size() &&
            (evenRows == 1 ? step >= ptrdiff_t(first.size())
                           : step == stride * ptrdiff_t(evenRows));
        if (!even) {
            rest.push_back(rows);
            continue;
        }
        if (evenRows == 1) stride = step;
        ++evenRows;
    }
    if (covered != rectBytes) {
        fatalError = "VncCodecRaw: the frame buffer's rows do not match the rectangle";
        return false;
    }
    bool read = evenRows > 1
                    ? reader.readRows(first.data(), first.size(), uint64_t(stride), evenRows)
                    : reader.readBlocking(first.size(), first.data());
    for (size_t i = 0; read && i < rest.size(); ++i)
        read = reader.readBlocking(rest[i].size(), rest[i].data());
    if (!read) {
        fatalError = "VncCodecRaw: could not read the pixels";
        return false;
    }
    provider.commitDirectPathForRect(header.rect());
    return true;
}

}  // namespace velmora
