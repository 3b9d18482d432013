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

namespace {

constexpr uint64_t kEachByte = 0x0101010101010101ull;

// Whether up to eight bytes of index bits hold an index not below `size`: 2 bits with a size
// of 3 (the only packed palette short of its 2-bit slots; a field of 3 has both bits set), or
// 4 bits, where a field n is not below `size` when n + 16 - size reaches 16, which each byte
// holds without a carry into the next. Bytes beyond the ones given are zero: indexes 0, below
// any palette with a colour.
bool hasIndexBeyond(uint64_t word, uint32_t bits, uint32_t size) {
    if (bits == 2) return (word & (word >> 1) & (0x55 * kEachByte)) != 0;
    const uint64_t raise = (16 - size) * kEachByte;
    const uint64_t low = word & (0x0F * kEachByte), high = (word >> 4) & (0x0F * kEachByte);
    return (((low + raise) | (high + raise)) & (0x10 * kEachByte)) != 0;
}

}  // namespace

std::optional<uint32_t> VncFirstPackedIndexBeyond(const uint8_t* indexes, uint64_t rowBytes,
                                                  uint32_t width, uint32_t height, uint32_t bits,
                                                  uint32_t size) {
    if ((bits != 2 && bits != 4) || size >= (1u << bits)) return std::nullopt;
    const bool byBytes = bits == 4 || size == 3;
    if (byBytes && uint64_t(width) * bits == rowBytes * 8) {
        // No padding bits: the rows are one run of indexes.
        const uint64_t total = rowBytes * height;
        uint64_t i = 0;
        bool found = false;
        for (; i + 8 <= total && !found; i += 8) {
            uint64_t word;
            std::memcpy(&word, indexes + i, sizeof word);
            found = hasIndexBeyond(word, bits, size);
        }
        for (; i < total && !found; ++i) found = hasIndexBeyond(indexes[i], bits, size);
        if (!found) return std::nullopt;
    }
    const uint32_t perByte = 8 / bits, mask = (1u << bits) - 1;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* src = indexes + y * rowBytes;
        for (uint32_t x = 0; x < width; x += perByte) {
            const uint32_t byte = src[x / perByte];
            if (byBytes && x + perByte <= width && !hasIndexBeyond(byte, bits, size)) continue;
            for (uint32_t k = 0; k < perByte && x + k < width; ++k) {
                const uint32_t index = (byte >> (8 - bits * (k + 1))) & mask;
                if (index >= size) return index;
            }
        }
    }
    return std::nullopt;
}

bool VncExpandTwoColourRows32(const uint8_t* indexes, uint64_t rowBytes, uint32_t width,
                              uint32_t height, uint8_t* out, uint64_t bytesPerRow, uint32_t colour0,
                              uint32_t colour1) {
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
