// The generator's programs are valid against the model (they encode, and the painter finds
// no failure and no case left to the codec), cover every operation, and repeat by seed.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/support/adaptive/AdaptiveTestEncoder.h"

using namespace adaptivetest;

namespace {

// Drives generated programs through encoder and painter against one shared model. The generator
// picks a step from the model's current state, the encoder codes it against that same state, and
// only then does the painter change it, so this order has to stay. What the steps contained is
// tallied for the coverage test, while the other tests look at repeatability and at rectangles
// built to fail.
struct Coverage {
    std::set<Kind0Code> codes;
    std::set<Kind1Op> ops;
    std::set<PaintStatus> statuses;
    int edgeBoxes = 0, unaligned = 0, resizes = 0, tables = 0, stops = 0;
};

// Adds to cov without clearing it, so one Coverage can gather several seeds; the returned list
// holds rectangles only, as resizes encode to nothing here.
std::vector<std::vector<uint8_t>> run(uint64_t seed, int steps, Coverage& cov) {
    AdaptiveModel model(200, 120, 200, 120);
    AdaptiveProgramGenerator gen(seed);
    AdaptiveEncoder enc({seed, true});
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < steps; ++i) {
        const Step step = gen.next(model);
        if (const auto* r = std::get_if<Rectangle>(&step)) {
            // Must come before apply below, because the bytes depend on the model as it was before
            // this step.
            EXPECT_NO_THROW(out.push_back(enc.encodeFramed(model, *r)))
                << "seed " << seed << " step " << i;
            if (r->rect.x % 8) ++cov.unaligned;
            // Boxes are 8 wide, so the last one can pass the edge: x = 190 with two columns ends
            // at 206, beyond 200.
            if (r->rect.x + 8 * r->rect.columns() > model.areaWidth) ++cov.edgeBoxes;
            if (const auto* u = std::get_if<Kind0Update>(&r->message)) {
                for (const auto& b : u->boxes) cov.codes.insert(b.code);
            } else if (const auto* k = std::get_if<Kind1Refinement>(&r->message)) {
                for (const auto& b : k->boxes) cov.ops.insert(b.op);
            } else {
                ++cov.tables;
            }
        } else {
            ++cov.resizes;
        }
        const PaintResult p = AdaptivePainter::apply(model, step);
        cov.statuses.insert(p.status);
        cov.stops += p.status == PaintStatus::Stopped;
        EXPECT_TRUE(p.status == PaintStatus::Ok || p.status == PaintStatus::Stopped)
            << "seed " << seed << " step " << i << ": " << p.condition;
        // ASSERT macros cannot be used in a function that returns a value, so EXPECT with this
        // break ends the run before later steps build on a bad model.
        if (::testing::Test::HasFailure()) break;
    }
    return out;
}

}  // namespace

TEST(AdaptiveGenerator, ProgramsAreValidAndCoverEveryOperation) {
    Coverage cov;
    for (uint64_t seed = 1; seed <= 12 && !HasFailure(); ++seed) run(seed, 150, cov);
    EXPECT_EQ(cov.codes.size(), 8u);
    EXPECT_EQ(cov.ops.size(), 4u);
    EXPECT_GT(cov.edgeBoxes, 20);
    EXPECT_GT(cov.unaligned, 20);
    EXPECT_GT(cov.resizes, 3);
    EXPECT_GT(cov.tables, 3);
    EXPECT_GT(cov.stops, 0);
}

TEST(AdaptiveGenerator, SameSeedSameBytes) {
    Coverage a, b;
    // The Coverage arguments just collect here; the comparison is on the framed bytes.
    EXPECT_EQ(run(77, 60, a), run(77, 60, b));
    EXPECT_NE(run(77, 60, a), run(78, 60, b));
}

TEST(AdaptiveGenerator, FailingRectanglesFailWithTheirConditions) {
    std::set<std::string> conditions;
    int failed = 0;
    for (uint64_t seed = 1; seed <= 120; ++seed) {
        AdaptiveModel model(120, 64, 120, 64);
        AdaptiveProgramGenerator gen(seed);
        AdaptiveEncoder enc({seed, true});
        // Five valid rectangles first, so that the failing one meets a model with painted content.
        for (int i = 0; i < 5; ++i) AdaptivePainter::apply(model, gen.nextRectangle(model));
        const Rectangle r = gen.failingRectangle(model);
        // The failure belongs to the painter: the bad rectangle must still encode without
        // throwing.
        ASSERT_NO_THROW(enc.encode(model, r)) << "seed " << seed;
        const PaintResult p = AdaptivePainter::paint(model, r);
        ASSERT_TRUE(p.status == PaintStatus::Failed || p.status == PaintStatus::Stopped)
            << "seed " << seed;
        if (p.status == PaintStatus::Failed) {
            ++failed;
            conditions.insert(p.condition);
            // A failure sticks to the model: even a valid rectangle is skipped afterwards, which
            // is why each seed builds its own model.
            EXPECT_EQ(AdaptivePainter::paint(model, gen.nextRectangle(model)).status,
                      PaintStatus::Skipped);
        }
    }
    // With 120 seeds, this leaves room for at most 19 that end as Stopped.
    EXPECT_GT(failed, 100);
    EXPECT_GE(conditions.size(), 8u);
}

TEST(AdaptiveGenerator, AFailingBoxLeavesTheLaterDcDifferencesCodable) {
    // The failing box may replace a DCT tile; the tiles after it are coded as differences
    // from the one before, which must stay within the DC code's range.
    GeneratorOptions options;
    options.maxRectWidth = 400;
    options.maxRectHeight = 240;
    // Never painted, so each seed encodes its failing rectangle against the same blank state.
    const AdaptiveModel model(400, 240, 400, 240);
    for (uint64_t seed = 1; seed <= 2000; ++seed) {
        AdaptiveProgramGenerator gen(seed, options);
        AdaptiveEncoder enc({seed, true});
        const Rectangle r = gen.failingRectangle(model);
        ASSERT_NO_THROW(enc.encode(model, r)) << "seed " << seed;
    }
}
