#include "velmora/codecs/VncPixelFormat.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora {

namespace {

constexpr vnc_pixel_format makeFormat(uint8_t bpp, uint8_t depth, uint16_t redMax,
                                      uint16_t greenMax, uint16_t blueMax, uint8_t redShift,
                                      uint8_t greenShift, uint8_t blueShift) {
    vnc_pixel_format format;
    format.bits_per_pixel = bpp;
    format.depth = depth;
    format.big_endian = 0;
    format.true_color = 1;
    format.red_max = redMax;
    format.green_max = greenMax;
    format.blue_max = blueMax;
    format.red_shift = redShift;
    format.green_shift = greenShift;
    format.blue_shift = blueShift;
    return format;
}

}  // namespace

const vnc_pixel_format kVncSupportedPixelFormats[kVncSupportedPixelFormatCount] = {
    makeFormat(32, 24, 255, 255, 255, 16, 8, 0),
    makeFormat(16, 16, 31, 63, 31, 11, 5, 0),
    makeFormat(16, 16, 31, 31, 31, 10, 5, 0),
    makeFormat(8, 8, 7, 7, 3, 5, 2, 0),
};

const vnc_pixel_format* VncSupportedPixelFormatForOutputFormat(int32_t outputFormat) {
    switch (outputFormat) {
        case kVncPixelOutputFormatRGB8888:
            return &kVncSupportedPixelFormats[0];
        case kVncPixelOutputFormatRGB565:
            return &kVncSupportedPixelFormats[1];
        case kVncPixelOutputFormatRGB555:
            return &kVncSupportedPixelFormats[2];
        case kVncPixelOutputFormatBGR233:
            return &kVncSupportedPixelFormats[3];
        default:
            return nullptr;
    }
}

int32_t VncPixelOutputFormatForPixelFormat(const vnc_pixel_format& pixelFormat) {
    switch (pixelFormat.bits_per_pixel) {
        case 32:
            return kVncPixelOutputFormatRGB8888;
        case 16:
            return pixelFormat.green_max == 63 ? kVncPixelOutputFormatRGB565
                                               : kVncPixelOutputFormatRGB555;
        case 8:
            return kVncPixelOutputFormatBGR233;
        default:
            return kVncPixelOutputFormatNone;
    }
}

uint32_t VncBytesPerPixelForOutputFormat(int32_t outputFormat) {
    switch (outputFormat) {
        case kVncPixelOutputFormatRGB8888:
            return 4;
        case kVncPixelOutputFormatRGB565:
        case kVncPixelOutputFormatRGB555:
            return 2;
        case kVncPixelOutputFormatBGR233:
        case kVncPixelOutputFormatYUVPlanar:
            return 1;
        default:
            return 0;
    }
}

void VncWidenRGB555Row(const uint8_t* in, uint8_t* out, uint64_t count) {
    uint64_t x = 0;
#if defined(__SSE2__)
    // Eight pixels at a time with the components in 16-bit lanes: compilers vectorise the
    // plain loop in 32-bit lanes only, at several times the cost.
    const __m128i five = _mm_set1_epi16(0x1F);
    auto widen = [](__m128i c) { return _mm_or_si128(_mm_slli_epi16(c, 3), _mm_srli_epi16(c, 2)); };
    for (; x + 8 <= count; x += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x * 2));
        const __m128i r = widen(_mm_and_si128(_mm_srli_epi16(v, 10), five));
        const __m128i g = widen(_mm_and_si128(_mm_srli_epi16(v, 5), five));
        const __m128i b = widen(_mm_and_si128(v, five));
        const __m128i gb = _mm_or_si128(b, _mm_slli_epi16(g, 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x * 4), _mm_unpacklo_epi16(gb, r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x * 4 + 16), _mm_unpackhi_epi16(gb, r));
    }
#endif
    for (; x < count; ++x) {
        uint16_t value;
        std::memcpy(&value, in + x * 2, 2);
        const uint32_t pixel = VncWidenRGB555(value);
        std::memcpy(out + x * 4, &pixel, 4);
    }
}

bool VncOutputFormatsContain(const std::vector<int32_t>& formats, int32_t format) {
    return std::find(formats.begin(), formats.end(), format) != formats.end();
}

}  // namespace velmora
