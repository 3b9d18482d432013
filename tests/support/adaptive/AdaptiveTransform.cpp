/*
 * Turns the coefficients of an 8×8 tile into packed pixels with integer arithmetic that keeps the
 * lane widths of a vector implementation. tilePixels dequantises three planes, runs inverseDct on
 * each and joins the samples with ycbcrToPixel; colourPixel skips the transform and enters at the
 * conversion. inverseDct applies pass to the columns and then to the rows, and the order matters
 * because each stage rounds and saturates differently. No state is kept between calls.
 */
#include "tests/support/adaptive/AdaptiveTransform.h"

#include <algorithm>

namespace adaptivetest {

namespace {

// 32-bit lane arithmetic wraps; 16-bit lanes wrap on add and saturate on pack.
int32_t add32(int32_t a, int32_t b) {
    // Signed overflow is undefined in C++, so the sum is formed in unsigned arithmetic, where
    // wrapping is defined.
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t sub32(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
int16_t add16(int16_t a, int16_t b) {
    return keep16(a + b);
}
int16_t sub16(int16_t a, int16_t b) {
    return keep16(a - b);
}
int16_t saturate16(int32_t v) {
    return static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX));
}
// Sum of two 16 × 16-bit products (only -32768² twice can wrap).
int32_t dot(int16_t x, int16_t y, int cx, int cy) {
    return add32(static_cast<int32_t>(x) * static_cast<int16_t>(cx),
                 static_cast<int32_t>(y) * static_cast<int16_t>(cy));
}

// The fixed-point constants exactly as the reference computes them.
constexpr int f2f(float x) {
    // The cast cuts towards zero, so adding 0.5 does not round negative values to the nearest
    // integer: -1.847759065 × 4096 = -7568.42, plus 0.5 is -7567.92, which becomes -7567. Tidying
    // the rounding would change low bits of the output.
    return static_cast<int>(x * 4096 + 0.5);
}

const int kC0 = f2f(0.5411961f);
const int kC1 = f2f(-1.847759065f);
const int kC2 = f2f(0.765366865f);
const int kC3 = f2f(1.175875602f);
const int kC4 = f2f(-0.899976223f);
const int kC5 = f2f(-2.562915447f);
const int kC6 = f2f(-1.961570560f);
const int kC7 = f2f(0.298631336f);
const int kC8 = f2f(3.072711026f);
const int kC9 = f2f(-0.390180644f);
const int kC10 = f2f(2.053119869f);
const int kC11 = f2f(1.501321110f);

// One 1-D pass over s[0..7] (a column, then a row), with rounding bias and shift.
void pass(const int16_t s[8], int16_t out[8], int32_t bias, int shift) {
    // even part
    const int32_t t2 = dot(s[2], s[6], kC0, kC0 + kC1);
    const int32_t t3 = dot(s[2], s[6], kC0 + kC2, kC0);
    // The 16-bit sum wraps before it is scaled; the product with 4096 then fits 32 bits whatever
    // the sum is.
    const int32_t t0 = static_cast<int32_t>(add16(s[0], s[4])) * 4096;
    const int32_t t1 = static_cast<int32_t>(sub16(s[0], s[4])) * 4096;
    const int32_t x0 = add32(t0, t3), x3 = sub32(t0, t3);
    const int32_t x1 = add32(t1, t2), x2 = sub32(t1, t2);
    // odd part
    const int32_t y0 = dot(s[7], s[3], kC6 + kC7, kC6);
    const int32_t y2 = dot(s[7], s[3], kC6, kC6 + kC8);
    const int32_t y1 = dot(s[5], s[1], kC9 + kC10, kC9);
    const int32_t y3 = dot(s[5], s[1], kC9, kC9 + kC11);
    const int16_t sum17 = add16(s[1], s[7]);
    const int16_t sum35 = add16(s[3], s[5]);
    const int32_t y4 = dot(sum17, sum35, kC3 + kC4, kC3);
    const int32_t y5 = dot(sum17, sum35, kC3, kC3 + kC5);
    const int32_t x4 = add32(y0, y4), x5 = add32(y1, y5);
    const int32_t x6 = add32(y2, y5), x7 = add32(y3, y4);
    auto butterfly = [&](int32_t a, int32_t b, int16_t& o0, int16_t& o1) {
        // The bias goes into a once, so sum and difference both carry it before the shift.
        // Saturation comes last, after any 32-bit wrap.
        const int32_t biased = add32(a, bias);
        o0 = saturate16(add32(biased, b) >> shift);
        o1 = saturate16(sub32(biased, b) >> shift);
    };
    butterfly(x0, x7, out[0], out[7]);
    butterfly(x1, x6, out[1], out[6]);
    butterfly(x2, x5, out[2], out[5]);
    butterfly(x3, x4, out[3], out[4]);
}

}  // namespace

std::array<uint8_t, 64> AdaptiveTransform::inverseDct(const std::array<int16_t, 64>& in) {
    int16_t mid[64];  // mid[row * 8 + col] after the column pass
    for (int c = 0; c < 8; ++c) {
        int16_t s[8], o[8];
        for (int k = 0; k < 8; ++k) s[k] = in[k * 8 + c];
        // The constants carry 12 fractional bits; shifting by 10 leaves two of them in mid for the
        // row pass, and 512 is half of 1 << 10. A DC of 16 gives (16 × 4096 + 512) >> 10 = 64.
        pass(s, o, 512, 10);
        for (int k = 0; k < 8; ++k) mid[k * 8 + c] = o[k];
    }
    std::array<uint8_t, 64> out{};
    for (int r = 0; r < 8; ++r) {
        int16_t o[8];
        // 65536 rounds the shift by 17, and 128 << 17 moves the samples from around zero to around
        // 128. The 64 from above gives (262144 + 65536 + 16777216) >> 17 = 130.
        pass(&mid[r * 8], o, 65536 + (128 << 17), 17);
        for (int k = 0; k < 8; ++k)
            out[r * 8 + k] = static_cast<uint8_t>(std::clamp<int>(o[k], 0, 255));
    }
    return out;
}

uint32_t AdaptiveTransform::ycbcrToPixel(uint8_t y, uint8_t cb, uint8_t cr) {
    // 20-bit fixed point; the Cb part of green is truncated to 16 fractional bits first.
    const int yFixed = (y << 20) + (1 << 19);
    const int crd = cr - 128, cbd = cb - 128;
    const int kCr = static_cast<int>(1.40200f * 4096.0f + 0.5f) << 8;
    const int kCrG = static_cast<int>(0.71414f * 4096.0f + 0.5f) << 8;
    const int kCbG = static_cast<int>(0.34414f * 4096.0f + 0.5f) << 8;
    const int kCb = static_cast<int>(1.77200f * 4096.0f + 0.5f) << 8;
    const int r = (yFixed + crd * kCr) >> 20;
    // The mask rounds the Cb term down to a multiple of 65536, also when it is negative: cbd = 1
    // gives -360960, which becomes -393216. Leaving it out can change green by one.
    const int g = (yFixed + crd * -kCrG +
                   static_cast<int>(static_cast<unsigned>(cbd * -kCbG) & 0xFFFF0000u)) >>
                  20;
    const int b = (yFixed + cbd * kCb) >> 20;
    auto clamp = [](int v) { return static_cast<uint32_t>(std::clamp(v, 0, 255)); };
    return 0xFF000000u | clamp(r) << 16 | clamp(g) << 8 | clamp(b);
}

uint32_t AdaptiveTransform::colourPixel(Ycc20 c) {
    // 63 widens to 252 + 3 = 255 and 0 stays 0, so the full range is reached. 32 becomes 130 and
    // 31 becomes 125, so no 6-bit chroma is exactly the neutral 128.
    auto widen = [](uint8_t v) { return static_cast<uint8_t>(v * 4 + v / 16); };
    return ycbcrToPixel(c.y, widen(c.cb), widen(c.cr));
}

TilePixels AdaptiveTransform::tilePixels(const WorkingCoefficients& w, const QuantTable& luma,
                                         const QuantTable& chroma) {
    std::array<int16_t, 64> y, cb, cr;
    for (int i = 0; i < 64; ++i) {
        // The product is cut to 16 bits before the transform, so a large level times a large table
        // entry wraps rather than saturates.
        y[i] = keep16(w.y[i] * luma[i]);
        cb[i] = keep16(w.cb[i] * chroma[i]);
        cr[i] = keep16(w.cr[i] * chroma[i]);
    }
    const auto ys = inverseDct(y), cbs = inverseDct(cb), crs = inverseDct(cr);
    TilePixels px{};
    for (int i = 0; i < 64; ++i) px[i] = ycbcrToPixel(ys[i], cbs[i], crs[i]);
    return px;
}

}  // namespace adaptivetest
