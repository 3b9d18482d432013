// The library's JPEG adapter over stb_image's JPEG decoder: whole-image decoding into a
// 32-bit frame buffer or into three component planes (Tight JPEG rectangles), and the
// inverse DCT and colour-conversion kernels that the adaptive DCT codec draws with.
//
// Every call keeps its state on its own, so the functions may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#define VELMORA_JPEG_EXPORT __attribute__((visibility("default")))

namespace velmora {

// Images wider or taller than this are refused before any decoding memory is allocated.
inline constexpr uint32_t kJpegMaximumDimension = 16384;

// Decodes a baseline or progressive three-component JPEG of exactly width × height pixels
// into `destination`, four bytes a pixel (blue, green, red, 255), rows `stride` bytes apart.
// The header is read and its size compared with width × height before anything is
// decoded. Answers 1 on success and 0 on any failure (corrupt data, another size, not three
// components, a stride below width × 4, no destination); rows may be partly written then.
VELMORA_JPEG_EXPORT int stbi_wrap_jpeg_decompress_to_rgb32(const uint8_t* data, size_t length,
                                                           uint32_t width, uint32_t height,
                                                           uint8_t* destination, size_t stride);

// As above, but leaves the samples in Y, Cb and Cr and writes each, upsampled to full
// resolution, into its own plane (one byte a pixel, rows `stride` bytes apart).
VELMORA_JPEG_EXPORT int stbi_wrap_jpeg_decompress_to_yuv(const uint8_t* data, size_t length,
                                                         uint32_t width, uint32_t height,
                                                         uint8_t* yPlane, uint8_t* cbPlane,
                                                         uint8_t* crPlane, size_t stride);

// stb_image's 8×8 inverse DCT: 64 dequantised coefficients in natural (row-major) order to
// 8 rows of 8 level-shifted samples clamped to 0…255, rows `outStride` bytes apart.
VELMORA_JPEG_EXPORT void stbi_wrap__idct_simd(uint8_t* out, int outStride, int16_t data[64]);

// stb_image's row converter: `count` pixels as red, green, blue, 255, `step` bytes apart.
VELMORA_JPEG_EXPORT void stbi_wrap__YCbCr_to_RGB_simd(uint8_t* out, const uint8_t* y,
                                                      const uint8_t* cb, const uint8_t* cr,
                                                      int count, int step);

// The same conversion with the bytes in the order blue, green, red, 255: a 32-bit pixel of
// the frame buffer. Gives exactly the values of the RGB converter.
VELMORA_JPEG_EXPORT void stbi_wrap__YCbCr_to_BGR_simd(uint8_t* out, const uint8_t* y,
                                                      const uint8_t* cb, const uint8_t* cr,
                                                      int count, int step);

}  // namespace velmora
