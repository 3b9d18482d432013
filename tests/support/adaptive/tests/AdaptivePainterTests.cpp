// The reference painter on the codec's own edge cases: edge boxes, copies, the tile cache's
// indices, kind-1 repeats, geometry and the sticky error.
#include <gtest/gtest.h>

#include "tests/support/adaptive/AdaptivePainter.h"

namespace adaptive_painter_tests {

using namespace adaptivetest;

namespace {

// Paints small hand-built rectangles onto a model and reads back pixels, map entries, cache
// positions and the returned status or condition. State carries over between paints of the same
// model, so call order matters: updates record generations and copy sources that later refinements
// act on. After a failure the model skips what follows, so tests that go on past one start a new
// model.
constexpr uint32_t kWhite = 0xFFFFFFFF;

Kind0Box box(Kind0Code code) {
    Kind0Box b;
    b.code = code;
    return b;
}

// One box per 8 × 8 cell, row by row from the top left; a rectangle's partial last cell still
// needs its own box.
Rectangle update(Rect r, std::vector<Kind0Box> boxes) {
    Kind0Update u;
    u.boxes = std::move(boxes);
    return {r, u};
}

// The cr and cb counts default to 0, which is enough for tests that are not about their limits.
Rectangle refinement(Rect r, std::vector<Kind1Box> boxes, uint8_t cr = 0, uint8_t cb = 0) {
    return {r, Kind1Refinement{cr, cb, std::move(boxes)}};
}

Kind1Box op(Kind1Op o) {
    Kind1Box b;
    b.op = o;
    return b;
}

// Chroma 32 is near neutral, so tiles differ by y alone and comparing pixels tells which one was
// copied.
Kind0Box solid(uint8_t y) {
    Kind0Box b = box(Kind0Code::Colour);
    b.colour1 = {y, 32, 32};
    return b;
}

}  // namespace

TEST(AdaptivePainter, RightEdgeBoxShowsOnlyItsVisibleColumns) {
    AdaptiveModel m(1000, 16, 1000, 16);
    // Ten pixels need two boxes: 990 to 997, and 998 to 1005, of which just columns 998 and 999
    // are visible.
    const PaintResult r = AdaptivePainter::paint(
        m, update({990, 0, 10, 8}, {box(Kind0Code::White), box(Kind0Code::White)}));
    EXPECT_EQ(r.status, PaintStatus::Ok);
    for (uint32_t x = 990; x < 1000; ++x) EXPECT_EQ(m.pixel(x, 7), kWhite);
    EXPECT_EQ(m.pixel(989, 0), 0u);
    EXPECT_EQ(m.pixel(0, 8), 0u);  // no wrap into the next row
    // Map entries come from x / 8: 990 / 8 = 123 and 998 / 8 = 124, the last of 125.
    EXPECT_EQ(m.map[123].generation, 1);
    EXPECT_EQ(m.map[124].generation, 1);
}

TEST(AdaptivePainter, UnalignedBoxesArePaintedWholeInsideTheFrameBuffer) {
    // A 3-pixel-wide rectangle at x = 3 still paints its whole box, columns 3 … 10.
    AdaptiveModel m(64, 16, 64, 16);
    AdaptivePainter::paint(m, update({3, 5, 3, 3}, {box(Kind0Code::White)}));
    EXPECT_EQ(m.pixel(10, 12), kWhite);
    EXPECT_EQ(m.pixel(11, 12), 0u);
    EXPECT_EQ(m.pixel(3, 4), 0u);
    EXPECT_EQ(m.map[0].generation, 1);  // map index from x / 8 and y / 8
}

TEST(AdaptivePainter, CopyAbove) {
    AdaptiveModel m(16, 32, 16, 32);
    const PaintResult top =
        AdaptivePainter::paint(m, update({0, 0, 8, 8}, {box(Kind0Code::CopyAbove)}));
    // At y = 0 there is no box above to copy from, which is an error and not a stop.
    EXPECT_EQ(top.status, PaintStatus::Failed);
    EXPECT_EQ(top.condition, "rect_box_top + box_y > 0");
    // The error sticks to the model, so this update is skipped, and the copies that work need m2.
    EXPECT_EQ(AdaptivePainter::paint(m, update({0, 0, 8, 8}, {})).status, PaintStatus::Skipped);

    AdaptiveModel m2(16, 32, 16, 32);
    AdaptivePainter::paint(m2, update({0, 0, 8, 8}, {solid(50)}));
    // The first row of a lower rectangle copies from the box above the rectangle.
    EXPECT_EQ(AdaptivePainter::paint(
                  m2, update({0, 8, 8, 16}, {box(Kind0Code::CopyAbove), box(Kind0Code::CopyAbove)}))
                  .status,
              PaintStatus::Ok);
    // The colour travels down: the box at y = 8 copies the one at 0, and the box at y = 16 copies
    // that copy.
    EXPECT_EQ(m2.pixel(4, 20), m2.pixel(4, 4));
    // The map is two entries wide, so entries 2 and 4 are the first column of rows 1 and 2.
    EXPECT_EQ(m2.map[2].sourceTileIndex, 0);
    EXPECT_EQ(m2.map[4].sourceTileIndex, 2);
}

TEST(AdaptivePainter, CopyPreviousAndItsFirstBoxStop) {
    AdaptiveModel m(32, 8, 32, 8);
    const PaintResult stop = AdaptivePainter::paint(
        m, update({0, 0, 16, 8}, {box(Kind0Code::CopyPrevious), box(Kind0Code::White)}));
    // The first box has no predecessor. This ends the rectangle without an error: the white box
    // after it is not painted, yet the same model accepts the next update.
    EXPECT_EQ(stop.status, PaintStatus::Stopped);
    EXPECT_TRUE(stop.codecSucceeds());
    EXPECT_EQ(m.pixel(8, 0), 0u);

    AdaptivePainter::paint(m, update({0, 0, 24, 8}, {solid(90), box(Kind0Code::CopyPrevious),
                                                     box(Kind0Code::CopyPrevious)}));
    EXPECT_EQ(m.pixel(23, 7), m.pixel(0, 0));
    EXPECT_EQ(m.map[2].sourceTileIndex, 1);
    // The offset is in frame-buffer pixels: box 2 at x = 16 copied from x = 8 in row 0.
    EXPECT_EQ(m.map[2].sourceOffset, 8);
}

TEST(AdaptivePainter, CopyAfterAnEdgeBoxTakesTheWholeEdgeBox) {
    // Frame buffer 18 wide: the boxes at x = 12 show 6 of their 8 columns.
    AdaptiveModel m(24, 16, 18, 16);
    Kind0Box halves = box(Kind0Code::WhitePattern);
    halves.pattern.fill(0x0F);  // columns 4 … 7 white
    // In the first column, the previous box is the last one of the row above, here the edge box at
    // x = 12.
    const PaintResult r = AdaptivePainter::paint(
        m, update({4, 0, 16, 16}, {box(Kind0Code::White), halves, box(Kind0Code::CopyPrevious),
                                   box(Kind0Code::CopyPrevious)}));
    ASSERT_EQ(r.status, PaintStatus::Ok);
    EXPECT_EQ(m.pixel(4, 8), 0u);
    EXPECT_EQ(m.pixel(10, 8), kWhite);  // columns 6 and 7, hidden at the edge, are copied too
    EXPECT_EQ(m.pixel(11, 15), kWhite);
    EXPECT_EQ(m.pixel(12, 15), 0u);  // and the next box copies that one
    // Pixels 18 and 19 of the edge box are not in the frame buffer, so the copy comes from
    // scratch. Entry 3 is row 1, column 0 of a map three wide, and its source is entry 1.
    EXPECT_EQ(m.map[3].source, CopySource::Scratch);
    EXPECT_EQ(m.map[3].sourceTileIndex, 1);
    // This box's predecessor at x = 4 is fully visible, so the frame buffer can serve as the
    // source.
    EXPECT_EQ(m.map[4].source, CopySource::Framebuffer);

    // A refinement has no pixels to repeat the scratch copy from: the box stays.
    const PaintResult repeat = AdaptivePainter::paint(
        m, refinement({4, 0, 16, 16}, {op(Kind1Op::Leave), op(Kind1Op::Leave),
                                       op(Kind1Op::RepeatCopy), op(Kind1Op::RepeatCopy)}));
    EXPECT_EQ(repeat.status, PaintStatus::Ok);
    EXPECT_EQ(m.pixel(10, 8), kWhite);
}

TEST(AdaptivePainter, CacheIndicesWrap) {
    AdaptiveModel m(16, 8, 16, 8);
    Kind0Box last = box(Kind0Code::CacheIndex);
    last.cacheIndex = 64999;
    // Makes entry 1 differ from entry 64,999, so the pixel comparison shows that the second box
    // read another tile.
    m.cache[1].y[0] = 10;
    AdaptivePainter::paint(m, update({0, 0, 16, 8}, {last, box(Kind0Code::CacheNext)}));
    EXPECT_EQ(m.lastCacheRead, 1u);  // code 7 after 64,999 reads 1
    EXPECT_NE(m.pixel(8, 0), m.pixel(0, 0));

    Kind0Box zero = box(Kind0Code::CacheIndex);
    EXPECT_EQ(AdaptivePainter::paint(m, update({0, 0, 8, 8}, {zero})).condition,
              "cache_tile_index != 0");

    // A new model, as the failure above would make m skip this.
    AdaptiveModel k1(16, 8, 16, 8);
    k1.lastCacheRead = 64999;
    Kind1Box next = op(Kind1Op::Cache);
    next.cacheNext = true;
    // Unlike the kind-0 code, the kind-1 step to the next tile does not wrap: after 64,999 it runs
    // past the cache and fails.
    EXPECT_EQ(AdaptivePainter::paint(k1, refinement({0, 0, 8, 8}, {next})).condition,
              "cache_tile_index < TILE_CACHE_SIZE");
}

TEST(AdaptivePainter, RefinementsFillTheCacheCyclically) {
    AdaptiveModel m(16, 8, 16, 8);
    // Both boxes must be DCT tiles first, or the refinements would be rejected.
    AdaptivePainter::paint(m, update({0, 0, 16, 8}, {box(Kind0Code::Dct), box(Kind0Code::Dct)}));
    m.lastCacheWritten = 64998;
    Kind1Box refine = op(Kind1Op::Refine);
    refine.refinement.cr[0] = 1;
    EXPECT_EQ(AdaptivePainter::paint(m, refinement({0, 0, 16, 8}, {refine, refine})).status,
              PaintStatus::Ok);
    // The first refinement is stored at 64,999 and the second wraps to 1, passing over index 0.
    EXPECT_EQ(m.cache[64999].cr[0], 1);
    EXPECT_EQ(m.cache[1].cr[0], 1);
    EXPECT_EQ(m.lastCacheWritten, 1u);
}

TEST(AdaptivePainter, RefinementChecksInOrder) {
    AdaptiveModel m(16, 8, 16, 8);
    AdaptivePainter::paint(m, update({0, 0, 8, 8}, {box(Kind0Code::White)}));
    Kind1Box refine = op(Kind1Op::Refine);
    // The count 16 is out of range as well, but the check that the box is a DCT tile comes first
    // and names the condition.
    EXPECT_EQ(AdaptivePainter::paint(m, refinement({0, 0, 8, 8}, {refine}, 16, 21)).condition,
              "map_tile->num_cr_coeffs == 1");

    AdaptiveModel d(16, 8, 16, 8);
    AdaptivePainter::paint(d, update({0, 0, 8, 8}, {box(Kind0Code::Dct)}));
    EXPECT_EQ(AdaptivePainter::paint(d, refinement({0, 0, 8, 8}, {refine}, 15, 20)).status,
              PaintStatus::Ok);
    // 15 is the highest cr count accepted; 16 fails and leaves d unusable, hence the new model e.
    EXPECT_EQ(AdaptivePainter::paint(d, refinement({0, 0, 8, 8}, {refine}, 16, 20)).condition,
              "quant_threshold1 <= MAX_COEFFS_CR");
    AdaptiveModel e(16, 8, 16, 8);
    AdaptivePainter::paint(e, update({0, 0, 8, 8}, {box(Kind0Code::Dct)}));
    EXPECT_EQ(AdaptivePainter::paint(e, refinement({0, 0, 8, 8}, {refine}, 200, 21)).condition,
              "quant_threshold1 <= MAX_COEFFS_CR");
    // A large count byte does not matter without a refinement.
    EXPECT_EQ(
        AdaptivePainter::paint(e, refinement({0, 0, 8, 8}, {op(Kind1Op::Leave)}, 200, 200)).status,
        PaintStatus::Skipped);
}

TEST(AdaptivePainter, RepeatedCopyNeedsTheSameGeneration) {
    AdaptiveModel m(16, 16, 16, 16);
    AdaptivePainter::paint(m, update({0, 0, 16, 8}, {solid(30), box(Kind0Code::CopyPrevious)}));
    const uint32_t first = m.pixel(0, 0);
    // The source box changes within the same update, after the copy: a repeat copies again.
    AdaptivePainter::paint(m, update({0, 0, 16, 8}, {solid(30), box(Kind0Code::CopyPrevious)}));
    AdaptivePainter::paint(m, update({0, 0, 8, 8}, {solid(200)}));  // later generation
    // Box 0 is now at generation 3 and box 1 still at 2, so the repeat is refused without an
    // error; a copy would have brought in the colour of solid(200).
    const PaintResult later = AdaptivePainter::paint(
        m, refinement({0, 0, 16, 8}, {op(Kind1Op::Leave), op(Kind1Op::RepeatCopy)}));
    EXPECT_EQ(later.status, PaintStatus::Ok);
    EXPECT_EQ(m.pixel(8, 0), first);  // left as it was

    AdaptiveModel same(16, 16, 16, 16);
    AdaptivePainter::paint(same, update({0, 0, 16, 8}, {solid(30), box(Kind0Code::CopyPrevious)}));
    // Painting box 1 white does not clear its recorded copy source, so the repeat below overwrites
    // the white with box 0.
    AdaptivePainter::paint(same, update({0, 0, 16, 8}, {solid(200), box(Kind0Code::White)}));
    AdaptivePainter::paint(
        same, refinement({0, 0, 16, 8}, {op(Kind1Op::Leave), op(Kind1Op::RepeatCopy)}));
    // Both boxes carry generation 2 and box 1 keeps its source from generation 1.
    EXPECT_EQ(same.pixel(8, 0), same.pixel(0, 0));
    EXPECT_NE(same.pixel(8, 0), kWhite);
}

TEST(AdaptivePainter, GeometryKeepsTheMapWhenTheBoxCountsStay) {
    AdaptiveModel m(1000, 700, 1000, 704);
    // Box counts round up: 1000 / 8 = 125, and 700 / 8 = 87.5 becomes 88.
    EXPECT_EQ(m.tilesX, 125u);
    EXPECT_EQ(m.tilesY, 88u);
    m.setFramebufferSize(1001, 700);
    EXPECT_EQ(m.tilesX, 126u);
    AdaptiveModel same(1000, 700, 1000, 704);
    // 703 rows still make 88 boxes, so the call changes nothing and the old height of 700 stays.
    same.setFramebufferSize(1000, 703);
    EXPECT_EQ(same.width, 1000u);
    EXPECT_EQ(same.height, 700u);

    // The first size sets the map and the second the frame buffer. The map has 2 × 2 entries, so
    // the box at y = 16 has index 4, one too many.
    AdaptiveModel outside(16, 16, 64, 64);
    EXPECT_EQ(
        AdaptivePainter::paint(outside, update({0, 16, 8, 8}, {box(Kind0Code::White)})).condition,
        "tile_idx < dec->tiles");
    // Here the map is large enough, but x = 16 lies right of a frame buffer 16 wide.
    AdaptiveModel beyond(64, 64, 16, 16);
    EXPECT_EQ(
        AdaptivePainter::paint(beyond, update({16, 0, 8, 8}, {box(Kind0Code::White)})).condition,
        "tile_min_x < fb_width");
}

TEST(AdaptivePainter, RawMessages) {
    AdaptiveModel m(16, 16, 16, 16);
    // The type byte plus 127 table bytes is one short of two 64-entry tables; the byte pushed
    // below completes them.
    std::vector<uint8_t> t(128, 7);
    t[0] = 2;
    EXPECT_EQ(AdaptivePainter::paint(m, {{0, 0, 8, 8}, RawMessage{t}}).status,
              PaintStatus::Ignored);
    t.push_back(7);
    EXPECT_EQ(AdaptivePainter::paint(m, {{0, 0, 8, 8}, RawMessage{t}}).status, PaintStatus::Ok);
    EXPECT_EQ(m.quantLuma[0], 7);
    EXPECT_EQ(AdaptivePainter::paint(m, {{0, 0, 8, 8}, RawMessage{{}}}).status, PaintStatus::Ok);
    EXPECT_EQ(AdaptivePainter::paint(m, {{0, 0, 8, 8}, RawMessage{{0, 0, 0, 0, 0, 6}}}).status,
              PaintStatus::Ignored);
    EXPECT_EQ(AdaptivePainter::paint(m, {{0, 0, 8, 8}, RawMessage{{0, 0, 0, 0, 0, 9, 0}}}).status,
              PaintStatus::Ignored);
    // An unknown type fails the model for good, so it comes last, after the ignored messages,
    // which leave the model usable.
    EXPECT_EQ(AdaptivePainter::paint(m, {{0, 0, 8, 8}, RawMessage{{3}}}).condition, "type <= 2");
}

TEST(AdaptivePainter, CachedTilesUseTheTablesInForceWhenDrawn) {
    AdaptiveModel m(16, 8, 16, 8);
    m.cache[5].y[0] = 1;
    Kind0Box hit = box(Kind0Code::CacheIndex);
    hit.cacheIndex = 5;
    AdaptivePainter::paint(m, update({0, 0, 8, 8}, {hit}));
    // 0x82 is 130, or 128 + 16 / 8, which is what coefficient 1 gives with a luma table entry of
    // 16.
    EXPECT_EQ(m.pixel(0, 0), 0xFF828282u);
    Kind2Tables t;
    t.luma.fill(32);
    t.chroma.fill(1);
    AdaptivePainter::paint(m, {{0, 0, 8, 8}, t});
    // The cache keeps coefficients, not pixels, so the same entry now comes out brighter under the
    // new table.
    AdaptivePainter::paint(m, update({8, 0, 8, 8}, {hit}));
    EXPECT_EQ(m.pixel(8, 0), 0xFF848484u);  // 128 + 32 / 8
}

TEST(AdaptivePainter, FirstDifferenceNamesThePixel) {
    AdaptiveModel m(16, 8, 16, 8);
    AdaptivePainter::paint(m, update({8, 0, 8, 8}, {box(Kind0Code::White)}));
    // The stride is twice the model's width, so a comparison that ignored it would read the wrong
    // rows.
    std::vector<uint32_t> fb(32 * 8, 0);  // stride 32
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 8; x < 16; ++x) fb[y * 32 + x] = kWhite;
    }
    EXPECT_EQ(m.firstDifference(fb.data(), 32), "");
    // Two pixels are wrong; the message must name the upper one and count both.
    fb[3 * 32 + 9] = 0;
    fb[4 * 32 + 9] = 0;
    EXPECT_EQ(m.firstDifference(fb.data(), 32),
              "pixel (9, 3): expected 0xFFFFFFFF, got 0x00000000 (2 pixels differ)");
}

TEST(AdaptivePainter, RepeatedCopyOntoItsOwnSourceIsLeftOpen) {
    // Recorded at x = 7 → 15; repeated by a rectangle at x = 0, whose box 1 starts at 8.
    AdaptiveModel m(32, 8, 32, 8);
    AdaptivePainter::paint(m, update({7, 0, 16, 8}, {solid(40), box(Kind0Code::CopyPrevious)}));
    EXPECT_EQ(m.map[1].sourceOffset, 7);
    // Box 1 would now copy columns 7 to 14 onto 8 to 15, overlapping its own source, so the
    // painter reports the outcome as unspecified.
    const PaintResult r = AdaptivePainter::paint(
        m, refinement({0, 0, 16, 8}, {op(Kind1Op::Leave), op(Kind1Op::RepeatCopy)}));
    EXPECT_EQ(r.status, PaintStatus::Unspecified);
    // Boxes at offsets 0 and 8 merely touch.
    EXPECT_FALSE(m.copyOverlaps(0, 8));
    // Offset 7 * 32 + 20 is the same column seven rows down, so the two 8-row boxes share row 7.
    EXPECT_TRUE(m.copyOverlaps(7 * 32 + 20, 20));
}

}  // namespace adaptive_painter_tests
