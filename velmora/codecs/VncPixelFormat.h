// The RFB pixel format, the layouts in which codecs deliver pixels (output formats), and the
// four pixel formats the client may ask a server for.
#pragma once

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <vector>

namespace velmora {

// PIXEL_FORMAT in host byte order (the session sends it big-endian).
struct vnc_pixel_format {
    uint8_t bits_per_pixel = 0;
    uint8_t depth = 0;
    uint8_t big_endian = 0;
    uint8_t true_color = 0;
    uint16_t red_max = 0;
    uint16_t green_max = 0;
    uint16_t blue_max = 0;
    uint8_t red_shift = 0;
    uint8_t green_shift = 0;
    uint8_t blue_shift = 0;
    uint8_t padding[3] = {0, 0, 0};

    friend bool operator==(const vnc_pixel_format& a, const vnc_pixel_format& b) {
        return a.bits_per_pixel == b.bits_per_pixel && a.depth == b.depth &&
               a.big_endian == b.big_endian && a.true_color == b.true_color &&
               a.red_max == b.red_max && a.green_max == b.green_max && a.blue_max == b.blue_max &&
               a.red_shift == b.red_shift && a.green_shift == b.green_shift &&
               a.blue_shift == b.blue_shift;
    }
};
static_assert(sizeof(vnc_pixel_format) == 16);

// Layout of the pixels a codec delivers (an i32 on every interface).
enum VncPixelOutputFormat : int32_t {
    kVncPixelOutputFormatNone = -1,
    // 32-bit little-endian word 0xXXRRGGBB; the top byte is not alpha and is ignored.
    kVncPixelOutputFormatRGB8888 = 0,
    // Offered with Tight in millions of colours; no codec produces it and no pixel format
    // or decode buffer exists for it.
    kVncPixelOutputFormatTightRGB888 = 1,
    // 16-bit little-endian word, red 5 bits at 11, green 6 at 5, blue 5 at 0.
    kVncPixelOutputFormatRGB565 = 2,
    // 16-bit little-endian word, red 5 bits at 10, green 5 at 5, blue 5 at 0; top bit ignored.
    kVncPixelOutputFormatRGB555 = 3,
    // One byte, red 3 bits at 5, green 3 at 2, blue 2 at 0.
    kVncPixelOutputFormatBGR233 = 4,
    // Three full-resolution planes Y, Cb, Cr of one byte per pixel (Tight JPEG).
    kVncPixelOutputFormatYUVPlanar = 7,
};

// An x-5-5-5 pixel as an RGB8888 word, each component widened to 8 bits by repeating its
// top bits: the one widening of the renderer and of codecs that write 32-bit pixels.
inline uint32_t VncWidenRGB555(uint16_t pixel) {
    auto widen = [](uint32_t c) { return (c << 3) | (c >> 2); };
    return widen((pixel >> 10) & 0x1F) << 16 | widen((pixel >> 5) & 0x1F) << 8 |
           widen(pixel & 0x1F);
}

// `count` x-5-5-5 pixels (little-endian 16-bit words) as RGB8888 words, as VncWidenRGB555
// gives them. In and out must not overlap.
void VncWidenRGB555Row(const uint8_t* in, uint8_t* out, uint64_t count);

// `count` pixels of three bytes as 32-bit words with a zero top byte: the bytes in their
// order as the low three (ZRLE's CPIXELs), or `reversed` (Tight's TPIXELs, red first, as
// blue, green, red). In and out must not overlap.
void VncWiden24BitRow(const uint8_t* in, uint8_t* out, uint64_t count, bool reversed);

// `count` copies of the 32-bit `pattern` from `row`. Long rows go to wmemset, which the C
// library does with the widest stores the processor has; the plain loop stays for short
// ones, where the call would cost more than it saves.
inline void VncFillRow32(uint8_t* row, uint64_t count, uint32_t pattern) {
    if constexpr (sizeof(wchar_t) == 4) {
        if (count >= 16 && reinterpret_cast<uintptr_t>(row) % alignof(wchar_t) == 0) {
            std::wmemset(reinterpret_cast<wchar_t*>(row), static_cast<wchar_t>(pattern), count);
            return;
        }
    }
    for (uint64_t x = 0; x < count; ++x) std::memcpy(row + x * 4, &pattern, 4);
}

// Rows 0-3 hold the pixel formats of output formats 0, 2, 3 and 4.
inline constexpr int kVncSupportedPixelFormatCount = 4;
extern const vnc_pixel_format kVncSupportedPixelFormats[kVncSupportedPixelFormatCount];

// The record of kVncSupportedPixelFormats for an output format; null for formats without
// one (1, 7 and anything unknown).
const vnc_pixel_format* VncSupportedPixelFormatForOutputFormat(int32_t outputFormat);

// The output format in which a server's pixels arrive: 32 bits → 0; 16 → 2 when green max
// is 63, else 3; 8 → 4; anything else −1. Only bits per pixel and green max count.
int32_t VncPixelOutputFormatForPixelFormat(const vnc_pixel_format& pixelFormat);

// Bytes per pixel of an output format (per plane for 7); 0 for formats without a layout.
uint32_t VncBytesPerPixelForOutputFormat(int32_t outputFormat);

// Whether `formats` holds `format`.
bool VncOutputFormatsContain(const std::vector<int32_t>& formats, int32_t format);

}  // namespace velmora
