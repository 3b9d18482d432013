/*
 * Replays decoded messages on an AdaptiveModel, updating its pixels, map entries, tile cache,
 * quantisation tables and sticky failure. A resize goes straight to the model; a rectangle goes
 * through paint, which refuses once the model has failed and otherwise picks a routine by message
 * type. Kinds 0 and 1 treat boxes in order: BoxWalker places a box, the box's code gives its 8×8
 * pixels, and these are written back. Kind 0 leaves coefficients and copy sources in the map for a
 * later kind 1 to use, so steps must be applied in stream order to one model.
 */
#include "tests/support/adaptive/AdaptivePainter.h"

#include <algorithm>
#include <stdexcept>

namespace adaptivetest {

namespace {

constexpr uint32_t kWhite = 0xFFFFFFFFu;

// Stores the error in the model as well as returning it, which makes later calls of paint answer
// Skipped with the same text. Callers pass the index of the failing box as `treated`; what earlier
// boxes painted is not undone.
PaintResult fail(AdaptiveModel& m, const std::string& condition, uint32_t treated) {
    m.failed = true;
    m.failedCondition = condition;
    return {PaintStatus::Failed, condition, treated};
}

// Column c reads bit 7 - c: a row of 0x81 gives `one` in columns 0 and 7 and `zero` between them.
TilePixels patternPixels(const TwoColourPattern& rows, uint32_t one, uint32_t zero) {
    TilePixels px{};
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) px[r * 8 + c] = (rows[r] >> (7 - c)) & 1 ? one : zero;
    }
    return px;
}

// One box's place in the frame buffer, after the four checks.
struct BoxPlace {
    uint64_t mapIndex = 0;
    int64_t dest = 0;  // pixel offset of its top-left pixel
    uint32_t left = 0, top = 0;
    // Set when part of the box lies outside the frame buffer. Write then clips it, and a following
    // CopyPrevious must take its pixels from memory kept outside the frame buffer.
    bool edge = false;
};

class BoxWalker {
  public:
    BoxWalker(AdaptiveModel& m, const Rect& r) : m_(m), r_(r) {}

    // Empty condition when the checks pass.
    std::string place(uint32_t i, BoxPlace& p) const {
        // Columns are rounded up, so a rectangle 20 pixels wide has 3 columns and box 4 is column
        // 1 of row 1.
        const uint32_t c = i % r_.columns(), row = i / r_.columns();
        p.left = r_.x + 8 * c;
        p.top = r_.y + 8 * row;
        p.mapIndex = m_.mapIndex(r_, c, row);
        // The order of the checks decides which condition is reported, so it is part of the
        // result. The map index must be tested before a caller uses it on the map.
        if (p.mapIndex >= m_.tiles) return "tile_idx < dec->tiles";
        p.dest = static_cast<int64_t>(p.top) * m_.areaWidth + p.left;
        // This compares linear offsets only. In a 100×80 frame buffer a box at left 104, top 0 has
        // offset 104, below 8,000, and is caught by the next check instead.
        if (p.dest >= static_cast<int64_t>(m_.areaHeight) * m_.areaWidth) return "fb_dest < fb_end";
        if (p.left >= m_.areaWidth) return "tile_min_x < fb_width";
        if (p.top >= m_.areaHeight) return "tile_min_y < fb_height";
        p.edge = p.left + 8 > m_.areaWidth || p.top + 8 > m_.areaHeight;
        return {};
    }

    // The 8×8 pixels at a frame-buffer offset, read row by row with the frame buffer's
    // stride; empty condition when the bounds checks pass.
    std::string readSource(int64_t src, TilePixels& px) const {
        const int64_t end = static_cast<int64_t>(m_.areaHeight) * m_.areaWidth;
        if (src < 0) return "src >= fb";
        // The sum is one past the last pixel read, so equality is fine: in a 16×16 frame buffer
        // the bottom right box starts at 136, and 136 + 112 + 8 = 256. A source close to the right
        // edge is not refused; its rows run on into the start of the next ones.
        if (src + 7 * static_cast<int64_t>(m_.areaWidth) + 8 > end)
            return "src + box_fb_delta <= fb_end";
        for (int r = 0; r < 8; ++r) {
            for (int c = 0; c < 8; ++c) px[r * 8 + c] = m_.pixels[src + r * m_.areaWidth + c];
        }
        return {};
    }

    // Needs a place that passed all checks: the subtractions are unsigned and would wrap for a box
    // starting outside. At left 96 in a width of 100, 4 columns are written.
    void write(const BoxPlace& p, const TilePixels& px) {
        const uint32_t cols = std::min<uint32_t>(8, m_.areaWidth - p.left);
        const uint32_t rows = std::min<uint32_t>(8, m_.areaHeight - p.top);
        for (uint32_t r = 0; r < rows; ++r) {
            for (uint32_t c = 0; c < cols; ++c)
                m_.pixels[p.dest + r * m_.areaWidth + c] = px[r * 8 + c];
        }
    }

  private:
    AdaptiveModel& m_;
    Rect r_;
};

// Cache index checks; empty condition when they pass.
std::string checkCacheIndex(uint32_t index) {
    if ((index & 0xFFFF) == 0) return "cache_tile_index != 0";
    if (index >= kTileCacheSize) return "cache_tile_index < TILE_CACHE_SIZE";
    return {};
}

// Call only after checkCacheIndex, as the index is used unchecked. Moving lastCacheRead here is
// what makes a later "next" entry follow on, also across messages. The cache holds coefficients,
// so an entry is shown with the tables in force now, not those from when it was stored.
TilePixels cachePixels(AdaptiveModel& m, uint32_t index) {
    m.lastCacheRead = index;
    return AdaptiveTransform::tilePixels(expand(m.cache[index]), m.quantLuma, m.quantChroma);
}

// The last new DCT tile in two forms: `working` is what gets turned into pixels, with full DC
// values and luma in natural order; `stored` is the 8-bit zig-zag form that goes into the map.
struct PreviousDct {
    WorkingCoefficients working;
    StoredCoefficients stored;
    uint8_t threshold = 0;
};

// `prev` is input and output: a repeated chroma DC is read from it before it is replaced.
void newDctTile(const DctTile& t, uint8_t threshold, PreviousDct& prev) {
    WorkingCoefficients w;
    StoredCoefficients s;
    // Taken from the working form because the stored one has been cut to 8 bits and would lose
    // larger DC values.
    const int16_t cb = t.repeatChromaDc ? prev.working.cb[0] : t.dcCb;
    const int16_t cr = t.repeatChromaDc ? prev.working.cr[0] : t.dcCr;
    w.y[0] = t.dcY;
    w.cb[0] = cb;
    w.cr[0] = cr;
    s.y[0] = keep8(t.dcY);
    s.cb[0] = keep8(cb);
    s.cr[0] = keep8(cr);
    for (int p = 1; p < 64; ++p) {
        if (!t.levels[p]) continue;
        // The product is cut to 8 bits before either form gets it, so the picture and a later
        // refinement start from the same AC value.
        const int8_t v = keep8(lumaStep(p, threshold) * t.levels[p]);
        s.y[p] = v;
        w.y[zigzagOrder()[p]] = v;
    }
    prev = {w, s, threshold};
}

// Solid colour, colour pair and previous DCT tile are locals and so start afresh with each
// message, while the generation, the map and the last cache entry read live on in the model.
PaintResult paintKind0(AdaptiveModel& m, const Rect& rect, const Kind0Update& u) {
    const uint32_t n = rect.boxes();
    // A wrong box count is an error in the program, not in the stream, so it throws before the
    // model is touched.
    if (u.boxes.size() != n)
        throw std::invalid_argument("a kind-0 program needs one box per 8x8 box");
    // Counted once per message and stamped on each box it treats. RepeatCopy later compares the
    // stamps of a box and its source.
    const int32_t g = static_cast<int32_t>(++m.generation);
    BoxWalker walker(m, rect);
    bool havePrevious = false;
    BoxPlace previous;
    TilePixels previousPixels{};
    PreviousDct prevDct;
    uint32_t solid = 0, pairOne = 0, pairZero = 0;

    for (uint32_t i = 0; i < n; ++i) {
        const Kind0Box& box = u.boxes[i];
        BoxPlace p;
        if (auto c = walker.place(i, p); !c.empty()) return fail(m, c, i);
        MapTile& tile = m.map[p.mapIndex];
        TilePixels px{};
        switch (box.code) {
            case Kind0Code::White:
                px.fill(kWhite);
                break;
            case Kind0Code::CopyPrevious: {
                // Only the first box can get here. The message ends without an error, but its
                // generation has been used up.
                if (!havePrevious) return {PaintStatus::Stopped, {}, i};
                tile.sourceTileIndex = static_cast<int32_t>(previous.mapIndex);
                if (previous.edge) {
                    // An edge box was decoded whole outside the frame buffer: the copy takes
                    // all of it, and a refinement cannot repeat it from there.
                    px = previousPixels;
                    tile.source = CopySource::Scratch;
                    break;
                }
                // The previous box was written whole, so the frame buffer holds its pixels. The
                // offset is recorded along with the resize count because it only has meaning for
                // the row stride of this frame buffer.
                if (auto c = walker.readSource(previous.dest, px); !c.empty()) return fail(m, c, i);
                tile.source = CopySource::Framebuffer;
                tile.sourceOffset = previous.dest;
                tile.sourceResizeCount = m.resizeCount;
                break;
            }
            case Kind0Code::CopyAbove: {
                // The test is on whole box rows from the top of the frame buffer, not of the
                // rectangle. With rect.y 4 the first row gives 0 and fails; with rect.y 12 it
                // gives 1 and copies from pixel row 4.
                if (rect.y / 8 + i / rect.columns() == 0)
                    return fail(m, "rect_box_top + box_y > 0", i);
                const int64_t src = p.dest - 8 * static_cast<int64_t>(m.areaWidth);
                if (auto c = walker.readSource(src, px); !c.empty()) return fail(m, c, i);
                tile.sourceTileIndex = static_cast<int32_t>(p.mapIndex - m.tilesX);
                tile.source = CopySource::Framebuffer;
                tile.sourceOffset = src;
                tile.sourceResizeCount = m.resizeCount;
                break;
            }
            case Kind0Code::WhitePattern:
                px = patternPixels(box.pattern, kWhite, 0);
                break;
            case Kind0Code::Colour:
                switch (box.colourSubCode) {
                    case ColourSubCode::NewSolid:
                        solid = AdaptiveTransform::colourPixel(box.colour1);
                        px.fill(solid);
                        break;
                    case ColourSubCode::RememberedSolid:
                        px.fill(solid);
                        break;
                    case ColourSubCode::NewPair:
                        pairOne = AdaptiveTransform::colourPixel(box.colour1);
                        pairZero = AdaptiveTransform::colourPixel(box.colour0);
                        px = patternPixels(box.pattern, pairOne, pairZero);
                        break;
                    case ColourSubCode::RememberedPair:
                        px = patternPixels(box.pattern, pairOne, pairZero);
                        break;
                }
                break;
            case Kind0Code::Dct:
                // A repeat leaves prevDct alone, so several in a row show the last new tile with
                // the threshold it was decoded with.
                if (!box.dct.repeatPrevious) {
                    newDctTile(box.dct, box.dct.thresholdB ? u.thresholdB : u.thresholdA, prevDct);
                }
                tile.coefficients = prevDct.stored;
                tile.threshold = prevDct.threshold;
                // Counts of 1 are what lets a kind-1 message refine the box; the source is cleared
                // so that a RepeatCopy leaves it alone.
                tile.numCb = 1;
                tile.numCr = 1;
                tile.sourceTileIndex = -1;
                tile.source = CopySource::None;
                px = AdaptiveTransform::tilePixels(prevDct.working, m.quantLuma, m.quantChroma);
                break;
            case Kind0Code::CacheIndex:
            case Kind0Code::CacheNext: {
                uint32_t index = box.cacheIndex;
                if (box.code == Kind0Code::CacheNext) {
                    index = m.lastCacheRead + 1;
                    // Entry 0 is not usable, so the step past the last entry goes to 1. Kind 1 has
                    // no such wrap.
                    if (index >= kTileCacheSize) index = 1;
                }
                if (auto c = checkCacheIndex(index); !c.empty()) return fail(m, c, i);
                px = cachePixels(m, index);
                break;
            }
        }
        walker.write(p, px);
        // White, pattern, colour and cache boxes change nothing else in the entry: coefficients
        // and copy source from earlier messages stay. If a later message covers only one of a
        // copy's two boxes, the stamps differ and the copy is no longer repeated.
        tile.generation = g;
        havePrevious = true;
        previous = p;
        previousPixels = px;
    }
    // Tested after the loop, so all n boxes are painted and counted although the message fails.
    if (u.overrun) return fail(m, "!command_overflow", n);
    return {PaintStatus::Ok, {}, n};
}

// Luma DC comes from the map entry and r.y[0] is ignored. With lumaCount 1 no luma AC is taken
// over.
StoredCoefficients refinedTile(const MapTile& tile, const Refinement& r) {
    StoredCoefficients s;
    s.y[0] = tile.coefficients.y[0];
    for (int p = 1; p < r.lumaCount && p < 64; ++p) s.y[p] = r.y[p];
    s.cr = r.cr;
    s.cb = r.cb;
    return s;
}

// The map is only read here. A refined tile goes to the screen and the cache, so refining the same
// box again starts from the same kind-0 coefficients.
PaintResult paintKind1(AdaptiveModel& m, const Rect& rect, const Kind1Refinement& u) {
    const uint32_t n = rect.boxes();
    if (u.boxes.size() != n)
        throw std::invalid_argument("a kind-1 program needs one box per 8x8 box");
    // Without boxes only the kind and the two counts remain, three bytes, which is too short. An
    // empty kind-0 rectangle, by contrast, is Ok.
    if (n == 0) return fail(m, "msg_len > 3", 0);
    const int crCount = std::min<int>(u.crCount, 64), cbCount = std::min<int>(u.cbCount, 64);
    BoxWalker walker(m, rect);
    for (uint32_t i = 0; i < n; ++i) {
        const Kind1Box& box = u.boxes[i];
        BoxPlace p;
        if (auto c = walker.place(i, p); !c.empty()) return fail(m, c, i);
        const MapTile& tile = m.map[p.mapIndex];
        TilePixels px{};
        switch (box.op) {
            case Kind1Op::Leave:
                continue;
            case Kind1Op::Refine: {
                // The order red before blue, state before count, fixes which condition is
                // reported. A count too large does no harm until a box is refined.
                if (tile.numCr != 1) return fail(m, "map_tile->num_cr_coeffs == 1", i);
                if (crCount > kMaxCoeffsCr) return fail(m, "quant_threshold1 <= MAX_COEFFS_CR", i);
                if (tile.numCb != 1) return fail(m, "map_tile->num_cb_coeffs == 1", i);
                if (cbCount > kMaxCoeffsCb) return fail(m, "quant_threshold2 <= MAX_COEFFS_CB", i);
                const StoredCoefficients s = refinedTile(tile, box.refinement);
                px = AdaptiveTransform::tilePixels(expand(s), m.quantLuma, m.quantChroma);
                // New entries fill the cache as a ring from 1 to kTileCacheSize - 1, passing over
                // 0. The write position is separate from lastCacheRead, which a refinement does
                // not move.
                uint32_t index = m.lastCacheWritten + 1;
                if (index > kTileCacheSize - 1) index = 1;
                m.cache[index] = s;
                m.lastCacheWritten = index;
                break;
            }
            case Kind1Op::RepeatCopy: {
                if (tile.sourceTileIndex <= -1) continue;
                if (static_cast<uint32_t>(tile.sourceTileIndex) >= m.tiles) {
                    return fail(m, "source_tile_index < dec->tiles", i);
                }
                if (m.map[tile.sourceTileIndex].generation != tile.generation) continue;
                if (tile.source == CopySource::None)
                    return fail(m, "map_tile->source_tile_fb_ptr", i);
                if (tile.source == CopySource::Scratch) continue;
                // After a resize the recorded offset may point at other pixels, since the row
                // stride can differ.
                if (tile.sourceResizeCount != m.resizeCount) {
                    return {PaintStatus::Unspecified, "repeat of a copy taken before a resize", i};
                }
                if (!p.edge && m.copyOverlaps(tile.sourceOffset, p.dest)) {
                    // A rectangle at another offset can put a recorded source across the box.
                    return {PaintStatus::Unspecified, "repeat of a copy onto its own source", i};
                }
                // Reads the source as it is now: if an earlier box of this message repainted it,
                // the new pixels are copied.
                if (auto c = walker.readSource(tile.sourceOffset, px); !c.empty())
                    return fail(m, c, i);
                break;
            }
            case Kind1Op::Cache: {
                // After the last entry this gives kTileCacheSize, which the check below turns into
                // a failure.
                const uint32_t index = box.cacheNext ? m.lastCacheRead + 1 : box.cacheIndex;
                if (auto c = checkCacheIndex(index); !c.empty()) return fail(m, c, i);
                px = cachePixels(m, index);
                break;
            }
        }
        walker.write(p, px);
    }
    return {PaintStatus::Ok, {}, n};
}

// Changes only what is converted from now on; pixels already painted stay as they are.
void loadTables(AdaptiveModel& m, const uint8_t* luma, const uint8_t* chroma) {
    for (int i = 0; i < 64; ++i) {
        m.quantLuma[i] = luma[i];
        m.quantChroma[i] = chroma[i];
    }
}

// Settles just those bodies whose outcome follows from kind, length or data offset. The rest is
// Unspecified, as no bits are decoded here.
PaintResult paintRaw(AdaptiveModel& m, const RawMessage& raw) {
    const auto& b = raw.body;
    if (b.empty()) return {};
    switch (b[0]) {
        case 2:
            // One kind byte and two tables of 64 make 129, with chroma starting at byte 65.
            if (b.size() != 129) return {PaintStatus::Ignored, {}, 0};
            loadTables(m, &b[1], &b[65]);
            return {};
        case 1:
            if (b.size() < 4) return fail(m, "msg_len > 3", 0);
            return {PaintStatus::Unspecified, "raw kind-1 bodies are not painted", 0};
        case 0:
            if (b.size() < 7) return {PaintStatus::Ignored, {}, 0};
            // From 7 bytes on the message counts as a generation, even if its offset then makes it
            // ignored.
            ++m.generation;
            // Bytes 3 to 5 are the offset, high byte first. 0, 0, 6 points right behind the six
            // header bytes and so leaves no room for commands.
            if (const uint32_t d = (b[3] << 16) | (b[4] << 8) | b[5]; d > b.size()) {
                return {PaintStatus::Ignored, {}, 0};
            } else if (d == 6) {
                return fail(m, "r->stream_bytes > 0", 0);
            } else if (d < 6) {
                return {PaintStatus::Unspecified, "data-area offset below 6", 0};
            }
            return {PaintStatus::Unspecified, "raw kind-0 bodies are not painted", 0};
        default:
            return fail(m, "type <= 2", 0);
    }
}

}  // namespace

PaintResult AdaptivePainter::paint(AdaptiveModel& m, const Rectangle& rectangle) {
    // Comes before the dispatch, so after a failure even new tables are not loaded. A resize does
    // not pass through here.
    if (m.failed) return {PaintStatus::Skipped, m.failedCondition, 0};
    return std::visit(
        [&](const auto& msg) -> PaintResult {
            using T = std::decay_t<decltype(msg)>;
            if constexpr (std::is_same_v<T, Kind0Update>) {
                return paintKind0(m, rectangle.rect, msg);
            } else if constexpr (std::is_same_v<T, Kind1Refinement>) {
                return paintKind1(m, rectangle.rect, msg);
            } else if constexpr (std::is_same_v<T, Kind2Tables>) {
                loadTables(m, msg.luma.data(), msg.chroma.data());
                return {};
            } else {
                return paintRaw(m, msg);
            }
        },
        rectangle.message);
}

PaintResult AdaptivePainter::apply(AdaptiveModel& m, const Step& step) {
    if (const auto* r = std::get_if<FramebufferResize>(&step)) {
        m.apply(*r);
        return {};
    }
    return paint(m, std::get<Rectangle>(step));
}

}  // namespace adaptivetest
