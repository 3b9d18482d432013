// The code writers against decoders written in the test from the code descriptions, and
// against fixed bit strings worked out by hand.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/adaptive/AdaptiveCodeWriter.h"
#include "tests/support/adaptive/AdaptiveTables.h"
#include "tests/support/adaptive/tests/TestBitReader.h"

using namespace adaptivetest;

namespace {

// Gives the bits as written, without the padding that bytes() adds, so expected strings can end in
// the middle of a byte.
std::string bitString(const AdaptiveBitWriter& w) {
    std::string s;
    for (uint8_t b : w.bits()) s += b ? '1' : '0';
    return s;
}

// Each call starts with an empty writer, so the string holds only what f wrote. An exception
// thrown by the code writer passes through, which lets EXPECT_THROW wrap the call.
template <typename F>
std::string written(F&& f) {
    AdaptiveBitWriter w;
    AdaptiveCodeWriter c(w);
    f(c);
    return bitString(w);
}

// The ranges follow one another: a 0 bit is 1, four bits below 15 give 2 to 16, and 15 is the
// escape to bytes. The top bit of the first two bytes says that another follows; the third uses
// all eight bits, so the largest run is 127 + 127 × 128 + 255 × 16384 + 17 = 4194320.
uint32_t readRun(TestBitReader& r) {
    if (!r.bit()) return 1;
    const uint32_t v = r.read(4);
    if (v < 15) return v + 2;
    const uint32_t b0 = r.read(8);
    if (b0 < 128) return b0 + 17;
    const uint32_t b1 = r.read(8);
    if (b1 < 128) return (b0 - 128) + b1 * 128 + 17;
    const uint32_t b2 = r.read(8);
    return (b0 - 128) + (b1 - 128) * 128 + b2 * 16384 + 17;
}

// The unary prefix picks the magnitude range: 1, then 2 to 3, 4 to 7, and from three ones on steps
// of eight, where prefix 3 gives 8 to 15 and prefix 38 gives 288 to 295. Zero returns early
// because it has no sign bit.
int readRice(TestBitReader& r) {
    const unsigned m = r.unary();
    int mag;
    if (m == 0) {
        if (!r.bit()) return 0;
        mag = 1;
    } else if (m == 1) {
        mag = 2 + static_cast<int>(r.read(1));
    } else if (m == 2) {
        mag = 4 + static_cast<int>(r.read(2));
    } else {
        mag = 8 * static_cast<int>(m) + static_cast<int>(r.read(3)) - 16;
    }
    return r.bit() ? -mag : mag;
}

// The level after the leading 1 bit.
int readLarge(TestBitReader& r, int position) {
    // Positions up to 5 use a flatter code: prefixes 0 to 3 cover 2 to 17 in fours, then eights
    // follow from 18, so prefix 32 ends at 249. Later positions cover 2 to 3, 4 to 7, then eights
    // from 8, so prefix 18 ends at 143. The caller must already have consumed the leading 1.
    const int m = static_cast<int>(r.unary());
    int mag;
    if (position <= 5) {
        mag = m <= 3 ? 4 * m + static_cast<int>(r.read(2)) + 2
                     : 8 * m + static_cast<int>(r.read(3)) - 14;
    } else if (m == 0) {
        mag = 2 + static_cast<int>(r.read(1));
    } else if (m == 1) {
        mag = 4 + static_cast<int>(r.read(2));
    } else {
        mag = 8 * m + static_cast<int>(r.read(3)) - 8;
    }
    return r.bit() ? -mag : mag;
}

}  // namespace

TEST(AdaptiveBitWriter, PacksMostSignificantBitFirstAndPadsWithZeros) {
    // The twelve-bit field crosses a byte border, and the 18 bits in total leave six zeros of
    // padding in the third byte.
    AdaptiveBitWriter w;
    w.writeBits(0b101, 3);
    w.writeBits(0xABC, 12);
    w.writeBit(true);
    w.writeBits(0b11, 2);
    EXPECT_EQ(w.bytes(), (std::vector<uint8_t>{0b10110101, 0b01111001, 0b11000000}));
}

TEST(AdaptiveBitWriter, RoundTripsThroughTheRefillingReader) {
    // Fields of every width the codec reads, at every alignment.
    AdaptiveBitWriter w;
    std::vector<std::pair<uint32_t, unsigned>> fields;
    uint32_t seed = 12345;
    for (int i = 0; i < 2000; ++i) {
        // A fixed linear congruential sequence, so a failure repeats. The width k is 1 to 20 and
        // the value is masked to k bits, so the comparison after reading is exact.
        seed = seed * 1103515245 + 12345;
        const unsigned k = 1 + (seed >> 8) % 20;
        const uint32_t v = (seed >> 3) & ((1u << k) - 1);
        fields.push_back({v, k});
        w.writeBits(v, k);
    }
    const auto bytes = w.bytes();
    TestBitReader r(bytes);
    // Reading in the same order with the same widths matters, as the stream holds no marks between
    // fields.
    for (auto [v, k] : fields) ASSERT_EQ(r.read(k), v);
    EXPECT_EQ(r.bytesLeft(), 0u);
}

TEST(AdaptiveBitWriter, HuffmanLookAheadIsPaddedIntoTheStream) {
    // EOB (1010) as the last code: the reader's 6-bit look-up must still find bytes.
    AdaptiveBitWriter w;
    AdaptiveCodeWriter c(w);
    // Six bits here and four for the end of block make 10, so a 6-bit look-up starting at bit 6
    // needs bits up to 12. Two bytes cover that, and the look-up sees 1010 followed by two padding
    // zeros.
    c.lumaCount(1);  // 6 bits
    c.huffmanSymbol(0x00);
    EXPECT_EQ(w.bitCount(), 10u);
    const auto bytes = w.bytes();
    ASSERT_EQ(bytes.size(), 2u);
    TestBitReader r(bytes);
    r.read(6);
    EXPECT_EQ(r.peek(6), 0b101000u);

    // A 16-bit code at the end is looked up over three levels: 18 bits.
    AdaptiveBitWriter w16;
    AdaptiveCodeWriter c16(w16);
    // The code itself would fit in two bytes; the third is there because the look-up spans 18
    // bits.
    c16.huffmanSymbol(0xFA);
    EXPECT_EQ(w16.bytes().size(), 3u);
}

TEST(AdaptiveBitWriter, ReaderFailsOnlyWhenNoByteIsLeft) {
    const std::vector<uint8_t> one = {0xFF};
    TestBitReader r(one);
    EXPECT_EQ(r.read(3), 7u);
    // 5 bits left, no byte: a read of 5 succeeds, a read of 6 fails.
    TestBitReader r2(one);
    r2.read(3);
    EXPECT_THROW(r2.read(6), TestBitReader::Exhausted);
    // A refill that runs out of bytes takes zero bits for the missing ones.
    const std::vector<uint8_t> five(5, 0xFF);
    // Of 40 bits, 29 are taken before the last read, so 11 ones remain. The 16-bit read appends
    // five zeros: 1111111111100000 is 0xFFE0.
    TestBitReader r3(five);
    r3.read(1);
    r3.read(16);
    r3.read(12);  // 3 bits and one byte left
    EXPECT_EQ(r3.read(16), 0xFFE0u);
}

TEST(AdaptiveCodes, RunLengthFormsAtTheirBoundaries) {
    struct Case {
        uint32_t n;
        RunForm form;
        const char* bits;
    };
    // Each pair of neighbours straddles a change of form, such as 16 and 17 or 144 and 145. For
    // 145 the bytes are 128 and 1: (128 - 128) + 1 × 128 + 17. The last two rows write 17 in
    // longer forms than it needs, with continuation bits set and zero payload.
    const Case cases[] = {
        {1, RunForm::Shortest, "0"},
        {2, RunForm::Shortest, "10000"},
        {16, RunForm::Shortest, "11110"},
        {17, RunForm::Shortest, "1111100000000"},
        {144, RunForm::Shortest, "1111101111111"},
        {145, RunForm::Shortest, "111111000000000000001"},
        {16400, RunForm::Shortest, "111111111111101111111"},
        {16401, RunForm::Shortest, "11111100000001000000000000001"},
        {4194320, RunForm::Shortest, "11111111111111111111111111111"},
        {17, RunForm::TwoByte, "111111000000000000000"},
        {17, RunForm::ThreeByte, "11111100000001000000000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(written([&](AdaptiveCodeWriter& w) { w.runLength(c.n, c.form); }), c.bits);
    }
    // Zero has no code, and 4194321 is one more than three bytes can express, so both must be
    // refused rather than cut.
    EXPECT_THROW(written([](AdaptiveCodeWriter& w) { w.runLength(0); }), std::invalid_argument);
    EXPECT_THROW(written([](AdaptiveCodeWriter& w) { w.runLength(4194321); }),
                 std::invalid_argument);
}

TEST(AdaptiveCodes, RunLengthsRoundTrip) {
    for (RunForm form : {RunForm::Shortest, RunForm::TwoByte, RunForm::ThreeByte}) {
        AdaptiveBitWriter w;
        AdaptiveCodeWriter c(w);
        std::vector<uint32_t> runs;
        // Steps of one up to 300 cross the borders at 17 and 145; the stride of 97 then reaches
        // past 16401, where the third byte begins. The next loop works down from the largest run.
        for (uint32_t n = 1; n < 20000; n += (n < 300 ? 1 : 97)) runs.push_back(n);
        for (uint32_t n = 4194320; n > 4194000; n -= 13) runs.push_back(n);
        for (uint32_t n : runs) c.runLength(n, form);
        const auto bytes = w.bytes();
        TestBitReader r(bytes);
        for (uint32_t n : runs) ASSERT_EQ(readRun(r), n);
    }
}

// Luma comes first, 0x81 as 10000001, then 63 as 111111 and 1 as 000001. A chroma of 64 would need
// a seventh bit and is refused.
TEST(AdaptiveCodes, ColourIsEightAndTwoSixBits) {
    EXPECT_EQ(written([](AdaptiveCodeWriter& w) {
                  w.colour({0x81, 0x3F, 0x01});
              }),
              "10000001111111000001");
    EXPECT_THROW(written([](AdaptiveCodeWriter& w) {
                     w.colour({0, 64, 0});
                 }),
                 std::invalid_argument);
}

TEST(AdaptiveCodes, RiceValues) {
    EXPECT_EQ(written([](AdaptiveCodeWriter& w) { w.rice(0); }), "00");
    EXPECT_EQ(written([](AdaptiveCodeWriter& w) { w.rice(1); }), "010");
    EXPECT_EQ(written([](AdaptiveCodeWriter& w) { w.rice(-1); }), "011");
    EXPECT_EQ(written([](AdaptiveCodeWriter& w) { w.rice(-3); }), "1011");
    EXPECT_EQ(written([](AdaptiveCodeWriter& w) { w.rice(7); }), "110110");
    EXPECT_EQ(written([](AdaptiveCodeWriter& w) { w.rice(8); }), "11100000");
    EXPECT_EQ(written([](AdaptiveCodeWriter& w) { w.rice(-16); }), "111100001");
    // 38 ones and the closing 0, three ones for the remainder 7, then the sign: 8 × 38 + 7 - 16 =
    // 295. 296 would need a 39th one.
    EXPECT_EQ(written([](AdaptiveCodeWriter& w) { w.rice(295); }),
              std::string(38, '1') + "0" + "111" + "0");
    EXPECT_THROW(written([](AdaptiveCodeWriter& w) { w.rice(296); }), std::invalid_argument);

    AdaptiveBitWriter w;
    AdaptiveCodeWriter c(w);
    // All values go into one stream without separators, so a code of the wrong length also spoils
    // the values after it.
    for (int v = -295; v <= 295; ++v) c.rice(v);
    const auto bytes = w.bytes();
    TestBitReader r(bytes);
    for (int v = -295; v <= 295; ++v) ASSERT_EQ(readRice(r), v);
}

TEST(AdaptiveCodes, LargeLevelsByPosition) {
    // After the leading 1 come the prefix, remainder and sign. Position 5 with -17 is 1, 1110, 11,
    // 1, and 18 is the first value with a three-bit remainder there, while position 6 reaches that
    // form at 8.
    EXPECT_EQ(written([](AdaptiveCodeWriter& w) { w.largeLevel(1, 2, false); }), "10000");
    EXPECT_EQ(written([](AdaptiveCodeWriter& w) { w.largeLevel(5, 17, true); }), "11110111");
    EXPECT_EQ(written([](AdaptiveCodeWriter& w) { w.largeLevel(5, 18, false); }), "1111100000");
    EXPECT_EQ(written([](AdaptiveCodeWriter& w) { w.largeLevel(6, 3, true); }), "1011");
    EXPECT_EQ(written([](AdaptiveCodeWriter& w) { w.largeLevel(63, 7, false); }), "110110");
    EXPECT_EQ(written([](AdaptiveCodeWriter& w) { w.largeLevel(6, 8, false); }), "11100000");
    EXPECT_THROW(written([](AdaptiveCodeWriter& w) { w.largeLevel(5, 250, false); }),
                 std::invalid_argument);
    EXPECT_THROW(written([](AdaptiveCodeWriter& w) { w.largeLevel(6, 144, false); }),
                 std::invalid_argument);
    // Magnitude 1 has no large code; smallLevel writes it.
    EXPECT_THROW(written([](AdaptiveCodeWriter& w) { w.largeLevel(6, 1, false); }),
                 std::invalid_argument);

    // The positions are both ends of both ranges, so a shifted limit between 5 and 6 shows up.
    // Every third magnitude is negative, which exercises the sign bit.
    for (int position : {1, 5, 6, 63}) {
        const int max = position <= 5 ? 249 : 143;
        AdaptiveBitWriter w;
        AdaptiveCodeWriter c(w);
        for (int m = 2; m <= max; ++m) c.largeLevel(position, m, m % 3 == 0);
        const auto bytes = w.bytes();
        TestBitReader r(bytes);
        for (int m = 2; m <= max; ++m) {
            // The leading 1 tells a large level from the other codes and has to be taken before
            // readLarge.
            ASSERT_TRUE(r.bit());
            ASSERT_EQ(readLarge(r, position), m % 3 == 0 ? -m : m) << "position " << position;
        }
    }
}

TEST(AdaptiveCodes, SmallLevelsSkipsAndEndOfBlock) {
    EXPECT_EQ(written([](AdaptiveCodeWriter& w) { w.smallLevel(0); }), "000");
    EXPECT_EQ(written([](AdaptiveCodeWriter& w) { w.smallLevel(1); }), "010");
    EXPECT_EQ(written([](AdaptiveCodeWriter& w) { w.smallLevel(-1); }), "011");
    EXPECT_EQ(written([](AdaptiveCodeWriter& w) { w.endOfBlock(); }), "0010");
    // After 0011, two bits give 3 to 5, and 11 moves on to three-bit groups starting from 6. A
    // group of 111 adds 7 and asks for another, so 13 is 6 + 7 + 0 and ends in an explicit 000,
    // and 20 is 6 + 7 + 7 + 0.
    EXPECT_EQ(written([](AdaptiveCodeWriter& w) { w.zeroRun(3); }), "001100");
    EXPECT_EQ(written([](AdaptiveCodeWriter& w) { w.zeroRun(5); }), "001110");
    EXPECT_EQ(written([](AdaptiveCodeWriter& w) { w.zeroRun(6); }), "001111000");
    EXPECT_EQ(written([](AdaptiveCodeWriter& w) { w.zeroRun(12); }), "001111110");
    EXPECT_EQ(written([](AdaptiveCodeWriter& w) { w.zeroRun(13); }), "001111111000");
    EXPECT_EQ(written([](AdaptiveCodeWriter& w) { w.zeroRun(20); }), "001111111111000");
}

TEST(AdaptiveCodes, PatternRowsThenPixelRows) {
    // Rows 0, 2 and 7 are full, so the first byte 10100001 marks them and only the other five rows
    // follow as pixels. With the second argument false even full rows are written out: 8 + 64
    // bits.
    const TwoColourPattern p = {0xFF, 0x81, 0xFF, 0, 0, 0, 0, 0xFF};
    EXPECT_EQ(written([&](AdaptiveCodeWriter& w) { w.pattern(p); }),
              "10100001"
              "10000001"
              "00000000"
              "00000000"
              "00000000"
              "00000000");
    EXPECT_EQ(written([&](AdaptiveCodeWriter& w) { w.pattern(p, false); }).size(), 8u + 64u);
}

TEST(AdaptiveCodes, ZigzagOrder) {
    const auto& z = zigzagOrder();
    const uint8_t head[] = {0, 1, 8, 16, 9, 2, 3, 10};
    const uint8_t tail[] = {61, 54, 47, 55, 62, 63};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(z[i], head[i]);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(z[58 + i], tail[i]);
    std::vector<bool> seen(64);
    // at() throws on an index above 63, and 64 distinct marks mean that the table is a permutation
    // with no position repeated or left out.
    for (uint8_t v : z) seen.at(v) = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 64);
}

TEST(AdaptiveCodes, StepRule) {
    // Magnitude 3: 6 at position 10 and 24 at 25 with T = 20; 24 at 5, 48 at 10 and 25 with T = 10.
    EXPECT_EQ(3 * lumaStep(10, 20), 6);
    // Two regimes apply: a threshold of 15 or more gives step 2 below it and 8 from it on, while a
    // smaller one gives 8 below and 16 from it on. The cases at 14 and 15 pin both the change of
    // regime and the change at the position itself.
    EXPECT_EQ(3 * lumaStep(25, 20), 24);
    EXPECT_EQ(3 * lumaStep(5, 10), 24);
    EXPECT_EQ(3 * lumaStep(10, 10), 48);
    EXPECT_EQ(3 * lumaStep(25, 10), 48);
    EXPECT_EQ(lumaStep(14, 15), 2);
    EXPECT_EQ(lumaStep(15, 15), 8);
    EXPECT_EQ(lumaStep(13, 14), 8);
    EXPECT_EQ(lumaStep(14, 14), 16);
    // With threshold 0 no position lies below it, so the step is 16 throughout.
    EXPECT_EQ(lumaStep(1, 0), 16);
}
