#include "velmora/codecs/VncCodecRaw.h"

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
    for (uint32_t row = 0; row < header.height; ++row) {
        if (!reader.readBlocking(rowBytes, buffer.data + row * buffer.bytes_per_row)) return false;
    }
    return true;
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
    uint64_t done = 0;
    for (std::span<uint8_t> rows = path->nextScreenData(); !rows.empty() && done < rectBytes;
         rows = path->nextScreenData()) {
        if (rows.size() > rectBytes - done) rows = rows.first(rectBytes - done);
        if (!reader.readBlocking(rows.size(), rows.data())) {
            fatalError = "VncCodecRaw: could not read the pixels";
            return false;
        }
        done += rows.size();
    }
    if (done != rectBytes) {
        fatalError = "VncCodecRaw: the frame buffer's rows do not match the rectangle";
        return false;
    }
    provider.commitDirectPathForRect(header.rect());
    return true;
}

}  // namespace velmora
