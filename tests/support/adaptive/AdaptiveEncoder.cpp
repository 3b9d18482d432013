/*
 * Turns a rectangle's message into bytes by visiting its variant: box programs become a short head
 * plus one or two bit streams, while tables and raw bodies fill the head alone. The helpers start
 * from the value a decoder should arrive at, derive the code that leads there and throw
 * std::invalid_argument when none fits. Kind 0 needs no model and carries DC values from box to
 * box; kind 1 looks up each refined box's tile in the model and codes the change.
 */
#include "tests/support/adaptive/AdaptiveEncoder.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tests/support/adaptive/AdaptiveCodeWriter.h"

namespace adaptivetest {

namespace {

void require(bool ok, const std::string& what) {
    if (!ok) throw std::invalid_argument(what);
}

void putBigEndian(std::vector<uint8_t>& out, uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Equivalent-code choices, off unless the encoder varies its forms.
class Choices {
  public:
    Choices(AdaptiveRandom& r, bool on) : r_(r), on_(on) {}
    // The on_ test comes first, so with variation off no random number is drawn and the
    // generator's state stays put.
    bool operator()(unsigned percent) { return on_ && r_.chance(percent); }
    int64_t range(int64_t lo, int64_t hi) { return on_ ? r_.range(lo, hi) : lo; }

  private:
    AdaptiveRandom& r_;
    bool on_;
};

// The value in [-max, max] congruent to `diff` modulo `modulus`.
int smallRepresentative(int64_t diff, int64_t modulus, int max, const char* what) {
    // The double modulo lifts negative differences into [0, modulus) before the upper half is
    // folded down. With modulus 65536, a previous DC of 32700 and a new one of -32700 differ by
    // 65400, which folds to -136 and fits the limit of 295.
    int64_t d = ((diff % modulus) + modulus) % modulus;
    if (d > modulus / 2) d -= modulus;
    require(std::abs(d) <= max, what);
    return static_cast<int>(d);
}

// Zero coefficients at positions [p, p + count), count ≤ 64 - p. Skips of 3 to 5 may end at
// position 64; a skip of 6 or more must leave the next position at 63 or below.
void writeZeros(AdaptiveCodeWriter& w, Choices& choose, int p, int count) {
    // A piece that cannot be coded is shortened and the loop codes the rest. Ten zeros from
    // position 54 would end at 64, which a long skip may not do, so they become a skip of 5 to
    // position 59 and another 5 up to 64. Two zeros have no skip code and become two single zeros.
    while (count > 0) {
        int piece = count;
        if (choose(40)) piece = static_cast<int>(choose.range(1, count));
        if (piece >= 6 && p + piece > 63) piece = std::min(5, count);
        if (piece < 3) piece = 1;
        if (piece == 1) {
            w.smallLevel(0);
        } else {
            w.zeroRun(piece);
        }
        p += piece;
        count -= piece;
    }
}

// Starts at 1 because writeDct codes the DC value itself. Each pass handles one stretch of zeros
// and the level after it. When position 63 holds a nonzero level the loop ends without an
// end-of-block code, since the block is already full.
void writeLumaAc(AdaptiveCodeWriter& w, Choices& choose, const DctTile& t) {
    int p = 1;
    while (p < 64) {
        int next = p;
        while (next < 64 && t.levels[next] == 0) ++next;
        if (next == 64) {
            // Trailing zeros: end of block, or zeros up to position 64 exactly, or some of each.
            if (choose(30)) {
                writeZeros(w, choose, p, 64 - p);
            } else {
                // One position must stay uncoded for the end of block to close, hence the upper
                // bound 64 - p - 1; with a single position left that range would be empty.
                if (choose(30) && 64 - p > 1) {
                    int some = static_cast<int>(choose.range(1, 64 - p - 1));
                    writeZeros(w, choose, p, some);
                }
                w.endOfBlock();
            }
            return;
        }
        if (next > p) {
            writeZeros(w, choose, p, next - p);
            p = next;
        }
        const int level = t.levels[p];
        if (std::abs(level) == 1) {
            w.smallLevel(level);
        } else {
            w.largeLevel(p, std::abs(level), level < 0);
        }
        ++p;
    }
}

// The DC values last sent, against which the next box's are coded; each kind-0 message starts from
// zeros.
struct DcState {
    int16_t y = 0, cb = 0, cr = 0;
};

// The flags go first because they decide which fields follow. A full repeat leaves the whole DC
// state alone and a chroma repeat leaves cb and cr alone, so a later box is still coded against
// the last values sent.
void writeDct(AdaptiveCodeWriter& w, Choices& choose, const DctTile& t, DcState& dc) {
    w.flagBit(FieldKind::DctRepeatBit, t.repeatPrevious);
    if (t.repeatPrevious) return;
    w.flagBit(FieldKind::DctRepeatBit, t.repeatChromaDc);
    w.flagBit(FieldKind::DctRepeatBit, t.thresholdB);
    if (!t.repeatChromaDc) {
        require(t.dcCb % 2 == 0 && t.dcCr % 2 == 0, "chroma DC values are even");
        // Differences are previous minus new: going from 10 to 4 sends 5 - 2 = 3. Halving loses
        // nothing, as dc.cb starts at 0 and only takes values that passed the even check, and the
        // modulus is halved with them.
        const int d1 = smallRepresentative(dc.cb / 2 - t.dcCb / 2, 32768,
                                           AdaptiveCodeWriter::kRiceMaxMagnitude,
                                           "Cb DC too far from the previous one");
        const int d2 = smallRepresentative(dc.cr / 2 - t.dcCr / 2, 32768,
                                           AdaptiveCodeWriter::kRiceMaxMagnitude,
                                           "Cr DC too far from the previous one");
        w.rice(d1);
        w.rice(d2);
        dc.cb = t.dcCb;
        dc.cr = t.dcCr;
    }
    const int d =
        smallRepresentative(int64_t{dc.y} - t.dcY, 65536, AdaptiveCodeWriter::kRiceMaxMagnitude,
                            "Y DC too far from the previous one");
    w.rice(d);
    dc.y = t.dcY;
    writeLumaAc(w, choose, t);
}

// Splits the boxes into runs of one code.
struct Run {
    Kind0Code code;
    uint32_t length;
};

// A split leaves neighbouring runs of the same code, and the lengths still add up to the box
// count: five equal boxes may become runs of 2 and 3.
std::vector<Run> makeRuns(const std::vector<Kind0Box>& boxes, Choices& choose) {
    std::vector<Run> runs;
    for (const Kind0Box& b : boxes) {
        if (!runs.empty() && runs.back().code == b.code && !choose(15)) {
            ++runs.back().length;
        } else {
            runs.push_back({b.code, 1});
        }
    }
    return runs;
}

// A value the decoder keeps to 8 bits: `target` itself, or (varied) one 256 away.
int wrappedValue(int target, int max, Choices& choose) {
    // -3 may go out as 253 and 5 as -251, which have the same low 8 bits. The test against max
    // keeps the alternative within what the caller's code can carry.
    if (choose(20)) {
        const int alt = target >= 0 ? target - 256 : target + 256;
        if (std::abs(alt) <= max) return alt;
    }
    return target;
}

// adjust_coefficient_by_1
void adjustBy1(AdaptiveCodeWriter& w, int old, int target, const std::string& where) {
    if (old == 0) {
        require(target >= -1 && target <= 1, where + ": a zero can only become -1, 0 or 1");
        w.flagBit(FieldKind::Adjustment, target != 0);
        if (target != 0) w.flagBit(FieldKind::Adjustment, target < 0);
        return;
    }
    // Growth wraps at 8 bits, so 127 may become -128 and -128 may become 127.
    const int grown = keep8(old > 0 ? old + 1 : old - 1);
    require(target == old || target == grown, where + ": can only grow by 1 in magnitude");
    w.flagBit(FieldKind::Adjustment, target != old);
}

// adjust_or_read_ac_coefficient
void adjustOrRead(AdaptiveCodeWriter& w, Choices& choose, AdaptiveBitWriter& out, int old,
                  int target, int bits, const std::string& where) {
    if (old == 0) {
        w.rice(wrappedValue(target, AdaptiveCodeWriter::kRiceMaxMagnitude, choose));
        return;
    }
    // Growth is counted away from zero, modulo 256. From -5 to -9 gives 4, and from 126 to -128
    // gives -254, hence 2. Shrinking from 5 to 3 gives 254, which does not fit the 3 or 4 bits the
    // callers pass.
    const int v = ((old > 0 ? target - old : old - target) % 256 + 256) % 256;
    require(v < (1 << bits),
            where + ": grows by more than " + std::to_string(bits) + " bits carry");
    size_t b = out.beginField();
    out.writeBits(static_cast<uint32_t>(v), static_cast<unsigned>(bits));
    out.endField(FieldKind::Adjustment, b);
}

// decode_huffman_chroma_acs over positions 1 … count of `values`.
template <size_t N>
void writeChromaAc(AdaptiveCodeWriter& w, Choices& choose, const std::array<int8_t, N>& values,
                   int count, const char* name) {
    // pos is the first position not yet coded. Only the position where a symbol starts is held
    // against the count: with a count of 5, a first value at position 9 still passes, as its
    // symbol starts at 1 and carries a run of 8.
    int pos = 1;
    for (int q = 1; q < static_cast<int>(N); ++q) {
        if (values[q] == 0) continue;
        require(pos <= count,
                std::string(name) + " value beyond what the count lets the decoder read");
        int gap = q - pos;
        // A symbol's run has four bits, so a longer gap takes 0xF0 symbols of 16 zeros each. For a
        // lone value at position 20 the gap is 19: one 0xF0 moves pos to 17 and leaves a run of 3.
        while (gap > 15) {
            w.huffmanSymbol(0xF0);
            pos += 16;
            gap -= 16;
            require(pos <= count, std::string(name) + " value out of reach of a run");
        }
        const int value = wrappedValue(values[q], 1023, choose);
        const int size = AdaptiveCodeWriter::valueSize(value);
        w.huffmanSymbol(static_cast<uint8_t>(gap << 4 | size));
        w.huffmanValue(value, size);
        pos = q + 1;
    }
    // Once pos has passed the count, no closing symbol follows. Otherwise 0x00 ends the block, or
    // 0xF0 does when its 16 zeros reach beyond the count.
    if (pos <= count) w.huffmanSymbol(choose(20) && pos + 16 > count ? 0xF0 : 0x00);
}

}  // namespace

std::vector<uint8_t> EncodedMessage::body() const {
    std::vector<uint8_t> out = head;
    std::vector<std::vector<uint8_t>> bytes;
    for (const auto& s : streams) bytes.push_back(s.bytes());
    // The offset counts from the start of the body, so a 10-byte command stream puts the data
    // stream at 16: 3 head bytes, these 3 bytes, then the 10.
    if (kind0) putBigEndian(out, static_cast<uint32_t>(6 + bytes.at(0).size()), 3);
    for (const auto& b : bytes) out.insert(out.end(), b.begin(), b.end());
    return out;
}

std::vector<uint8_t> EncodedMessage::framed() const {
    return frameMessage(body());
}

std::vector<uint8_t> frameMessage(const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out;
    putBigEndian(out, static_cast<uint32_t>(body.size()), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> rectangleHeader(const Rect& r, int32_t encoding) {
    std::vector<uint8_t> out;
    putBigEndian(out, r.x, 2);
    putBigEndian(out, r.y, 2);
    putBigEndian(out, r.w, 2);
    putBigEndian(out, r.h, 2);
    putBigEndian(out, static_cast<uint32_t>(encoding), 4);
    return out;
}

EncodedMessage AdaptiveEncoder::encode(const AdaptiveModel& model, const Rectangle& rectangle) {
    return std::visit(
        [&](const auto& msg) -> EncodedMessage {
            using T = std::decay_t<decltype(msg)>;
            if constexpr (std::is_same_v<T, Kind0Update>) {
                require(msg.boxes.size() == rectangle.rect.boxes(), "one box per 8x8 box");
                return encodeKind0(msg);
            } else if constexpr (std::is_same_v<T, Kind1Refinement>) {
                require(msg.boxes.size() == rectangle.rect.boxes(), "one box per 8x8 box");
                return encodeKind1(model, rectangle.rect, msg);
            } else if constexpr (std::is_same_v<T, Kind2Tables>) {
                EncodedMessage e;
                e.head.push_back(2);
                e.head.insert(e.head.end(), msg.luma.begin(), msg.luma.end());
                e.head.insert(e.head.end(), msg.chroma.begin(), msg.chroma.end());
                return e;
            } else {
                EncodedMessage e;
                e.head = msg.body;
                return e;
            }
        },
        rectangle.message);
}

EncodedMessage AdaptiveEncoder::encodeKind0(const Kind0Update& u) {
    Choices choose(random_, options_.varyForms);
    EncodedMessage e;
    e.kind0 = true;
    e.head = {0, u.thresholdA, u.thresholdB};
    // Sized before the writers are made, since they hold references to the streams and a later
    // resize could move them.
    e.streams.resize(2);
    AdaptiveCodeWriter cmd(e.streams[0]);
    AdaptiveCodeWriter data(e.streams[1]);

    cmd.skippedBit(choose(50));
    std::vector<Run> runs = makeRuns(u.boxes, choose);
    if (u.overrun) {
        require(!runs.empty(), "an overrun needs a run");
        // The last run then claims more boxes than the rectangle has; no data is written for the
        // extra ones.
        runs.back().length += u.overrun;
    }
    for (const Run& r : runs) {
        cmd.boxCode(r.code);
        RunForm form = RunForm::Shortest;
        if (r.length >= 17 && choose(30)) form = choose(50) ? RunForm::TwoByte : RunForm::ThreeByte;
        cmd.runLength(r.length, form);
    }

    DcState dc;
    for (const Kind0Box& b : u.boxes) {
        switch (b.code) {
            case Kind0Code::WhitePattern:
                data.pattern(b.pattern, !choose(30));
                break;
            case Kind0Code::Colour:
                data.colourSubCode(b.colourSubCode);
                if (b.colourSubCode == ColourSubCode::NewSolid) data.colour(b.colour1);
                if (b.colourSubCode == ColourSubCode::NewPair) {
                    data.colour(b.colour1);
                    data.colour(b.colour0);
                }
                if (b.colourSubCode == ColourSubCode::NewPair ||
                    b.colourSubCode == ColourSubCode::RememberedPair) {
                    data.pattern(b.pattern, !choose(30));
                }
                break;
            case Kind0Code::Dct:
                writeDct(data, choose, b.dct, dc);
                break;
            case Kind0Code::CacheIndex:
                data.cacheIndex(b.cacheIndex);
                break;
            default:
                break;
        }
    }
    return e;
}

EncodedMessage AdaptiveEncoder::encodeKind1(const AdaptiveModel& model, const Rect& rect,
                                            const Kind1Refinement& u) {
    Choices choose(random_, options_.varyForms);
    EncodedMessage e;
    e.head = {1, u.crCount, u.cbCount};
    e.streams.resize(1);
    AdaptiveBitWriter& out = e.streams[0];
    AdaptiveCodeWriter w(out);
    const int crCount = std::min<int>(u.crCount, 64), cbCount = std::min<int>(u.cbCount, 64);
    const MapTile blank;

    for (uint32_t i = 0; i < u.boxes.size(); ++i) {
        const Kind1Box& box = u.boxes[i];
        w.kind1Code(box.op);
        if (box.op == Kind1Op::Cache) {
            w.flagBit(FieldKind::CacheNextBit, box.cacheNext);
            if (!box.cacheNext) w.cacheIndex(box.cacheIndex);
        }
        if (box.op != Kind1Op::Refine) continue;

        // Boxes go row by row: in a rectangle 4 boxes wide, box 6 is column 2, row 1. An index
        // past the map gets the blank tile, whose zeros make each luma coefficient below the count
        // go out as a new value.
        const uint64_t index = model.mapIndex(rect, i % rect.columns(), i / rect.columns());
        const MapTile& tile = index < model.tiles ? model.map[index] : blank;
        const Refinement& r = box.refinement;
        const std::string where = "box " + std::to_string(i);
        w.lumaCount(r.lumaCount);
        const int n = r.lumaCount, t = tile.threshold, k = std::min(t, n);
        for (int p = 1; p < 64; ++p) {
            const std::string at = where + " luma " + std::to_string(p);
            if (p >= n) {
                require(r.y[p] == 0, at + ": beyond the luma count");
                continue;
            }
            const int old = tile.coefficients.y[p];
            // The tile's threshold picks the code for nonzero coefficients. Under 15, positions
            // below it get 3 bits and the rest 4: threshold 5 and count 10 give 1-4 and 5-9. From
            // 15 on, positions below it may grow by 1 only and the rest get 3 bits: threshold 20
            // and count 30 give 1-19 and 20-29.
            if (t < 15) {
                adjustOrRead(w, choose, out, old, r.y[p], p < k ? 3 : 4, at);
            } else if (p < k) {
                adjustBy1(w, old, r.y[p], at);
            } else {
                adjustOrRead(w, choose, out, old, r.y[p], 3, at);
            }
        }
        // Only the chroma DC is coded against the tile; the AC values go out whole. Cr precedes
        // Cb, as in the head.
        adjustBy1(w, tile.coefficients.cr[0], r.cr[0], where + " Cr DC");
        writeChromaAc(w, choose, r.cr, crCount, "Cr");
        adjustBy1(w, tile.coefficients.cb[0], r.cb[0], where + " Cb DC");
        writeChromaAc(w, choose, r.cb, cbCount, "Cb");
    }
    return e;
}

}  // namespace adaptivetest
