// The one place that compiles stb_image. Only its JPEG decoder is built, everything of it
// is static, and its symbols stay out of the library's exports; the adapter calls the
// decoder's internal steps so that it can check the image size before decoding, write
// straight into the caller's rows and skip stb's own RGB(A) output buffer.
#include "velmora/jpeg/JpegAdapter.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace velmora {
namespace {

// stb allocates each image's planes afresh and frees them when the image is done. A session
// decodes hundreds of JPEG rectangles a second, and glibc hands such freed planes back to
// the kernel (an madvise that flushes every core's TLB) and faults them in again for the
// next image: a quarter of a new process's decoding time on a terminal in Tight JPEG. The
// blocks of one image are kept on its thread for the next one instead, up to a bound.
class KeptBlocks {
  public:
    ~KeptBlocks() {
        for (uint32_t i = 0; i < count_; ++i) std::free(blocks_[i]);
    }

    void* allocate(size_t size) {
        // The smallest kept block that holds it and is not much larger.
        uint32_t best = count_;
        for (uint32_t i = 0; i < count_; ++i) {
            const size_t capacity = blocks_[i]->capacity;
            if (capacity >= size && capacity / 2 <= size + kSmallBlock &&
                (best == count_ || capacity < blocks_[best]->capacity))
                best = i;
        }
        if (best < count_) {
            Header* block = blocks_[best];
            keptBytes_ -= block->capacity;
            blocks_[best] = blocks_[--count_];
            return block + 1;
        }
        if (size > SIZE_MAX - sizeof(Header)) return nullptr;
        auto* block = static_cast<Header*>(std::malloc(sizeof(Header) + size));
        if (!block) return nullptr;
        block->capacity = size;
        return block + 1;
    }

    void release(void* memory) {
        if (!memory) return;
        Header* block = header(memory);
        if (count_ == kMaxBlocks || block->capacity > kMaxKeptBytes - keptBytes_) {
            std::free(block);
            return;
        }
        keptBytes_ += block->capacity;
        blocks_[count_++] = block;
    }

  private:
    // Keeps what follows it on malloc's alignment.
    struct alignas(alignof(std::max_align_t)) Header {
        size_t capacity;
    };
    static Header* header(void* memory) { return static_cast<Header*>(memory) - 1; }

    // An image's three planes and three row buffers, with room for a progressive image's
    // coefficients; a full-HD screen's planes at most (a larger image's decoding outweighs
    // what its planes cost the kernel).
    static constexpr uint32_t kMaxBlocks = 12;
    static constexpr size_t kMaxKeptBytes = 8 << 20;
    static constexpr size_t kSmallBlock = 4096;

    Header* blocks_[kMaxBlocks] = {};
    uint32_t count_ = 0;
    size_t keptBytes_ = 0;
};

thread_local KeptBlocks keptBlocks;

void* jpegAllocate(size_t size) {
    return keptBlocks.allocate(size);
}
void jpegFree(void* memory) {
    keptBlocks.release(memory);
}

}  // namespace
}  // namespace velmora

#define STBI_MALLOC(size) ::velmora::jpegAllocate(size)
// stb's JPEG decoder never grows a block, but stb wants all three or none: were it ever
// to, it would fail as on running out of memory.
#define STBI_REALLOC(memory, size) nullptr
#define STBI_FREE(memory) ::velmora::jpegFree(memory)

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_MAX_DIMENSIONS 16384

#pragma GCC visibility push(hidden)
#include "velmora/jpeg/StbImage.h"
#pragma GCC visibility pop

#ifdef STBI_SSE2
#include <immintrin.h>
#endif

static_assert(STBI_MAX_DIMENSIONS == velmora::kJpegMaximumDimension);

namespace velmora {

namespace {

#ifdef STBI_SSE2
bool haveAvx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

// The AVX2 kernels below are only called when the processor has it (haveAvx2).
#define VELMORA_AVX2 __attribute__((target("avx2")))

// Halves of two blocks' rows: the first block's in the lower 128 bits.
VELMORA_AVX2 inline __m256i loadPair(const short* first, const short* second) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(second)), 1);
}

VELMORA_AVX2 inline __m256i constantPair(int x, int y) {
    return _mm256_setr_epi16(short(x), short(y), short(x), short(y), short(x), short(y), short(x),
                             short(y), short(x), short(y), short(x), short(y), short(x), short(y),
                             short(x), short(y));
}

// 32-bit lanes of the low and high halves of 16-bit lanes.
struct Wide {
    __m256i l, h;
};

VELMORA_AVX2 inline Wide widen(__m256i in) {
    return {_mm256_srai_epi32(_mm256_unpacklo_epi16(_mm256_setzero_si256(), in), 4),
            _mm256_srai_epi32(_mm256_unpackhi_epi16(_mm256_setzero_si256(), in), 4)};
}

VELMORA_AVX2 inline void rotate(__m256i x, __m256i y, __m256i c0, __m256i c1, Wide& out0,
                                Wide& out1) {
    const __m256i lo = _mm256_unpacklo_epi16(x, y), hi = _mm256_unpackhi_epi16(x, y);
    out0 = {_mm256_madd_epi16(lo, c0), _mm256_madd_epi16(hi, c0)};
    out1 = {_mm256_madd_epi16(lo, c1), _mm256_madd_epi16(hi, c1)};
}

VELMORA_AVX2 inline Wide add(Wide x, Wide y) {
    return {_mm256_add_epi32(x.l, y.l), _mm256_add_epi32(x.h, y.h)};
}

VELMORA_AVX2 inline Wide sub(Wide x, Wide y) {
    return {_mm256_sub_epi32(x.l, y.l), _mm256_sub_epi32(x.h, y.h)};
}

template <int Shift>
VELMORA_AVX2 inline void butterfly(Wide x, Wide y, __m256i bias, __m256i& out0, __m256i& out1) {
    const Wide biased{_mm256_add_epi32(x.l, bias), _mm256_add_epi32(x.h, bias)};
    const Wide sum = add(biased, y), dif = sub(biased, y);
    out0 = _mm256_packs_epi32(_mm256_srai_epi32(sum.l, Shift), _mm256_srai_epi32(sum.h, Shift));
    out1 = _mm256_packs_epi32(_mm256_srai_epi32(dif.l, Shift), _mm256_srai_epi32(dif.h, Shift));
}

// One 1-D pass of stb's transform over the eight rows.
template <int Shift>
VELMORA_AVX2 inline void idctPass(__m256i row[8], __m256i bias) {
    const __m256i rot0_0 =
        constantPair(stbi__f2f(0.5411961f), stbi__f2f(0.5411961f) + stbi__f2f(-1.847759065f));
    const __m256i rot0_1 =
        constantPair(stbi__f2f(0.5411961f) + stbi__f2f(0.765366865f), stbi__f2f(0.5411961f));
    const __m256i rot1_0 =
        constantPair(stbi__f2f(1.175875602f) + stbi__f2f(-0.899976223f), stbi__f2f(1.175875602f));
    const __m256i rot1_1 =
        constantPair(stbi__f2f(1.175875602f), stbi__f2f(1.175875602f) + stbi__f2f(-2.562915447f));
    const __m256i rot2_0 =
        constantPair(stbi__f2f(-1.961570560f) + stbi__f2f(0.298631336f), stbi__f2f(-1.961570560f));
    const __m256i rot2_1 =
        constantPair(stbi__f2f(-1.961570560f), stbi__f2f(-1.961570560f) + stbi__f2f(3.072711026f));
    const __m256i rot3_0 =
        constantPair(stbi__f2f(-0.390180644f) + stbi__f2f(2.053119869f), stbi__f2f(-0.390180644f));
    const __m256i rot3_1 =
        constantPair(stbi__f2f(-0.390180644f), stbi__f2f(-0.390180644f) + stbi__f2f(1.501321110f));
    // Even part.
    Wide t2e, t3e;
    rotate(row[2], row[6], rot0_0, rot0_1, t2e, t3e);
    const Wide t0e = widen(_mm256_add_epi16(row[0], row[4]));
    const Wide t1e = widen(_mm256_sub_epi16(row[0], row[4]));
    const Wide x0 = add(t0e, t3e), x3 = sub(t0e, t3e);
    const Wide x1 = add(t1e, t2e), x2 = sub(t1e, t2e);
    // Odd part.
    Wide y0o, y2o, y1o, y3o, y4o, y5o;
    rotate(row[7], row[3], rot2_0, rot2_1, y0o, y2o);
    rotate(row[5], row[1], rot3_0, rot3_1, y1o, y3o);
    rotate(_mm256_add_epi16(row[1], row[7]), _mm256_add_epi16(row[3], row[5]), rot1_0, rot1_1, y4o,
           y5o);
    const Wide x4 = add(y0o, y4o), x5 = add(y1o, y5o);
    const Wide x6 = add(y2o, y5o), x7 = add(y3o, y4o);
    butterfly<Shift>(x0, x7, bias, row[0], row[7]);
    butterfly<Shift>(x1, x6, bias, row[1], row[6]);
    butterfly<Shift>(x2, x5, bias, row[2], row[5]);
    butterfly<Shift>(x3, x4, bias, row[3], row[4]);
}

VELMORA_AVX2 inline void interleave16(__m256i& x, __m256i& y) {
    const __m256i t = x;
    x = _mm256_unpacklo_epi16(x, y);
    y = _mm256_unpackhi_epi16(t, y);
}

VELMORA_AVX2 inline void interleave8(__m256i& x, __m256i& y) {
    const __m256i t = x;
    x = _mm256_unpacklo_epi8(x, y);
    y = _mm256_unpackhi_epi8(t, y);
}

// stb's SSE2 inverse DCT on two blocks at once, one in each 128-bit half: every step of it
// stays within its half, so each block gets exactly stb's samples.
VELMORA_AVX2 void idctPair(stbi_uc* outA, int strideA, const short* a, stbi_uc* outB, int strideB,
                           const short* b) {
    __m256i row[8];
    for (int i = 0; i < 8; ++i) row[i] = loadPair(a + i * 8, b + i * 8);

    idctPass<10>(row, _mm256_set1_epi32(512));  // columns
    interleave16(row[0], row[4]);
    interleave16(row[1], row[5]);
    interleave16(row[2], row[6]);
    interleave16(row[3], row[7]);
    interleave16(row[0], row[2]);
    interleave16(row[1], row[3]);
    interleave16(row[4], row[6]);
    interleave16(row[5], row[7]);
    interleave16(row[0], row[1]);
    interleave16(row[2], row[3]);
    interleave16(row[4], row[5]);
    interleave16(row[6], row[7]);
    idctPass<17>(row, _mm256_set1_epi32(65536 + (128 << 17)));  // rows

    __m256i p0 = _mm256_packus_epi16(row[0], row[1]);
    __m256i p1 = _mm256_packus_epi16(row[2], row[3]);
    __m256i p2 = _mm256_packus_epi16(row[4], row[5]);
    __m256i p3 = _mm256_packus_epi16(row[6], row[7]);
    interleave8(p0, p2);
    interleave8(p1, p3);
    interleave8(p0, p1);
    interleave8(p2, p3);
    interleave8(p0, p2);
    interleave8(p1, p3);
    // Each of p0, p2, p1, p3 holds two rows of each block, in that order.
    const __m256i rows[4] = {p0, p2, p1, p3};
    for (int i = 0; i < 4; ++i) {
        const __m128i first = _mm256_castsi256_si128(rows[i]);
        const __m128i second = _mm256_extracti128_si256(rows[i], 1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(outA + (2 * i) * strideA), first);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(outA + (2 * i + 1) * strideA),
                         _mm_unpackhi_epi64(first, first));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(outB + (2 * i) * strideB), second);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(outB + (2 * i + 1) * strideB),
                         _mm_unpackhi_epi64(second, second));
    }
}

// Bytes 0-7 of a 16-byte load to the lower half, 8-15 to the upper one.
VELMORA_AVX2 inline __m256i spreadHalves(const uint8_t* at) {
    return _mm256_permute4x64_epi64(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))), 0x50);
}

// stbi_wrap__YCbCr_to_BGR_simd's eight-pixel step on sixteen pixels: pixels 0-7 in the
// lower half and 8-15 in the upper one, each half computed as the SSE2 step computes it.
VELMORA_AVX2 int yCbCrToBgrAvx2(uint8_t* out, const uint8_t* y, const uint8_t* pcb,
                                const uint8_t* pcr, int count) {
    const __m256i signflip = _mm256_set1_epi8(-0x80);
    const __m256i crConst0 = _mm256_set1_epi16(static_cast<short>(1.40200f * 4096.0f + 0.5f));
    const __m256i crConst1 = _mm256_set1_epi16(-static_cast<short>(0.71414f * 4096.0f + 0.5f));
    const __m256i cbConst0 = _mm256_set1_epi16(-static_cast<short>(0.34414f * 4096.0f + 0.5f));
    const __m256i cbConst1 = _mm256_set1_epi16(static_cast<short>(1.77200f * 4096.0f + 0.5f));
    const __m256i yBias = _mm256_set1_epi8(static_cast<char>(128));
    const __m256i alpha = _mm256_set1_epi16(255);
    int i = 0;
    for (; i + 15 < count; i += 16) {
        const __m256i crBiased = _mm256_xor_si256(spreadHalves(pcr + i), signflip);
        const __m256i cbBiased = _mm256_xor_si256(spreadHalves(pcb + i), signflip);
        const __m256i yw = _mm256_unpacklo_epi8(yBias, spreadHalves(y + i));
        const __m256i crw = _mm256_unpacklo_epi8(_mm256_setzero_si256(), crBiased);
        const __m256i cbw = _mm256_unpacklo_epi8(_mm256_setzero_si256(), cbBiased);

        const __m256i yws = _mm256_srli_epi16(yw, 4);
        const __m256i cr0 = _mm256_mulhi_epi16(crConst0, crw);
        const __m256i cb0 = _mm256_mulhi_epi16(cbConst0, cbw);
        const __m256i cb1 = _mm256_mulhi_epi16(cbw, cbConst1);
        const __m256i cr1 = _mm256_mulhi_epi16(crw, crConst1);
        const __m256i rws = _mm256_add_epi16(cr0, yws);
        const __m256i gwt = _mm256_add_epi16(cb0, yws);
        const __m256i bws = _mm256_add_epi16(yws, cb1);
        const __m256i gws = _mm256_add_epi16(gwt, cr1);

        const __m256i rw = _mm256_srai_epi16(rws, 4);
        const __m256i bw = _mm256_srai_epi16(bws, 4);
        const __m256i gw = _mm256_srai_epi16(gws, 4);

        const __m256i brb = _mm256_packus_epi16(bw, rw);
        const __m256i gxb = _mm256_packus_epi16(gw, alpha);
        const __m256i t0 = _mm256_unpacklo_epi8(brb, gxb);
        const __m256i t1 = _mm256_unpackhi_epi8(brb, gxb);
        const __m256i o0 = _mm256_unpacklo_epi16(t0, t1);  // pixels 0-3 | 8-11
        const __m256i o1 = _mm256_unpackhi_epi16(t0, t1);  // pixels 4-7 | 12-15
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                            _mm256_permute2x128_si256(o0, o1, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32),
                            _mm256_permute2x128_si256(o0, o1, 0x31));
        out += 64;
    }
    return i;
}

VELMORA_AVX2 inline __m256i widenBytes(const stbi_uc* at) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
}

// resampleRowH2's inner samples sixteen at a time; answers where it stopped. Each output
// pair (even, odd) is built as one 16-bit word, low byte first.
VELMORA_AVX2 int resampleRowH2Avx2(stbi_uc* out, const stbi_uc* in, int w) {
    const __m256i two = _mm256_set1_epi16(2);
    int i = 1;
    for (; i + 17 <= w; i += 16) {  // reads in[i - 1] to in[i + 16]
        const __m256i current = widenBytes(in + i);
        const __m256i n =
            _mm256_add_epi16(_mm256_add_epi16(current, _mm256_slli_epi16(current, 1)), two);
        const __m256i even = _mm256_srli_epi16(_mm256_add_epi16(n, widenBytes(in + i - 1)), 2);
        const __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(n, widenBytes(in + i + 1)), 2);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * 2),
                            _mm256_or_si256(even, _mm256_slli_epi16(odd, 8)));
    }
    return i;
}

// A block that waits for a second one, so that the two go through idctPair together. The
// decoder writes no sample that it reads back before the image is complete, so the
// transform may come later; JpegDecoder flushes the block that is left at the end.
struct PendingBlock {
    stbi_uc* out = nullptr;
    int stride = 0;
    alignas(16) short data[64];
};
// Initial-exec: the general model costs a call per block to find it.
__attribute__((tls_model("initial-exec"))) thread_local PendingBlock pendingBlock;

void flushPendingBlock() {
    if (pendingBlock.out) stbi__idct_simd(pendingBlock.out, pendingBlock.stride, pendingBlock.data);
    pendingBlock.out = nullptr;
}
#endif

// The inverse DCT of a block whose coefficients are all zero but the first: every sample is
// (DC + 1028) >> 3, clamped, as stb's transform gives it.
inline void fillBlock(stbi_uc* out, int stride, short dc) {
    const uint64_t value = uint64_t(std::clamp((int(dc) + 1028) >> 3, 0, 255));
    const uint64_t eight = value * 0x0101010101010101u;
    for (int row = 0; row < 8; ++row) std::memcpy(out + row * stride, &eight, 8);
}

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
#if defined(STBI_SSE2)
        if (haveAvx2()) {
            PendingBlock& pending = pendingBlock;
            if (pending.out) {
                idctPair(pending.out, pending.stride, pending.data, out, stride, data);
                pending.out = nullptr;
            } else {
                std::memcpy(pending.data, data, sizeof pending.data);
                pending.stride = stride;
                pending.out = out;
            }
            return;
        }
        stbi__idct_simd(out, stride, data);
#elif defined(STBI_NEON)
        stbi__idct_simd(out, stride, data);
#else
        stbi__idct_block(out, stride, data);
#endif
        return;
    }
    fillBlock(out, stride, data[0]);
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
        int i = haveAvx2() ? resampleRowH2Avx2(out, in, w) : 1;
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

// Baseline scans -------------------------------------------------------------------------
//
// stb's block decoder refills a 32-bit buffer a byte at a time and looks up every code,
// end-of-block included, with a call through its general Huffman decoder. This one keeps 64
// bits, takes seven or eight bytes with one load wherever the next eight hold no 0xFF, and
// finds each AC code with its run and value in one table. It reads the bits that stb's reader
// reads and decodes the same coefficients: near a 0xFF it goes byte by byte as
// stbi__grow_buffer_unsafe does (0xFF 0x00 is a data byte, fill bytes are skipped, anything
// else is a marker that ends the scan's data, and past the end of the input come zeros).
// Progressive scans stay with stb.

// The scan's bits, most significant first. Below the `count` valid bits the buffer holds
// either zeros or the next bytes of the input that a later refill puts there again, so a
// lookup may see past the valid bits; a code longer than what is left drives `count` below
// zero, and the block fails.
struct ScanBits {
    const uint8_t* at;
    const uint8_t* end;
    uint64_t buffer = 0;
    int count = 0;
    bool markerSeen = false;
    uint8_t marker = STBI__MARKER_none;

    // Any byte of `word` is 0xFF.
    static bool hasFF(uint64_t word) {
        const uint64_t inverse = ~word;
        return ((inverse - 0x0101010101010101u) & ~inverse & 0x8080808080808080u) != 0;
    }

    uint8_t nextByte() { return at < end ? *at++ : 0; }

    // stbi__grow_buffer_unsafe, up to 57 bits.
    __attribute__((noinline)) void refillBytes() {
        while (count <= 56 && !markerSeen) {
            uint32_t b = nextByte();
            if (b == 0xFF) {
                uint32_t c = nextByte();
                while (c == 0xFF) c = nextByte();
                if (c != 0) {
                    marker = uint8_t(c);
                    markerSeen = true;
                    return;
                }
            }
            buffer |= uint64_t(b) << (56 - count);
            count += 8;
        }
    }
};

// stb's search over the codes longer than its fast table's; -1 for none.
int slowSymbol(const stbi__huffman& h, uint64_t buffer, int& length) {
    const uint32_t top = uint32_t(buffer >> 48);
    int k = FAST_BITS + 1;
    while (k <= 16 && top >= h.maxcode[k]) ++k;
    if (k > 16) return -1;
    length = k;
    return h.values[(int((buffer >> (64 - k)) & stbi__bmask[k]) + h.delta[k]) & 255];
}

// The codes of one Huffman table by their first kBits bits. An entry is a whole step of the
// block decoder (code and value bits together: a coefficient with the zeros before it, an AC
// run of sixteen zeros or end of block, a DC difference), or a code alone (its value bits
// follow past kBits), or nothing (a longer code, found by slowSymbol).
class HuffmanLookup {
  public:
    static constexpr int kBits = 10;
    // value << 16 | run << 8 | flags | bits taken
    static constexpr int32_t kStep = 1 << 5, kSymbol = 1 << 6;
    // The run that ends a block: past the last coefficient from anywhere, and further than
    // any other step can go, so that an end of block first stands out (decodeBlock).
    static constexpr int kEndOfBlock = 128;

    void build(const stbi__huffman& h, bool ac) {
        table = &h;
        std::fill(std::begin(entries_), std::end(entries_), 0);
        for (int i = 0; i < 256 && h.size[i]; ++i) {
            const int length = h.size[i];
            if (length > kBits) break;  // sizes ascend
            const int symbol = h.values[i];
            const int magnitude = symbol & 15;
            const int run = ac ? (magnitude ? symbol >> 4 : symbol == 0xF0 ? 15 : kEndOfBlock) : 0;
            const uint32_t first = uint32_t(h.code[i]) << (kBits - length);
            const uint32_t n = 1u << (kBits - length);
            for (uint32_t j = 0; j < n; ++j) {
                const uint32_t bits = first + j;
                if ((!ac && symbol > 15) || length + magnitude > kBits) {
                    entries_[bits] = symbol << 8 | kSymbol | length;
                    continue;
                }
                int value = 0;
                if (magnitude) {
                    value = int(bits >> (kBits - length - magnitude)) & ((1 << magnitude) - 1);
                    if (value < (1 << (magnitude - 1))) value += 1 - (1 << magnitude);
                }
                entries_[bits] =
                    int32_t(uint32_t(value) << 16) | run << 8 | kStep | (length + magnitude);
            }
        }
    }
    int32_t operator[](uint64_t buffer) const { return entries_[buffer >> (64 - kBits)]; }

    const stbi__huffman* table = nullptr;

  private:
    int32_t entries_[1 << kBits];
};

// The lookups of the last scans on this thread. Tight rectangles from one server carry the
// same Huffman tables image after image, so most scans find theirs here (by code lengths and
// symbols) instead of building them again.
struct LookupCache {
    struct Entry {
        bool ac = false;
        uint64_t scan = 0;  // the last scan that used it; 0: empty
        stbi_uc size[257];
        stbi_uc values[256];
        HuffmanLookup lookup;
    };
    // A scan uses at most four DC and four AC tables, so one of eight is always free to
    // replace without taking away a lookup that the scan holds.
    Entry entries[8];
    uint64_t scan = 0;

    const HuffmanLookup& find(const stbi__huffman& h, bool ac) {
        Entry* oldest = &entries[0];
        for (Entry& entry : entries) {
            if (entry.scan && entry.ac == ac &&
                std::memcmp(entry.size, h.size, sizeof h.size) == 0 &&
                std::memcmp(entry.values, h.values, sizeof h.values) == 0) {
                entry.scan = scan;
                entry.lookup.table = &h;
                return entry.lookup;
            }
            if (entry.scan < oldest->scan) oldest = &entry;
        }
        oldest->ac = ac;
        oldest->scan = scan;
        std::memcpy(oldest->size, h.size, sizeof h.size);
        std::memcpy(oldest->values, h.values, sizeof h.values);
        oldest->lookup.build(h, ac);
        return oldest->lookup;
    }
};

LookupCache& lookupCache() {
    thread_local std::unique_ptr<LookupCache> cache;
    if (!cache) cache = std::make_unique<LookupCache>();
    return *cache;
}

// stbi__jpeg_dezigzag with room for a run to end of block from any position: the places past
// the last coefficient all take the last one, as in stb's table.
const std::array<uint8_t, 64 + HuffmanLookup::kEndOfBlock + 1> kDezigzag = [] {
    std::array<uint8_t, 64 + HuffmanLookup::kEndOfBlock + 1> table{};
    for (size_t i = 0; i < table.size(); ++i) table[i] = i < 64 ? stbi__jpeg_dezigzag[i] : 63;
    return table;
}();

// stbi__jpeg_decode_block on ScanBits, with the bit buffer in registers. Answers whether the
// block has AC coefficients: without, its inverse DCT is a flat fill.
__attribute__((always_inline)) inline bool decodeBlock(ScanBits& bits, short data[64],
                                                       const HuffmanLookup& dcTable,
                                                       const HuffmanLookup& ac, int& dcPredictor,
                                                       const stbi__uint16* dequant, bool& hasAc) {
    uint64_t buffer = bits.buffer;
    int count = bits.count;
    // Every step below takes at most 16 + 15 bits.
    auto ensure32 = [&]() __attribute__((always_inline)) {
        if (count >= 32) return true;
        if (count < 0) return false;
        if (!bits.markerSeen && bits.end - bits.at >= 8) {
            uint64_t word;
            std::memcpy(&word, bits.at, 8);
            if (!ScanBits::hasFF(word)) {
                buffer |= __builtin_bswap64(word) >> count;
                bits.at += (63 - count) >> 3;
                count |= 56;
                return true;
            }
        }
        bits.buffer = buffer;
        bits.count = count;
        bits.refillBytes();
        buffer = bits.buffer;
        count = bits.count;
        return true;
    };
    auto skip = [&](int n) __attribute__((always_inline)) {
        buffer <<= n;
        count -= n;
    };
    // The next n bits (1 to 15) as a signed value: JPEG's receive and extend.
    auto extend = [&](int n) __attribute__((always_inline)) {
        const int value = int(buffer >> (64 - n));
        skip(n);
        return value < (1 << (n - 1)) ? value - (1 << n) + 1 : value;
    };
    auto fail = [&](const char* why) {
        bits.buffer = buffer;
        bits.count = count;
        return stbi__err(why, "Corrupt JPEG");
    };
    // A code that the lookup does not finish: its symbol, or -1.
    auto symbol = [&](const HuffmanLookup& lookup, int32_t entry) {
        if (entry & HuffmanLookup::kSymbol) {
            skip(entry & 31);
            return (entry >> 8) & 255;
        }
        int length = 0;
        const int rs = slowSymbol(*lookup.table, buffer, length);
        skip(length);
        return rs;
    };

    if (!ensure32()) return fail("short scan");
#ifdef STBI_SSE2
    // Stores of its own: as a loop, the compiler makes this a string store, slow to start.
    __m128i* const rows = reinterpret_cast<__m128i*>(data);
    const __m128i zero = _mm_setzero_si128();
    _mm_store_si128(rows + 0, zero);
    _mm_store_si128(rows + 1, zero);
    _mm_store_si128(rows + 2, zero);
    _mm_store_si128(rows + 3, zero);
    _mm_store_si128(rows + 4, zero);
    _mm_store_si128(rows + 5, zero);
    _mm_store_si128(rows + 6, zero);
    _mm_store_si128(rows + 7, zero);
#else
    std::memset(data, 0, 64 * sizeof(short));
#endif
    int dc = dcPredictor;
    if (const int32_t entry = dcTable[buffer]; entry & HuffmanLookup::kStep) {
        skip(entry & 31);
        dc += entry >> 16;
    } else {
        const int t = symbol(dcTable, entry);
        if (t < 0 || t > 15) return fail("bad huffman code");
        if (t) dc += extend(t);
    }
    // Within 16 bits, as the block decoders' checks keep it.
    if (dc < -32768 || dc > 32767) return fail("bad delta");
    dcPredictor = dc;
    data[0] = short(dc * dequant[0]);

    int k = 1;
    do {
        if (!ensure32()) return fail("short scan");
        const int32_t entry = ac[buffer];
        if (entry & HuffmanLookup::kStep) {
            k += (entry >> 8) & 255;
            skip(entry & 31);
            const unsigned zig = kDezigzag[k++];
            data[zig] = short((entry >> 16) * dequant[zig]);
            continue;
        }
        const int rs = symbol(ac, entry);
        if (rs < 0) return fail("bad huffman code");
        const int s = rs & 15;
        if (s == 0) {
            if (rs != 0xF0) break;  // end of block
            k += 16;
        } else {
            k += rs >> 4;
            const unsigned zig = kDezigzag[k++];
            data[zig] = short(extend(s) * dequant[zig]);
        }
    } while (k < 64);
    // An end of block first leaves k at 1, or at kEndOfBlock + 2 from the lookup; every other
    // way out ends below 64 + 16 + 1, or above kEndOfBlock + 2.
    hasAc = k != 1 && k != HuffmanLookup::kEndOfBlock + 2;
    bits.buffer = buffer;
    bits.count = count;
    if (count < 0) return stbi__err("short scan", "Corrupt JPEG");
    return true;
}

// stbi__parse_entropy_coded_data for a baseline scan. Leaves the input where the scan's data
// ended and the marker found there, if any, as stb's reader does.
int decodeBaselineScan(stbi__jpeg* z) {
    stbi__jpeg_reset(z);
    LookupCache& cache = lookupCache();
    ++cache.scan;
    const HuffmanLookup* dc[4] = {};
    const HuffmanLookup* ac[4] = {};
    for (int k = 0; k < z->scan_n; ++k) {
        const auto& component = z->img_comp[z->order[k]];
        if (!dc[component.hd]) dc[component.hd] = &cache.find(z->huff_dc[component.hd], false);
        if (!ac[component.ha]) ac[component.ha] = &cache.find(z->huff_ac[component.ha], true);
    }
    ScanBits bits{z->s->img_buffer, z->s->img_buffer_end};
    // Blocks with AC coefficients go through the inverse DCT in pairs where the processor has
    // AVX2: one waits in its half of `blocks` while the next is decoded into the other.
    alignas(16) short blocks[2][64];
    int current = 0;
#ifdef STBI_SSE2
    stbi_uc* waiting = nullptr;
    int waitingStride = 0;
    const bool pairs = haveAvx2();
#endif
    auto block = [&](int n, stbi_uc* out) {
        auto& component = z->img_comp[n];
        short* data = blocks[current];
        bool hasAc;
        if (!decodeBlock(bits, data, *dc[component.hd], *ac[component.ha], component.dc_pred,
                         z->dequant[component.tq], hasAc)) {
            return false;
        }
        if (!hasAc) {
            fillBlock(out, component.w2, data[0]);
            return true;
        }
#ifdef STBI_SSE2
        if (pairs) {
            if (waiting) {
                idctPair(waiting, waitingStride, blocks[current ^ 1], out, component.w2, data);
                waiting = nullptr;
            } else {
                waiting = out;
                waitingStride = component.w2;
                current ^= 1;
            }
            return true;
        }
#endif
        idctBlock(out, component.w2, data);
        return true;
    };
    // After each restart interval: its marker, or the end of the scan. Another marker before
    // the last block ends the scan short, which fails (stb would show the blocks it never
    // decoded as whatever memory held before).
    auto restart = [&]() {
        if (--z->todo > 0) return true;
        if (bits.count >= 0) bits.refillBytes();
        if (!STBI__RESTART(bits.marker)) return false;
        stbi__jpeg_reset(z);
        bits = ScanBits{bits.at, bits.end};
        return true;
    };
    auto finish = [&](int result) {
#ifdef STBI_SSE2
        if (waiting) stbi__idct_simd(waiting, waitingStride, blocks[current ^ 1]);
#endif
        z->s->img_buffer = const_cast<stbi_uc*>(bits.at);
        z->marker = bits.markerSeen ? bits.marker : STBI__MARKER_none;
        return result;
    };
    if (z->scan_n == 1) {
        const int n = z->order[0];
        const int w = (z->img_comp[n].x + 7) >> 3;
        const int h = (z->img_comp[n].y + 7) >> 3;
        for (int j = 0; j < h; ++j) {
            for (int i = 0; i < w; ++i) {
                if (!block(n, z->img_comp[n].data + z->img_comp[n].w2 * j * 8 + i * 8))
                    return finish(0);
                if (!restart()) return finish(j == h - 1 && i == w - 1);
            }
        }
        return finish(1);
    }
    for (int j = 0; j < z->img_mcu_y; ++j) {
        for (int i = 0; i < z->img_mcu_x; ++i) {
            for (int k = 0; k < z->scan_n; ++k) {
                const int n = z->order[k];
                const auto& component = z->img_comp[n];
                for (int y = 0; y < component.v; ++y) {
                    for (int x = 0; x < component.h; ++x) {
                        const int x2 = (i * component.h + x) * 8;
                        const int y2 = (j * component.v + y) * 8;
                        if (!block(n, component.data + component.w2 * y2 + x2)) return finish(0);
                    }
                }
            }
            if (!restart()) return finish(j == z->img_mcu_y - 1 && i == z->img_mcu_x - 1);
        }
    }
    return finish(1);
}

// stbi__decode_jpeg_image with baseline scans decoded above.
int decodeJpegImage(stbi__jpeg* j) {
    for (int m = 0; m < 4; m++) {
        j->img_comp[m].raw_data = nullptr;
        j->img_comp[m].raw_coeff = nullptr;
    }
    j->restart_interval = 0;
    if (!stbi__decode_jpeg_header(j, STBI__SCAN_load)) return 0;
    int m = stbi__get_marker(j);
    while (!stbi__EOI(m)) {
        if (stbi__SOS(m)) {
            if (!stbi__process_scan_header(j)) return 0;
            if (!(j->progressive ? stbi__parse_entropy_coded_data(j) : decodeBaselineScan(j)))
                return 0;
            if (j->marker == STBI__MARKER_none) {
                // As stb: the next 0xFF, and what follows it, is taken for a marker.
                while (!stbi__at_eof(j->s)) {
                    const int x = stbi__get8(j->s);
                    if (x == 255) {
                        j->marker = stbi__get8(j->s);
                        break;
                    }
                }
            }
        } else if (stbi__DNL(m)) {
            const int length = stbi__get16be(j->s);
            const stbi__uint32 lines = stbi__get16be(j->s);
            if (length != 4) return stbi__err("bad DNL len", "Corrupt JPEG");
            if (lines != j->s->img_y) return stbi__err("bad DNL height", "Corrupt JPEG");
        } else {
            if (!stbi__process_marker(j, m)) return 0;
        }
        m = stbi__get_marker(j);
    }
    if (j->progressive) stbi__jpeg_finish(j);
    return 1;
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
        const bool decoded = decodeJpegImage(jpeg_.get());
#ifdef STBI_SSE2
        // Also on failure: the block's destination goes with this decoder.
        flushPendingBlock();
#endif
        if (!decoded) return false;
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
        const void* found = std::memchr(data + marker, 0xFF, length - 1 - marker);
        if (!found) break;
        marker = size_t(static_cast<const uint8_t*>(found) - data);
        if (data[marker + 1] != 0xC4) continue;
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
    if (step == 4 && haveAvx2()) {
        i = yCbCrToBgrAvx2(out, y, pcb, pcr, count);
        out += i * 4;
    }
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
