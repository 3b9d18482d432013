// Hostile variants of encoder output for encoding 1011, for a seeded mutation loop: each
// variant is a framed message (u32 length + body) that a codec must survive, ending in
// success or its sticky error. Field-aware mutations use the encoder's field marks, so they
// hit run lengths, Huffman codes, unary prefixes and the like, not only random bits.
//
// Some variants announce more bytes than they carry (ShortStream, BadLength): play them as
// the last bytes of a stream that then ends, so the codec's read fails instead of waiting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/adaptive/AdaptiveEncoder.h"
#include "tests/support/adaptive/AdaptiveRandom.h"

namespace adaptivetest {

enum class Mutation : uint8_t {
    BitFlips,       // 1 … 8 random bits of the body
    RandomBytes,    // a short span of the body overwritten
    Truncate,       // the body cut short, the length saying so
    ShortStream,    // the length larger than the bytes that follow
    BadLength,      // the length 0, one off, 100,000,000 (+1) or 0xFFFFFFFF
    UnknownKind,    // byte 0 from 3 to 255
    BadDataOffset,  // kind 0: bytes 3-5 below 7, at or past the end, 0xFFFFFF
    HugeRun,        // kind 0: a run length replaced by a long one, up to 4,194,320
    LongUnary,      // a DC, refinement or level prefix of 45 one bits
    LongSkip,       // kind 0: a zero skip driven past position 63
    BadCacheIndex,  // a tile-cache index of 0 or 65,000 and above
    BadCounts,      // kind 1: chroma counts above 15 and 20
    RefineUncoded,  // kind 1: a box's 00 or 10 code turned into a refinement, random bits after
    BadHuffman,     // kind 1: a Huffman code replaced by sixteen 1 bits (no such code)
};
inline constexpr int kMutationCount = 14;

struct MutatedMessage {
    Mutation mutation = Mutation::BitFlips;  // what was done (a fall-back may differ from asked)
    std::vector<uint8_t> framed;
    std::string description;
};

class AdaptiveMutator {
  public:
    explicit AdaptiveMutator(uint64_t seed) : random_(seed) {}

    // A random mutation that applies to the message.
    MutatedMessage mutate(const EncodedMessage& message);
    // The asked mutation; one that does not apply (no such field) becomes BitFlips.
    MutatedMessage mutate(const EncodedMessage& message, Mutation mutation);

  private:
    bool spliceField(EncodedMessage& m, std::initializer_list<FieldKind> kinds,
                     const std::vector<uint8_t>& replacement, size_t stream = SIZE_MAX,
                     std::string* where = nullptr);
    std::vector<uint8_t> randomBits(size_t n);

    AdaptiveRandom random_;
};

}  // namespace adaptivetest
