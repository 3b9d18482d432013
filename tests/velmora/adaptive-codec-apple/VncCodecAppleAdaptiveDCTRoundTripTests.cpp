// Round trips: seeded box programs are encoded by the test encoder, sent as one server stream
// through the codec's direct path into a frame buffer laid out as the renderer pads it, and
// compared step by step with the reference painter: the answer, the error's condition, every
// pixel, and the decoder's state (tile map, cache indices, generation, tables).
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "tests/support/adaptive/AdaptiveTestEncoder.h"
#include "tests/velmora/adaptive-codec-apple/GuardedFramebufferProvider.h"
#include "tests/velmora/support/ServerBytes.h"
#include "velmora/adaptive-codec-apple/VncCodecAppleAdaptiveDCT.h"

namespace vnc_codec_apple_adaptive_dct_round_trip_tests {

using namespace adaptivetest;
using adaptive_tests::GuardedFramebuffer;
using adaptive_tests::GuardedFramebufferProvider;
using adaptive_tests::paddedTo8;
using velmora::VncCodecAppleAdaptiveDCT;
using velmora::testing::ServerBytes;

namespace {

// Instrumented builds run a part of the seeds.
#if defined(TEVALO_UNDER_TSAN)
constexpr int kScale = 12;
#elif defined(__SANITIZE_ADDRESS__)
// The factor divides both the number of seeds and most of the minimum counts in the tests. With 4,
// a run of 80 seeds becomes 20 and a minimum of 1000 becomes 250.
constexpr int kScale = 4;
#else
constexpr int kScale = 1;
#endif

const velmora::vnc_pixel_format kFormat{32, 24, 0, 1, 255, 255, 255, 16, 8, 0};

velmora::vnc_rect_header headerOf(const Rect& r) {
    return {r.x, r.y, r.w, r.h, VncCodecAppleAdaptiveDCT::kEncoding};
}

// All that is needed to repeat a session: the same plan rebuilds the same steps and bytes, so a
// failure can be replayed from its seed. steps is an upper limit, since makeSession may stop
// earlier.
struct Plan {
    uint64_t seed = 0;
    int steps = 0;
    uint32_t width = 0, height = 0;
    GeneratorOptions options;
};

// What a server sends in one session: the steps, and the framed messages of the rectangles
// back to back.
struct Session {
    Plan plan;
    std::vector<Step> steps;
    // Resizes add no bytes here, so a player has to walk steps and stream together and move
    // through the stream on rectangles only.
    std::vector<uint8_t> stream;
};

// Resizes give the renderer's padded frame buffer.
Session makeSession(const Plan& plan, bool padded) {
    Session s{plan, {}, {}};
    AdaptiveModel model(plan.width, plan.height, padded ? paddedTo8(plan.width) : plan.width,
                        padded ? paddedTo8(plan.height) : plan.height);
    AdaptiveProgramGenerator generator(plan.seed, plan.options);
    AdaptiveEncoder encoder({plan.seed, true});
    int afterFailure = 0;
    // afterFailure grows by one for each step that leaves the model failed, the failing step
    // included. If step 10 fails and the flag stays set, steps 10, 11 and 12 are kept and the
    // session ends, which leaves two messages to show that the error sticks.
    for (int i = 0; i < plan.steps && afterFailure < 3; ++i) {
        Step step = generator.next(model);
        std::vector<uint8_t> bytes;
        if (auto* resize = std::get_if<FramebufferResize>(&step)) {
            // The area is changed before the step is applied and stored, so the model here and the
            // one in play both see the same frame-buffer size.
            if (padded) {
                resize->areaWidth = paddedTo8(resize->width);
                resize->areaHeight = paddedTo8(resize->height);
            }
        } else {
            // Encoded against the model as it stands before this step. The painter changes the
            // model below, so swapping the two would encode against the wrong state.
            bytes = encoder.encodeFramed(model, std::get<Rectangle>(step));
        }
        const PaintResult result = AdaptivePainter::apply(model, step);
        EXPECT_NE(result.status, PaintStatus::Unspecified)
            << "seed " << plan.seed << " step " << i << ": " << result.condition;
        // A step without a defined result cannot be compared with the codec. It is reported and
        // left out of both steps and stream.
        if (result.status == PaintStatus::Unspecified) break;
        s.steps.push_back(step);
        s.stream.insert(s.stream.end(), bytes.begin(), bytes.end());
        afterFailure += model.failed;
    }
    return s;
}

// The decoder's state as the painter predicts it.
void expectSameState(const AdaptiveModel& model, const velmora::adaptive_decoder& dec) {
    // The assertions need a function that returns void, and the first mismatch leaves it. Callers
    // therefore wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(dec.error, model.failed);
    ASSERT_EQ(dec.rect_update_generation, model.generation);
    ASSERT_EQ(dec.last_cache_tile_read, model.lastCacheRead);
    ASSERT_EQ(dec.last_cache_tile_written, model.lastCacheWritten);
    ASSERT_EQ(dec.tiles_x, model.tilesX);
    ASSERT_EQ(dec.tiles_y, model.tilesY);
    ASSERT_EQ(dec.width, model.width);
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(dec.quantisation_table_y[i], model.quantLuma[i]) << "luma table " << i;
        ASSERT_EQ(dec.quantisation_table_cbcr[i], model.quantChroma[i]) << "chroma table " << i;
    }
    const auto sameCoefficients = [](const velmora::tile_coefficients& a,
                                     const StoredCoefficients& b) {
        return std::memcmp(a.y, b.y.data(), 64) == 0 && std::memcmp(a.cb, b.cb.data(), 20) == 0 &&
               std::memcmp(a.cr, b.cr.data(), 15) == 0;
    };
    // Only the entry written last is compared, not the whole cache.
    ASSERT_TRUE(sameCoefficients(dec.tile_cache[model.lastCacheWritten],
                                 model.cache[model.lastCacheWritten]));
    // Must come before the loop, which indexes the decoder's map with the model's size.
    ASSERT_EQ(dec.tile_map.size(), model.map.size());
    for (size_t i = 0; i < model.map.size(); ++i) {
        const velmora::map_tile& got = dec.tile_map[i];
        const MapTile& expected = model.map[i];
        ASSERT_TRUE(sameCoefficients(got.coefficients, expected.coefficients)) << "map " << i;
        ASSERT_EQ(got.luma_threshold, expected.threshold) << "map " << i;
        ASSERT_EQ(got.num_cb_coeffs, expected.numCb) << "map " << i;
        ASSERT_EQ(got.num_cr_coeffs, expected.numCr) << "map " << i;
        ASSERT_EQ(got.generation, expected.generation) << "map " << i;
        ASSERT_EQ(got.source_tile_index, expected.sourceTileIndex) << "map " << i;
        // The model keeps the kind of source and the offset apart, while the decoder holds both in
        // one field with two reserved values. The model's offset is therefore compared only when
        // the source lies in the frame buffer.
        switch (expected.source) {
            case CopySource::None:
                ASSERT_EQ(got.source_tile_fb_offset, velmora::kMapTileNoSource) << "map " << i;
                break;
            case CopySource::Scratch:
                ASSERT_EQ(got.source_tile_fb_offset, velmora::kMapTileSourceOutsideTarget)
                    << "map " << i;
                break;
            case CopySource::Framebuffer:
                ASSERT_EQ(got.source_tile_fb_offset, expected.sourceOffset) << "map " << i;
                break;
        }
    }
}

// How often each case came up, so a generator change cannot quietly drop one.
struct Coverage {
    std::map<PaintStatus, int> statuses;
    std::map<Kind0Code, int> codes;
    std::map<Kind1Op, int> ops;
    // These count rectangles or steps, not boxes: a rectangle with many boxes over the edge adds
    // one to edgeBoxes.
    int edgeBoxes = 0, unaligned = 0, resizes = 0, tables = 0, zeroCounts = 0;

    void count(const AdaptiveModel& model, const Rectangle& r, const PaintResult& result) {
        ++statuses[result.status];
        if (r.rect.x % 8 || r.rect.y % 8) ++unaligned;
        // Boxes are 8 pixels wide and high, so they can reach past the area. In an area 72 wide,
        // two columns starting at x = 60 end at 76 and count as an edge case.
        if (r.rect.x + 8 * r.rect.columns() > model.areaWidth ||
            r.rect.y + 8 * r.rect.rows() > model.areaHeight) {
            ++edgeBoxes;
        }
        if (const auto* u = std::get_if<Kind0Update>(&r.message)) {
            for (const auto& b : u->boxes) ++codes[b.code];
        } else if (const auto* k = std::get_if<Kind1Refinement>(&r.message)) {
            for (const auto& b : k->boxes) ++ops[b.op];
            // The condition is a bool, so a message with both counts at zero still adds one.
            zeroCounts += k->crCount == 0 || k->cbCount == 0;
        } else if (std::holds_alternative<Kind2Tables>(r.message)) {
            ++tables;
        }
    }
};

// Plays a session. Through the direct path, all its messages come from one server stream
// into the renderer's padded frame buffer; otherwise each message body goes straight to
// decodeMessage with the unpadded frame buffer the session was made for.
void play(const Session& s, bool throughDirectPath, Coverage& coverage) {
    const Plan& plan = s.plan;
    // The area must match the one makeSession used, so throughDirectPath has to equal the padded
    // argument given there; runSeeds passes one flag to both.
    AdaptiveModel model(plan.width, plan.height,
                        throughDirectPath ? paddedTo8(plan.width) : plan.width,
                        throughDirectPath ? paddedTo8(plan.height) : plan.height);
    VncCodecAppleAdaptiveDCT codec;
    codec.setFramebufferWidth(plan.width, plan.height);
    GuardedFramebufferProvider provider(plan.width, plan.height);
    auto memory = std::make_unique<GuardedFramebuffer>(model.areaWidth, model.areaHeight);
    ServerBytes server(throughDirectPath ? s.stream : std::vector<uint8_t>{});
    size_t streamOffset = 0;
    int commits = 0;

    for (size_t i = 0; i < s.steps.size(); ++i) {
        SCOPED_TRACE("seed " + std::to_string(plan.seed) + " step " + std::to_string(i));
        const Step& step = s.steps[i];
        // The codec, both frame buffers and the model change size together, before the next
        // rectangle is played.
        if (const auto* resize = std::get_if<FramebufferResize>(&step)) {
            codec.setFramebufferWidth(resize->width, resize->height);
            provider.resize(resize->width, resize->height);
            // Frees the old buffer first; without this line the new one would be built while the
            // old one still exists.
            memory.reset();
            memory = std::make_unique<GuardedFramebuffer>(resize->areaWidth, resize->areaHeight);
            AdaptivePainter::apply(model, step);
            ++coverage.resizes;
            continue;
        }
        const Rectangle& r = std::get<Rectangle>(step);
        std::string error;
        bool answer;
        if (throughDirectPath) {
            answer = codec.decode(headerOf(r.rect), kFormat, server.reader(), provider, error);
        } else {
            const uint8_t* at = s.stream.data() + streamOffset;
            // The first byte is widened before its shift because a value of 128 or more moved up
            // 24 bits does not fit in an int. A prefix of 00 00 01 2C gives 300, and streamOffset
            // moves on by 304.
            const uint32_t length = uint32_t(at[0]) << 24 | at[1] << 16 | at[2] << 8 | at[3];
            streamOffset += 4 + length;
            answer = codec.decodeMessage(headerOf(r.rect), {at + 4, length}, memory->pixels(),
                                         {0, 0, memory->width(), memory->height()},
                                         memory->width() * 4, error);
        }
        // Adds one for each YES. At the end this must equal the provider's commits, so a
        // successful rectangle commits and a refused one does not.
        commits += answer;
        // The painter advances the model by the same message the codec has just handled, so both
        // stand at the same step for the comparisons below.
        const PaintResult expected = AdaptivePainter::paint(model, r);
        coverage.count(model, r, expected);
        ASSERT_EQ(answer, expected.codecSucceeds()) << "painter " << int(expected.status) << " ("
                                                    << expected.condition << "), codec " << error;
        // On a failure, the codec's text must contain the painter's condition in brackets. For
        // every other status the text must be empty, even when the answer is NO.
        if (expected.status == PaintStatus::Failed) {
            EXPECT_NE(error.find("(" + expected.condition + ")"), std::string::npos) << error;
        } else {
            EXPECT_EQ(error, "");
        }
        const GuardedFramebuffer& fb = throughDirectPath ? provider.framebuffer() : *memory;
        ASSERT_EQ(model.firstDifference(fb.pixels(), fb.width()), "");
        ASSERT_NO_FATAL_FAILURE(expectSameState(model, codec.decoder()));
    }
    if (throughDirectPath) {
        // A result of -1 means that the stream is used up, so no message was left partly unread.
        EXPECT_EQ(server.nextByte(), -1) << "every message is read in full";
        EXPECT_EQ(provider.commits, commits);
        EXPECT_TRUE(provider.framebuffer().leadingBytesIntact());
    } else {
        EXPECT_EQ(streamOffset, s.stream.size());
        EXPECT_TRUE(memory->leadingBytesIntact());
    }
}

// Frame-buffer sizes from the seed: mostly small, some not a multiple of 8.
Plan planFor(uint64_t seed, int steps, GeneratorOptions options) {
    // The sizes come from a generator with its own derived seed, apart from the one that makes the
    // steps: seed 1000 gives 7919001 here. Width is drawn before height, and changing the draws
    // changes the frame buffer of every seed.
    AdaptiveRandom random(seed * 7919 + 1);
    Plan plan{seed, steps, 0, 0, options};
    plan.width = uint32_t(random.chance(30) ? random.range(8, 64) : random.range(65, 640));
    plan.height = uint32_t(random.chance(30) ? random.range(8, 48) : random.range(49, 400));
    return plan;
}

// Plays seeds first to first + count - 1, so 1000 with a count of 80 ends at 1079. A fatal failure
// ends the run at that seed but not the calling test, which still checks its coverage counts;
// those may then fail merely because seeds are absent.
void runSeeds(uint64_t first, int count, int steps, const GeneratorOptions& options,
              bool throughDirectPath, Coverage& coverage) {
    for (uint64_t seed = first; seed < first + uint64_t(count); ++seed) {
        const Plan plan = planFor(seed, steps, options);
        Session session;
        ASSERT_NO_THROW(session = makeSession(plan, throughDirectPath)) << "seed " << seed;
        ASSERT_NO_FATAL_FAILURE(play(session, throughDirectPath, coverage));
    }
}

// The common starting point of the tests below, which adjust single fields for their own case.
GeneratorOptions everyCase() {
    GeneratorOptions o;
    o.copyAfterEdgeBox = true;
    o.unaryLimits = true;
    o.zeroChromaCounts = true;
    o.kind1Percent = 35;
    o.kind2Percent = 4;
    o.resizePercent = 4;
    return o;
}

}  // namespace

TEST(AdaptiveRoundTrip, ProgramsDecodeToThePaintersPixelsThroughTheDirectPath) {
    Coverage c;
    runSeeds(1000, 80 / kScale, 60, everyCase(), true, c);
    // The numbers of different codes and operations are not scaled: even a shortened run has to
    // produce all of them.
    EXPECT_EQ(c.codes.size(), 8u);
    EXPECT_EQ(c.ops.size(), 4u);
    EXPECT_GT(c.statuses[PaintStatus::Ok], 1000 / kScale);
    if (kScale == 1) {
        EXPECT_GT(c.statuses[PaintStatus::Stopped], 0);  // rare
    }
    EXPECT_GT(c.edgeBoxes, 200 / kScale);
    EXPECT_GT(c.unaligned, 500 / kScale);
    EXPECT_GT(c.resizes, 20 / kScale);
    EXPECT_GT(c.tables, 20 / kScale);
    EXPECT_GT(c.zeroCounts, 20 / kScale);
}

TEST(AdaptiveRoundTrip, FailuresAnswerNoWithTheirConditionAndStick) {
    GeneratorOptions o = everyCase();
    // Set on top of the usual mix. The minimum of skipped messages is twice that of failures, in
    // line with makeSession keeping up to two steps after a failing one.
    o.failurePercent = 6;
    Coverage c;
    runSeeds(2000, 96 / kScale, 60, o, true, c);
    EXPECT_GT(c.statuses[PaintStatus::Failed], 40 / kScale);
    EXPECT_GT(c.statuses[PaintStatus::Skipped], 80 / kScale);
}

// The false argument leaves the areas unpadded and hands each body straight to decodeMessage, so
// boxes can reach past the real edge of the frame buffer.
TEST(AdaptiveRoundTrip, UnpaddedFrameBuffersThroughDecodeMessage) {
    Coverage c;
    runSeeds(3000, 40 / kScale, 50, everyCase(), false, c);
    EXPECT_GT(c.edgeBoxes, 200 / kScale);
}

TEST(AdaptiveRoundTrip, LargeScreensWithLongRuns) {
    // Whole-screen rectangles of 1,280 × 1,024 pixels (20,480 boxes) take runs of thousands
    // of boxes, some past the two-byte run form.
    GeneratorOptions o = everyCase();
    o.fullFramePercent = 40;
    o.maxRectWidth = 1280;
    o.maxRectHeight = 1024;
    // Replaces the value from everyCase, so the screen keeps its full size for the whole session.
    o.resizePercent = 0;
    Coverage c;
    for (uint64_t seed = 4000; seed < 4000 + (kScale > 1 ? 1u : 3u); ++seed) {
        // Built directly because planFor picks no size above 640 x 400.
        Plan plan{seed, 10, 1280, 1024, o};
        Session session;
        ASSERT_NO_THROW(session = makeSession(plan, true));
        ASSERT_NO_FATAL_FAILURE(play(session, true, c));
    }
    // Not scaled: the single ten-step session of an instrumented build must also reach six good
    // rectangles.
    EXPECT_GT(c.statuses[PaintStatus::Ok], 5);
}

}  // namespace vnc_codec_apple_adaptive_dct_round_trip_tests
