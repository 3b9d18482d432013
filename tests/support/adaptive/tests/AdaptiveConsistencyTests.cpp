// Encoder and painter agree: generated programs, encoded with varied forms, decoded by the
// test's own plain decoder give the painter's pixels and codec state, step by step.
#include <gtest/gtest.h>

#include "tests/support/adaptive/AdaptiveTestEncoder.h"
#include "tests/support/adaptive/tests/TestDecoder.h"

using namespace adaptivetest;

namespace {

// The index of the last written slot is compared before the slot itself, so both sides look at the
// same entry, and equal map sizes are checked before one index walks both maps.
void expectSameState(const AdaptiveModel& painted, const AdaptiveModel& decoded) {
    ASSERT_EQ(painted.firstDifference(decoded.pixels.data(), decoded.areaWidth), "");
    ASSERT_EQ(painted.failed, decoded.failed);
    ASSERT_EQ(painted.generation, decoded.generation);
    ASSERT_EQ(painted.lastCacheRead, decoded.lastCacheRead);
    ASSERT_EQ(painted.lastCacheWritten, decoded.lastCacheWritten);
    ASSERT_EQ(painted.cache[painted.lastCacheWritten], decoded.cache[decoded.lastCacheWritten]);
    ASSERT_EQ(painted.quantLuma, decoded.quantLuma);
    ASSERT_EQ(painted.map.size(), decoded.map.size());
    for (size_t i = 0; i < painted.map.size(); ++i) {
        const MapTile &a = painted.map[i], &b = decoded.map[i];
        ASSERT_EQ(a.coefficients, b.coefficients) << "map " << i;
        ASSERT_EQ(a.threshold, b.threshold) << "map " << i;
        ASSERT_EQ(a.numCr, b.numCr) << "map " << i;
        ASSERT_EQ(a.generation, b.generation) << "map " << i;
        ASSERT_EQ(a.sourceTileIndex, b.sourceTileIndex) << "map " << i;
        ASSERT_EQ(a.sourceOffset, b.sourceOffset) << "map " << i;
    }
}

void run(uint64_t seed, int steps, GeneratorOptions options, uint32_t w, uint32_t h) {
    // The area is rounded up to whole tiles: 150 × 90 becomes 152 × 96, so edge tiles reach past
    // the visible part.
    AdaptiveModel painted(w, h, (w + 7) / 8 * 8, (h + 7) / 8 * 8);
    // Both models start equal and then advance separately, one through the painter and one through
    // the bytes, so any later difference comes from those two paths.
    AdaptiveModel decoded = painted;
    AdaptiveProgramGenerator gen(seed, options);
    AdaptiveEncoder enc({seed, true});
    for (int i = 0; i < steps; ++i) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(i));
        const Step step = gen.next(painted);
        PaintResult got;
        if (const auto* r = std::get_if<Rectangle>(&step)) {
            // Encoding has to come before painting, because the bytes depend on the state that the
            // previous step left in painted.
            got = TestDecoder::decode(decoded, r->rect, enc.encodeFramed(painted, *r));
        } else {
            // A resize has no bytes, so it is applied directly; got keeps its default status,
            // which is compared with the painter's answer.
            decoded.apply(std::get<FramebufferResize>(step));
        }
        const PaintResult expected = AdaptivePainter::apply(painted, step);
        ASSERT_EQ(expected.status, got.status) << expected.condition << " / " << got.condition;
        // Compared after every step, so a difference is found at the step that caused it, which
        // the trace names.
        expectSameState(painted, decoded);
    }
}

}  // namespace

TEST(AdaptiveConsistency, DecodedBytesGiveThePaintersPixelsAndState) {
    for (uint64_t seed = 100; seed < 106; ++seed) run(seed, 80, {}, 150, 90);
}

TEST(AdaptiveConsistency, AlsoAtTheUnaryLimits) {
    GeneratorOptions o;
    o.unaryLimits = true;
    o.kind1Percent = 45;
    for (uint64_t seed = 200; seed < 204; ++seed) run(seed, 80, o, 77, 41);
}

TEST(AdaptiveConsistency, FailuresAndTheStickyErrorAgree) {
    // About one rectangle in ten is meant to fail; after that the steps check that both sides stay
    // in the failed state.
    GeneratorOptions o;
    o.failurePercent = 10;
    for (uint64_t seed = 300; seed < 306; ++seed) run(seed, 40, o, 100, 60);
}
