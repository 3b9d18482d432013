// The chroma AC Huffman codes against Table K.5 of ITU-T T.81 as printed (luminance AC): code
// length and code word for every run/size, EOB and ZRL.
#include <gtest/gtest.h>

#include "tests/support/adaptive/AdaptiveTables.h"

using namespace adaptivetest;

namespace {

// Compares the generated Huffman codes with a hand-entered copy of the table, then checks the code
// set as a whole. The first test goes from run and size to a symbol byte and matches length and
// bits, with the two symbols outside the grid checked by themselves. The second needs no table: it
// expands the codes to 16-bit patterns and counts how often each pattern is claimed.
struct Printed {
    uint8_t length;
    uint16_t code;
};

// Rows run 0 … F, columns size 1 … A.
const Printed kTableK5[16][10] = {
    {{2, 0x0000},
     {2, 0x0001},
     {3, 0x0004},
     {4, 0x000B},
     {5, 0x001A},
     {7, 0x0078},
     {8, 0x00F8},
     {10, 0x03F6},
     {16, 0xFF82},
     {16, 0xFF83}},
    {{4, 0x000C},
     {5, 0x001B},
     {7, 0x0079},
     {9, 0x01F6},
     {11, 0x07F6},
     {16, 0xFF84},
     {16, 0xFF85},
     {16, 0xFF86},
     {16, 0xFF87},
     {16, 0xFF88}},
    {{5, 0x001C},
     {8, 0x00F9},
     {10, 0x03F7},
     {12, 0x0FF4},
     {16, 0xFF89},
     {16, 0xFF8A},
     {16, 0xFF8B},
     {16, 0xFF8C},
     {16, 0xFF8D},
     {16, 0xFF8E}},
    {{6, 0x003A},
     {9, 0x01F7},
     {12, 0x0FF5},
     {16, 0xFF8F},
     {16, 0xFF90},
     {16, 0xFF91},
     {16, 0xFF92},
     {16, 0xFF93},
     {16, 0xFF94},
     {16, 0xFF95}},
    {{6, 0x003B},
     {10, 0x03F8},
     {16, 0xFF96},
     {16, 0xFF97},
     {16, 0xFF98},
     {16, 0xFF99},
     {16, 0xFF9A},
     {16, 0xFF9B},
     {16, 0xFF9C},
     {16, 0xFF9D}},
    {{7, 0x007A},
     {11, 0x07F7},
     {16, 0xFF9E},
     {16, 0xFF9F},
     {16, 0xFFA0},
     {16, 0xFFA1},
     {16, 0xFFA2},
     {16, 0xFFA3},
     {16, 0xFFA4},
     {16, 0xFFA5}},
    {{7, 0x007B},
     {12, 0x0FF6},
     {16, 0xFFA6},
     {16, 0xFFA7},
     {16, 0xFFA8},
     {16, 0xFFA9},
     {16, 0xFFAA},
     {16, 0xFFAB},
     {16, 0xFFAC},
     {16, 0xFFAD}},
    {{8, 0x00FA},
     {12, 0x0FF7},
     {16, 0xFFAE},
     {16, 0xFFAF},
     {16, 0xFFB0},
     {16, 0xFFB1},
     {16, 0xFFB2},
     {16, 0xFFB3},
     {16, 0xFFB4},
     {16, 0xFFB5}},
    {{9, 0x01F8},
     {15, 0x7FC0},
     {16, 0xFFB6},
     {16, 0xFFB7},
     {16, 0xFFB8},
     {16, 0xFFB9},
     {16, 0xFFBA},
     {16, 0xFFBB},
     {16, 0xFFBC},
     {16, 0xFFBD}},
    {{9, 0x01F9},
     {16, 0xFFBE},
     {16, 0xFFBF},
     {16, 0xFFC0},
     {16, 0xFFC1},
     {16, 0xFFC2},
     {16, 0xFFC3},
     {16, 0xFFC4},
     {16, 0xFFC5},
     {16, 0xFFC6}},
    {{9, 0x01FA},
     {16, 0xFFC7},
     {16, 0xFFC8},
     {16, 0xFFC9},
     {16, 0xFFCA},
     {16, 0xFFCB},
     {16, 0xFFCC},
     {16, 0xFFCD},
     {16, 0xFFCE},
     {16, 0xFFCF}},
    {{10, 0x03F9},
     {16, 0xFFD0},
     {16, 0xFFD1},
     {16, 0xFFD2},
     {16, 0xFFD3},
     {16, 0xFFD4},
     {16, 0xFFD5},
     {16, 0xFFD6},
     {16, 0xFFD7},
     {16, 0xFFD8}},
    {{10, 0x03FA},
     {16, 0xFFD9},
     {16, 0xFFDA},
     {16, 0xFFDB},
     {16, 0xFFDC},
     {16, 0xFFDD},
     {16, 0xFFDE},
     {16, 0xFFDF},
     {16, 0xFFE0},
     {16, 0xFFE1}},
    {{11, 0x07F8},
     {16, 0xFFE2},
     {16, 0xFFE3},
     {16, 0xFFE4},
     {16, 0xFFE5},
     {16, 0xFFE6},
     {16, 0xFFE7},
     {16, 0xFFE8},
     {16, 0xFFE9},
     {16, 0xFFEA}},
    {{16, 0xFFEB},
     {16, 0xFFEC},
     {16, 0xFFED},
     {16, 0xFFEE},
     {16, 0xFFEF},
     {16, 0xFFF0},
     {16, 0xFFF1},
     {16, 0xFFF2},
     {16, 0xFFF3},
     {16, 0xFFF4}},
    {{16, 0xFFF5},
     {16, 0xFFF6},
     {16, 0xFFF7},
     {16, 0xFFF8},
     {16, 0xFFF9},
     {16, 0xFFFA},
     {16, 0xFFFB},
     {16, 0xFFFC},
     {16, 0xFFFD},
     {16, 0xFFFE}},
};

}  // namespace

// Works in both directions: the listed symbols must have the printed codes, and the count at the
// end shows that no other symbol has one.
TEST(AdaptiveHuffman, CanonicalCodesMatchTableK5ForAll162Symbols) {
    const auto& codes = huffmanCodes();
    int symbols = 0;
    for (int run = 0; run < 16; ++run) {
        for (int size = 1; size <= 10; ++size) {
            // The run goes in the high four bits and the size in the low four: run 2, size 3 is
            // 0x23 and is compared with row 2, column 2, a 10-bit 0x03F7.
            const int s = run << 4 | size;
            SCOPED_TRACE(s);
            EXPECT_EQ(codes[s].length, kTableK5[run][size - 1].length);
            EXPECT_EQ(codes[s].bits, kTableK5[run][size - 1].code);
            ++symbols;
        }
    }
    // Size 0 has no column in the grid, so the two symbols that use it are checked here: 16 × 10 +
    // 2 = 162.
    EXPECT_EQ(codes[0x00].length, 4);  // EOB 1010
    EXPECT_EQ(codes[0x00].bits, 0b1010);
    EXPECT_EQ(codes[0xF0].length, 11);  // ZRL 11111111001
    EXPECT_EQ(codes[0xF0].bits, 0b11111111001);
    symbols += 2;
    EXPECT_EQ(symbols, 162);
    int coded = 0;
    // Length 0 marks a symbol without a code. A stray extra code would pass the loop above but
    // raise this count.
    for (const auto& c : codes) coded += c.length != 0;
    EXPECT_EQ(coded, 162);
}

TEST(AdaptiveHuffman, CodesArePrefixFreeAndLeaveOnlyAllOnesUnused) {
    // Kraft sum in units of 2^-16: every 16-bit pattern but 0xFFFF starts exactly one code.
    std::vector<int> starts(1 << 16);
    for (const auto& c : huffmanCodes()) {
        // A zero length would otherwise shift by 16 and claim all 65,536 patterns.
        if (!c.length) continue;
        // Left-aligns the code in 16 bits, giving the lowest pattern that begins with it: the
        // 4-bit 1010 becomes 0xA000.
        const uint32_t first = static_cast<uint32_t>(c.bits) << (16 - c.length);
        // The free low bits take all values, so a 4-bit code claims 4,096 patterns, 0xA000 to
        // 0xAFFF for 1010.
        for (uint32_t i = 0; i < (1u << (16 - c.length)); ++i) ++starts[first + i];
    }
    // A count of 2 would mean that one code is a prefix of another, and 0 that a pattern decodes
    // to nothing. ASSERT stops at the first bad pattern instead of reporting thousands.
    for (uint32_t v = 0; v < 0xFFFF; ++v) ASSERT_EQ(starts[v], 1) << v;
    // The last code in the table is 0xFFFE, so sixteen ones match no symbol; the BadHuffman
    // mutation test looks for exactly that run.
    EXPECT_EQ(starts[0xFFFF], 0);
}
