/*
 * Carries an Adler-32 over a buffer: a, the running sum of the bytes, sits in the low 16 bits and
 * b, the sum of the successive values of a, in the high 16. With AVX2, whole 32-byte blocks go
 * through vectors and the remaining 0 to 31 bytes through the byte loop; otherwise the byte loop
 * takes everything. Both paths take and return the same packed form, so one can continue the
 * other's sums.
 */
#include "velmora/zlib/VncAdler32.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace velmora {

namespace {

constexpr uint32_t kBase = 65521;
// The most bytes before the sums must be reduced for 32 bits not to overflow.
constexpr size_t kMaxRun = 5552;

uint32_t adler32Bytes(uint32_t adler, const uint8_t* data, size_t length) {
    uint32_t a = adler & 0xFFFF, b = adler >> 16;
    while (length > 0) {
        size_t run = std::min(length, kMaxRun);
        length -= run;
        // b adds the a that already includes this byte: from adler 1, the single byte 97 gives a =
        // 98 and b = 98, packed as 0x00620062.
        while (run-- > 0) {
            a += *data++;
            b += a;
        }
        a %= kBase;
        b %= kBase;
    }
    return b << 16 | a;
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) uint64_t sumLanes(__m256i v) {
    const __m128i half = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    uint32_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), half);
    return uint64_t(lanes[0]) + lanes[1] + lanes[2] + lanes[3];
}

// Over blocks of 32 bytes d[0..31]: a grows by their sum, b by 32 times the a before the
// block plus the sum of (32 - i) · d[i].
__attribute__((target("avx2"))) uint32_t adler32Avx2(uint32_t adler, const uint8_t* data,
                                                     size_t length) {
    uint64_t a = adler & 0xFFFF, b = adler >> 16;
    const __m256i weights =
        _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                         13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    while (length >= 32) {
        // Few enough blocks that no 32-bit lane overflows.
        const size_t blocks = std::min(length / 32, kMaxRun / 32);
        length -= blocks * 32;
        __m256i sums = zero, sumsBefore = zero, weighted = zero;
        for (size_t i = 0; i < blocks; ++i, data += 32) {
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
            // Must run before sums takes this block in: it collects the byte sums as they stood at
            // each block's start, which b counts 32 times per block.
            sumsBefore = _mm256_add_epi32(sumsBefore, sums);
            sums = _mm256_add_epi32(sums, _mm256_sad_epu8(bytes, zero));
            // The largest pair, 255 · 32 + 255 · 31 = 16065, fits a signed 16-bit lane, so maddubs
            // never saturates.
            weighted = _mm256_add_epi32(
                weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
        }
        b = (b + 32 * blocks * a + 32 * sumLanes(sumsBefore) + sumLanes(weighted)) % kBase;
        a = (a + sumLanes(sums)) % kBase;
    }
    return adler32Bytes(uint32_t(b << 16 | a), data, length);
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

uint32_t VncAdler32(uint32_t adler, const uint8_t* data, size_t length) {
#if defined(__x86_64__) || defined(__i386__)
    if (kHasAvx2) return adler32Avx2(adler, data, length);
#endif
    return adler32Bytes(adler, data, length);
}

}  // namespace velmora
