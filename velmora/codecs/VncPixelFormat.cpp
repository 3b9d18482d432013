#include "velmora/codecs/VncPixelFormat.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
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

namespace {

#if defined(__x86_64__) || defined(__i386__)
// Where each output byte of four pixels comes from in twelve input bytes; -1 gives zero.
__m128i widenShuffle(bool reversed) {
    return reversed ? _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1)
                    : _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
}

// Eight pixels a step, each half from its own twelve bytes. The loads read sixteen bytes,
// so the loop stops while a whole load still lies inside the row.
__attribute__((target("avx2"))) uint64_t widen24Avx2(const uint8_t* in, uint8_t* out,
                                                     uint64_t count, bool reversed) {
    const __m256i shuffle = _mm256_broadcastsi128_si256(widenShuffle(reversed));
    uint64_t x = 0;
    for (; x + 10 <= count; x += 8) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x * 3));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x * 3 + 12));
        const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x * 4),
                            _mm256_shuffle_epi8(both, shuffle));
    }
    const __m128i quarter = _mm256_castsi256_si128(shuffle);
    for (; x + 6 <= count; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x * 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x * 4), _mm_shuffle_epi8(v, quarter));
    }
    // The last few through a copy: a tile's row of 64 would otherwise end in eight pixels
    // a byte at a time, as slow as the 56 before them.
    if (const uint64_t rest = count - x; rest > 0) {
        alignas(16) uint8_t from[32] = {}, to[32];
        std::memcpy(from, in + x * 3, rest * 3);
        _mm_store_si128(
            reinterpret_cast<__m128i*>(to),
            _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(from)), quarter));
        _mm_store_si128(reinterpret_cast<__m128i*>(to + 16),
                        _mm_shuffle_epi8(
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 12)), quarter));
        std::memcpy(out + x * 4, to, rest * 4);
    }
    return count;
}

__attribute__((target("ssse3"))) uint64_t widen24Ssse3(const uint8_t* in, uint8_t* out,
                                                       uint64_t count, bool reversed) {
    const __m128i shuffle = widenShuffle(reversed);
    uint64_t x = 0;
    for (; x + 6 <= count; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x * 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x * 4), _mm_shuffle_epi8(v, shuffle));
    }
    return x;
}

const bool kWiden24Avx2 = __builtin_cpu_supports("avx2");
const bool kWiden24Ssse3 = __builtin_cpu_supports("ssse3");
#endif

}  // namespace

void VncWiden24BitRow(const uint8_t* in, uint8_t* out, uint64_t count, bool reversed) {
    uint64_t x = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (kWiden24Avx2) {
        x = widen24Avx2(in, out, count, reversed);
    } else if (kWiden24Ssse3) {
        x = widen24Ssse3(in, out, count, reversed);
    }
#endif
    for (; x < count; ++x) {
        const uint8_t* p = in + x * 3;
        const uint32_t pixel = reversed
                                   ? uint32_t(p[2]) | uint32_t(p[1]) << 8 | uint32_t(p[0]) << 16
                                   : uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
        std::memcpy(out + x * 4, &pixel, 4);
    }
}

bool VncOutputFormatsContain(const std::vector<int32_t>& formats, int32_t format) {
    return std::find(formats.begin(), formats.end(), format) != formats.end();
}

}  // namespace velmora
