// The painter's inverse DCT and colour conversion against stb_image's own kernels (the ones
// the codec's JPEG adapter exports), and the fixed values the codec's description gives.
#include <gtest/gtest.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_JPEG
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include "tests/support/adaptive/AdaptiveRandom.h"
#include "tests/support/adaptive/AdaptiveTransform.h"

using namespace adaptivetest;

#ifndef STBI_SSE2
#error "the codec's kernels are stb_image's SSE2 ones; build on x86-64"
#endif

namespace {

std::array<uint8_t, 64> referenceIdct(const std::array<int16_t, 64>& in) {
    alignas(16) short data[64];
    for (int i = 0; i < 64; ++i) data[i] = in[i];
    std::array<uint8_t, 64> out{};
    stbi__idct_simd(out.data(), 8, data);
    return out;
}

}  // namespace

TEST(AdaptiveTransform, DcOnlyTileIsFlat) {
    // DC 1 with quantiser 16: 128 + 16 / 8 = 130 in every sample, grey 0xFF828282.
    WorkingCoefficients w;
    w.y[0] = 1;
    QuantTable q{};
    q.fill(16);
    const TilePixels px = AdaptiveTransform::tilePixels(w, q, q);
    for (uint32_t p : px) EXPECT_EQ(p, 0xFF828282u);
}

TEST(AdaptiveTransform, ProductsKeepTheirLow16Bits) {
    // 200 × 255 = 51000 wraps to -14536; the sample clamps to 0.
    WorkingCoefficients w;
    w.y[0] = 200;
    QuantTable q{};
    q.fill(255);
    const TilePixels px = AdaptiveTransform::tilePixels(w, q, q);
    EXPECT_EQ(px[0] & 0xFF, 0u);
}

TEST(AdaptiveTransform, InverseDctMatchesStbImageBitForBit) {
    AdaptiveRandom random(7);
    for (int round = 0; round < 20000; ++round) {
        std::array<int16_t, 64> in{};
        const int kind = round % 4;
        for (int i = 0; i < 64; ++i) {
            switch (kind) {
                case 0:  // what 8-bit coefficients and 8-bit tables give
                    in[i] = static_cast<int16_t>(random.range(-128, 127) * random.range(0, 255));
                    break;
                case 1:  // sparse, mostly low frequencies
                    in[i] = random.chance(i < 10 ? 60 : 5)
                                ? static_cast<int16_t>(random.range(-2000, 2000))
                                : 0;
                    break;
                case 2:  // anything: 16-bit wraps and saturation
                    in[i] = static_cast<int16_t>(random.range(-32768, 32767));
                    break;
                default:  // extremes
                    in[i] = random.coin() ? (random.coin() ? INT16_MIN : INT16_MAX) : 0;
                    break;
            }
        }
        ASSERT_EQ(AdaptiveTransform::inverseDct(in), referenceIdct(in)) << "round " << round;
    }
}

TEST(AdaptiveTransform, ColourConversionMatchesStbImageForEveryInput) {
    // stb's converter in eight-pixel SIMD steps and in its one-pixel tail.
    uint8_t y[8], cb[8], cr[8], out[32];
    for (int yy = 0; yy < 256; ++yy) {
        for (int b = 0; b < 256; ++b) {
            for (int r0 = 0; r0 < 256; r0 += 8) {
                for (int k = 0; k < 8; ++k) {
                    y[k] = static_cast<uint8_t>(yy);
                    cb[k] = static_cast<uint8_t>(b);
                    cr[k] = static_cast<uint8_t>(r0 + k);
                }
                stbi__YCbCr_to_RGB_simd(out, y, cb, cr, 8, 4);
                for (int k = 0; k < 8; ++k) {
                    const uint32_t expected =
                        0xFF000000u | out[4 * k] << 16 | out[4 * k + 1] << 8 | out[4 * k + 2];
                    ASSERT_EQ(AdaptiveTransform::ycbcrToPixel(y[k], cb[k], cr[k]), expected)
                        << yy << " " << b << " " << r0 + k;
                }
                stbi__YCbCr_to_RGB_simd(out, y, cb, cr, 1, 4);
                ASSERT_EQ(AdaptiveTransform::ycbcrToPixel(y[0], cb[0], cr[0]),
                          0xFF000000u | out[0] << 16 | out[1] << 8 | out[2]);
            }
        }
    }
}

TEST(AdaptiveTransform, ColourWidensSixBitChroma) {
    // 6-bit 32 widens to 130, 63 to 255, 0 to 0.
    EXPECT_EQ(AdaptiveTransform::colourPixel({100, 32, 32}),
              AdaptiveTransform::ycbcrToPixel(100, 130, 130));
    EXPECT_EQ(AdaptiveTransform::colourPixel({7, 63, 0}),
              AdaptiveTransform::ycbcrToPixel(7, 255, 0));
    // Y 255 with neutral chroma (6-bit 32 → 130, just off 128) stays near white.
    EXPECT_EQ(AdaptiveTransform::colourPixel({255, 32, 32}) >> 24, 0xFFu);
}
