/*
 * Draws random steps that suit the current state of an AdaptiveModel. A step is a resize or a
 * rectangle; a rectangle is first fitted to the frame buffer and the box grid, then filled with
 * tables, a kind-0 update or a kind-1 refinement, or built around one chosen error. Box choices
 * look at the model's map, cache and geometry and follow the painter's own conditions, so each
 * step must be applied to the model before the next is drawn. Since every choice comes from the
 * one random source, adding or reordering draws changes what a seed produces.
 */
#include "tests/support/adaptive/AdaptiveProgramGenerator.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "tests/support/adaptive/AdaptiveCodeWriter.h"

namespace adaptivetest {

namespace {

// Walks the list, taking each weight off the roll: with weights 25 and 40 a roll of 30 passes the
// first, leaving 5, and picks the second. A weight of 0 is never picked. The weights must not all
// be 0, or total - 1 wraps.
template <typename T>
T pickWeighted(AdaptiveRandom& r, std::initializer_list<std::pair<T, unsigned>> choices) {
    unsigned total = 0;
    for (const auto& c : choices) total += c.second;
    auto roll = static_cast<unsigned>(r.range(0, total - 1));
    for (const auto& c : choices) {
        if (roll < c.second) return c.first;
        roll -= c.second;
    }
    // Not reached, as the roll is below the total; it gives the function a value on every path.
    return choices.begin()->first;
}

// Four in five stay at 30 or below, which puts both sides of the split at 15 in randomRefinementOf
// within common reach.
uint8_t randomThreshold(AdaptiveRandom& r) {
    return static_cast<uint8_t>(r.chance(80) ? r.range(0, 30) : r.range(0, 255));
}

// Redraws zeros, for callers that have already decided a value is present.
int8_t nonZero8(AdaptiveRandom& r) {
    int v = 0;
    while (v == 0) v = static_cast<int>(r.chance(70) ? r.range(-7, 7) : r.range(-128, 127));
    return static_cast<int8_t>(v);
}

// What a one-step refinement can reach: a zero may become -1 or 1, other values stay or move one
// away from zero, so 5 gives 5 or 6 and -5 gives -5 or -6.
int8_t growBy1(AdaptiveRandom& r, int old) {
    if (old == 0) return static_cast<int8_t>(r.range(-1, 1));
    return r.coin() ? static_cast<int8_t>(old) : keep8(old > 0 ? old + 1 : old - 1);
}

// A zero may stay or become a fresh value. Any other value moves away from zero by up to 2^bits -
// 1: with 3 bits, -5 ends between -5 and -12.
int8_t growOrRead(AdaptiveRandom& r, int old, int bits) {
    if (old == 0) return r.chance(40) ? 0 : nonZero8(r);
    const int v = static_cast<int>(r.range(0, (1 << bits) - 1));
    return keep8(old > 0 ? old + v : old - v);
}

// The DC values of a new DCT tile travel as differences from the previous new tile. Box `i`
// becomes `replacement`; later new tiles keep their differences (not their values), so each
// stays within what the code carries when a tile drops out of the chain.
void replaceBox(Kind0Update& u, size_t i, const Kind0Box& replacement) {
    struct Difference {
        int y = 0, cb = 0, cr = 0;
    };
    // Only these boxes carry DC differences; a repeated tile sends none and must not take part in
    // the chain.
    auto isNewTile = [](const Kind0Box& b) {
        return b.code == Kind0Code::Dct && !b.dct.repeatPrevious;
    };
    std::vector<Difference> differences;
    int16_t y = 0, cb = 0, cr = 0;
    for (const Kind0Box& b : u.boxes) {
        if (!isNewTile(b)) continue;
        Difference d;
        // Previous minus current, the same direction as in randomDct. Values 10, 15, 12 give
        // differences -10, -5 and 3; without the middle tile the rebuilt values are 10 and 7.
        d.y = keep16(y - b.dct.dcY);
        y = b.dct.dcY;
        // A tile that repeats its chroma leaves cb and cr alone, so the next one is measured from
        // the last chroma actually sent.
        if (!b.dct.repeatChromaDc) {
            // Chroma halves wrap at 15 bits.
            auto half = [](int from, int to) {
                // Brings the result into -16384 … 16383. From 0 to 20 it is -10; from -32768 to
                // 32766 the plain difference of the halves is -32767, which becomes 1, the short
                // way round.
                return (((from / 2 - to / 2) % 32768) + 49152) % 32768 - 16384;
            };
            d.cb = half(cb, b.dct.dcCb);
            d.cr = half(cr, b.dct.dcCr);
            cb = b.dct.dcCb;
            cr = b.dct.dcCr;
        }
        differences.push_back(d);
    }
    size_t k = 0;
    // Counts the new tiles before box i, which is the index of its own difference: with new tiles
    // at boxes 0, 2 and 5, box 5 has index 2.
    for (size_t j = 0; j < i; ++j) k += isNewTile(u.boxes[j]);
    if (isNewTile(u.boxes[i])) differences.erase(differences.begin() + static_cast<ptrdiff_t>(k));
    u.boxes[i] = replacement;
    // The list of differences has no entry for such a tile, and the pass below would run out of
    // step.
    if (isNewTile(replacement)) throw std::invalid_argument("replacement with a new DCT tile");

    // The second pass starts again from zero, as a message does, and turns the remaining
    // differences back into values. keep16 wraps the sums just as randomDct does.
    y = cb = cr = 0;
    k = 0;
    for (Kind0Box& b : u.boxes) {
        if (!isNewTile(b)) continue;
        const Difference& d = differences[k++];
        b.dct.dcY = y = keep16(y - d.y);
        if (!b.dct.repeatChromaDc) {
            b.dct.dcCb = cb = keep16(2 * (cb / 2 - d.cb));
            b.dct.dcCr = cr = keep16(2 * (cr / 2 - d.cr));
        }
    }
}

}  // namespace

Step AdaptiveProgramGenerator::next(const AdaptiveModel& model) {
    if (random_.chance(options_.resizePercent)) return nextResize(model);
    return nextRectangle(model);
}

Rectangle AdaptiveProgramGenerator::nextRectangle(const AdaptiveModel& model) {
    if (random_.chance(options_.failurePercent)) return failingRectangle(model);
    const Rect rect = randomRect(model);
    // The chances are nested, not shares of the whole: with 10 for kind 2 and 50 for kind 1, 45%
    // of the rectangles that get here are kind 1 and the other 45% kind 0.
    if (random_.chance(options_.kind2Percent)) return {rect, randomTables()};
    if (random_.chance(options_.kind1Percent)) return {rect, randomRefinement(model, rect)};
    return {rect, randomUpdate(model, rect)};
}

FramebufferResize AdaptiveProgramGenerator::nextResize(const AdaptiveModel& model) {
    FramebufferResize r;
    // A model without a width has no geometry to keep and takes the other branch. Rounding up and
    // taking off 0 to 7 stays in the same column count: width 20 gives 24, then 17 to 24, always 3
    // columns.
    if (random_.chance(20) && model.width > 0) {
        // Same box counts: the codec keeps its geometry.
        r.width = std::max<uint32_t>(
            1, (model.width + 7) / 8 * 8 - static_cast<uint32_t>(random_.range(0, 7)));
        r.height = model.height;
    } else {
        r.width = static_cast<uint32_t>(random_.range(1, 600));
        r.height = static_cast<uint32_t>(random_.range(1, 400));
    }
    // A frame buffer rounded up to whole boxes has no edge boxes for rectangles on the 8-pixel
    // grid. The other branch gives cut-off boxes whenever a side is not a multiple of 8.
    if (random_.chance(70)) {
        r.areaWidth = (r.width + 7) / 8 * 8;
        r.areaHeight = (r.height + 7) / 8 * 8;
    } else {
        r.areaWidth = r.width;
        r.areaHeight = r.height;
    }
    return r;
}

Rect AdaptiveProgramGenerator::randomRect(const AdaptiveModel& m) {
    // The frame buffer and the codec's grid can differ in size, and a box has to lie in both, so
    // the smaller one counts.
    const uint32_t limitX = std::min<uint32_t>(m.areaWidth, 8 * m.tilesX);
    const uint32_t limitY = std::min<uint32_t>(m.areaHeight, 8 * m.tilesY);
    // With no area to draw on the rectangle is empty, and the program made for it has no boxes.
    if (limitX == 0 || limitY == 0) return {};
    Rect r;
    if (random_.chance(options_.fullFramePercent)) {
        r.w = static_cast<uint16_t>(std::min<uint32_t>(limitX, 65535));
        r.h = static_cast<uint16_t>(std::min<uint32_t>(limitY, 65535));
        return r;
    }
    // One draw in four is on the 8-pixel grid, one within the last 12 pixels, the rest anywhere.
    // For a limit of 20 these are 0, 8 or 16, then 8 to 19, then 0 to 19. The limit must be at
    // least 1.
    auto position = [&](uint32_t limit) -> uint32_t {
        switch (random_.range(0, 3)) {
            case 0:
                return static_cast<uint32_t>(random_.range(0, (limit - 1) / 8)) * 8;
            case 1:  // near the right or bottom edge
                return static_cast<uint32_t>(random_.range(limit > 12 ? limit - 12 : 0, limit - 1));
            default:
                return static_cast<uint32_t>(random_.range(0, limit - 1));
        }
    };
    const uint32_t x = position(limitX), y = position(limitY);
    // Every box must start inside the frame buffer and inside the codec's box grid.
    const uint32_t maxColumns = std::min((m.areaWidth - 1 - x) / 8 + 1, m.tilesX - x / 8);
    // For a height of 50 and y 13 the first term is 36 / 8 + 1 = 5, and the fifth box row starts
    // at 45, still inside. With 7 grid rows the second term is 7 - 1 = 6, so 5 is the result.
    const uint32_t maxRows = std::min((m.areaHeight - 1 - y) / 8 + 1, m.tilesY - y / 8);
    r.x = static_cast<uint16_t>(x);
    r.y = static_cast<uint16_t>(y);
    // The width may reach past the frame buffer, since only the start of the last box has to be
    // inside. That is how edge boxes arise.
    r.w = static_cast<uint16_t>(
        random_.range(1, std::min<uint32_t>(options_.maxRectWidth, 8 * maxColumns)));
    r.h = static_cast<uint16_t>(
        random_.range(1, std::min<uint32_t>(options_.maxRectHeight, 8 * maxRows)));
    return r;
}

// Must agree with BoxPlace::edge in the painter. If the two differ, programs can run into cases
// that the painter reports as Unspecified.
bool AdaptiveProgramGenerator::isEdge(const AdaptiveModel& m, const Rect& rect, uint32_t i) const {
    const uint32_t left = rect.x + 8 * (i % rect.columns()),
                   top = rect.y + 8 * (i / rect.columns());
    return left + 8 > m.areaWidth || top + 8 > m.areaHeight;
}

Ycc20 AdaptiveProgramGenerator::randomColour() {
    return {static_cast<uint8_t>(random_.range(0, 255)), static_cast<uint8_t>(random_.range(0, 63)),
            static_cast<uint8_t>(random_.range(0, 63))};
}

TwoColourPattern AdaptiveProgramGenerator::randomPattern() {
    TwoColourPattern p{};
    for (auto& row : p) {
        row = random_.chance(30) ? 0xFF : static_cast<uint8_t>(random_.range(0, 255));
    }
    return p;
}

// Six in ten lie within ±8, three in ten within ±60 and the last tenth within the whole range.
// Zero is possible. unaryLimits opens the range up to the largest magnitude the code writer names.
int AdaptiveProgramGenerator::randomDifference() {
    const int max = options_.unaryLimits ? AdaptiveCodeWriter::kRiceMaxMagnitude : 287;
    if (random_.chance(60)) return static_cast<int>(random_.range(-8, 8));
    if (random_.chance(75)) return static_cast<int>(random_.range(-60, 60));
    return static_cast<int>(random_.range(-max, max));
}

// Returns a level other than 0; whether a position has one at all is the caller's choice.
// Positions 1 to 5 allow larger magnitudes than later ones, and unaryLimits raises either bound by
// 8. Most levels are 1 or -1.
int AdaptiveProgramGenerator::randomLevel(int position) {
    const int max =
        position <= 5 ? (options_.unaryLimits ? 249 : 241) : (options_.unaryLimits ? 143 : 135);
    int mag = 1;
    if (random_.chance(30)) mag = static_cast<int>(random_.range(2, 8));
    if (random_.chance(8)) mag = static_cast<int>(random_.range(2, max));
    return random_.coin() ? -mag : mag;
}

// The three references are the running DC values of the message. They move only with what a new
// tile sends: a repeated tile returns before touching them, and repeated chroma leaves prevCb and
// prevCr as they were.
DctTile AdaptiveProgramGenerator::randomDct(int16_t& prevY, int16_t& prevCb, int16_t& prevCr) {
    DctTile t;
    if (random_.chance(10)) {
        t.repeatPrevious = true;
        return t;
    }
    t.repeatChromaDc = random_.chance(25);
    t.thresholdB = random_.coin();
    if (!t.repeatChromaDc) {
        // Working on the half keeps chroma DC even, as DctTile requires: from 6 with a difference
        // of -4 it goes to 2 * (3 + 4) = 14.
        prevCb = keep16(2 * (prevCb / 2 - randomDifference()));
        prevCr = keep16(2 * (prevCr / 2 - randomDifference()));
        t.dcCb = prevCb;
        t.dcCr = prevCr;
    }
    prevY = keep16(prevY - randomDifference());
    t.dcY = prevY;
    if (random_.chance(10)) return t;
    for (int p = 1; p < 64; ++p) {
        // Levels thin out towards the high positions: on average about 2.5 in positions 1 to 5,
        // 2.8 in 6 to 19 and 2.2 in the rest.
        const unsigned percent = p < 6 ? 50 : p < 20 ? 20 : 5;
        if (random_.chance(percent)) t.levels[p] = static_cast<int16_t>(randomLevel(p));
    }
    return t;
}

// Boxes are drawn in runs of one code, each box with its own data. The DC chain and the remembered
// colours are tracked over the whole message, as the painter does.
Kind0Update AdaptiveProgramGenerator::randomUpdate(const AdaptiveModel& m, const Rect& rect) {
    Kind0Update u;
    u.thresholdA = randomThreshold(random_);
    u.thresholdB = randomThreshold(random_);
    const uint32_t n = rect.boxes();
    u.boxes.reserve(n);
    int16_t prevY = 0, prevCb = 0, prevCr = 0;
    bool haveSolid = false, havePair = false;
    while (u.boxes.size() < n) {
        const Kind0Code code = pickWeighted<Kind0Code>(random_, {{Kind0Code::White, 8},
                                                                 {Kind0Code::CopyPrevious, 10},
                                                                 {Kind0Code::CopyAbove, 8},
                                                                 {Kind0Code::WhitePattern, 8},
                                                                 {Kind0Code::Colour, 20},
                                                                 {Kind0Code::Dct, 34},
                                                                 {Kind0Code::CacheIndex, 6},
                                                                 {Kind0Code::CacheNext, 6}});
        const uint32_t left = n - static_cast<uint32_t>(u.boxes.size());
        uint32_t run = 1;
        if (!random_.chance(50)) {
            // The upper bound is held at 17 so that the range stays valid near the end. With 5
            // boxes left it draws 17, and the cut below makes that 5.
            run = static_cast<uint32_t>(random_.chance(80)
                                            ? random_.range(2, 16)
                                            : random_.range(17, std::max<uint32_t>(17, left)));
        }
        run = std::min(run, left);
        for (uint32_t j = 0; j < run; ++j) {
            const uint32_t i = static_cast<uint32_t>(u.boxes.size());
            Kind0Box b;
            b.code = code;
            if (code == Kind0Code::CopyPrevious) {
                // A copy needs a box before it. On the first box it is let through one time in
                // twenty; testing i first also keeps isEdge from being asked about box -1. A
                // refused copy becomes White, which splits the run.
                const bool ok = i == 0 ? random_.chance(5)  // stops the message
                                       : options_.copyAfterEdgeBox || !isEdge(m, rect, i - 1);
                if (!ok) b.code = Kind0Code::White;
            }
            if (code == Kind0Code::CopyAbove) {
                // The box row must not be the top one, and 8 rows of 8 pixels from the source
                // must fit in the frame buffer (not so in frame buffers under 8 pixels wide).
                const uint32_t top = rect.y + 8 * (i / rect.columns());
                const uint64_t src =
                    uint64_t{top - 8} * m.areaWidth + rect.x + 8 * (i % rect.columns());
                if (rect.y / 8 + i / rect.columns() == 0 ||
                    src + 7ull * m.areaWidth + 8 > uint64_t{m.areaWidth} * m.areaHeight) {
                    b.code = Kind0Code::White;
                }
            }
            switch (b.code) {
                case Kind0Code::WhitePattern:
                    b.pattern = randomPattern();
                    break;
                case Kind0Code::Colour:
                    b.colourSubCode =
                        pickWeighted<ColourSubCode>(random_, {{ColourSubCode::NewSolid, 40},
                                                              {ColourSubCode::RememberedSolid, 20},
                                                              {ColourSubCode::NewPair, 25},
                                                              {ColourSubCode::RememberedPair, 15}});
                    // Without this option the first remembered colour or pair of a message is
                    // turned into a new one, so that no box relies on the starting value 0.
                    if (!options_.rememberedBeforeSet) {
                        if (b.colourSubCode == ColourSubCode::RememberedSolid && !haveSolid)
                            b.colourSubCode = ColourSubCode::NewSolid;
                        if (b.colourSubCode == ColourSubCode::RememberedPair && !havePair)
                            b.colourSubCode = ColourSubCode::NewPair;
                    }
                    haveSolid |= b.colourSubCode == ColourSubCode::NewSolid;
                    havePair |= b.colourSubCode == ColourSubCode::NewPair;
                    // Drawn for every sub-code, used or not; the painter reads just the fields its
                    // sub-code calls for.
                    b.colour1 = randomColour();
                    b.colour0 = randomColour();
                    b.pattern = randomPattern();
                    break;
                case Kind0Code::Dct:
                    b.dct = randomDct(prevY, prevCb, prevCr);
                    break;
                case Kind0Code::CacheIndex:
                    // Picks among the last 41 entries up to the newest, which are likely to hold
                    // refined tiles: 60 to 100 if 100 was written last, 1 to 10 if 10 was. The
                    // other draws take any valid index, written or not.
                    if (m.lastCacheWritten > 0 && random_.chance(60)) {
                        b.cacheIndex = static_cast<uint16_t>(
                            random_.range(std::max<int64_t>(1, int64_t{m.lastCacheWritten} - 40),
                                          m.lastCacheWritten));
                    } else {
                        b.cacheIndex = static_cast<uint16_t>(random_.range(1, kTileCacheSize - 1));
                    }
                    break;
                default:
                    break;
            }
            u.boxes.push_back(b);
        }
    }
    return u;
}

// Places chroma AC values so that the encoder can code each gap. `pos` is the next position to be
// coded; once it passes `count` nothing more can be sent and the loop ends. Positions not chosen
// keep their zero.
template <size_t N>
void AdaptiveProgramGenerator::randomChromaAc(std::array<int8_t, N>& values, int count) {
    int pos = 1;
    for (int q = 1; q < static_cast<int>(N) && pos <= count; ++q) {
        if (!random_.chance(25)) continue;
        // A zero run that starts within the count can carry a value beyond it: with count 5 and
        // pos 1, a gap of 8 lands on 9. As q only grows, the first such position ends the loop
        // when the option is off.
        if (q > count && !options_.valuesPastChromaCount) break;
        // A gap of up to 15 zeros fits one code; a longer one first needs a skip of 16 that stays
        // within the count. From pos 1 to 18 the gap is 17: possible with count 20, since 17 <=
        // 20, but not with count 10.
        const bool reachable = q - pos <= 15 || pos + 16 <= count;
        if (!reachable) continue;
        values[q] = nonZero8(random_);
        pos = q + 1;
    }
}

// Builds each value from the map entry's own, limited to what the refinement codes can reach at
// that position. Luma from lumaCount on stays zero, even where the entry had a coefficient.
Refinement AdaptiveProgramGenerator::randomRefinementOf(const MapTile& tile, int crCount,
                                                        int cbCount) {
    Refinement r;
    r.lumaCount =
        static_cast<uint8_t>(random_.chance(30) ? random_.range(1, 64) : random_.range(1, 20));
    r.y[0] = tile.coefficients.y[0];
    // k splits the coded positions at the threshold. With t 20 and n 30, positions 1 to 19 move by
    // at most one and 20 to 29 use 3 bits; below a threshold of 15 the two parts use 3 and 4 bits
    // instead.
    const int t = tile.threshold, n = r.lumaCount, k = std::min(t, n);
    for (int p = 1; p < n; ++p) {
        const int old = tile.coefficients.y[p];
        if (t < 15) {
            r.y[p] = growOrRead(random_, old, p < k ? 3 : 4);
        } else {
            r.y[p] = p < k ? growBy1(random_, old) : growOrRead(random_, old, 3);
        }
    }
    // Chroma DC starts from the map entry, while chroma AC is drawn without looking at it.
    r.cr[0] = growBy1(random_, tile.coefficients.cr[0]);
    r.cb[0] = growBy1(random_, tile.coefficients.cb[0]);
    randomChromaAc(r.cr, crCount);
    randomChromaAc(r.cb, cbCount);
    return r;
}

Kind1Refinement AdaptiveProgramGenerator::randomRefinement(const AdaptiveModel& m,
                                                           const Rect& rect) {
    Kind1Refinement u;
    // A count of 0 is left out: whether the chroma AC loop then reads one symbol or none is
    // open (see zeroChromaCounts).
    const int low = options_.zeroChromaCounts ? 0 : 1;
    u.crCount = static_cast<uint8_t>(random_.range(low, kMaxCoeffsCr));
    u.cbCount = static_cast<uint8_t>(random_.range(low, kMaxCoeffsCb));
    // The model is const and not painted here, so the cache reads of this message are followed in
    // a local copy. A refinement leaves it alone, as in the painter.
    uint32_t lastRead = m.lastCacheRead;
    const uint32_t n = rect.boxes();
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t index = m.mapIndex(rect, i % rect.columns(), i / rect.columns());
        const MapTile& tile = m.map[index];
        const bool edge = isEdge(m, rect, i);
        // The painter fails a refinement unless both counts are 1, so other boxes get weight 0 for
        // it below.
        const bool refinable = tile.numCr == 1 && tile.numCb == 1;
        // What a repeat does: copy, nothing, or a case to keep away from.
        bool repeatCopies = false, repeatAllowed = true;
        // Goes through the painter's RepeatCopy tests beforehand. No source, differing generations
        // or a scratch copy mean that nothing is painted; a bad index, a resize since the copy or
        // an overlap rules the repeat out.
        if (tile.sourceTileIndex > -1) {
            if (static_cast<uint32_t>(tile.sourceTileIndex) >= m.tiles) {
                repeatAllowed = false;
            } else if (m.map[tile.sourceTileIndex].generation == tile.generation &&
                       tile.source != CopySource::Scratch) {  // a scratch copy is left alone
                const int64_t dest = int64_t{rect.y + 8 * (i / rect.columns())} * m.areaWidth +
                                     rect.x + 8 * (i % rect.columns());
                repeatAllowed = tile.source == CopySource::Framebuffer &&
                                tile.sourceResizeCount == m.resizeCount &&
                                (edge || !m.copyOverlaps(tile.sourceOffset, dest));
                repeatCopies = true;
            }
        }
        const bool noOpAllowed = !edge || options_.leaveEdgeBoxesInKind1;
        // On an edge box a repeat that paints nothing is the same as leaving it, so the same
        // option governs both.
        if (!repeatCopies && !noOpAllowed) repeatAllowed = false;

        Kind1Box b;
        // Cache keeps its weight whatever the box allows, so the total never falls to 0.
        b.op = pickWeighted<Kind1Op>(random_, {{Kind1Op::Leave, noOpAllowed ? 25u : 0u},
                                               {Kind1Op::Refine, refinable ? 40u : 0u},
                                               {Kind1Op::RepeatCopy, repeatAllowed ? 20u : 0u},
                                               {Kind1Op::Cache, 15}});
        switch (b.op) {
            case Kind1Op::Refine:
                b.refinement = randomRefinementOf(tile, u.crCount, u.cbCount);
                break;
            case Kind1Op::Cache:
                // Kind 1 does not wrap, so "next" is offered only while another entry follows the
                // last one read.
                b.cacheNext = lastRead + 1 < kTileCacheSize && random_.chance(50);
                if (b.cacheNext) {
                    ++lastRead;
                } else {
                    b.cacheIndex = static_cast<uint16_t>(
                        m.lastCacheWritten > 0 && random_.chance(60)
                            ? random_.range(std::max<int64_t>(1, int64_t{m.lastCacheWritten} - 40),
                                            m.lastCacheWritten)
                            : random_.range(1, kTileCacheSize - 1));
                    lastRead = b.cacheIndex;
                }
                break;
            default:
                break;
        }
        u.boxes.push_back(b);
    }
    return u;
}

Kind2Tables AdaptiveProgramGenerator::randomTables() {
    Kind2Tables t;
    // One style holds for all 64 entries of both tables. Style 2 is the one that can draw zeros
    // and values up to 255.
    const int style = static_cast<int>(random_.range(0, 3));
    for (int i = 0; i < 64; ++i) {
        switch (style) {
            case 0:
                t.luma[i] = static_cast<uint8_t>(random_.range(1, 60));
                t.chroma[i] = static_cast<uint8_t>(random_.range(1, 60));
                break;
            case 1:
                t.luma[i] = defaultLumaQuantisation()[i];
                t.chroma[i] = defaultChromaQuantisation()[i];
                break;
            case 2:
                t.luma[i] = static_cast<uint8_t>(random_.range(0, 255));
                t.chroma[i] = static_cast<uint8_t>(random_.range(0, 255));
                break;
            default:
                t.luma[i] = static_cast<uint8_t>(random_.range(1, 4));
                t.chroma[i] = static_cast<uint8_t>(random_.range(1, 4));
                break;
        }
    }
    return t;
}

// Each case starts from a random rectangle and plants one error in it. replaceBox is used for kind
// 0, since dropping a DCT box would otherwise change the DC differences of those behind it.
Rectangle AdaptiveProgramGenerator::failingRectangle(const AdaptiveModel& m) {
    Rect rect = randomRect(m);
    // With no box to plant an error in, an unknown kind serves, as it fails on its first byte.
    if (rect.boxes() == 0) return {rect, RawMessage{{3}}};
    const uint32_t n = rect.boxes();
    // Box i becomes a refinement that the encoder can code against its map entry.
    auto makeRefine = [&](Kind1Refinement& k, uint32_t i) {
        const MapTile& tile = m.map[m.mapIndex(rect, i % rect.columns(), i / rect.columns())];
        k.boxes[i].op = Kind1Op::Refine;
        k.boxes[i].refinement = randomRefinementOf(tile, k.crCount, k.cbCount);
    };
    switch (random_.range(0, 6)) {
        case 0: {  // copy-above on the frame buffer's top box row
            // Cuts the rectangle to the single top box row, so each of its boxes is one that
            // cannot copy from above. `n` still belongs to the old height, hence the draw over
            // columns() below.
            rect.y = 0;
            rect.h = 8;
            Kind0Update u = randomUpdate(m, rect);
            Kind0Box b;
            b.code = Kind0Code::CopyAbove;
            replaceBox(u, static_cast<size_t>(random_.range(0, rect.columns() - 1)), b);
            return {rect, u};
        }
        case 1: {  // cache index out of range
            Kind0Update u = randomUpdate(m, rect);
            const size_t at = static_cast<size_t>(random_.range(0, n - 1));
            Kind0Box b;
            b.code = Kind0Code::CacheIndex;
            // Covers both cache index checks: 0 for the one, and kTileCacheSize up to the largest
            // 16-bit value for the other.
            b.cacheIndex =
                static_cast<uint16_t>(random_.coin() ? 0 : random_.range(kTileCacheSize, 0xFFFF));
            replaceBox(u, at, b);
            return {rect, u};
        }
        case 2: {  // a run longer than the boxes that remain
            Kind0Update u = randomUpdate(m, rect);
            u.overrun = static_cast<uint32_t>(random_.range(1, 1000));
            return {rect, u};
        }
        case 3: {  // a refinement of a box that never had a DCT tile, if the rectangle has one
            Kind1Refinement k = randomRefinement(m, rect);
            for (uint32_t i = 0; i < n; ++i) {
                const MapTile& tile =
                    m.map[m.mapIndex(rect, i % rect.columns(), i / rect.columns())];
                if (tile.numCr != 1) {
                    // The default refinement is enough, since the painter tests the map entry
                    // before it looks at the values.
                    k.boxes[i] = Kind1Box{};
                    k.boxes[i].op = Kind1Op::Refine;
                    return {rect, k};
                }
            }
            // Here every box has a DCT tile, so the error becomes a red count above 15 with a
            // refinement on box 0.
            k.crCount = static_cast<uint8_t>(random_.range(16, 255));
            makeRefine(k, 0);
            return {rect, k};
        }
        case 4: {  // chroma counts too large, at the first refinement
            Kind1Refinement k = randomRefinement(m, rect);
            bool refines = false;
            // Counts are only tested when a box is refined. If none is, the last box is made one,
            // and the boxes before it are still painted.
            for (const auto& b : k.boxes) refines |= b.op == Kind1Op::Refine;
            if (random_.coin()) {
                k.crCount = static_cast<uint8_t>(random_.range(16, 255));
            } else {
                k.cbCount = static_cast<uint8_t>(random_.range(21, 255));
            }
            if (!refines) makeRefine(k, n - 1);  // fails on the count, or first as never coded
            return {rect, k};
        }
        case 5: {  // an unknown kind
            std::vector<uint8_t> body(static_cast<size_t>(random_.range(1, 40)));
            for (auto& b : body) b = static_cast<uint8_t>(random_.next());
            // Set after the random fill, so that the kind is unknown whatever was drawn.
            body[0] = static_cast<uint8_t>(random_.range(3, 255));
            return {rect, RawMessage{body}};
        }
        default:  // a data-area offset of 6: no command area
            // Eight bytes pass the minimum length of 7, so the offset in bytes 3 to 5 is what gets
            // judged.
            return {rect, RawMessage{{0, 1, 2, 0, 0, 6, 0xAA, 0x55}}};
    }
}

}  // namespace adaptivetest
