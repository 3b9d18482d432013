/*
 * Turns the codec's values into their variable-length codes, one method per kind of field. Each
 * method notes the stream position, writes its bits to out_ and closes the field with a mark, so
 * that a test can later find and alter it. Values a code cannot hold are refused with
 * std::invalid_argument through require(). The order of the fields is up to the caller, as nothing
 * here tracks which field may follow which.
 */
#include "tests/support/adaptive/AdaptiveCodeWriter.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tests/support/adaptive/AdaptiveTables.h"

namespace adaptivetest {

namespace {

void require(bool ok, const char* what) {
    if (!ok) throw std::invalid_argument(what);
}

}  // namespace

void AdaptiveCodeWriter::skippedBit(bool value) {
    size_t b = out_.beginField();
    out_.writeBit(value);
    out_.endField(FieldKind::SkippedBit, b);
}

void AdaptiveCodeWriter::boxCode(Kind0Code code) {
    size_t b = out_.beginField();
    out_.writeBits(static_cast<uint32_t>(code), 3);
    out_.endField(FieldKind::BoxCode, b);
}

// A run of 1 is a single 0 bit. Runs of 2 to 16 are a 1 and four bits holding 0 to 14, which
// leaves 15 as the escape for longer runs. The form matters only after that escape.
void AdaptiveCodeWriter::runLength(uint32_t n, RunForm form) {
    require(n >= 1 && n <= kMaxRun, "run length out of range");
    size_t b = out_.beginField();
    if (n == 1) {
        out_.writeBit(false);
    } else if (n <= 16) {
        out_.writeBit(true);
        out_.writeBits(n - 2, 4);
    } else {
        // The rest goes out in groups of 7 bits, lowest first, with the top bit of a byte set when
        // another follows. A run of 217 leaves 200, written as 0xC8, 0x01.
        const uint32_t m = n - 17;
        out_.writeBit(true);
        out_.writeBits(0xF, 4);
        // A longer form than needed pads with zero groups: 5 is 0x05 in one byte, 0x85 0x00 in two
        // and 0x85 0x80 0x00 in three.
        if (m < 128 && form == RunForm::Shortest) {
            out_.writeBits(m, 8);
        } else if (m < 128 * 128 && form != RunForm::ThreeByte) {
            out_.writeBits(0x80 | (m & 0x7F), 8);
            out_.writeBits(m >> 7, 8);
        } else {
            out_.writeBits(0x80 | (m & 0x7F), 8);
            out_.writeBits(0x80 | ((m >> 7) & 0x7F), 8);
            out_.writeBits(m >> 14, 8);
        }
    }
    out_.endField(FieldKind::RunLength, b);
}

void AdaptiveCodeWriter::kind1Code(Kind1Op op) {
    size_t b = out_.beginField();
    out_.writeBits(static_cast<uint32_t>(op), 2);
    out_.endField(FieldKind::Kind1Code, b);
}

void AdaptiveCodeWriter::colourSubCode(ColourSubCode sub) {
    size_t b = out_.beginField();
    out_.writeBits(static_cast<uint32_t>(sub), 2);
    out_.endField(FieldKind::ColourSubCode, b);
}

void AdaptiveCodeWriter::colour(Ycc20 c) {
    // Without this check writeBits() would keep only the low 6 bits, and 64 would be written as 0.
    require(c.cb < 64 && c.cr < 64, "chroma of a colour has 6 bits");
    size_t b = out_.beginField();
    out_.writeBits(c.y, 8);
    out_.writeBits(c.cb, 6);
    out_.writeBits(c.cr, 6);
    out_.endField(FieldKind::Colour, b);
}

// All the row flags come first, then the bytes of the unflagged rows. A flagged row is 0xFF and
// has no byte; with rowShortcut off even a 0xFF row is written in full.
void AdaptiveCodeWriter::pattern(const TwoColourPattern& rows, bool rowShortcut) {
    size_t b = out_.beginField();
    for (uint8_t row : rows) out_.writeBit(rowShortcut && row == 0xFF);
    for (uint8_t row : rows) {
        if (!(rowShortcut && row == 0xFF)) out_.writeBits(row, 8);
    }
    out_.endField(FieldKind::Pattern, b);
}

void AdaptiveCodeWriter::cacheIndex(uint16_t index) {
    size_t b = out_.beginField();
    out_.writeBits(index, 16);
    out_.endField(FieldKind::CacheIndex, b);
}

void AdaptiveCodeWriter::flagBit(FieldKind kind, bool bit) {
    size_t b = out_.beginField();
    out_.writeBit(bit);
    out_.endField(kind, b);
}

// The unary prefix picks the magnitude range, the next bits the place in it, and the sign comes
// last. Zero and one share the empty prefix and differ in the following bit; zero has no sign.
void AdaptiveCodeWriter::rice(int value) {
    const int mag = std::abs(value);
    require(mag <= kRiceMaxMagnitude, "rice value out of range");
    const bool negative = value < 0;
    size_t b = out_.beginField();
    if (mag == 0) {
        out_.writeUnary(0);
        out_.writeBit(false);
    } else if (mag == 1) {
        out_.writeUnary(0);
        out_.writeBit(true);
        out_.writeBit(negative);
    } else if (mag <= 3) {
        out_.writeUnary(1);
        out_.writeBits(mag - 2, 1);
        out_.writeBit(negative);
    } else if (mag <= 7) {
        out_.writeUnary(2);
        out_.writeBits(mag - 4, 2);
        out_.writeBit(negative);
    } else {
        // Adding 16 makes 8 start at a prefix of three ones, right after the two ones of 4 to 7.
        // For -20, 36 / 8 gives four ones and the remainder 4: 11110, 100, then sign 1.
        out_.writeUnary((mag + 16) / 8);
        out_.writeBits((mag + 16) % 8, 3);
        out_.writeBit(negative);
    }
    out_.endField(FieldKind::DcValue, b);
}

// The position is not written; it only chooses between two code tables, so the reader must know it
// already. The leading 1 tells these levels from the small ones, zero runs and the end of the
// block.
void AdaptiveCodeWriter::largeLevel(int position, int magnitude, bool negative) {
    require(position >= 1 && position <= 63, "luma AC position out of range");
    require(magnitude >= 2, "large levels start at 2");
    size_t b = out_.beginField();
    out_.writeBit(true);
    if (position <= 5) {
        require(magnitude <= kLowLevelMaxMagnitude, "level too large for positions 1-5");
        // Prefixes of 0 to 3 ones carry 2 more bits and cover 2 to 17. From 18 on, (18 + 14) / 8
        // continues at four ones with 3 more bits.
        if (magnitude <= 17) {
            out_.writeUnary((magnitude - 2) / 4);
            out_.writeBits((magnitude - 2) % 4, 2);
        } else {
            out_.writeUnary((magnitude + 14) / 8);
            out_.writeBits((magnitude + 14) % 8, 3);
        }
    } else {
        require(magnitude <= kHighLevelMaxMagnitude, "level too large for positions 6-63");
        if (magnitude <= 3) {
            out_.writeUnary(0);
            out_.writeBits(magnitude - 2, 1);
        } else if (magnitude <= 7) {
            out_.writeUnary(1);
            out_.writeBits(magnitude - 4, 2);
        } else {
            // Continues at two ones for 8. Magnitude 21 gives 29, so three ones and the remainder
            // 5: 1110, 101.
            out_.writeUnary((magnitude + 8) / 8);
            out_.writeBits((magnitude + 8) % 8, 3);
        }
    }
    out_.writeBit(negative);
    out_.endField(FieldKind::LumaLevel, b);
}

// Uses 00, 10 and 11 after the leading 0; the remaining 01 introduces zero runs and the end of the
// block.
void AdaptiveCodeWriter::smallLevel(int level) {
    require(level >= -1 && level <= 1, "small levels are -1, 0 and 1");
    size_t b = out_.beginField();
    out_.writeBit(false);
    out_.writeBits(level == 0 ? 0b00 : level > 0 ? 0b10 : 0b11, 2);
    out_.endField(FieldKind::LumaSmall, b);
}

void AdaptiveCodeWriter::zeroRun(int count) {
    require(count >= 3, "skips start at 3 zeros");
    size_t b = out_.beginField();
    out_.writeBit(false);
    out_.writeBits(0b01, 2);
    out_.writeBit(true);
    if (count <= 5) {
        out_.writeBits(count - 3, 2);
    } else {
        // The value 3 is an escape: groups of 3 bits follow, and a 7 means that another group
        // comes.
        out_.writeBits(3, 2);
        int rest = count - 6;
        while (rest >= 7) {
            out_.writeBits(7, 3);
            rest -= 7;
        }
        // Written even when nothing is left, because a group below 7 ends the run. A count of 13
        // leaves 7, written as 111 and 000.
        out_.writeBits(rest, 3);
    }
    out_.endField(FieldKind::ZeroRun, b);
}

// Shares the bits 0, 01 with zeroRun(); the 0 after them, where a run has 1, marks the end.
void AdaptiveCodeWriter::endOfBlock() {
    size_t b = out_.beginField();
    out_.writeBit(false);
    out_.writeBits(0b01, 2);
    out_.writeBit(false);
    out_.endField(FieldKind::EndOfBlock, b);
}

// Stored less one so that 64 fits in 6 bits; a count of zero cannot be expressed.
void AdaptiveCodeWriter::lumaCount(int n) {
    require(n >= 1 && n <= 64, "luma count out of range");
    size_t b = out_.beginField();
    out_.writeBits(n - 1, 6);
    out_.endField(FieldKind::LumaCount, b);
}

// The look-ahead is rounded up to whole levels: an 8-bit code makes 12 bits readable from its
// start, 4 of them past its end.
void AdaptiveCodeWriter::huffmanSymbol(uint8_t symbol) {
    const HuffmanCode code = huffmanCodes()[symbol];
    require(code.length != 0, "symbol has no Huffman code");
    size_t b = out_.beginField();
    out_.writeBits(code.bits, code.length);
    // The decoder looks up 6 bits per tree level.
    out_.requireReadable(b + 6 * ((code.length + 5) / 6));
    out_.endField(FieldKind::HuffmanSymbol, b);
}

// Positive values are written as they are, with a leading 1. Negative ones have 2^size - 1 added,
// which gives a leading 0: in size 3, 5 is 101 and -5 is 010. Zero fits no size and is refused.
void AdaptiveCodeWriter::huffmanValue(int value, int size) {
    require(size >= 1 && size <= 15, "value size out of range");
    const int top = 1 << (size - 1);
    const int full = (1 << size) - 1;
    uint32_t bits;
    if (value > 0) {
        require(value >= top && value <= full, "value does not have this size");
        bits = static_cast<uint32_t>(value);
    } else {
        require(value <= -top && value >= -full, "value does not have this size");
        bits = static_cast<uint32_t>(value + full);
    }
    size_t b = out_.beginField();
    out_.writeBits(bits, static_cast<unsigned>(size));
    out_.endField(FieldKind::HuffmanValue, b);
}

// Counts the bits of the magnitude, the size huffmanValue() expects: 3 for -5. Zero gives 0, which
// huffmanValue() does not accept.
int AdaptiveCodeWriter::valueSize(int value) {
    int mag = std::abs(value);
    int size = 0;
    while (mag) {
        ++size;
        mag >>= 1;
    }
    return size;
}

}  // namespace adaptivetest
