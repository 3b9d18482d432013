#include "velmora/render/VncFramebufferDrawing.h"

#include <cstring>

#include "velmora/codecs/VncPixelFormat.h"

namespace velmora {

namespace {

uint32_t widen233(uint8_t pixel) {
    auto widen3 = [](uint32_t c) { return ((c << 5) | (c << 2) | (c >> 1)) & 0xFF; };
    return widen3((pixel >> 5) & 7) << 16 | widen3((pixel >> 2) & 7) << 8 | (pixel & 3) * 0x55u;
}

bool inside(const vnc_framebuffer& fb, const VncPixelRect& rect) {
    return fb.buffer != nullptr && fb.paddedBounds().contains(rect);
}

}  // namespace

bool VncFramebufferBlitRect(const vnc_framebuffer& fb, std::span<const uint8_t> data,
                            uint64_t bytesPerRow, int32_t format, const VncPixelRect& rect) {
    if (fb.surface_type != kVncScreenViewQuartzSurface32bpp || !inside(fb, rect)) return false;
    if (format != kVncPixelOutputFormatRGB8888 && format != kVncPixelOutputFormatRGB555 &&
        format != kVncPixelOutputFormatBGR233)
        return false;
    if (rect.isEmpty()) return true;
    const uint64_t w = rect.width, h = rect.height;
    const uint64_t srcBpp = VncBytesPerPixelForOutputFormat(format);
    const uint64_t rowBytes = w * srcBpp;
    if (bytesPerRow < rowBytes || data.size() < (h - 1) * bytesPerRow + rowBytes) return false;

    const uint64_t dstStride = fb.bytesPerRow();
    uint8_t* dst = fb.buffer + rect.y * dstStride + rect.x * 4;
    const uint8_t* src = data.data();
    if (format == kVncPixelOutputFormatRGB8888) {
        if (rect.x == 0 && w == fb.padded_width && bytesPerRow == rowBytes) {
            std::memcpy(dst, src, rowBytes * h);
            return true;
        }
        for (uint64_t row = 0; row < h; ++row)
            std::memcpy(dst + row * dstStride, src + row * bytesPerRow, rowBytes);
        return true;
    }
    // One loop per format, so that each is a plain loop the compiler can vectorise.
    if (format == kVncPixelOutputFormatRGB555) {
        for (uint64_t row = 0; row < h; ++row)
            VncWidenRGB555Row(src + row * bytesPerRow, dst + row * dstStride, w);
        return true;
    }
    for (uint64_t row = 0; row < h; ++row) {
        const uint8_t* in = src + row * bytesPerRow;
        uint8_t* out = dst + row * dstStride;
        for (uint64_t i = 0; i < w; ++i) {
            const uint32_t pixel = widen233(in[i]);
            std::memcpy(out + i * 4, &pixel, 4);
        }
    }
    return true;
}

bool VncFramebufferCopyImageRect(const vnc_framebuffer& fb, const VncPixelPoint& destination,
                                 const VncPixelRect& source) {
    const VncPixelRect target{destination.x, destination.y, source.width, source.height};
    if (!inside(fb, source) || !inside(fb, target)) return false;
    if (source.isEmpty()) return true;
    const uint64_t bpp = fb.bytesPerPixel();
    const uint64_t stride = fb.bytesPerRow();
    const uint64_t rowBytes = uint64_t(source.width) * bpp;
    auto row = [&](int64_t x, int64_t y) { return fb.buffer + y * stride + x * bpp; };
    const int64_t h = source.height;
    // Only a move within the same rows copies between overlapping spans; a row that goes to
    // another row never overlaps it (memcpy: sanitizer builds copy with memmove byte by byte).
    if (target.y == source.y) {
        for (int64_t i = 0; i < h; ++i)
            std::memmove(row(target.x, target.y + i), row(source.x, source.y + i), rowBytes);
    } else if (target.y > source.y) {
        // Moving down: start at the bottom so no source row is overwritten before it is read.
        for (int64_t i = h - 1; i >= 0; --i)
            std::memcpy(row(target.x, target.y + i), row(source.x, source.y + i), rowBytes);
    } else {
        for (int64_t i = 0; i < h; ++i)
            std::memcpy(row(target.x, target.y + i), row(source.x, source.y + i), rowBytes);
    }
    return true;
}

}  // namespace velmora
