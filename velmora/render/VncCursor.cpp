#include "velmora/render/VncCursor.h"

#include <cstring>
#include <vector>

#include "velmora/codecs/VncCodecLog.h"
#include "velmora/wire/VncReader.h"
#include "velmora/zlib/VncZlibInputStream.h"

namespace velmora {

namespace {

bool sizeIsBounded(const vnc_rect_header& header) {
    return header.width <= kVncCursorMaxDimension && header.height <= kVncCursorMaxDimension;
}

uint32_t component(uint32_t pixel, uint8_t shift, uint16_t max) {
    if (max == 0 || shift >= 32) return 0;
    return ((pixel >> shift) & max) * 255 / max;
}

}  // namespace

bool VncCursorIsReadable(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat) {
    const uint8_t bpp = pixelFormat.bits_per_pixel;
    return sizeIsBounded(header) && (bpp == 8 || bpp == 16 || bpp == 32);
}

std::shared_ptr<VncImage> VncCreateCursorImage(const vnc_rect_header& header,
                                               const vnc_pixel_format& pf, VncReader& reader) {
    if (header.width == 0 || header.height == 0) return nullptr;
    if (!VncCursorIsReadable(header, pf)) {
        VncCodecLog(kVncLogWarning, "VncCreateCursorImage: refused a %ux%u cursor of %u bpp",
                    header.width, header.height, pf.bits_per_pixel);
        return nullptr;
    }
    const uint32_t w = header.width, h = header.height;
    const uint32_t bytesPerPixel = pf.bits_per_pixel / 8;
    const uint32_t maskRow = (w + 7) / 8;
    std::vector<uint8_t> pixels(uint64_t(w) * h * bytesPerPixel);
    std::vector<uint8_t> mask(uint64_t(maskRow) * h);
    if (!reader.readBlocking(pixels.size(), pixels.data())) return nullptr;
    if (!reader.readBlocking(mask.size(), mask.data())) return nullptr;

    auto image = VncImage::create(w, h, VncImage::Format::ARGB32Premultiplied);
    if (!image) return nullptr;
    for (uint32_t y = 0; y < h; ++y) {
        uint32_t* line = image->scanLine(y);
        for (uint32_t x = 0; x < w; ++x) {
            if (!(mask[y * maskRow + x / 8] & (0x80 >> (x % 8)))) continue;  // transparent
            const uint8_t* at = pixels.data() + (uint64_t(y) * w + x) * bytesPerPixel;
            uint32_t pixel = 0;
            if (bytesPerPixel == 4) {
                std::memcpy(&pixel, at, 4);
            } else if (bytesPerPixel == 2) {
                uint16_t value;
                std::memcpy(&value, at, 2);
                pixel = value;
            } else {
                pixel = *at;
            }
            line[x] = 0xFF000000u | component(pixel, pf.red_shift, pf.red_max) << 16 |
                      component(pixel, pf.green_shift, pf.green_max) << 8 |
                      component(pixel, pf.blue_shift, pf.blue_max);
        }
    }
    return image;
}

std::shared_ptr<VncImage> VncCreateCursorImageApple(const vnc_rect_header& header,
                                                    std::span<const uint8_t> record) {
    if (header.width == 0 || header.height == 0 || !sizeIsBounded(header)) return nullptr;
    if (record.size() < 8) return nullptr;
    uint32_t length;
    std::memcpy(&length, record.data() + 4, 4);
    if (length != record.size() - 8) {
        VncCodecLog(kVncLogWarning, "VncCreateCursorImageApple: length %u in a record of %zu bytes",
                    length, record.size());
        return nullptr;
    }
    const uint64_t pixelCount = uint64_t(header.width) * header.height;
    auto planes = VncZlibInputStream::inflateWithFreshStream(record.subspan(8), pixelCount * 5);
    if (!planes || planes->size() < pixelCount * 5) return nullptr;

    auto image = VncImage::create(header.width, header.height, VncImage::Format::ARGB32);
    if (!image) return nullptr;
    const uint8_t* colour = planes->data();
    const uint8_t* alpha = colour + pixelCount * 4;
    uint32_t* out = image->scanLine(0);
    for (uint64_t i = 0; i < pixelCount; ++i) {
        const uint8_t* bgr = colour + i * 4;
        out[i] = uint32_t(alpha[i]) << 24 | uint32_t(bgr[2]) << 16 | uint32_t(bgr[1]) << 8 | bgr[0];
    }
    return image;
}

std::optional<VncCursor> VncCursor::withHeader(const vnc_rect_header& header,
                                               const vnc_pixel_format& pixelFormat,
                                               VncReader& reader) {
    if (header.width == 0 || header.height == 0) return std::nullopt;
    auto image = VncCreateCursorImage(header, pixelFormat, reader);
    if (!image) return std::nullopt;
    return VncCursor{std::move(image), {header.x, header.y}};
}

std::optional<VncCursor> VncCursor::withHeader(const vnc_rect_header& header,
                                               std::span<const uint8_t> appleCursorRecord) {
    if (header.width == 0 || header.height == 0) return std::nullopt;
    auto image = VncCreateCursorImageApple(header, appleCursorRecord);
    if (!image) return std::nullopt;
    return VncCursor{std::move(image), {header.x, header.y}};
}

}  // namespace velmora
