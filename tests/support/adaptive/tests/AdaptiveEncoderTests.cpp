// Fixed vectors worked out by hand from the code tables: program → exact bytes, and the
// pixels the painter computes for them.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/support/adaptive/AdaptiveEncoder.h"
#include "tests/support/adaptive/AdaptivePainter.h"

namespace adaptive_encoder_tests {

using namespace adaptivetest;

namespace {

using Bytes = std::vector<uint8_t>;

Kind0Box box(Kind0Code code) {
    Kind0Box b;
    b.code = code;
    return b;
}

// The AC levels keep their defaults, so a test can add just the ones it needs to the returned box.
Kind0Box dcTile(int16_t y, int16_t cb = 0, int16_t cr = 0) {
    Kind0Box b = box(Kind0Code::Dct);
    b.dct.dcY = y;
    b.dct.dcCb = cb;
    b.dct.dcCr = cr;
    return b;
}

// With both thresholds left at 0 the luma step is 16 at every position.
Rectangle update(Rect r, std::vector<Kind0Box> boxes, uint8_t a = 0, uint8_t b = 0) {
    Kind0Update u;
    u.thresholdA = a;
    u.thresholdB = b;
    u.boxes = std::move(boxes);
    return {r, u};
}

void expectBox(const AdaptiveModel& m, uint32_t left, uint32_t top, uint32_t pixel) {
    for (uint32_t y = top; y < top + 8; ++y) {
        for (uint32_t x = left; x < left + 8; ++x) ASSERT_EQ(m.pixel(x, y), pixel) << x << "," << y;
    }
}

}  // namespace

// The length prefix counts 7 bytes: six of header and one command byte. The header's last byte,
// also 7, is the offset at which the data area begins, which here is the end of the message.
TEST(AdaptiveEncoder, OneWhiteBoxIsASingleZeroCommandByte) {
    AdaptiveModel m(64, 64, 64, 64);
    const Rectangle r = update({0, 0, 8, 8}, {box(Kind0Code::White)});
    // Skipped bit, code 000, run 1 (bit 0): one zero byte; empty data area.
    EXPECT_EQ(AdaptiveEncoder().encodeFramed(m, r), (Bytes{0, 0, 0, 7, 0, 0, 0, 0, 0, 7, 0}));
    EXPECT_EQ(AdaptivePainter::paint(m, r).status, PaintStatus::Ok);
    expectBox(m, 0, 0, 0xFFFFFFFF);
    // The pixel just right of the box must keep its initial zero.
    EXPECT_EQ(m.pixel(8, 0), 0u);
    EXPECT_EQ(m.map[0].generation, 1);
}

TEST(AdaptiveEncoder, DcOnlyTile) {
    AdaptiveModel m(64, 64, 64, 64);
    const Rectangle r = update({0, 0, 8, 8}, {dcTile(1)});
    // Command: 0 101 0 → 0x50. Data: repeat 0, chroma repeat 0, threshold A 0, Cb 00, Cr 00,
    // Y difference 0 - 1 = -1 → 011, end of block 0010: 0000000 0110010 → 0x00 0xC8.
    EXPECT_EQ(AdaptiveEncoder().encode(m, r).body(), (Bytes{0, 0, 0, 0, 0, 7, 0x50, 0x00, 0xC8}));
    AdaptivePainter::paint(m, r);
    expectBox(m, 0, 0, 0xFF828282);  // 128 + 1 × 16 / 8
    EXPECT_EQ(m.map[0].numCr, 1);
    EXPECT_EQ(m.map[0].coefficients.y[0], 1);
}

std::string bitString(const AdaptiveBitWriter& w) {
    std::string s;
    for (uint8_t b : w.bits()) s += b ? '1' : '0';
    return s;
}

TEST(AdaptiveEncoder, DcDifferencesFollowThePreviousTileAndRepeatsTakeItWhole) {
    AdaptiveModel m(64, 64, 64, 64);
    Kind0Box second = dcTile(-3, 4, -2);
    second.dct.thresholdB = true;  // T = 20: step 2 below position 20
    second.dct.levels[1] = 2;
    second.dct.levels[6] = -1;
    Kind0Box third = box(Kind0Code::Dct);
    third.dct.repeatPrevious = true;
    // The arguments 0 and 20 are thresholds A and B, so the first tile uses step 16 and the
    // second, which selects B, uses 2 or 8 depending on position.
    const Rectangle r = update({0, 0, 24, 8}, {dcTile(1), second, third}, 0, 20);
    const EncodedMessage e = AdaptiveEncoder().encode(m, r);
    // Three neighbouring DCT boxes form one run although their contents differ; what sets them
    // apart is in the data stream.
    EXPECT_EQ(bitString(e.streams[0]),
              "0"
              "101"
              "10001");  // one run of 3 DCT boxes
    // DC is coded as the previous value minus the new one, starting from 0, and chroma differences
    // are halved first. For the second tile Y goes from 1 to -3, so the difference 4 is written as
    // 110, 00 and sign 0.
    EXPECT_EQ(bitString(e.streams[1]),
              "0"
              "0"
              "0"
              "00"
              "00"
              "011"
              "0010"  // first tile
              "0"
              "0"
              "1"       // new, chroma DC coded, threshold B
              "1001"    // Cb: 0/2 - 4/2 = -2
              "010"     // Cr: 0/2 - (-2)/2 = 1
              "110000"  // Y: 1 - (-3) = 4
              "10000"   // position 1: large level 2
              "001101"  // positions 2-5: skip 4 zeros
              "011"     // position 6: -step
              "0010"    // end of block
              "1");     // third: repeat
    AdaptivePainter::paint(m, r);
    // The repeated tile must match the second in its coefficients and its threshold, not just in
    // its pixels.
    for (uint32_t i : {1u, 2u}) {
        const MapTile& t = m.map[i];
        EXPECT_EQ(t.threshold, 20);
        EXPECT_EQ(t.coefficients.y[0], -3);
        EXPECT_EQ(t.coefficients.y[1], 4);   // 2 × step 2
        EXPECT_EQ(t.coefficients.y[6], -2);  // -1 × step 2
        EXPECT_EQ(t.coefficients.cb[0], 4);
        EXPECT_EQ(t.coefficients.cr[0], -2);
    }
    EXPECT_EQ(m.pixel(8, 3), m.pixel(16, 3));
    // Coefficient 1 varies horizontally, so the left and right ends of a row must differ; a tile
    // drawn from DC alone would be flat.
    EXPECT_NE(m.pixel(8, 0), m.pixel(15, 0));
}

TEST(AdaptiveEncoder, LevelsAreKeptToEightBits) {
    // T = 0: step 16 everywhere; level 9 at position 1 gives 144, kept as -112.
    AdaptiveModel m(64, 64, 64, 64);
    Kind0Box b = dcTile(0);
    // 9 × 16 = 144 does not fit a signed byte, and 144 - 256 = -112.
    b.dct.levels[1] = 9;
    AdaptivePainter::paint(m, update({0, 0, 8, 8}, {b}));
    EXPECT_EQ(m.map[0].coefficients.y[1], -112);
}

TEST(AdaptiveEncoder, ColourFillAndPatterns) {
    AdaptiveModel m(64, 64, 64, 64);
    Kind0Box solid = box(Kind0Code::Colour);
    solid.colour1 = {0x80, 32, 32};
    Kind0Box again = box(Kind0Code::Colour);
    again.colourSubCode = ColourSubCode::RememberedSolid;
    Kind0Box pattern = box(Kind0Code::WhitePattern);
    pattern.pattern = {0xFF, 0x80, 0, 0, 0, 0, 0, 0};
    const Rectangle r = update({0, 0, 24, 8}, {solid, again, pattern});
    const EncodedMessage e = AdaptiveEncoder().encode(m, r);
    // The leading 0 appears once, before the first run. Both colour boxes share a run of 2 even
    // though one brings a new colour and the other reuses it.
    EXPECT_EQ(bitString(e.streams[0]),
              "0"
              "100"
              "10000"
              "011"
              "0");
    // The remembered box costs two bits against 22 for a new colour. The pattern follows directly:
    // row 0 is full and only marked, 0x80 is row 1, and six empty rows make the 48 zeros.
    EXPECT_EQ(bitString(e.streams[1]),
              "00"
              "10000000"
              "100000"
              "100000"  // new colour
              "01"      // remembered
              "10000000"
              "10000000" +
                  std::string(48, '0'));
    AdaptivePainter::paint(m, r);
    const uint32_t colour = AdaptiveTransform::colourPixel({0x80, 32, 32});
    expectBox(m, 0, 0, colour);
    expectBox(m, 8, 0, colour);
    // Set bits paint white, with the most significant bit at the left: row 0 is white up to its
    // last pixel, row 1 only at x = 16. The clear pixel still has the model's initial 0.
    EXPECT_EQ(m.pixel(23, 0), 0xFFFFFFFFu);
    EXPECT_EQ(m.pixel(16, 1), 0xFFFFFFFFu);
    EXPECT_EQ(m.pixel(17, 1), 0u);
}

TEST(AdaptiveEncoder, KindTwoAndFraming) {
    AdaptiveModel m(8, 8, 8, 8);
    Kind2Tables t;
    for (int i = 0; i < 64; ++i) {
        t.luma[i] = static_cast<uint8_t>(i);
        t.chroma[i] = static_cast<uint8_t>(255 - i);
    }
    // One kind byte and two tables of 64 make 129. Luma counts up and chroma counts down, so
    // swapped tables would show: byte 65 of the message is the first chroma entry, 255.
    const Bytes framed = AdaptiveEncoder().encodeFramed(m, {{0, 0, 8, 8}, t});
    ASSERT_EQ(framed.size(), 4u + 129u);
    EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 6), (Bytes{0, 0, 0, 129, 2, 0}));
    EXPECT_EQ(framed[4 + 65], 255);
    AdaptivePainter::paint(m, {{0, 0, 8, 8}, t});
    EXPECT_EQ(m.quantLuma[63], 63);
    EXPECT_EQ(m.quantChroma[0], 255);
    // Position and size take two big-endian bytes each, then the encoding number takes four: 990
    // is 0x03DE and 1011 is 0x03F3.
    EXPECT_EQ(rectangleHeader({990, 2, 10, 8}),
              (Bytes{0x03, 0xDE, 0, 2, 0, 10, 0, 8, 0, 0, 0x03, 0xF3}));
}

TEST(AdaptiveEncoder, RefinementOfADcTile) {
    AdaptiveModel m(64, 64, 64, 64);
    // Refinement builds on a tile that is already in the map, so one is painted first.
    AdaptivePainter::paint(m, update({0, 0, 8, 8}, {dcTile(1)}));
    Kind1Box refine;
    refine.op = Kind1Op::Refine;
    refine.refinement.lumaCount = 1;
    // This repeats the DC that is already there. Luma DC takes no bits in the stream, so only the
    // count is written for luma.
    refine.refinement.y[0] = 1;
    refine.refinement.cr[0] = 1;  // 0 grows to +1: bits 1, 0
    const Rectangle r{{0, 0, 8, 8}, Kind1Refinement{1, 1, {refine}}};
    // Code 01, luma count 1 → 000000, Cr DC 10, Cr EOB 1010, Cb DC 0, Cb EOB 1010; the last
    // EOB's 6-bit look-up reaches bit 21, inside the third byte.
    EXPECT_EQ(AdaptiveEncoder().encode(m, r).body(),
              (Bytes{1, 1, 1, 0b01000000, 0b10101001, 0b01000000}));
    ASSERT_EQ(AdaptivePainter::paint(m, r).status, PaintStatus::Ok);
    StoredCoefficients s;
    s.y[0] = 1;
    s.cr[0] = 1;
    EXPECT_EQ(m.cache[1], s);
    EXPECT_EQ(m.lastCacheWritten, 1u);
    // With DC alone the tile is flat, so its first pixel stands for all 64.
    expectBox(m, 0, 0, AdaptiveTransform::tilePixels(expand(s), m.quantLuma, m.quantChroma)[0]);
}

TEST(AdaptiveEncoder, RefinementBitsFollowTheTileThreshold) {
    // T = 20: positions below 20 take one adjustment bit, from 20 on three bits.
    AdaptiveModel m(64, 64, 64, 64);
    Kind0Box b = dcTile(5);
    b.dct.thresholdB = true;
    for (int p = 1; p < 64; ++p) b.dct.levels[p] = 1;
    AdaptivePainter::paint(m, update({0, 0, 8, 8}, {b}, 0, 20));
    Kind1Box refine;
    refine.op = Kind1Op::Refine;
    refine.refinement.lumaCount = 25;
    refine.refinement.y[0] = 5;
    // These are the largest values that the adjustment bits can reach: a stored 2 takes one bit
    // and grows to 3, a stored 8 takes three bits and grows to 15. All adjustment bits are
    // therefore ones.
    for (int p = 1; p < 25; ++p) refine.refinement.y[p] = static_cast<int8_t>(p < 20 ? 3 : 8 + 7);
    const Rectangle r{{0, 0, 8, 8}, Kind1Refinement{1, 1, {refine}}};
    const EncodedMessage e = AdaptiveEncoder().encode(m, r);
    EXPECT_EQ(e.streams[0].bitCount(),
              2u + 6u + 19u * 1u + 5u * 3u + (1u + 4u) * 2u);  // + DC bit, EOB per chroma
    // The first 8 bits are the operation code and the luma count. Then come positions 1 to 19 with
    // one bit each and 20 to 24 with three each.
    EXPECT_EQ(bitString(e.streams[0]).substr(8, 19 + 15), std::string(19, '1') + "111111111111111");

    // T = 10: three bits below 10, four from 10 on.
    AdaptiveModel m10(64, 64, 64, 64);
    // Clearing the flag selects threshold A, which the next call sets to 10. Stored values are
    // then 8 below position 10 and 16 from there on, hence three and four bits.
    b.dct.thresholdB = false;
    AdaptivePainter::paint(m10, update({0, 0, 8, 8}, {b}, 10, 0));
    for (int p = 1; p < 25; ++p)
        refine.refinement.y[p] = static_cast<int8_t>(p < 10 ? 8 + 7 : 16 + 15);
    const Rectangle r10{{0, 0, 8, 8}, Kind1Refinement{1, 1, {refine}}};
    const EncodedMessage e10 = AdaptiveEncoder().encode(m10, r10);
    EXPECT_EQ(e10.streams[0].bitCount(), 2u + 6u + 9u * 3u + 15u * 4u + (1u + 4u) * 2u);
}

TEST(AdaptiveEncoder, ChromaAcValuesUseTheHuffmanTable) {
    AdaptiveModel m(64, 64, 64, 64);
    // A zero tile leaves no chroma to adjust, so each AC value below is new and goes through the
    // Huffman table.
    AdaptivePainter::paint(m, update({0, 0, 8, 8}, {dcTile(0)}));
    Kind1Box refine;
    refine.op = Kind1Op::Refine;
    // As in JPEG, a negative value is written as value + 2^size - 1, so -3 with size 2 is -3 + 3 =
    // 0, the bits 00.
    refine.refinement.cr[1] = -3;  // run 0 size 2: 01, value -3 → 00
    refine.refinement.cr[4] = 1;   // run 2 size 1: 11100, value 1
    // Positions 1 to 16 are taken by the run of 16 zeros, and 17 and 18 by the run of 2, which
    // puts the value at 19.
    refine.refinement.cb[19] = 2;  // 16 zeros (ZRL 11111111001), then run 2 size 2: 11111001, 10
    const Rectangle r{{0, 0, 8, 8}, Kind1Refinement{15, 20, {refine}}};
    const EncodedMessage e = AdaptiveEncoder().encode(m, r);
    EXPECT_EQ(bitString(e.streams[0]),
              "01"
              "000000"
              "0"
              "01"
              "00"
              "11100"
              "1"
              "1010"  // Cr, then EOB at 5
              "0"
              "11111111001"
              "11111001"
              "10"
              "1010");  // Cb: EOB at 20
    ASSERT_EQ(AdaptivePainter::paint(m, r).status, PaintStatus::Ok);
    EXPECT_EQ(m.cache[1].cr[1], -3);
    EXPECT_EQ(m.cache[1].cb[19], 2);
}

TEST(AdaptiveEncoder, UnreachableValuesAreRefused) {
    AdaptiveModel m(64, 64, 64, 64);
    // The difference from 0 is -400, past the 295 that the code can express.
    Kind0Box far = dcTile(400);
    EXPECT_THROW(AdaptiveEncoder().encode(m, update({0, 0, 8, 8}, {far})), std::invalid_argument);
    // Chroma DC differences are halved before coding, so an odd one cannot be written without
    // loss.
    Kind0Box odd = dcTile(0, 3, 0);
    EXPECT_THROW(AdaptiveEncoder().encode(m, update({0, 0, 8, 8}, {odd})), std::invalid_argument);
    Kind0Box big = dcTile(0);
    // From position 6 on, magnitudes end at 143.
    big.dct.levels[6] = 144;
    EXPECT_THROW(AdaptiveEncoder().encode(m, update({0, 0, 8, 8}, {big})), std::invalid_argument);

    AdaptivePainter::paint(m, update({0, 0, 8, 8}, {dcTile(0)}));
    Kind1Box refine;
    refine.op = Kind1Op::Refine;
    refine.refinement.cr[0] = 2;  // a zero grows to ±1 at most
    EXPECT_THROW(AdaptiveEncoder().encode(m, {{0, 0, 8, 8}, Kind1Refinement{0, 0, {refine}}}),
                 std::invalid_argument);
    refine.refinement.cr[0] = 0;
    // The run starts at position 1, below the count, and skips four zeros, so its value still
    // lands at 5. Reading then stops, which is why a further value at 6 is refused.
    refine.refinement.cr[5] = 1;  // count 3 stops the decoder before position 5 … unless a run
    EXPECT_NO_THROW(AdaptiveEncoder().encode(m, {{0, 0, 8, 8}, Kind1Refinement{3, 0, {refine}}}));
    refine.refinement.cr[6] = 1;  // … and nothing after that run's value is read
    EXPECT_THROW(AdaptiveEncoder().encode(m, {{0, 0, 8, 8}, Kind1Refinement{3, 0, {refine}}}),
                 std::invalid_argument);
}

TEST(AdaptiveEncoder, OverrunLengthensTheLastRun) {
    AdaptiveModel m(64, 64, 64, 64);
    Rectangle r = update({0, 0, 24, 8},
                         {box(Kind0Code::White), box(Kind0Code::White), box(Kind0Code::White)});
    // The run of three white boxes is written as five: a 1 and then 0011, which is 3 + 2.
    std::get<Kind0Update>(r.message).overrun = 2;
    EXPECT_EQ(bitString(AdaptiveEncoder().encode(m, r).streams[0]),
              "0"
              "000"
              "10011");
    const PaintResult p = AdaptivePainter::paint(m, r);
    EXPECT_EQ(p.status, PaintStatus::Failed);
    EXPECT_EQ(p.condition, "!command_overflow");
    // The boxes inside the rectangle are painted before the overflow is reported, so the last one
    // is white despite the failure.
    expectBox(m, 16, 0, 0xFFFFFFFF);
}

TEST(AdaptiveEncoder, VariedFormsKeepTheProgramsBits) {
    // Same program, many seeds: the streams differ, the fields' meaning does not (checked by
    // the round trip against the codec); here only that every variant is well formed.
    AdaptiveModel m(64, 64, 64, 64);
    Kind0Box b = dcTile(7, 2, -4);
    for (int p = 1; p < 40; p += 3) b.dct.levels[p] = static_cast<int16_t>(p % 2 ? 1 : -2);
    // One DCT box among white ones splits the commands into runs of 10, 1 and 53, which gives the
    // encoder several places to vary its forms.
    std::vector<Kind0Box> boxes(64, box(Kind0Code::White));
    boxes[10] = b;
    const Rectangle r = update({0, 0, 64, 64}, boxes);
    std::set<Bytes> variants;
    for (uint64_t seed = 0; seed < 50; ++seed) {
        // A new encoder for each seed makes the seed the only thing that differs; m is not painted
        // in between, so the state behind the bytes stays the same.
        variants.insert(AdaptiveEncoder({seed, true}).encode(m, r).body());
    }
    // Different seeds may choose the same forms, so the test asks for more than ten distinct
    // messages out of 50 rather than for 50.
    EXPECT_GT(variants.size(), 10u);
}

}  // namespace adaptive_encoder_tests
