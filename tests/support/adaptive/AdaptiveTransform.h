// Dequantisation, inverse DCT and colour conversion of encoding 1011, computed independently
// of the codec. The codec uses stb_image's SSE2 integer IDCT and its row colour converter, so
// these follow their arithmetic bit for bit, including the 16-bit wrap of the lane sums and
// the saturation between the two passes that only large coefficients reach.
#pragma once

#include <array>
#include <cstdint>

#include "tests/support/adaptive/AdaptiveCoefficients.h"
#include "tests/support/adaptive/AdaptiveProgram.h"

namespace adaptivetest {

using QuantTable = std::array<int16_t, 64>;   // natural order
using TilePixels = std::array<uint32_t, 64>;  // row by row, 0xAARRGGBB (memory B, G, R, A)

class AdaptiveTransform {
  public:
    // 8×8 inverse DCT of natural-order coefficients into samples clamped to 0 … 255.
    static std::array<uint8_t, 64> inverseDct(const std::array<int16_t, 64>& coefficients);
    // One pixel: bytes B, G, R, 255.
    static uint32_t ycbcrToPixel(uint8_t y, uint8_t cb, uint8_t cr);
    // A 20-bit colour, chroma widened from 6 bits to 8 as v × 4 + v / 16.
    static uint32_t colourPixel(Ycc20 colour);
    // Multiply by the tables (16-bit products), transform, convert.
    static TilePixels tilePixels(const WorkingCoefficients& w, const QuantTable& luma,
                                 const QuantTable& chroma);
};

}  // namespace adaptivetest
