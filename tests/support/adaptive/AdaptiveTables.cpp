/*
 * Builds each lookup table once, on the first call of its accessor, and hands out a reference to a
 * function-local static that lives until the program ends. The quantisation tables and the Huffman
 * counts and symbols are literals; the zig-zag order and the code table are computed. The code
 * table's initialiser calls the accessors for counts and symbols, so callers need no set-up order.
 */
#include "tests/support/adaptive/AdaptiveTables.h"

#include <cstddef>

namespace adaptivetest {

const std::array<uint8_t, 64>& zigzagOrder() {
    static const std::array<uint8_t, 64> order = [] {
        std::array<uint8_t, 64> o{};
        int k = 0;
        // Walk the 15 anti-diagonals; even ones run bottom-left to top-right.
        for (int d = 0; d < 15; ++d) {
            for (int i = 0; i <= d; ++i) {
                int row = (d % 2 == 0) ? d - i : i;
                int col = d - row;
                // Diagonals past the seventh leave the 8×8 square, so those cells are skipped
                // without advancing k; exactly 64 cells remain. The order starts 0, 1, 8, 16, 9,
                // 2.
                if (row < 8 && col < 8) o[k++] = static_cast<uint8_t>(row * 8 + col);
            }
        }
        return o;
    }();
    return order;
}

// Index by natural position, not by zig-zag rank: rank 3 maps to index 16, whose entry is 13,
// while entry 3 is 14. The table isn't symmetric, so swapping rows and columns changes results.
const std::array<uint8_t, 64>& defaultLumaQuantisation() {
    static const std::array<uint8_t, 64> table = {
        16, 11, 11, 14, 24, 22, 24, 33,  //
        11, 12, 11, 11, 26, 18, 19, 23,  //
        13, 13, 14, 24, 20, 21, 22, 28,  //
        13, 17, 14, 21, 23, 25, 34, 34,  //
        17, 22, 18, 25, 31, 32, 34, 44,  //
        24, 20, 17, 27, 35, 40, 44, 54,  //
        30, 35, 28, 30, 34, 44, 54, 64,  //
        35, 30, 33, 38, 45, 55, 65, 75,
    };
    return table;
}

// Symmetric about the diagonal, so a row/column swap shows up only with the luma table.
const std::array<uint8_t, 64>& defaultChromaQuantisation() {
    static const std::array<uint8_t, 64> table = {
        19, 19, 24, 47, 76, 99, 99, 99,  //
        19, 21, 26, 66, 99, 99, 99, 99,  //
        24, 26, 56, 99, 99, 99, 99, 99,  //
        47, 66, 99, 99, 99, 99, 99, 99,  //
        76, 99, 99, 99, 99, 99, 99, 99,  //
        99, 99, 99, 99, 99, 99, 99, 99,  //
        99, 99, 99, 99, 99, 99, 99, 99,  //
        99, 99, 99, 99, 99, 99, 99, 99,
    };
    return table;
}

// The counts add up to 162 and must keep matching the symbol list, because huffmanCodes() takes
// that many symbols without a bounds check.
const std::array<uint8_t, 16>& huffmanCodeCounts() {
    static const std::array<uint8_t, 16> counts = {0, 2, 1, 3, 3, 2, 4, 3,
                                                   5, 5, 4, 4, 0, 0, 1, 125};
    return counts;
}

// Order matters: symbols are listed by increasing code length, so moving one gives it another
// code.
const std::array<uint8_t, 162>& huffmanSymbols() {
    static const std::array<uint8_t, 162> symbols = {
        0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
        0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
        0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
        0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
        0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
        0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
        0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
        0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
        0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
        0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
        0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
    };
    return symbols;
}

const std::array<HuffmanCode, 256>& huffmanCodes() {
    static const std::array<HuffmanCode, 256> codes = [] {
        std::array<HuffmanCode, 256> table{};
        uint32_t code = 0;
        std::size_t next = 0;
        // Canonical assignment: by increasing length, consecutive within a length.
        for (int length = 1; length <= 16; ++length) {
            for (int i = 0; i < huffmanCodeCounts()[length - 1]; ++i) {
                // Symbols not listed, such as 0x10, keep length 0.
                table[huffmanSymbols()[next++]] = {static_cast<uint16_t>(code),
                                                   static_cast<uint8_t>(length)};
                ++code;
            }
            // Appending a zero bit keeps codes prefix-free: length 2 uses 00 and 01, the next
            // value 10 becomes 100 for symbol 0x03, and length 4 starts at 1010 for symbol 0x00.
            code <<= 1;
        }
        return table;
    }();
    return codes;
}

}  // namespace adaptivetest
