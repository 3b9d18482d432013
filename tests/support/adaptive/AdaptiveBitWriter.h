// Writes one bit stream of encoding 1011 the way the codec's bit reader takes it apart: bits
// most significant first, bytes in stream order, values of several bits most significant bit
// first, the last byte padded with zero bits.
//
// The reader refills whole bytes and fails when it needs more bits and no byte is left, so
// every bit it reads must lie inside the stream. The Huffman decoder looks 6 bits ahead per
// tree level, possibly past the end of the last code; requireReadable() records how far such
// a look reaches and bytes() pads the stream with zero bytes to cover it.
//
// Each bit is kept as one byte so the mutation helper can splice fields; marks name the fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace adaptivetest {

enum class FieldKind : uint8_t {
    SkippedBit,     // the command stream's leading bit
    BoxCode,        // kind-0 3-bit code
    RunLength,      // kind-0 run length
    Kind1Code,      // kind-1 2-bit code
    ColourSubCode,  // kind-0 code 4's 2-bit sub-code
    Colour,         // 20-bit Y/Cb/Cr colour
    Pattern,        // a two-colour pattern
    CacheIndex,     // 16-bit tile-cache index
    CacheNextBit,   // kind-1 code 11's next-index bit
    DctRepeatBit,   // kind-0 code 5's repeat bit
    DcValue,        // signed-magnitude (rice) DC difference or refinement value
    LumaLevel,      // a large luma level with its leading 1 bit
    LumaSmall,      // zero, +step or -step with its leading 0 bit
    ZeroRun,        // a skip of zero coefficients
    EndOfBlock,     // the luma end-of-block code
    LumaCount,      // kind-1 6-bit luma count
    Adjustment,     // a kind-1 adjustment of an existing coefficient
    HuffmanSymbol,  // a chroma AC Huffman code
    HuffmanValue,   // the value bits after a Huffman symbol
};

struct FieldMark {
    FieldKind kind;
    size_t begin = 0;   // bit offset in the stream
    size_t length = 0;  // bits
};

class AdaptiveBitWriter {
  public:
    // `count` ≤ 32 low bits of `value`, most significant first.
    void writeBits(uint32_t value, unsigned count);
    void writeBit(bool bit) { bits_.push_back(bit ? 1 : 0); }
    // m one bits, then a zero bit.
    void writeUnary(unsigned m);

    // The reader will look at bits up to (excluding) `bitEnd`.
    void requireReadable(size_t bitEnd);

    size_t bitCount() const { return bits_.size(); }
    const std::vector<uint8_t>& bits() const { return bits_; }
    // Whole bytes, zero padded to cover both the written bits and the readable horizon.
    std::vector<uint8_t> bytes() const;

    // Field bookkeeping: begin() before writing a field, end() after.
    size_t beginField() const { return bits_.size(); }
    void endField(FieldKind kind, size_t begin);
    const std::vector<FieldMark>& marks() const { return marks_; }

    // Splices: replaces bits [begin, begin + length) with `replacement`, shifting later marks.
    void replace(size_t begin, size_t length, const std::vector<uint8_t>& replacement);
    void flip(size_t bit) { bits_.at(bit) ^= 1; }

  private:
    std::vector<uint8_t> bits_;
    std::vector<FieldMark> marks_;
    size_t readableEnd_ = 0;
};

}  // namespace adaptivetest
