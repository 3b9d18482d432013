// Helpers for hand-worked adaptive DCT messages: bit strings written out in the tests become
// bytes, and expected pixels are computed here from the colour formula, never by the codec.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace adaptive_vectors {

using Bytes = std::vector<uint8_t>;

// "0 101 0" → 0b01010000: the bits most significant first, spaces ignored, zero-padded.
inline Bytes bits(std::string_view text) {
    Bytes out;
    int used = 8;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '|') continue;
        if (used == 8) {
            out.push_back(0);
            used = 0;
        }
        if (c == '1') out.back() |= uint8_t(0x80 >> used);
        ++used;
    }
    return out;
}

// `value` as `count` bits, most significant first.
inline std::string binary(uint32_t value, int count) {
    std::string s;
    for (int i = count - 1; i >= 0; --i) s += (value >> i) & 1 ? '1' : '0';
    return s;
}

// An update: kind 0, thresholds A and B, the data-area offset behind the command bytes.
inline Bytes kind0(uint8_t a, uint8_t b, std::string_view commandBits, std::string_view dataBits) {
    const Bytes commands = bits(commandBits);
    const Bytes data = bits(dataBits);
    const uint32_t offset = uint32_t(6 + commands.size());
    Bytes message = {0, a, b, uint8_t(offset >> 16), uint8_t(offset >> 8), uint8_t(offset)};
    message.insert(message.end(), commands.begin(), commands.end());
    message.insert(message.end(), data.begin(), data.end());
    return message;
}

// A refinement: kind 1 with the chroma-red and chroma-blue counts.
inline Bytes kind1(uint8_t crCount, uint8_t cbCount, std::string_view bitText) {
    Bytes message = {1, crCount, cbCount};
    const Bytes body = bits(bitText);
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

// A 6-bit chroma value widened to 8 bits.
inline uint8_t widen6(uint32_t v) {
    return uint8_t(v * 4 + v / 16);
}

// The JFIF conversion in the fixed-point form of stb_image (12 fractional bits for the
// factors, rounding at bit 19), as the frame buffer's 32-bit word B | G << 8 | R << 16 |
// 255 << 24.
inline uint32_t pixel(int y, int cb, int cr) {
    auto fixed = [](float x) { return int(x * 4096.0f + 0.5f) << 8; };
    const int yFixed = (y << 20) + (1 << 19);
    cr -= 128;
    cb -= 128;
    int r = yFixed + cr * fixed(1.40200f);
    int g = int(unsigned(yFixed + cr * -fixed(0.71414f)) +
                (unsigned(cb * -fixed(0.34414f)) & 0xffff0000u));
    int b = yFixed + cb * fixed(1.77200f);
    auto clamp = [](int v) { return uint32_t(std::min(255, std::max(0, v >> 20))); };
    return clamp(b) | clamp(g) << 8 | clamp(r) << 16 | 0xFF000000u;
}

// A colour of the data area: Y 8 bits, Cb and Cr 6 bits each.
struct Ycc20 {
    uint32_t y, cb, cr;
    std::string bits() const { return binary(y, 8) + binary(cb, 6) + binary(cr, 6); }
    uint32_t expected() const { return pixel(int(y), widen6(cb), widen6(cr)); }
};

inline constexpr uint32_t kWhite = 0xFFFFFFFF;
inline constexpr uint32_t kBlack = 0;  // the pattern's 0 bits: black with a zero top byte

}  // namespace adaptive_vectors
