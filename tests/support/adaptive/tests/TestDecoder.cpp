/*
 * Decodes one framed message into an AdaptiveModel: a type byte selects loading the two quant
 * tables, painting a rectangle (kind0) or refining one (kind1). Both painters walk the rectangle
 * box by box, locate the tile with place(), build its 64 pixels and pass them to write(). The
 * model links them: kind0 leaves coefficients, copy sources and a generation number in the map,
 * kind1 starts from these and stores refined tiles in the cache, and both can paint from that
 * cache. Messages must therefore be decoded in stream order. A broken rule throws, and decode()
 * turns that into a lasting failed state.
 */
#include "tests/support/adaptive/tests/TestDecoder.h"

#include <algorithm>
#include <stdexcept>

#include "tests/support/adaptive/tests/TestBitReader.h"

namespace adaptivetest {

namespace {

// Thrown when the stream breaks a rule. decode() catches it and copies the text into the model's
// failedCondition, so the wording is visible outside this code.
struct Failure {
    std::string condition;
};

void check(bool ok, const char* condition) {
    if (!ok) throw Failure{condition};
}

// Each longer form starts where the shorter one ends: 1, then 2 to 16, then 17 to 144, then two or
// three bytes with seven low bits first. For b0 = 133 and b1 = 2 the run is 5 + 2 * 128 + 17 =
// 278. The third byte has no continuation flag and gives all eight bits.
uint32_t readRun(TestBitReader& r) {
    if (!r.bit()) return 1;
    const uint32_t v = r.read(4);
    if (v < 15) return v + 2;
    const uint32_t b0 = r.read(8);
    if (b0 < 128) return b0 + 17;
    const uint32_t b1 = r.read(8);
    if (b1 < 128) return (b0 - 128) + b1 * 128 + 17;
    return (b0 - 128) + (b1 - 128) * 128 + r.read(8) * 16384 + 17;
}

// Counts one bits up to the closing zero. The limit covers the zero too and is tested before each
// read, so a limit of 40 allows 39 bits and a largest result of 38.
unsigned unary(TestBitReader& r, unsigned limit) {
    unsigned m = 0;
    for (unsigned read = 1;; ++read) {
        check(read < limit, "unary limit");
        if (!r.bit()) return m;
        ++m;
    }
}

// The unary prefix picks a magnitude range: 0 or 1, 2 to 3, 4 to 7, then eight values per step
// from 8 up. The bits 1110 101 1 give m = 3, so 24 + 5 - 16 = 13, and the sign bit makes it -13.
// Zero returns early because it has no sign bit.
int rice(TestBitReader& r) {
    const unsigned m = unary(r, 40);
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

uint32_t colour(TestBitReader& r) {
    Ycc20 c;
    c.y = static_cast<uint8_t>(r.read(8));
    c.cb = static_cast<uint8_t>(r.read(6));
    c.cr = static_cast<uint8_t>(r.read(6));
    return AdaptiveTransform::colourPixel(c);
}

// The first byte flags rows from the top bit down. A set flag means the row is all `one` and has
// no byte of its own, so with 0xFE only the last row is read. Within a row the leftmost pixel is
// the top bit.
TilePixels pattern(TestBitReader& r, uint32_t one, uint32_t zero) {
    TilePixels px{};
    const uint32_t rows = r.read(8);
    for (int row = 0; row < 8; ++row) {
        const bool full = (rows >> (7 - row)) & 1;
        const uint32_t bits = full ? 0xFF : r.read(8);
        for (int c = 0; c < 8; ++c) px[row * 8 + c] = (bits >> (7 - c)) & 1 ? one : zero;
    }
    return px;
}

// Length and bits must both match, since the same number at another length is a different code.
// Sixteen bits without a match is a failure.
int huffmanSymbol(TestBitReader& r) {
    uint32_t code = 0;
    for (int length = 1; length <= 16; ++length) {
        code = code << 1 | r.read(1);
        for (int s = 0; s < 256; ++s) {
            const HuffmanCode h = huffmanCodes()[s];
            if (h.length == length && h.bits == code) return s;
        }
    }
    throw Failure{"child_node > 0"};
}

// Fills positions from 1 on; the caller sets position 0 itself. The high half of a symbol is a run
// of skipped positions, the low half the bit size of the value that follows. With size 0, 0xF0
// skips sixteen positions and the other symbols end the list.
template <size_t N>
void chromaAc(TestBitReader& r, std::array<int8_t, N>& out, int count) {
    int pos = 1;
    while (pos <= count) {
        const int s = huffmanSymbol(r);
        const int run = s >> 4, size = s & 15;
        if (size == 0) {
            if (s != 0xF0) break;
            pos += 16;
            continue;
        }
        pos += run;
        const int v = static_cast<int>(r.read(static_cast<unsigned>(size)));
        // A leading one bit means the value is positive as it stands, a leading zero selects the
        // negative half. For size 3, 101 is 5 and 010 is 2 - 8 + 1 = -5.
        const int value = v >> (size - 1) ? v : v - (1 << size) + 1;
        // The loop condition looks at pos before the run is added, so the array bound has to be
        // tested again before the store.
        check(pos < static_cast<int>(N), "chroma position inside its array");
        out[pos] = keep8(value);
        ++pos;
    }
}

// The bit moves a nonzero value one step away from zero, so 5 becomes 6 and -5 becomes -6. A zero
// has no direction yet and needs a second bit for the sign.
int adjustBy1(TestBitReader& r, int old) {
    const int b = static_cast<int>(r.read(1));
    if (old > 0) return old + b;
    if (old < 0) return old - b;
    if (!b) return 0;
    return r.bit() ? -1 : 1;
}

// A nonzero value keeps its sign and grows by the bits read: -12 with 3 becomes -15. A zero is
// read afresh as a signed rice value, whatever `bits` says.
int adjustOrRead(TestBitReader& r, int old, int bits) {
    if (old == 0) return rice(r);
    const int v = static_cast<int>(r.read(static_cast<unsigned>(bits)));
    return old > 0 ? old + v : old - v;
}

// Where one box lies: `index` addresses the model's tile map, `dest` its pixel array, and `left`
// and `top` are pixel coordinates of the whole area, not of the rectangle.
struct Place {
    uint64_t index = 0;
    int64_t dest = 0;
    uint32_t left = 0, top = 0;
    bool edge = false;
};

// Boxes count row by row inside the rectangle. With x = 16, y = 8, three columns and tilesX = 10,
// box 4 is column 1 of row 1: left 24, top 16, index 3 + 2 * 10 = 23. The 64-bit sums keep large
// coordinates from wrapping before the checks.
Place place(const AdaptiveModel& m, const Rect& rect, uint32_t i) {
    Place p;
    const uint32_t c = i % rect.columns(), row = i / rect.columns();
    p.left = rect.x + 8 * c;
    p.top = rect.y + 8 * row;
    p.index = (rect.x / 8 + c) + uint64_t{rect.y / 8 + row} * m.tilesX;
    check(p.index < m.tiles, "tile_idx < dec->tiles");
    p.dest = int64_t{p.top} * m.areaWidth + p.left;
    check(p.dest < int64_t{m.areaHeight} * m.areaWidth, "fb_dest < fb_end");
    // `dest` alone does not prove this: a left edge beyond the width still gives an offset inside
    // the array, but in a later pixel row.
    check(p.left < m.areaWidth, "tile_min_x < fb_width");
    check(p.top < m.areaHeight, "tile_min_y < fb_height");
    p.edge = p.left + 8 > m.areaWidth || p.top + 8 > m.areaHeight;
    return p;
}

// Copies the block out before anything is written, so source and destination may overlap. The
// upper check covers the end of the eighth row: width 80, height 16 and src 640 give 640 + 560 + 8
// = 1208, within 1280.
TilePixels readSource(const AdaptiveModel& m, int64_t src) {
    check(src >= 0, "src >= fb");
    check(src + 7 * int64_t{m.areaWidth} + 8 <= int64_t{m.areaWidth} * m.areaHeight,
          "src + box_fb_delta <= fb_end");
    TilePixels px{};
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) px[r * 8 + c] = m.pixels[src + r * m.areaWidth + c];
    }
    return px;
}

// Tiles on the right or bottom border may reach past the area; the loops drop those pixels, so
// callers can always build a full 8 by 8 tile.
void write(AdaptiveModel& m, const Place& p, const TilePixels& px) {
    for (uint32_t r = 0; r < 8 && p.top + r < m.areaHeight; ++r) {
        for (uint32_t c = 0; c < 8 && p.left + c < m.areaWidth; ++c) {
            m.pixels[p.dest + r * m.areaWidth + c] = px[r * 8 + c];
        }
    }
}

// Slot 0 is refused. The index is remembered only after both checks, because the "next slot" codes
// count on from it. The pixels are made with the quant tables in force now, not those from when
// the slot was filled.
TilePixels fromCache(AdaptiveModel& m, uint32_t index) {
    check((index & 0xFFFF) != 0, "cache_tile_index != 0");
    check(index < kTileCacheSize, "cache_tile_index < TILE_CACHE_SIZE");
    m.lastCacheRead = index;
    return AdaptiveTransform::tilePixels(expand(m.cache[index]), m.quantLuma, m.quantChroma);
}

// Bytes 3 to 5 after `base` give the offset d that splits the message: commands run from byte 6 to
// d, tile data from d to the end. The two readers advance independently, so each case must take
// exactly its own bits from `data`. The caller guarantees at least 7 bytes.
PaintResult kind0(AdaptiveModel& m, const Rect& rect, const std::vector<uint8_t>& b, size_t base) {
    const size_t length = b.size() - base;
    // The generation moves on even when the message is then ignored. Painted tiles are stamped
    // with it, and kind1 compares the stamps before repeating a copy.
    const int32_t g = static_cast<int32_t>(++m.generation);
    const uint32_t d = b[base + 3] << 16 | b[base + 4] << 8 | b[base + 5];
    if (d > length) return {PaintStatus::Ignored, {}, 0};
    check(d > 6, "r->stream_bytes > 0");
    TestBitReader cmd(b, base + 6, base + d), data(b, base + d, base + length);
    cmd.read(1);
    const uint32_t n = rect.boxes();
    bool havePrevious = false;
    Place previous;
    WorkingCoefficients prevWorking;
    StoredCoefficients prevStored;
    uint8_t prevThreshold = 0;
    uint32_t solid = 0, one = 0, zero = 0;
    for (uint32_t i = 0; i < n;) {
        const uint32_t code = cmd.read(3);
        uint32_t run = readRun(cmd);
        // A run longer than the rest is cut, painted, and only then reported. With 10 boxes, i = 8
        // and a run of 5, boxes 8 and 9 are painted before the failure.
        const bool overflow = run > n - i;
        run = std::min(run, n - i);
        for (uint32_t j = 0; j < run; ++j, ++i) {
            const Place p = place(m, rect, i);
            MapTile& tile = m.map[p.index];
            TilePixels px{};
            switch (code) {
                case 0:
                    px.fill(0xFFFFFFFF);
                    break;
                case 1:
                    // The first box has nothing before it to copy. This stops the message with the
                    // box number but does not mark the model as failed.
                    if (!havePrevious) return {PaintStatus::Stopped, {}, i};
                    px = readSource(m, previous.dest);
                    tile.sourceTileIndex = static_cast<int32_t>(previous.index);
                    tile.source = CopySource::Framebuffer;
                    tile.sourceOffset = previous.dest;
                    tile.sourceResizeCount = m.resizeCount;
                    break;
                case 2: {
                    // The tile above may lie outside the rectangle, but not above the area: in
                    // tile row 0 the source offset would be negative.
                    check(rect.y / 8 + i / rect.columns() > 0, "rect_box_top + box_y > 0");
                    const int64_t src = p.dest - 8 * int64_t{m.areaWidth};
                    px = readSource(m, src);
                    tile.sourceTileIndex = static_cast<int32_t>(p.index - m.tilesX);
                    tile.source = CopySource::Framebuffer;
                    tile.sourceOffset = src;
                    tile.sourceResizeCount = m.resizeCount;
                    break;
                }
                case 3:
                    px = pattern(data, 0xFFFFFFFF, 0);
                    break;
                case 4:
                    // Codes 0 and 2 bring new colours, 1 and 3 reuse the last ones. The solid
                    // colour and the pair are kept apart, last across runs, and start at 0 with
                    // each message.
                    switch (data.read(2)) {
                        case 0:
                            solid = colour(data);
                            px.fill(solid);
                            break;
                        case 1:
                            px.fill(solid);
                            break;
                        case 2:
                            one = colour(data);
                            zero = colour(data);
                            px = pattern(data, one, zero);
                            break;
                        default:
                            px = pattern(data, one, zero);
                            break;
                    }
                    break;
                case 5:
                    // A set first bit repeats the previous coefficient tile of this message whole,
                    // with its threshold. Otherwise a new one is read and becomes the base for the
                    // next.
                    if (!data.bit()) {
                        const bool chromaRepeat = data.bit();
                        const uint8_t t = data.bit() ? b[base + 2] : b[base + 1];
                        WorkingCoefficients w;
                        StoredCoefficients s;
                        w.cb[0] = prevWorking.cb[0];
                        w.cr[0] = prevWorking.cr[0];
                        if (!chromaRepeat) {
                            const int d1 = rice(data), d2 = rice(data);
                            // Chroma is predicted in halves and doubled again, so the result is
                            // even: previous 10 and difference 3 give 2 * (5 - 3) = 4. The
                            // prediction uses the working values, not the narrower stored ones.
                            w.cb[0] = keep16(2 * (prevWorking.cb[0] / 2 - d1));
                            w.cr[0] = keep16(2 * (prevWorking.cr[0] / 2 - d2));
                        }
                        w.y[0] = keep16(prevWorking.y[0] - rice(data));
                        s.y[0] = keep8(w.y[0]);
                        s.cb[0] = keep8(w.cb[0]);
                        s.cr[0] = keep8(w.cr[0]);
                        for (int pos = 1; pos < 64;) {
                            const int step = lumaStep(pos, t);
                            int level = 0;
                            if (data.bit()) {
                                int mag;
                                // Magnitudes start at 2, since 1 and -1 have short codes below. Up
                                // to position 5 the prefixes 0 to 3 cover four values each, 2 to
                                // 17, and prefix 4 goes on at 32 - 14 = 18. Later positions use 2
                                // to 3, 4 to 7, then eights from 8.
                                if (pos <= 5) {
                                    const int um = static_cast<int>(unary(data, 34));
                                    mag = um <= 3 ? 4 * um + static_cast<int>(data.read(2)) + 2
                                                  : 8 * um + static_cast<int>(data.read(3)) - 14;
                                } else {
                                    const int um = static_cast<int>(unary(data, 20));
                                    mag = um == 0   ? 2 + static_cast<int>(data.read(1))
                                          : um == 1 ? 4 + static_cast<int>(data.read(2))
                                                    : 8 * um + static_cast<int>(data.read(3)) - 8;
                                }
                                level = data.bit() ? -mag : mag;
                            } else {
                                const uint32_t two = data.read(2);
                                // 01 ends the tile if a zero follows, else it skips positions.
                                // Skips of 3 to 5 fit in two bits; from 6 on, groups of three bits
                                // are added until one is below 7, so 11 111 010 skips 6 + 7 + 2 =
                                // 15.
                                if (two == 0b01) {
                                    if (!data.bit()) break;
                                    const uint32_t v = data.read(2);
                                    int skip = static_cast<int>(v) + 3;
                                    if (v == 3) {
                                        skip = 6;
                                        for (;;) {
                                            const int grp = static_cast<int>(data.read(3));
                                            skip += grp;
                                            check(pos + skip <= 63, "skip + coeff < 64");
                                            if (grp < 7) break;
                                        }
                                    }
                                    pos += skip;
                                    continue;
                                }
                                level = two == 0 ? 0 : two == 0b10 ? 1 : -1;
                            }
                            if (level) {
                                // The stored copy is indexed by scan position, the working copy by
                                // zigzagOrder(). Both take the same narrowed value, so they agree.
                                s.y[pos] = keep8(step * level);
                                w.y[zigzagOrder()[pos]] = s.y[pos];
                            }
                            ++pos;
                        }
                        prevWorking = w;
                        prevStored = s;
                        prevThreshold = t;
                    }
                    tile.coefficients = prevStored;
                    tile.threshold = prevThreshold;
                    // Records that just the first chroma value of each plane is known; kind1
                    // requires these counts before it refines the tile.
                    tile.numCb = tile.numCr = 1;
                    tile.sourceTileIndex = -1;
                    tile.source = CopySource::None;
                    px = AdaptiveTransform::tilePixels(prevWorking, m.quantLuma, m.quantChroma);
                    break;
                case 6:
                    px = fromCache(m, data.read(16));
                    break;
                default: {
                    // Follows the last slot read and wraps to 1, as fromCache() refuses slot 0.
                    uint32_t index = m.lastCacheRead + 1;
                    if (index >= kTileCacheSize) index = 1;
                    px = fromCache(m, index);
                    break;
                }
            }
            write(m, p, px);
            tile.generation = g;
            havePrevious = true;
            previous = p;
        }
        check(!overflow, "!command_overflow");
    }
    return {};
}

// Visits each box with a two-bit code: 0 leaves it, 1 refines it, 2 repeats its copy, 3 paints
// from the cache. The map is only read here, so a tile refined twice starts from the kind0
// coefficients both times.
PaintResult kind1(AdaptiveModel& m, const Rect& rect, const std::vector<uint8_t>& b, size_t base) {
    const size_t length = b.size() - base;
    check(length > 3, "msg_len > 3");
    const int crCount = std::min<int>(b[base + 1], 64), cbCount = std::min<int>(b[base + 2], 64);
    TestBitReader r(b, base + 3, base + length);
    for (uint32_t i = 0; i < rect.boxes(); ++i) {
        const Place p = place(m, rect, i);
        const MapTile& tile = m.map[p.index];
        TilePixels px{};
        const uint32_t code = r.read(2);
        if (code == 0) continue;
        if (code == 1) {
            StoredCoefficients s;
            s.y[0] = tile.coefficients.y[0];
            // n is 1 to 64, and positions from n on are not carried over from the tile. For
            // nonzero values with t = 10 and n = 20, positions 1 to 9 take 3 bits and 10 to 19
            // take 4; from t = 15 the widths are 1 and 3.
            const int n = static_cast<int>(r.read(6)) + 1, t = tile.threshold, k = std::min(t, n);
            for (int pos = 1; pos < n; ++pos) {
                const int old = tile.coefficients.y[pos];
                const int v = t < 15 ? adjustOrRead(r, old, pos < k ? 3 : 4)
                                     : (pos < k ? adjustBy1(r, old) : adjustOrRead(r, old, 3));
                s.y[pos] = keep8(v);
            }
            // Cr comes before Cb in the stream, so these two blocks cannot be swapped.
            check(tile.numCr == 1, "map_tile->num_cr_coeffs == 1");
            s.cr[0] = keep8(adjustBy1(r, tile.coefficients.cr[0]));
            check(crCount <= kMaxCoeffsCr, "quant_threshold1 <= MAX_COEFFS_CR");
            chromaAc(r, s.cr, crCount);
            check(tile.numCb == 1, "map_tile->num_cb_coeffs == 1");
            s.cb[0] = keep8(adjustBy1(r, tile.coefficients.cb[0]));
            check(cbCount <= kMaxCoeffsCb, "quant_threshold2 <= MAX_COEFFS_CB");
            chromaAc(r, s.cb, cbCount);
            px = AdaptiveTransform::tilePixels(expand(s), m.quantLuma, m.quantChroma);
            // Refined tiles fill the slots in turn from 1 to the last and then start over,
            // overwriting the oldest.
            uint32_t index = m.lastCacheWritten + 1;
            if (index > kTileCacheSize - 1) index = 1;
            m.cache[index] = s;
            m.lastCacheWritten = index;
        } else if (code == 2) {
            if (tile.sourceTileIndex <= -1) continue;
            check(static_cast<uint32_t>(tile.sourceTileIndex) < m.tiles,
                  "source_tile_index < dec->tiles");
            // The copy is repeated only if the source tile was last stamped by the same kind0
            // message. It then picks up the source pixels as they are now, including refinements
            // made earlier in this loop.
            if (m.map[tile.sourceTileIndex].generation != tile.generation) continue;
            check(tile.source != CopySource::None, "map_tile->source_tile_fb_ptr");
            px = readSource(m, tile.sourceOffset);
        } else {
            const uint32_t index = r.bit() ? m.lastCacheRead + 1 : r.read(16);
            px = fromCache(m, index);
        }
        write(m, p, px);
    }
    return {};
}

}  // namespace

PaintResult TestDecoder::decode(AdaptiveModel& m, const Rect& rect,
                                const std::vector<uint8_t>& framed) {
    // A failure is final for this model: later messages are not even parsed.
    if (m.failed) return {PaintStatus::Skipped, m.failedCondition, 0};
    const uint32_t length =
        uint32_t{framed.at(0)} << 24 | framed.at(1) << 16 | framed.at(2) << 8 | framed.at(3);
    // Bad framing is an error of the caller, not of the stream, so it is thrown outside the try
    // block and leaves the model unmarked.
    if (framed.size() != 4u + length) throw std::invalid_argument("framing");
    try {
        if (length == 0) return {};
        switch (framed[4]) {
            case 2:
                // One type byte and two tables of 64: luma is at 5 to 68 and chroma at 69 to 132
                // of the framed bytes.
                if (length != 129) return {PaintStatus::Ignored, {}, 0};
                for (int i = 0; i < 64; ++i) {
                    m.quantLuma[i] = framed[5 + i];
                    m.quantChroma[i] = framed[69 + i];
                }
                return {};
            case 1:
                return kind1(m, rect, framed, 4);
            case 0:
                if (length < 7) return {PaintStatus::Ignored, {}, 0};
                return kind0(m, rect, framed, 4);
            default:
                throw Failure{"type <= 2"};
        }
    } catch (const TestBitReader::Exhausted&) {
        // Tiles painted before the failure stay in the model; nothing is rolled back.
        m.failed = true;
        m.failedCondition = "r->stream_bytes > 0";
    } catch (const Failure& f) {
        m.failed = true;
        m.failedCondition = f.condition;
    }
    return {PaintStatus::Failed, m.failedCondition, 0};
}

}  // namespace adaptivetest
