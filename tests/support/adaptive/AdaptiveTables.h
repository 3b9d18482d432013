// Fixed tables of Apple's adaptive DCT encoding (RFB encoding 1011), written out for the test
// encoder and its reference painter: zig-zag order, default quantisation tables, the JPEG
// luminance AC Huffman table and the step rule of the luma levels.
#pragma once

#include <array>
#include <cstdint>

namespace adaptivetest {

inline constexpr uint32_t kTileCacheSize = 65000;  // valid indices 1 … 64,999
inline constexpr int kMaxCoeffsCb = 20;
inline constexpr int kMaxCoeffsCr = 15;
inline constexpr uint32_t kMaxMessageLength = 100000000;
inline constexpr int32_t kEncodingNumber = 1011;

// Entry k: natural index (row × 8 + column) of the k-th coefficient in zig-zag order.
const std::array<uint8_t, 64>& zigzagOrder();

// Rows in natural order.
const std::array<uint8_t, 64>& defaultLumaQuantisation();
const std::array<uint8_t, 64>& defaultChromaQuantisation();

// The JPEG luminance AC table: counts of codes of lengths 1 … 16 and the 162 symbols.
const std::array<uint8_t, 16>& huffmanCodeCounts();
const std::array<uint8_t, 162>& huffmanSymbols();

struct HuffmanCode {
    uint16_t bits = 0;   // the code, right-aligned
    uint8_t length = 0;  // 0: the symbol has no code
};
// Canonical codes built from the two tables above, indexed by symbol (run << 4 | size).
const std::array<HuffmanCode, 256>& huffmanCodes();

// Quantiser step of luma AC position p (1 … 63) for threshold t.
inline int lumaStep(int position, int threshold) {
    if (threshold > 14) return position < threshold ? 2 : 8;
    return position < threshold ? 8 : 16;
}

}  // namespace adaptivetest
