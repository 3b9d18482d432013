// Hand-worked update and refinement messages through the codec, with the expected pixels
// worked out from the code tables and the colour formula.
#include <gtest/gtest.h>

#include <functional>

#include "tests/velmora/adaptive-codec-apple/AdaptiveHandVectors.h"
#include "velmora/adaptive-codec-apple/VncCodecAppleAdaptiveDCT.h"

using namespace velmora;
using namespace adaptive_vectors;

namespace {

constexpr uint32_t kUntouched = 0x5A5A5A5A;
// The grey of a DCT tile with only a luma DC of 1 under the default table: 128 + 1 × 16 / 8.
constexpr uint32_t kDcOneGrey = 0xFF828282;
constexpr uint32_t kFlatGrey = 0xFF808080;  // all coefficients zero

// A DCT box whose only coefficient is a luma DC of +1 against a previous DC of 0: new
// coefficients, chroma DC differences 0 and 0, threshold A, luma difference −1 ("0 1 1"),
// then end of block at position 1.
constexpr const char* kDcOneTileBits = "0 | 0 0 | 00 00 | 011 | 0 01 0";

// A frame buffer of W × H pixels with guard pixels behind it, pre-filled so that writes show.
struct Screen {
    uint32_t width, height;
    std::vector<uint32_t> pixels;
    static constexpr uint32_t kGuard = 64;

    Screen(uint32_t w, uint32_t h)
        : width(w), height(h), pixels(size_t(w) * h + kGuard, kUntouched) {}

    uint32_t& at(uint32_t x, uint32_t y) { return pixels[size_t(y) * width + x]; }

    bool decode(VncCodecAppleAdaptiveDCT& codec, uint16_t x, uint16_t y, uint16_t w, uint16_t h,
                const Bytes& message, std::string* error = nullptr) {
        std::string fatal;
        const bool ok = codec.decodeMessage({x, y, w, h, 1011}, message, pixels.data(),
                                            {0, 0, width, height}, width * 4, fatal);
        if (error) *error = fatal;
        return ok;
    }

    // Every pixel of the box x0..x0+w × y0..y0+h equals `expected(x, y)` (relative
    // coordinates), every other pixel is untouched unless `elsewhere` allows it.
    void expectRegion(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h,
                      const std::function<uint32_t(uint32_t, uint32_t)>& expected) {
        for (uint32_t y = y0; y < y0 + h; ++y) {
            for (uint32_t x = x0; x < x0 + w; ++x) {
                ASSERT_EQ(at(x, y), expected(x - x0, y - y0)) << "pixel " << x << "," << y;
            }
        }
    }
    void expectFill(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint32_t colour) {
        expectRegion(x0, y0, w, h, [=](uint32_t, uint32_t) { return colour; });
    }
    void expectGuardIntact() {
        for (size_t i = size_t(width) * height; i < pixels.size(); ++i) {
            ASSERT_EQ(pixels[i], kUntouched) << "guard pixel " << i;
        }
    }
};

struct AdaptiveCodec : ::testing::Test {
    VncCodecAppleAdaptiveDCT codec;
};

TEST_F(AdaptiveCodec, DcOnlyTileIsFlatAt128PlusDcTimesQOver8) {
    Screen screen(16, 16);
    codec.setFramebufferWidth(16, 16);
    const Bytes message = kind0(0, 0, "0 101 0", kDcOneTileBits);
    ASSERT_EQ(message, (Bytes{0, 0, 0, 0, 0, 7, 0x50, 0x00, 0xC8}));
    ASSERT_TRUE(screen.decode(codec, 0, 0, 8, 8, message));
    screen.expectFill(0, 0, 8, 8, kDcOneGrey);
    screen.expectFill(8, 0, 8, 16, kUntouched);
    screen.expectFill(0, 8, 8, 8, kUntouched);

    const map_tile& tile = codec.decoder().tile_map[0];
    EXPECT_EQ(tile.coefficients.y[0], 1);
    EXPECT_EQ(tile.num_cb_coeffs, 1);
    EXPECT_EQ(tile.num_cr_coeffs, 1);
    EXPECT_EQ(tile.source_tile_index, -1);
    EXPECT_EQ(tile.generation, 1);
}

TEST_F(AdaptiveCodec, NewQuantisationTablesApplyToLaterTiles) {
    Screen screen(8, 8);
    codec.setFramebufferWidth(8, 8);
    Bytes tables(129, 32);
    tables[0] = 2;
    // 128 or 130 bytes are not tables: ignored, the call succeeds.
    for (size_t length : {128u, 130u}) {
        Bytes wrong(length, 32);
        wrong[0] = 2;
        ASSERT_TRUE(screen.decode(codec, 0, 0, 8, 8, wrong));
        EXPECT_EQ(codec.decoder().quantisation_table_y[0], 16);
    }
    ASSERT_TRUE(screen.decode(codec, 0, 0, 8, 8, tables));
    EXPECT_EQ(codec.decoder().quantisation_table_cbcr[63], 32);
    ASSERT_TRUE(screen.decode(codec, 0, 0, 8, 8, kind0(0, 0, "0 101 0", kDcOneTileBits)));
    screen.expectFill(0, 0, 8, 8, 0xFF848484);  // 128 + 32 / 8
}

TEST_F(AdaptiveCodec, ColourCodesFillAndPattern) {
    Screen screen(32, 8);
    codec.setFramebufferWidth(32, 8);
    const Ycc20 x{0x40, 10, 50}, p{200, 63, 0}, q{16, 32, 32};
    // Four boxes of code 4: a colour, the remembered colour, a pattern with a new pair and a
    // pattern with the remembered pair.
    const std::string data = "00 " + x.bits() + " 01 10 " + p.bits() + " " + q.bits() +
                             " 10100000  00001111 10101010 01010101 11111111 00000000 10000001"
                             " 11 11111111";
    ASSERT_TRUE(screen.decode(codec, 0, 0, 32, 8, kind0(0, 0, "0 100 1 0010", data)));
    screen.expectFill(0, 0, 16, 8, x.expected());
    const uint8_t rowBits[8] = {0xFF, 0x0F, 0xFF, 0xAA, 0x55, 0xFF, 0x00, 0x81};
    screen.expectRegion(16, 0, 8, 8, [&](uint32_t px, uint32_t py) {
        return (rowBits[py] & (0x80 >> px)) ? p.expected() : q.expected();
    });
    screen.expectFill(24, 0, 8, 8, p.expected());

    // Code 0 is white; code 3 a pattern of white for 1 bits and black for 0 bits.
    ASSERT_TRUE(
        screen.decode(codec, 0, 0, 16, 8, kind0(0, 0, "0 000 0 011 0", "01111111 11000011")));
    screen.expectFill(0, 0, 8, 8, kWhite);
    screen.expectRegion(8, 0, 8, 8, [](uint32_t px, uint32_t py) {
        return py > 0 || px < 2 || px > 5 ? kWhite : kBlack;
    });
    screen.expectGuardIntact();
}

TEST_F(AdaptiveCodec, RunLengthsUpToTheThreeByteForm) {
    // 130 × 127 boxes = 16,510 = (237 − 128) + (128 − 128) × 128 + 1 × 16,384 + 17.
    Screen screen(1040, 1016);
    codec.setFramebufferWidth(1040, 1016);
    ASSERT_TRUE(screen.decode(codec, 0, 0, 1040, 1016,
                              kind0(0, 0, "0 000 1 1111 11101101 10000000 00000001", "")));
    screen.expectFill(0, 0, 1040, 1016, kWhite);
    screen.expectGuardIntact();
    EXPECT_EQ(codec.decoder().tile_map.back().generation, 1);
}

TEST_F(AdaptiveCodec, RunBeyondTheRectangleDrawsWhatFitsThenFails) {
    Screen screen(24, 8);
    codec.setFramebufferWidth(24, 8);
    std::string error;
    // A run of 5 ("1 0011") over 3 boxes.
    EXPECT_FALSE(screen.decode(codec, 0, 0, 24, 8, kind0(0, 0, "0 000 1 0011", ""), &error));
    EXPECT_NE(error.find("(!command_overflow)"), std::string::npos) << error;
    screen.expectFill(0, 0, 24, 8, kWhite);
    screen.expectGuardIntact();
}

TEST_F(AdaptiveCodec, SingleZeroCommandByteTreatsOneWhiteBox) {
    Screen screen(16, 8);
    codec.setFramebufferWidth(16, 8);
    const Bytes message = {0, 0, 0, 0, 0, 7, 0x00};
    ASSERT_TRUE(screen.decode(codec, 0, 0, 8, 8, message));
    screen.expectFill(0, 0, 8, 8, kWhite);

    VncCodecAppleAdaptiveDCT second;
    second.setFramebufferWidth(16, 8);
    Screen other(16, 8);
    std::string error;
    EXPECT_FALSE(other.decode(second, 0, 0, 16, 8, message, &error));
    EXPECT_EQ(
        error.rfind("VncCodecAppleAdaptiveDCT decoding assertion failed: (r->stream_bytes > 0), "
                    "adaptive-codec-apple/VncCodecAppleAdaptiveDCT:",
                    0),
        0u)
        << error;
    other.expectFill(0, 0, 8, 8, kWhite);  // drawn before the failure, and kept
    other.expectFill(8, 0, 8, 8, kUntouched);
}

TEST_F(AdaptiveCodec, DataAreaOffsets) {
    Screen screen(8, 8);
    codec.setFramebufferWidth(8, 8);
    // Beyond the message: logged and ignored.
    EXPECT_TRUE(screen.decode(codec, 0, 0, 8, 8, Bytes{0, 0, 0, 0, 0, 20, 0x00}));
    screen.expectFill(0, 0, 8, 8, kUntouched);
    // Shorter than 7 bytes: ignored.
    EXPECT_TRUE(screen.decode(codec, 0, 0, 8, 8, Bytes{0, 0, 0, 0, 0, 6}));
    // No command area at all, with offsets of 6 and below: the first read fails.
    for (uint8_t offset : {6, 2}) {
        VncCodecAppleAdaptiveDCT fresh;
        fresh.setFramebufferWidth(8, 8);
        std::string error;
        EXPECT_FALSE(screen.decode(fresh, 0, 0, 8, 8, Bytes{0, 0, 0, 0, 0, offset, 0xFF}, &error));
        EXPECT_NE(error.find("(r->stream_bytes > 0)"), std::string::npos) << error;
    }
    screen.expectFill(0, 0, 8, 8, kUntouched);
}

TEST_F(AdaptiveCodec, CopyFromAboveNeedsARowAbove) {
    Screen screen(16, 24);
    codec.setFramebufferWidth(16, 24);
    const Ycc20 x{90, 20, 40};
    ASSERT_TRUE(screen.decode(codec, 0, 0, 16, 8, kind0(0, 0, "0 100 0 000 0", "00 " + x.bits())));
    // The first row of a lower rectangle copies from the boxes above the rectangle.
    ASSERT_TRUE(screen.decode(codec, 0, 8, 16, 8, kind0(0, 0, "0 010 1 0000", "")));
    screen.expectFill(0, 8, 8, 8, x.expected());
    screen.expectFill(8, 8, 8, 8, kWhite);
    EXPECT_EQ(codec.decoder().tile_map[2].source_tile_index, 0);
    EXPECT_EQ(codec.decoder().tile_map[3].source_tile_index, 1);

    std::string error;
    EXPECT_FALSE(screen.decode(codec, 0, 0, 8, 8, kind0(0, 0, "0 010 0", ""), &error));
    EXPECT_NE(error.find("(rect_box_top + box_y > 0)"), std::string::npos) << error;
}

TEST_F(AdaptiveCodec, RefinementRepeatsCopiesOfTheSameUpdateOnly) {
    Screen screen(16, 16);
    codec.setFramebufferWidth(16, 16);
    const Ycc20 x{90, 20, 40};
    // Box 0 a colour, box 1 white, box 2 a copy from above, box 3 a copy of box 2.
    ASSERT_TRUE(screen.decode(codec, 0, 0, 16, 16,
                              kind0(0, 0, "0 100 0 000 0 010 0 001 0", "00 " + x.bits())));
    screen.expectFill(0, 8, 16, 8, x.expected());
    EXPECT_EQ(codec.decoder().tile_map[3].source_tile_index, 2);

    // As if box 0 had changed since: the repeats take its pixels now, box 3 through box 2.
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t px = 0; px < 8; ++px) screen.at(px, y) = 0xFF112233;
    ASSERT_TRUE(screen.decode(codec, 0, 8, 16, 8, kind1(0, 0, "10 10")));
    screen.expectFill(0, 8, 16, 8, 0xFF112233);

    // A later update touches box 0: box 2's copy no longer repeats.
    ASSERT_TRUE(screen.decode(codec, 0, 0, 8, 8, kind0(0, 0, "0 000 0", "")));
    ASSERT_TRUE(screen.decode(codec, 0, 8, 8, 8, kind1(0, 0, "10")));
    screen.expectFill(0, 8, 8, 8, 0xFF112233);
    // Code 00 leaves a box as it is.
    ASSERT_TRUE(screen.decode(codec, 0, 0, 16, 16, kind1(0, 0, "00 00 00 00")));
    screen.expectFill(0, 0, 8, 8, kWhite);
    screen.expectFill(8, 8, 8, 8, 0xFF112233);
}

TEST_F(AdaptiveCodec, RightEdgeBoxGoesThroughTheScratchBlock) {
    // A rectangle of width 10 at x = 990 on a frame buffer 1,000 wide: the second box column
    // starts at 998 and shows 2 of its 8 columns.
    Screen screen(1000, 16);
    codec.setFramebufferWidth(1000, 16);
    ASSERT_TRUE(screen.decode(codec, 990, 0, 10, 8, kind0(0, 0, "0 000 1 0000", "")));
    screen.expectFill(990, 0, 10, 8, kWhite);
    screen.expectFill(0, 0, 990, 8, kUntouched);
    screen.expectFill(0, 8, 1000, 8, kUntouched);
    screen.expectGuardIntact();
    // A refinement that leaves both boxes writes nothing, the edge box included.
    for (uint32_t x = 990; x < 1000; ++x) screen.at(x, 3) = 0xFF445566;
    ASSERT_TRUE(screen.decode(codec, 990, 0, 10, 8, kind1(0, 0, "00 00")));
    screen.expectFill(990, 3, 10, 1, 0xFF445566);
    screen.expectFill(998, 0, 2, 3, kWhite);

    // Bottom and right edge together, on a frame buffer that is not a whole number of boxes.
    Screen odd(13, 11);
    VncCodecAppleAdaptiveDCT other;
    other.setFramebufferWidth(13, 11);
    ASSERT_TRUE(odd.decode(other, 0, 0, 13, 11, kind0(0, 0, "0 101 0 000 1 0001", kDcOneTileBits)));
    odd.expectFill(0, 0, 8, 8, kDcOneGrey);
    odd.expectFill(8, 0, 5, 8, kWhite);
    odd.expectFill(0, 8, 13, 3, kWhite);
    odd.expectGuardIntact();
}

TEST_F(AdaptiveCodec, CopyOfAnEdgeBoxTakesItsPixelsButIsNeverRepeated) {
    Screen screen(1000, 16);
    codec.setFramebufferWidth(1000, 16);
    // Row 0: white, then the edge box as a DC tile; row 1: a copy of the edge box, then
    // white.
    ASSERT_TRUE(screen.decode(codec, 990, 0, 10, 16,
                              kind0(0, 0, "0 000 0 101 0 001 0 000 0", kDcOneTileBits)));
    screen.expectFill(998, 0, 2, 8, kDcOneGrey);
    screen.expectFill(990, 8, 8, 8, kDcOneGrey);  // all 8 columns of the copied box
    screen.expectFill(998, 8, 2, 8, kWhite);

    // The copy's source was the scratch block: a refinement leaves the box alone.
    for (uint32_t y = 8; y < 16; ++y)
        for (uint32_t x = 990; x < 998; ++x) screen.at(x, y) = 0xFF000000;
    ASSERT_TRUE(screen.decode(codec, 990, 8, 8, 8, kind1(0, 0, "10")));
    screen.expectFill(990, 8, 8, 8, 0xFF000000);
    screen.expectGuardIntact();
}

TEST_F(AdaptiveCodec, RepeatSourceIsCheckedAgainstTheCurrentFrameBuffer) {
    Screen large(64, 64);
    codec.setFramebufferWidth(64, 64);
    // Boxes 48 (white) and 56 (a copy of 48) in one update.
    ASSERT_TRUE(large.decode(codec, 0, 48, 8, 16, kind0(0, 0, "0 000 0 010 0", "")));
    // Same number of boxes, another shape: box 56 now lies at (448, 0), and the recorded
    // source lies past the end of the new, smaller frame buffer.
    codec.setFramebufferWidth(512, 8);
    Screen small(512, 8);
    std::string error;
    EXPECT_FALSE(small.decode(codec, 448, 0, 8, 8, kind1(0, 0, "10"), &error));
    EXPECT_NE(error.find("(src + box_fb_delta <= fb_end)"), std::string::npos) << error;
    small.expectFill(0, 0, 512, 8, kUntouched);
    small.expectGuardIntact();
}

TEST_F(AdaptiveCodec, CacheIndicesWrapAt65000) {
    Screen screen(16, 8);
    codec.setFramebufferWidth(16, 8);
    ASSERT_TRUE(screen.decode(codec, 0, 0, 8, 8, kind0(0, 0, "0 101 0", kDcOneTileBits)));
    // Refine box 0 unchanged: 6 bits for one luma coefficient, chroma DCs unchanged, and an
    // end-of-block code for each chroma block. It becomes cache entry 1.
    const char* unchanged = "01 000000 0 1010 0 1010";
    ASSERT_TRUE(screen.decode(codec, 0, 0, 8, 8, kind1(1, 1, unchanged)));
    EXPECT_EQ(codec.decoder().last_cache_tile_written, 1u);
    EXPECT_EQ(codec.decoder().tile_cache[1].y[0], 1);
    screen.expectFill(0, 0, 8, 8, kDcOneGrey);

    // Code 6 reads entry 64,999 (never written: flat grey); code 7 then wraps to entry 1.
    ASSERT_TRUE(screen.decode(codec, 0, 0, 16, 8, kind0(0, 0, "0 110 0 111 0", binary(64999, 16))));
    screen.expectFill(0, 0, 8, 8, kFlatGrey);
    screen.expectFill(8, 0, 8, 8, kDcOneGrey);
    EXPECT_EQ(codec.decoder().last_cache_tile_read, 1u);

    // Entry 0 is no tile.
    std::string error;
    VncCodecAppleAdaptiveDCT fresh;
    fresh.setFramebufferWidth(16, 8);
    EXPECT_FALSE(screen.decode(fresh, 0, 0, 8, 8, kind0(0, 0, "0 110 0", binary(0, 16)), &error));
    EXPECT_NE(error.find("(cache_tile_index != 0)"), std::string::npos) << error;
}

TEST_F(AdaptiveCodec, RefinementNextBitAfter64999FailsForTheSession) {
    Screen screen(8, 8);
    codec.setFramebufferWidth(8, 8);
    ASSERT_TRUE(screen.decode(codec, 0, 0, 8, 8, kind0(0, 0, "0 110 0", binary(64999, 16))));
    std::string error;
    EXPECT_FALSE(screen.decode(codec, 0, 0, 8, 8, kind1(0, 0, "11 1"), &error));
    EXPECT_NE(error.find("(cache_tile_index < TILE_CACHE_SIZE)"), std::string::npos) << error;
    // Sticky: a good message now answers NO without a text and draws nothing.
    screen.expectFill(0, 0, 8, 8, kFlatGrey);
    error.clear();
    EXPECT_FALSE(screen.decode(codec, 0, 0, 8, 8, kind0(0, 0, "0 000 0", ""), &error));
    EXPECT_TRUE(error.empty());
    screen.expectFill(0, 0, 8, 8, kFlatGrey);
}

TEST_F(AdaptiveCodec, TheCacheIsWrittenCyclicallyThrough1To64999) {
    Screen screen(256, 256);
    codec.setFramebufferWidth(256, 256);
    // 1,024 DCT boxes: the first with a luma DC of 1, the other 1,023 repeat it.
    // The run 1,024 = (239 − 128) + 7 × 128 + 17.
    ASSERT_TRUE(screen.decode(codec, 0, 0, 256, 256,
                              kind0(0, 0, "0 101 1 1111 11101111 00000111",
                                    std::string(kDcOneTileBits) + std::string(1023, '1'))));
    std::string everyBox;
    for (int i = 0; i < 1024; ++i) everyBox += "01 000000 0 1010 0 1010 ";
    for (int message = 0; message < 63; ++message) {
        ASSERT_TRUE(screen.decode(codec, 0, 0, 256, 256, kind1(1, 1, everyBox)));
    }
    EXPECT_EQ(codec.decoder().last_cache_tile_written, 63u * 1024);
    // 486 more reach 64,998; the 487th goes to 64,999 and the 488th, whose red DC grows by
    // one, to entry 1.
    std::string last;
    for (int i = 0; i < 487; ++i) last += "01 000000 0 1010 0 1010 ";
    last += "01 000000 1 0 1010 0 1010 ";
    for (int i = 488; i < 1024; ++i) last += "00 ";
    ASSERT_TRUE(screen.decode(codec, 0, 0, 256, 256, kind1(1, 1, last)));
    const adaptive_decoder& dec = codec.decoder();
    EXPECT_EQ(dec.last_cache_tile_written, 1u);
    EXPECT_EQ(dec.tile_cache[64999].y[0], 1);
    EXPECT_EQ(dec.tile_cache[64999].cr[0], 0);
    EXPECT_EQ(dec.tile_cache[1].cr[0], 1);
    EXPECT_EQ(dec.tile_cache[0].y[0], 0);  // never written
}

TEST_F(AdaptiveCodec, RefinementOfABoxWithoutDctTileFails) {
    Screen screen(8, 8);
    codec.setFramebufferWidth(8, 8);
    ASSERT_TRUE(screen.decode(codec, 0, 0, 8, 8, kind0(0, 0, "0 000 0", "")));
    std::string error;
    EXPECT_FALSE(screen.decode(codec, 0, 0, 8, 8, kind1(1, 1, "01 000000 0 1010 0 1010"), &error));
    EXPECT_NE(error.find("(map_tile->num_cr_coeffs == 1)"), std::string::npos) << error;
}

TEST_F(AdaptiveCodec, ChromaCountsAreBounded) {
    Screen screen(8, 8);
    codec.setFramebufferWidth(8, 8);
    ASSERT_TRUE(screen.decode(codec, 0, 0, 8, 8, kind0(0, 0, "0 101 0", kDcOneTileBits)));
    // A chroma-blue count of 20 is accepted …
    ASSERT_TRUE(screen.decode(codec, 0, 0, 8, 8, kind1(15, 20, "01 000000 0 1010 0 1010")));
    // … a chroma-red count of 16 is not.
    std::string error;
    EXPECT_FALSE(screen.decode(codec, 0, 0, 8, 8, kind1(16, 1, "01 000000 0 1010 0 1010"), &error));
    EXPECT_NE(error.find("(quant_threshold1 <= MAX_COEFFS_CR)"), std::string::npos) << error;
}

TEST_F(AdaptiveCodec, UnknownKindFailsAndTheErrorSticks) {
    Screen screen(8, 8);
    codec.setFramebufferWidth(8, 8);
    EXPECT_TRUE(screen.decode(codec, 0, 0, 8, 8, Bytes{}));
    std::string error;
    EXPECT_FALSE(screen.decode(codec, 0, 0, 8, 8, Bytes{3, 0, 0}, &error));
    EXPECT_EQ(error.find("VncCodecAppleAdaptiveDCT decoding assertion failed: (type <= 2), "
                         "adaptive-codec-apple/VncCodecAppleAdaptiveDCT:"),
              0u)
        << error;
    EXPECT_NE(error.find(" type = 3\n"), std::string::npos) << error;
    EXPECT_TRUE(codec.decoder().error);
    error.clear();
    EXPECT_FALSE(screen.decode(codec, 0, 0, 8, 8, Bytes{}, &error));
    EXPECT_TRUE(error.empty());
}

TEST_F(AdaptiveCodec, BoxesOutsideTheTileMapOrTheAreaFail) {
    Screen screen(16, 16);
    codec.setFramebufferWidth(8, 8);  // the tile map knows one box only
    std::string error;
    EXPECT_FALSE(screen.decode(codec, 8, 0, 8, 8, kind0(0, 0, "0 000 0", ""), &error));
    EXPECT_NE(error.find("(tile_idx < dec->tiles), adaptive-codec-apple/VncCodecAppleAdaptiveDCT:"),
              std::string::npos);
    EXPECT_NE(error.find(" tile_idx = 1, dec->tiles = 1\n"), std::string::npos) << error;

    VncCodecAppleAdaptiveDCT wide;
    wide.setFramebufferWidth(64, 64);  // larger than the frame buffer handed in
    EXPECT_FALSE(screen.decode(wide, 0, 16, 8, 8, kind0(0, 0, "0 000 0", ""), &error));
    EXPECT_NE(error.find("(fb_dest < fb_end)"), std::string::npos) << error;
    EXPECT_NE(error.find("box_x = 0, box_y = 0, bytes_per_row = 64"), std::string::npos) << error;

    VncCodecAppleAdaptiveDCT right;
    right.setFramebufferWidth(64, 64);
    EXPECT_FALSE(screen.decode(right, 16, 0, 8, 8, kind0(0, 0, "0 000 0", ""), &error));
    EXPECT_NE(error.find("(tile_min_x < fb_width)"), std::string::npos) << error;
    screen.expectFill(0, 0, 16, 16, kUntouched);
    screen.expectGuardIntact();
}

TEST_F(AdaptiveCodec, FrameBufferGeometry) {
    codec.setFramebufferWidth(1000, 700);
    EXPECT_EQ(codec.decoder().tiles_x, 125u);
    EXPECT_EQ(codec.decoder().tiles_y, 88u);
    codec.setFramebufferWidth(994, 697);  // still 125 × 88 boxes: nothing changes
    EXPECT_EQ(codec.decoder().tiles_x, 125u);
    EXPECT_EQ(codec.decoder().width, 1000u);
    EXPECT_EQ(codec.decoder().height, 700u);
    codec.setFramebufferWidth(1001, 700);  // (1,001 + 7) / 8 = 126
    EXPECT_EQ(codec.decoder().tiles_x, 126u);
    EXPECT_EQ(codec.decoder().width, 1001u);

    // Kept entries keep their contents; new ones start without a source.
    Screen screen(16, 8);
    VncCodecAppleAdaptiveDCT small;
    small.setFramebufferWidth(16, 8);
    ASSERT_TRUE(screen.decode(small, 0, 0, 16, 8, kind0(0, 0, "0 000 0 001 0", "")));
    EXPECT_EQ(small.decoder().tile_map[1].source_tile_index, 0);
    small.setFramebufferWidth(16, 16);
    EXPECT_EQ(small.decoder().tiles, 4u);
    EXPECT_EQ(small.decoder().tile_map[1].source_tile_index, 0);
    EXPECT_EQ(small.decoder().tile_map[1].generation, 1);
    EXPECT_EQ(small.decoder().tile_map[3].source_tile_index, -1);
    EXPECT_EQ(small.decoder().tile_map[3].generation, 0);
}

}  // namespace
