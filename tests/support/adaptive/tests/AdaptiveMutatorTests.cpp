// The mutation helper changes what it says it changes, applies every mutation to a message
// that has the field, and repeats by seed.
#include <gtest/gtest.h>

#include <map>

#include "tests/support/adaptive/AdaptiveMutator.h"
#include "tests/support/adaptive/AdaptivePainter.h"

using namespace adaptivetest;

namespace {

// Checks mutated messages by reading their framed bytes. A valid kind-0 update and a kind-1
// refinement are built once per test and handed to a seeded mutator, whose results are compared
// with the originals, field by field where the offset is known. Bytes are spelled out as text,
// highest bit first, so that a bit pattern can be found even where it crosses byte boundaries.
std::string bitString(const std::vector<uint8_t>& bytes, size_t from) {
    std::string s;
    for (size_t i = from; i < bytes.size(); ++i) {
        for (int b = 7; b >= 0; --b) s += (bytes[i] >> b) & 1 ? '1' : '0';
    }
    return s;
}

// Reads the big-endian length prefix, so framed needs at least four bytes. The top byte is widened
// first because shifting an int by 24 could run into its sign bit.
uint32_t lengthOf(const std::vector<uint8_t>& framed) {
    return uint32_t{framed[0]} << 24 | framed[1] << 16 | framed[2] << 8 | framed[3];
}

// A kind-0 update with runs, DCT tiles, a cache index, and a kind-1 refinement of it.
struct Messages {
    EncodedMessage kind0, kind1;
    // The 64 × 16 area holds 8 × 2 = 16 boxes, so both messages carry sixteen. The order matters:
    // kind0 is encoded, then painted, and kind1 is encoded against the painted model.
    Messages() {
        AdaptiveModel m(64, 16, 64, 16);
        Kind0Update u;
        for (int i = 0; i < 16; ++i) {
            Kind0Box b;
            // Boxes 0 to 7 are DCT tiles, 8 to 11 a run of white and 12 to 15 cache reads, giving
            // the kind-0 mutations fields to work on.
            b.code = i < 8 ? Kind0Code::Dct : i < 12 ? Kind0Code::White : Kind0Code::CacheIndex;
            b.dct.dcY = static_cast<int16_t>(i);
            b.dct.levels[7] = 2;
            // Has to be nonzero, since the painter rejects cache index 0.
            b.cacheIndex = 3;
            u.boxes.push_back(b);
        }
        const Rectangle r0{{0, 0, 64, 16}, u};
        kind0 = AdaptiveEncoder().encode(m, r0);
        AdaptivePainter::paint(m, r0);
        Kind1Refinement k{15, 20, {}};
        for (int i = 0; i < 16; ++i) {
            Kind1Box b;
            // Refines boxes 0 to 3 alone, which the update made DCT tiles; refining a white box is
            // an error in the painter.
            b.op = i < 4 ? Kind1Op::Refine : Kind1Op::Leave;
            b.refinement.cr[2] = 5;
            b.refinement.cb[1] = -1;
            k.boxes.push_back(b);
        }
        kind1 = AdaptiveEncoder().encode(m, {{0, 0, 64, 16}, k});
    }
};

}  // namespace

TEST(AdaptiveMutator, EveryMutationAppliesToAMessageWithItsField) {
    const Messages msgs;
    const std::map<Mutation, const EncodedMessage*> target = {
        {Mutation::BitFlips, &msgs.kind0},      {Mutation::RandomBytes, &msgs.kind0},
        {Mutation::Truncate, &msgs.kind0},      {Mutation::ShortStream, &msgs.kind0},
        {Mutation::BadLength, &msgs.kind0},     {Mutation::UnknownKind, &msgs.kind1},
        {Mutation::BadDataOffset, &msgs.kind0}, {Mutation::HugeRun, &msgs.kind0},
        {Mutation::LongUnary, &msgs.kind0},     {Mutation::LongSkip, &msgs.kind0},
        {Mutation::BadCacheIndex, &msgs.kind0}, {Mutation::BadCounts, &msgs.kind1},
        {Mutation::RefineUncoded, &msgs.kind1}, {Mutation::BadHuffman, &msgs.kind1},
    };
    // Catches a mutation added to the enum without a target message here.
    ASSERT_EQ(target.size(), static_cast<size_t>(kMutationCount));
    AdaptiveMutator mutator(5);
    for (const auto& [mutation, message] : target) {
        SCOPED_TRACE(static_cast<int>(mutation));
        for (int i = 0; i < 20; ++i) {
            const MutatedMessage v = mutator.mutate(*message, mutation);
            // An inapplicable mutation turns into BitFlips and is reported as such, so equality
            // proves that the requested one was applied.
            EXPECT_EQ(v.mutation, mutation) << v.description;
            EXPECT_NE(v.framed, message->framed()) << v.description;
        }
    }
}

TEST(AdaptiveMutator, FieldMutationsWriteWhatTheyName) {
    const Messages msgs;
    AdaptiveMutator mutator(9);
    const auto huffman = mutator.mutate(msgs.kind1, Mutation::BadHuffman);
    // Offset 7 skips the four length bytes, the kind and the two count bytes, leaving the coded
    // bits.
    EXPECT_NE(bitString(huffman.framed, 7).find(std::string(16, '1')), std::string::npos);
    EXPECT_EQ(bitString(msgs.kind1.framed(), 7).find(std::string(16, '1')), std::string::npos);

    const auto run = mutator.mutate(msgs.kind0, Mutation::HugeRun);
    EXPECT_NE(bitString(run.framed, 10).find("11111"), std::string::npos);

    const auto unknown = mutator.mutate(msgs.kind0, Mutation::UnknownKind);
    // The kind byte follows the length prefix; kinds 0 to 2 exist, so 3 and up are unknown.
    EXPECT_GE(unknown.framed[4], 3);

    const auto counts = mutator.mutate(msgs.kind1, Mutation::BadCounts);
    EXPECT_GT(counts.framed[5], 15);
    EXPECT_GT(counts.framed[6], 20);

    const auto cut = mutator.mutate(msgs.kind0, Mutation::Truncate);
    // Truncate rewrites the prefix to fit the shorter body, whereas ShortStream below leaves it
    // promising more bytes than follow.
    EXPECT_EQ(lengthOf(cut.framed), cut.framed.size() - 4);
    EXPECT_LT(cut.framed.size(), msgs.kind0.framed().size());

    const auto shortStream = mutator.mutate(msgs.kind0, Mutation::ShortStream);
    EXPECT_GT(lengthOf(shortStream.framed), shortStream.framed.size() - 4);
}

TEST(AdaptiveMutator, MutationsThatDoNotApplyBecomeBitFlips) {
    const Messages msgs;
    AdaptiveMutator mutator(1);
    EXPECT_EQ(mutator.mutate(msgs.kind1, Mutation::HugeRun).mutation, Mutation::BitFlips);
    EXPECT_EQ(mutator.mutate(msgs.kind0, Mutation::BadHuffman).mutation, Mutation::BitFlips);
}

TEST(AdaptiveMutator, SameSeedSameVariants) {
    const Messages msgs;
    AdaptiveMutator a(42), b(42);
    // Both mutators choose their own mutations; they stay in step only while each call draws the
    // same random values.
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(a.mutate(msgs.kind0).framed, b.mutate(msgs.kind0).framed);
}
