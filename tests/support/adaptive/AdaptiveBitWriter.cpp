/*
 * Collects a stream bit by bit, one vector element per bit, and packs it into bytes only when
 * bytes() is called. Field marks and the readable horizon are offsets into the same bit vector, so
 * replace() has to move them together with the bits.
 */
#include "tests/support/adaptive/AdaptiveBitWriter.h"

#include <algorithm>
#include <stdexcept>

namespace adaptivetest {

// Writing 5 in 3 bits appends 1, 0, 1. Bits of the value above count are dropped silently, so
// callers check ranges themselves.
void AdaptiveBitWriter::writeBits(uint32_t value, unsigned count) {
    if (count > 32) throw std::invalid_argument("at most 32 bits at a time");
    for (unsigned i = count; i-- > 0;) bits_.push_back((value >> i) & 1);
}

void AdaptiveBitWriter::writeUnary(unsigned m) {
    bits_.insert(bits_.end(), m, 1);
    bits_.push_back(0);
}

void AdaptiveBitWriter::requireReadable(size_t bitEnd) {
    readableEnd_ = std::max(readableEnd_, bitEnd);
}

// With 10 bits written and a horizon of 17 this gives 3 bytes, the last all zero. Bit 10 lands in
// byte 1 under mask 0x20.
std::vector<uint8_t> AdaptiveBitWriter::bytes() const {
    size_t total = std::max(bits_.size(), readableEnd_);
    std::vector<uint8_t> out((total + 7) / 8, 0);
    for (size_t i = 0; i < bits_.size(); ++i) {
        if (bits_[i]) out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    }
    return out;
}

// The length runs to the current end of the stream, so call this before writing anything else.
void AdaptiveBitWriter::endField(FieldKind kind, size_t begin) {
    marks_.push_back({kind, begin, bits_.size() - begin});
}

// Each element of the replacement is one bit. Putting 6 bits in place of the 4 at offset 10 moves
// a mark from 14 to 16, keeps one covering 8 and 9, and drops one starting at 12.
void AdaptiveBitWriter::replace(size_t begin, size_t length,
                                const std::vector<uint8_t>& replacement) {
    if (begin + length > bits_.size()) throw std::out_of_range("splice past the stream");
    bits_.erase(bits_.begin() + static_cast<ptrdiff_t>(begin),
                bits_.begin() + static_cast<ptrdiff_t>(begin + length));
    bits_.insert(bits_.begin() + static_cast<ptrdiff_t>(begin), replacement.begin(),
                 replacement.end());
    const ptrdiff_t shift =
        static_cast<ptrdiff_t>(replacement.size()) - static_cast<ptrdiff_t>(length);
    std::vector<FieldMark> kept;
    for (FieldMark m : marks_) {
        if (m.begin >= begin + length) {
            m.begin = static_cast<size_t>(static_cast<ptrdiff_t>(m.begin) + shift);
            kept.push_back(m);
        } else if (m.begin + m.length <= begin) {
            kept.push_back(m);
        }
        // Marks overlapping the splice no longer describe their bits.
    }
    marks_ = std::move(kept);
    // A horizon inside the removed bits could fall before the splice, so it stops at begin:
    // cutting 8 bits at 10 turns 15 into 10, not 7.
    if (readableEnd_ > begin) {
        readableEnd_ = static_cast<size_t>(std::max<ptrdiff_t>(
            static_cast<ptrdiff_t>(begin), static_cast<ptrdiff_t>(readableEnd_) + shift));
    }
}

}  // namespace adaptivetest
