// The one place that compiles stb_image. Only its JPEG decoder is built, everything of it
// is static, and its symbols stay out of the library's exports; the adapter calls the
// decoder's internal steps so that it can check the image size before decoding, write
// straight into the caller's rows and skip stb's own RGB(A) output buffer.
#include "velmora/jpeg/JpegAdapter.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_MAX_DIMENSIONS 16384

#pragma GCC visibility push(hidden)
#include "velmora/jpeg/StbImage.h"
#pragma GCC visibility pop

static_assert(STBI_MAX_DIMENSIONS == velmora::kJpegMaximumDimension);

namespace velmora {

namespace {

// stb's inverse DCT, but a block whose coefficients are all zero except the first (most
// blocks of smooth areas and of chroma) is filled with its one value straight away: the
// transform gives every sample (DC + 1028) >> 3, clamped, and so does this.
void idctBlock(stbi_uc* out, int stride, short data[64]) {
#ifdef STBI_SSE2
    const __m128i* rows = reinterpret_cast<const __m128i*>(data);
    __m128i ac =
        _mm_and_si128(_mm_loadu_si128(rows), _mm_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1));
    for (int i = 1; i < 8; ++i) ac = _mm_or_si128(ac, _mm_loadu_si128(rows + i));
    const bool dcOnly = _mm_movemask_epi8(_mm_cmpeq_epi8(ac, _mm_setzero_si128())) == 0xFFFF;
#else
    bool dcOnly = true;
    for (int i = 1; i < 64; ++i) dcOnly &= data[i] == 0;
#endif
    if (!dcOnly) {
#if defined(STBI_SSE2) || defined(STBI_NEON)
        stbi__idct_simd(out, stride, data);
#else
        stbi__idct_block(out, stride, data);
#endif
        return;
    }
    const uint64_t value = uint64_t(std::clamp((int(data[0]) + 1028) >> 3, 0, 255));
    const uint64_t eight = value * 0x0101010101010101u;
    for (int row = 0; row < 8; ++row) std::memcpy(out + row * stride, &eight, 8);
}

// stb's horizontal 2x upsampler (the triangle filter of 4:2:2 chroma) with the inner
// samples eight at a time: the same sums and shifts, so the same bytes.
stbi_uc* resampleRowH2(stbi_uc* out, stbi_uc* in, stbi_uc* far, int w, int hs) {
#ifdef STBI_SSE2
    if (w >= 10) {
        out[0] = in[0];
        out[1] = stbi__div4(in[0] * 3 + in[1] + 2);
        const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
        auto load = [&](const stbi_uc* at) {
            return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)), zero);
        };
        int i = 1;
        for (; i + 9 <= w; i += 8) {  // reads in[i - 1] to in[i + 8]
            const __m128i current = load(in + i);
            const __m128i n =
                _mm_add_epi16(_mm_add_epi16(current, _mm_slli_epi16(current, 1)), two);
            const __m128i even = _mm_srli_epi16(_mm_add_epi16(n, load(in + i - 1)), 2);
            const __m128i odd = _mm_srli_epi16(_mm_add_epi16(n, load(in + i + 1)), 2);
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(out + i * 2),
                _mm_unpacklo_epi8(_mm_packus_epi16(even, zero), _mm_packus_epi16(odd, zero)));
        }
        for (; i < w - 1; ++i) {
            const int n = 3 * in[i] + 2;
            out[i * 2 + 0] = stbi__div4(n + in[i - 1]);
            out[i * 2 + 1] = stbi__div4(n + in[i + 1]);
        }
        out[i * 2 + 0] = stbi__div4(in[w - 2] * 3 + in[w - 1] + 2);
        out[i * 2 + 1] = in[w - 1];
        return out;
    }
#endif
    return stbi__resample_row_h_2(out, in, far, w, hs);
}

// stb's decoder state, freed with its component buffers on every way out.
class JpegDecoder {
  public:
    JpegDecoder(const uint8_t* data, size_t length) : jpeg_(std::make_unique<stbi__jpeg>()) {
        stbi__start_mem(&context_, data, static_cast<int>(length));
        jpeg_->s = &context_;
        context_.img_n = 0;  // nothing to free yet
        stbi__setup_jpeg(jpeg_.get());
        jpeg_->idct_block_kernel = idctBlock;
        for (auto& component : jpeg_->img_comp) {
            component.raw_data = nullptr;
            component.raw_coeff = nullptr;
            component.linebuf = nullptr;
        }
    }
    ~JpegDecoder() { stbi__cleanup_jpeg(jpeg_.get()); }
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    // Reads only the frame header, then rewinds: a wrong size costs no decoding memory.
    bool headerMatches(uint32_t width, uint32_t height) {
        if (!stbi__decode_jpeg_header(jpeg_.get(), STBI__SCAN_header)) return false;
        const bool matches =
            context_.img_x == width && context_.img_y == height && context_.img_n == 3;
        context_.img_n = 0;
        stbi__rewind(&context_);
        return matches;
    }

    bool decode(uint32_t width, uint32_t height) {
        if (!stbi__decode_jpeg_image(jpeg_.get())) return false;
        return context_.img_x == width && context_.img_y == height && context_.img_n == 3;
    }

    // Sets up each component's resampler the way stb's own loader does.
    bool prepareRows() {
        for (int k = 0; k < 3; ++k) {
            auto& component = jpeg_->img_comp[k];
            component.linebuf = static_cast<stbi_uc*>(stbi__malloc(context_.img_x + 3));
            if (!component.linebuf) {
                stbi__err("outofmem", "Out of memory");
                return false;
            }
            stbi__resample& r = resample_[k];
            r.hs = jpeg_->img_h_max / component.h;
            r.vs = jpeg_->img_v_max / component.v;
            r.ystep = r.vs >> 1;
            r.w_lores = (context_.img_x + r.hs - 1) / r.hs;
            r.ypos = 0;
            r.line0 = r.line1 = component.data;
            if (r.hs == 1 && r.vs == 1) {
                r.resample = resample_row_1;
            } else if (r.hs == 1 && r.vs == 2) {
                r.resample = stbi__resample_row_v_2;
            } else if (r.hs == 2 && r.vs == 1) {
                r.resample = resampleRowH2;
            } else if (r.hs == 2 && r.vs == 2) {
                r.resample = jpeg_->resample_row_hv_2_kernel;
            } else {
                r.resample = stbi__resample_row_generic;
            }
        }
        return true;
    }

    // The next row of the three components at full resolution.
    void nextRow(const uint8_t* rows[3]) {
        for (int k = 0; k < 3; ++k) {
            stbi__resample& r = resample_[k];
            const bool yBottom = r.ystep >= (r.vs >> 1);
            rows[k] = r.resample(jpeg_->img_comp[k].linebuf, yBottom ? r.line1 : r.line0,
                                 yBottom ? r.line0 : r.line1, r.w_lores, r.hs);
            if (++r.ystep >= r.vs) {
                r.ystep = 0;
                r.line0 = r.line1;
                if (++r.ypos < jpeg_->img_comp[k].y) r.line1 += jpeg_->img_comp[k].w2;
            }
        }
    }

    // An Adobe RGB image carries its colours unconverted; stb passes them through.
    bool componentsAreRgb() const {
        return jpeg_->rgb == 3 || (jpeg_->app14_color_transform == 0 && !jpeg_->jfif);
    }

  private:
    stbi__context context_{};
    std::unique_ptr<stbi__jpeg> jpeg_;
    stbi__resample resample_[3]{};
};

// stb 2.27 builds a Huffman table from its sixteen code counts without checking that they
// name at most 256 symbols, and then writes past the table. Every place where stb could
// find a DHT segment (an 0xFF 0xC4 pair anywhere: entropy-coded data stuffs its 0xFF bytes)
// is read the way stb reads it, and an image with such a table is refused.
bool huffmanTablesFit(const uint8_t* data, size_t length) {
    // Past the end stb reads zeros.
    auto byte = [&](size_t at) -> uint32_t { return at < length ? data[at] : 0; };
    for (size_t marker = 0; marker + 1 < length; ++marker) {
        if (data[marker] != 0xFF || data[marker + 1] != 0xC4) continue;
        size_t at = marker + 2;
        int64_t left = int64_t(byte(at) << 8 | byte(at + 1)) - 2;
        at += 2;
        while (left > 0 && at < length) {
            uint32_t symbols = 0;
            for (size_t i = 1; i <= 16; ++i) symbols += byte(at + i);
            if (symbols > 256) return false;
            left -= 17 + int64_t(symbols);
            at += 17 + symbols;
        }
    }
    return true;
}

bool argumentsUsable(const uint8_t* data, size_t length, uint32_t width, uint32_t height) {
    return data && length > 0 && length <= INT_MAX && width > 0 && height > 0 &&
           width <= kJpegMaximumDimension && height <= kJpegMaximumDimension &&
           huffmanTablesFit(data, length);
}

// Decodes the image and hands each full-resolution row of Y, Cb and Cr to `row`.
template <typename RowSink>
int decodeRows(const uint8_t* data, size_t length, uint32_t width, uint32_t height, RowSink&& row) {
    JpegDecoder decoder(data, length);
    if (!decoder.headerMatches(width, height)) return 0;
    if (!decoder.decode(width, height) || !decoder.prepareRows()) return 0;
    const bool rgb = decoder.componentsAreRgb();
    for (uint32_t j = 0; j < height; ++j) {
        const uint8_t* rows[3];
        decoder.nextRow(rows);
        row(j, rows, rgb);
    }
    return 1;
}

}  // namespace

int stbi_wrap_jpeg_decompress_to_rgb32(const uint8_t* data, size_t length, uint32_t width,
                                       uint32_t height, uint8_t* destination, size_t stride) {
    if (!argumentsUsable(data, length, width, height) || !destination ||
        stride < size_t{width} * 4) {
        return 0;
    }
    return decodeRows(data, length, width, height,
                      [&](uint32_t j, const uint8_t* rows[3], bool rgb) {
                          uint8_t* out = destination + j * stride;
                          if (!rgb) {
                              stbi_wrap__YCbCr_to_BGR_simd(out, rows[0], rows[1], rows[2],
                                                           static_cast<int>(width), 4);
                              return;
                          }
                          for (uint32_t i = 0; i < width; ++i, out += 4) {
                              out[0] = rows[2][i];
                              out[1] = rows[1][i];
                              out[2] = rows[0][i];
                              out[3] = 255;
                          }
                      });
}

int stbi_wrap_jpeg_decompress_to_yuv(const uint8_t* data, size_t length, uint32_t width,
                                     uint32_t height, uint8_t* yPlane, uint8_t* cbPlane,
                                     uint8_t* crPlane, size_t stride) {
    if (!argumentsUsable(data, length, width, height) || !yPlane || !cbPlane || !crPlane ||
        stride < width) {
        return 0;
    }
    return decodeRows(data, length, width, height, [&](uint32_t j, const uint8_t* rows[3], bool) {
        std::copy_n(rows[0], width, yPlane + j * stride);
        std::copy_n(rows[1], width, cbPlane + j * stride);
        std::copy_n(rows[2], width, crPlane + j * stride);
    });
}

void stbi_wrap__idct_simd(uint8_t* out, int outStride, int16_t data[64]) {
#if defined(STBI_SSE2) || defined(STBI_NEON)
    stbi__idct_simd(out, outStride, data);
#else
    stbi__idct_block(out, outStride, data);
#endif
}

void stbi_wrap__YCbCr_to_RGB_simd(uint8_t* out, const uint8_t* y, const uint8_t* cb,
                                  const uint8_t* cr, int count, int step) {
#if defined(STBI_SSE2) || defined(STBI_NEON)
    stbi__YCbCr_to_RGB_simd(out, y, cb, cr, count, step);
#else
    stbi__YCbCr_to_RGB_row(out, y, cb, cr, count, step);
#endif
}

// stb's converter with red and blue swapped: the same fixed-point arithmetic, so each
// pixel equals the RGB converter's with its first and third bytes exchanged.
void stbi_wrap__YCbCr_to_BGR_simd(uint8_t* out, const uint8_t* y, const uint8_t* pcb,
                                  const uint8_t* pcr, int count, int step) {
    int i = 0;
#ifdef STBI_SSE2
    if (step == 4) {
        const __m128i signflip = _mm_set1_epi8(-0x80);
        const __m128i crConst0 = _mm_set1_epi16(static_cast<short>(1.40200f * 4096.0f + 0.5f));
        const __m128i crConst1 = _mm_set1_epi16(-static_cast<short>(0.71414f * 4096.0f + 0.5f));
        const __m128i cbConst0 = _mm_set1_epi16(-static_cast<short>(0.34414f * 4096.0f + 0.5f));
        const __m128i cbConst1 = _mm_set1_epi16(static_cast<short>(1.77200f * 4096.0f + 0.5f));
        const __m128i yBias = _mm_set1_epi8(static_cast<char>(128));
        const __m128i alpha = _mm_set1_epi16(255);

        for (; i + 7 < count; i += 8) {
            const __m128i yBytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + i));
            const __m128i crBytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pcr + i));
            const __m128i cbBytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pcb + i));
            const __m128i crBiased = _mm_xor_si128(crBytes, signflip);
            const __m128i cbBiased = _mm_xor_si128(cbBytes, signflip);

            const __m128i yw = _mm_unpacklo_epi8(yBias, yBytes);
            const __m128i crw = _mm_unpacklo_epi8(_mm_setzero_si128(), crBiased);
            const __m128i cbw = _mm_unpacklo_epi8(_mm_setzero_si128(), cbBiased);

            const __m128i yws = _mm_srli_epi16(yw, 4);
            const __m128i cr0 = _mm_mulhi_epi16(crConst0, crw);
            const __m128i cb0 = _mm_mulhi_epi16(cbConst0, cbw);
            const __m128i cb1 = _mm_mulhi_epi16(cbw, cbConst1);
            const __m128i cr1 = _mm_mulhi_epi16(crw, crConst1);
            const __m128i rws = _mm_add_epi16(cr0, yws);
            const __m128i gwt = _mm_add_epi16(cb0, yws);
            const __m128i bws = _mm_add_epi16(yws, cb1);
            const __m128i gws = _mm_add_epi16(gwt, cr1);

            const __m128i rw = _mm_srai_epi16(rws, 4);
            const __m128i bw = _mm_srai_epi16(bws, 4);
            const __m128i gw = _mm_srai_epi16(gws, 4);

            // Blue first: the only difference from stb's routine.
            const __m128i brb = _mm_packus_epi16(bw, rw);
            const __m128i gxb = _mm_packus_epi16(gw, alpha);

            const __m128i t0 = _mm_unpacklo_epi8(brb, gxb);
            const __m128i t1 = _mm_unpackhi_epi8(brb, gxb);
            const __m128i o0 = _mm_unpacklo_epi16(t0, t1);
            const __m128i o1 = _mm_unpackhi_epi16(t0, t1);

            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 0), o0);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), o1);
            out += 32;
        }
    }
#endif
    for (; i < count; ++i) {
        const int yFixed = (y[i] << 20) + (1 << 19);
        const int cr = pcr[i] - 128;
        const int cb = pcb[i] - 128;
        int r = yFixed + cr * stbi__float2fixed(1.40200f);
        int g = yFixed + cr * -stbi__float2fixed(0.71414f) +
                ((cb * -stbi__float2fixed(0.34414f)) & 0xffff0000);
        int b = yFixed + cb * stbi__float2fixed(1.77200f);
        r >>= 20;
        g >>= 20;
        b >>= 20;
        if (static_cast<unsigned>(r) > 255) r = r < 0 ? 0 : 255;
        if (static_cast<unsigned>(g) > 255) g = g < 0 ? 0 : 255;
        if (static_cast<unsigned>(b) > 255) b = b < 0 ? 0 : 255;
        out[0] = static_cast<uint8_t>(b);
        out[1] = static_cast<uint8_t>(g);
        out[2] = static_cast<uint8_t>(r);
        out[3] = 255;
        out += step;
    }
}

}  // namespace velmora
