// The inverse of every variable-length code of encoding 1011, one function per code, each
// writing one field (with its mark) into a bit stream. Values outside what a code can carry
// throw std::invalid_argument: a test program asked for something the wire cannot say.
#pragma once

#include <cstdint>

#include "tests/support/adaptive/AdaptiveBitWriter.h"
#include "tests/support/adaptive/AdaptiveProgram.h"

namespace adaptivetest {

// Which form of the run-length code carries a run of 17 or more boxes. Longer forms than
// needed are legal (the higher bytes are zero).
enum class RunForm : uint8_t { Shortest, TwoByte, ThreeByte };

class AdaptiveCodeWriter {
  public:
    static constexpr uint32_t kMaxRun = 4194320;
    static constexpr int kRiceMaxMagnitude = 295;       // unary count 38
    static constexpr int kLowLevelMaxMagnitude = 249;   // positions 1 … 5, unary count 32
    static constexpr int kHighLevelMaxMagnitude = 143;  // positions 6 … 63, unary count 18

    explicit AdaptiveCodeWriter(AdaptiveBitWriter& out) : out_(out) {}

    void skippedBit(bool value = false);
    void boxCode(Kind0Code code);
    void runLength(uint32_t n, RunForm form = RunForm::Shortest);
    void kind1Code(Kind1Op op);
    void colourSubCode(ColourSubCode sub);
    void colour(Ycc20 c);
    // `rowShortcut`: a row of eight 1 bits is sent as its row bit alone.
    void pattern(const TwoColourPattern& rows, bool rowShortcut = true);
    void cacheIndex(uint16_t index);
    void flagBit(FieldKind kind, bool bit);

    // Signed magnitude, |value| ≤ 295.
    void rice(int value);
    // A luma AC level of magnitude ≥ 2 at zig-zag position 1 … 63, with its leading 1 bit.
    void largeLevel(int position, int magnitude, bool negative);
    // A zero, +step (level 1) or -step (level -1), with its leading 0 bit.
    void smallLevel(int level);
    // `count` ≥ 3 zero coefficients in one skip code, with its leading 0 bit. A skip of 6 or
    // more must leave the next position at 63 or below.
    void zeroRun(int count);
    void endOfBlock();
    void lumaCount(int n);

    // A chroma AC Huffman symbol (run << 4 | size) of the luminance AC table.
    void huffmanSymbol(uint8_t symbol);
    // `size` bits of a JPEG value extension: the value's own bits when positive, else
    // value + 2^size - 1.
    void huffmanValue(int value, int size);
    // Bits of |value|: the smallest size that carries a value.
    static int valueSize(int value);

  private:
    AdaptiveBitWriter& out_;
};

}  // namespace adaptivetest
