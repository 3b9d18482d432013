#include "velmora/codecs/VncPackedIndexRows.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmora {

#if defined(__x86_64__)
namespace {

__attribute__((target("avx2"))) void expandAvx2(const uint8_t* indexes, uint64_t rowBytes,
                                                uint32_t width, uint32_t height, uint8_t* out,
                                                uint64_t bytesPerRow, uint32_t colour0,
                                                uint32_t colour1) {
    // Lane k takes bit 7 - k of the byte: the first pixel is the most significant bit.
    const __m256i bits = _mm256_setr_epi32(0x80, 0x40, 0x20, 0x10, 8, 4, 2, 1);
    const __m256i first = _mm256_set1_epi32(static_cast<int>(colour0));
    const __m256i second = _mm256_set1_epi32(static_cast<int>(colour1));
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* src = indexes + y * rowBytes;
        uint8_t* row = out + y * bytesPerRow;
        uint32_t x = 0;
        for (; x + 8 <= width; x += 8, ++src) {
            const __m256i byte = _mm256_set1_epi32(*src);
            const __m256i set = _mm256_cmpeq_epi32(_mm256_and_si256(byte, bits), bits);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + uint64_t(x) * 4),
                                _mm256_blendv_epi8(first, second, set));
        }
        for (uint32_t k = 0; x < width; ++x, ++k) {
            const uint32_t pixel = (*src >> (7 - k)) & 1 ? colour1 : colour0;
            std::memcpy(row + uint64_t(x) * 4, &pixel, 4);
        }
    }
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");

}  // namespace
#endif

bool VncExpandTwoColourRows32(const uint8_t* indexes, uint64_t rowBytes, uint32_t width,
                              uint32_t height, uint8_t* out, uint64_t bytesPerRow,
                              uint32_t colour0, uint32_t colour1) {
#if defined(__x86_64__)
    if (!kHasAvx2) return false;
    expandAvx2(indexes, rowBytes, width, height, out, bytesPerRow, colour0, colour1);
    return true;
#else
    (void)indexes, (void)rowBytes, (void)width, (void)height, (void)out, (void)bytesPerRow,
        (void)colour0, (void)colour1;
    return false;
#endif
}

}  // namespace velmora
