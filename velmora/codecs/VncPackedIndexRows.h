// Rows of packed palette indexes (1, 2 or 4 bits each, most significant first, as ZRLE's
// packed palettes and Tight's two-colour rows send them) expanded to pixels. The palette is
// turned once into a table of what each half-byte of indexes becomes, so that a row costs
// two copies per index byte instead of a shift, a mask and a look-up per pixel.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>

namespace velmora {

// Rows of one-bit indexes as 32-bit pixels, eight pixels a store, where the processor has
// AVX2; false, with nothing written, where it has not.
bool VncExpandTwoColourRows32(const uint8_t* indexes, uint64_t rowBytes, uint32_t width,
                              uint32_t height, uint8_t* out, uint64_t bytesPerRow, uint32_t colour0,
                              uint32_t colour1);

// The first index of `height` rows of `bits`-bit indexes (2 or 4) that is not below `size`,
// if any. Rows whose bits are all pixels are checked eight bytes at a time: a tile without
// such an index, nearly every tile, costs a few operations a word.
std::optional<uint32_t> VncFirstPackedIndexBeyond(const uint8_t* indexes, uint64_t rowBytes,
                                                  uint32_t width, uint32_t height, uint32_t bits,
                                                  uint32_t size);

template <uint32_t Bits, typename Out>
class VncPackedIndexRows {
    static_assert(Bits == 1 || Bits == 2 || Bits == 4);

  public:
    static constexpr uint32_t kPerNibble = 4 / Bits;
    static constexpr uint32_t kPerByte = 8 / Bits;

    // `palette` has an entry for every index the bits can hold (1 << Bits of them).
    void setPalette(const Out* palette) {
        for (uint32_t n = 0; n < 16; ++n)
            for (uint32_t k = 0; k < kPerNibble; ++k)
                nibbles_[n].pixels[k] = palette[(n >> (4 - Bits * (k + 1))) & ((1u << Bits) - 1)];
    }

    // One row of `width` pixels from its (width * Bits + 7) / 8 index bytes.
    void expand(const uint8_t* indexes, uint32_t width, uint8_t* row) const {
        uint32_t x = 0;
        for (; x + kPerByte <= width; x += kPerByte, ++indexes, row += sizeof(Nibble) * 2) {
            const uint32_t byte = *indexes;
            std::memcpy(row, &nibbles_[byte >> 4], sizeof(Nibble));
            std::memcpy(row + sizeof(Nibble), &nibbles_[byte & 15], sizeof(Nibble));
        }
        if (x == width) return;
        const uint32_t byte = *indexes;
        for (uint32_t k = 0; x < width; ++x, ++k, row += sizeof(Out)) {
            const Nibble& half = nibbles_[k < kPerNibble ? byte >> 4 : byte & 15];
            std::memcpy(row, &half.pixels[k % kPerNibble], sizeof(Out));
        }
    }

  private:
    struct Nibble {
        Out pixels[kPerNibble];
    };
    Nibble nibbles_[16];
};

}  // namespace velmora
