// Hostile input: encoder output, mutated (bit flips, truncation, huge runs, bad lengths and
// offsets, unknown kinds, refinements of boxes never coded, impossible Huffman codes,
// rectangles outside the frame buffer), played through the direct path into a frame buffer
// whose end abuts an inaccessible page. Every call must end in YES or NO, the first decoding
// failure must stick, and nothing outside the frame buffer may be touched.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <map>
#include <optional>

#include "tests/support/adaptive/AdaptiveTestEncoder.h"
#include "tests/velmora/adaptive-codec-apple/GuardedFramebufferProvider.h"
#include "tests/velmora/support/ServerBytes.h"
#include "velmora/adaptive-codec-apple/VncCodecAppleAdaptiveDCT.h"

namespace vnc_codec_apple_adaptive_dct_hostile_tests {

using namespace adaptivetest;
using adaptive_tests::GuardedFramebufferProvider;
using adaptive_tests::paddedTo8;
using velmora::VncCodecAppleAdaptiveDCT;
using velmora::testing::ServerBytes;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(TEVALO_UNDER_TSAN)
constexpr int kSessions = 300;  // each session sets up a codec with a 6.4 MB tile cache
#else
constexpr int kSessions = 3000;
#endif

const velmora::vnc_pixel_format kFormat{32, 24, 0, 1, 255, 255, 255, 16, 8, 0};

velmora::vnc_rect_header headerOf(const Rect& r) {
    return {r.x, r.y, r.w, r.h, VncCodecAppleAdaptiveDCT::kEncoding};
}

uint32_t announcedLength(const std::vector<uint8_t>& framed) {
    return uint32_t(framed[0]) << 24 | uint32_t(framed[1]) << 16 | uint32_t(framed[2]) << 8 |
           framed[3];
}

// One rectangle as the server sends it.
struct Sent {
    Rect rect;
    std::vector<uint8_t> framed;
    bool hostile = false;
    bool expectYes = false;  // valid messages before the hostile one: what the painter says
    std::string description;
    // The codec is told this geometry first, while the frame buffer stays as it is.
    std::optional<std::pair<uint32_t, uint32_t>> codecGeometry;
};

// A session: a few valid rectangles that give the codec a tile map and a cache, one hostile
// message, then a few valid ones again. A hostile message whose length does not match its
// bytes ends the stream, and the codec is asked for a few more rectangles after it.
struct Session {
    uint32_t width = 0, height = 0;
    std::vector<FramebufferResize> resizes;  // before rectangle `at`
    std::vector<size_t> resizeAt;
    std::vector<Sent> sent;
    std::vector<uint8_t> stream;
    bool framingBroken = false;
};

// How many variants of each kind were played (the mutator's kinds, then the rectangles), and
// how they ended.
struct Tally {
    std::map<int, int> variants;
    int yes = 0, decodingFailures = 0, readFailures = 0, skipped = 0;
};
constexpr int kRectangleVariant = kMutationCount;
constexpr int kGeometryVariant = kMutationCount + 1;

Rect hostileRect(AdaptiveRandom& random, const AdaptiveModel& model, Rect r) {
    switch (random.range(0, 4)) {
        case 0:  // past the right edge of the frame buffer
            r.x = uint16_t(model.areaWidth + random.range(0, 64));
            break;
        case 1:  // past the bottom
            r.y = uint16_t(model.areaHeight + random.range(0, 64));
            break;
        case 2:  // as large as a header can say
            r.w = 65535;
            r.h = uint16_t(random.range(1, 65535));
            break;
        case 3:  // anywhere
            r = {uint16_t(random.next()), uint16_t(random.next()), uint16_t(random.next()),
                 uint16_t(random.next())};
            break;
        default:  // wider than the frame buffer from inside it
            r.w = uint16_t(model.areaWidth + random.range(1, 200));
            break;
    }
    return r;
}

// A rectangle whose message has the fields that `mutation` changes, if the model allows.
Rectangle messageFor(Mutation mutation, AdaptiveProgramGenerator& generator,
                     const AdaptiveModel& model, const Rect* lastUpdate) {
    switch (mutation) {
        case Mutation::BadDataOffset:
        case Mutation::HugeRun:
        case Mutation::LongSkip: {
            const Rect rect = generator.randomRect(model);
            return {rect, generator.randomUpdate(model, rect)};
        }
        case Mutation::BadCounts:
        case Mutation::RefineUncoded:
        case Mutation::BadHuffman: {
            // Over the last update, whose DCT tiles can be refined.
            const Rect rect = lastUpdate ? *lastUpdate : generator.randomRect(model);
            return {rect, generator.randomRefinement(model, rect)};
        }
        default:
            return generator.nextRectangle(model);
    }
}

// One model serves every session: setting up a 6.4 MB tile cache each time costs more than
// the session. `blank` is a fresh model without its cache.
class ReusedModel {
  public:
    ReusedModel() : model_(0, 0, 0, 0), blank_(model_) { blank_.cache.clear(); }

    // A fresh model of the given geometry. Refinements write the cache from entry 1 on, and
    // no session wraps it, so clearing those entries clears the cache.
    AdaptiveModel& renew(uint32_t width, uint32_t height) {
        auto cache = std::move(model_.cache);
        std::fill_n(cache.begin() + 1, model_.lastCacheWritten, StoredCoefficients{});
        model_ = blank_;
        model_.cache = std::move(cache);
        model_.apply({width, height, paddedTo8(width), paddedTo8(height)});
        return model_;
    }

  private:
    AdaptiveModel model_;
    AdaptiveModel blank_;
};

Session makeSession(uint64_t seed, ReusedModel& reused, Tally& tally) {
    AdaptiveRandom random(seed * 104729 + 7);
    Session s;
    s.width = uint32_t(random.chance(40) ? random.range(1, 40) : random.range(41, 400));
    s.height = uint32_t(random.chance(40) ? random.range(1, 40) : random.range(41, 300));
    AdaptiveModel& model = reused.renew(s.width, s.height);
    GeneratorOptions options;
    options.kind1Percent = 40;
    options.copyAfterEdgeBox = true;
    options.zeroChromaCounts = true;
    options.unaryLimits = true;
    options.failurePercent = 2;
    AdaptiveProgramGenerator generator(seed, options);
    AdaptiveEncoder encoder({seed, true});
    AdaptiveMutator mutator(seed);

    const int before = int(random.range(1, 5)), after = int(random.range(0, 3));
    bool modelValid = true;
    std::optional<Rect> lastUpdate;
    for (int i = 0; i < before + 1 + after && !s.framingBroken; ++i) {
        const bool hostile = i == before;
        const Mutation mutation = Mutation(random.range(0, kMutationCount - 1));
        Step step =
            hostile ? messageFor(mutation, generator, model, lastUpdate ? &*lastUpdate : nullptr)
                    : generator.next(model);
        if (auto* resize = std::get_if<FramebufferResize>(&step)) {
            resize->areaWidth = paddedTo8(resize->width);
            resize->areaHeight = paddedTo8(resize->height);
            lastUpdate.reset();
            s.resizes.push_back(*resize);
            s.resizeAt.push_back(s.sent.size());
            model.apply(*resize);
            continue;
        }
        const Rectangle& rectangle = std::get<Rectangle>(step);
        if (std::holds_alternative<Kind0Update>(rectangle.message)) lastUpdate = rectangle.rect;
        const EncodedMessage message = encoder.encode(model, rectangle);
        Sent sent{rectangle.rect, {}, hostile, false, {}, {}};
        if (sent.hostile) {
            if (random.chance(8)) {
                sent.rect = hostileRect(random, model, rectangle.rect);
                sent.framed = message.framed();
                sent.description = "rectangle outside the frame buffer";
                ++tally.variants[kRectangleVariant];
            } else if (random.chance(8)) {
                // A size change the renderer has not followed yet: the tile map no longer
                // matches the frame buffer, and kept entries record offsets of another layout.
                sent.codecGeometry = {uint32_t(random.range(1, 1000)),
                                      uint32_t(random.range(1, 800))};
                sent.framed = message.framed();
                sent.description = "codec told " + std::to_string(sent.codecGeometry->first) +
                                   " x " + std::to_string(sent.codecGeometry->second);
                ++tally.variants[kGeometryVariant];
            } else {
                const MutatedMessage variant = mutator.mutate(message, mutation);
                sent.framed = variant.framed;
                sent.description = variant.description;
                ++tally.variants[int(variant.mutation)];
            }
            s.framingBroken =
                sent.framed.size() < 4 || announcedLength(sent.framed) != sent.framed.size() - 4;
            modelValid = false;
        } else {
            sent.framed = message.framed();
            if (modelValid) {
                const PaintResult result = AdaptivePainter::paint(model, rectangle);
                sent.expectYes = result.codecSucceeds();
                modelValid = result.status != PaintStatus::Unspecified;
            }
        }
        s.stream.insert(s.stream.end(), sent.framed.begin(), sent.framed.end());
        s.sent.push_back(std::move(sent));
    }
    return s;
}

void play(uint64_t seed, const Session& s, Tally& tally) {
    VncCodecAppleAdaptiveDCT codec;
    codec.setFramebufferWidth(s.width, s.height);
    GuardedFramebufferProvider provider(s.width, s.height);
    ServerBytes server(s.stream);
    bool hostileSeen = false, sticky = false;
    size_t resize = 0;
    for (size_t i = 0; i < s.sent.size(); ++i) {
        while (resize < s.resizes.size() && s.resizeAt[resize] == i) {
            codec.setFramebufferWidth(s.resizes[resize].width, s.resizes[resize].height);
            provider.resize(s.resizes[resize].width, s.resizes[resize].height);
            ++resize;
        }
        const Sent& sent = s.sent[i];
        if (sent.codecGeometry) {
            codec.setFramebufferWidth(sent.codecGeometry->first, sent.codecGeometry->second);
        }
        SCOPED_TRACE("seed " + std::to_string(seed) + " rectangle " + std::to_string(i) + ": " +
                     (sent.hostile ? sent.description : "valid"));
        std::string error;
        const bool answer =
            codec.decode(headerOf(sent.rect), kFormat, server.reader(), provider, error);
        ASSERT_TRUE(provider.framebuffer().leadingBytesIntact());
        const bool nowSticky = codec.decoder().error;
        if (sticky) {
            ASSERT_FALSE(answer) << "the error sticks";
            // Silent, unless the message could not even be read.
            if (!(sent.hostile && s.framingBroken)) {
                ASSERT_EQ(error, "");
            }
        } else if (nowSticky) {
            ASSERT_FALSE(answer);
            ASSERT_NE(error.find("decoding assertion failed"), std::string::npos) << error;
        } else if (!answer) {
            // Only a message that could not be read in full answers NO without the error.
            ASSERT_TRUE(sent.hostile && s.framingBroken) << error;
            ASSERT_NE(error, "");
        }
        if (!hostileSeen && !sent.hostile) {
            ASSERT_EQ(answer, sent.expectYes) << error;
        }
        if (sent.hostile) {
            hostileSeen = true;
            if (sticky) {
                ++tally.skipped;
            } else if (answer) {
                ++tally.yes;
            } else if (nowSticky) {
                ++tally.decodingFailures;
            } else {
                ++tally.readFailures;
            }
        }
        sticky = nowSticky;
    }
    if (s.framingBroken) {
        // What follows a wrong length is read as further messages until the stream ends.
        for (int i = 0; i < 3; ++i) {
            std::string error;
            codec.decode(headerOf(s.sent.back().rect), kFormat, server.reader(), provider, error);
            ASSERT_TRUE(provider.framebuffer().leadingBytesIntact());
        }
    } else {
        EXPECT_EQ(server.nextByte(), -1) << "seed " << seed << ": the stream stays in step";
    }
}

}  // namespace

TEST(AdaptiveHostileInput, MutatedMessagesEndInYesOrTheStickyErrorWithoutStrayAccess) {
    Tally tally;
    // The codec and the model each hold a 6.4 MB tile cache. Keep such blocks in the heap:
    // mapping and unmapping them for thousands of sessions, with reader threads running, costs
    // more than the decoding.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    ReusedModel model;
    for (uint64_t seed = 1; seed <= uint64_t(kSessions); ++seed) {
        Session session;
        ASSERT_NO_THROW(session = makeSession(seed, model, tally)) << "seed " << seed;
        ASSERT_NO_FATAL_FAILURE(play(seed, session, tally));
    }
    // Every kind of variant came up, and every ending.
    EXPECT_EQ(tally.variants.size(), size_t(kGeometryVariant + 1));
    for (const auto& [kind, count] : tally.variants) EXPECT_GT(count, kSessions / 400) << kind;
    EXPECT_GT(tally.yes, kSessions / 50);
    EXPECT_GT(tally.decodingFailures, kSessions / 4);
    EXPECT_GT(tally.readFailures, kSessions / 50);
}

TEST(AdaptiveHostileInput, TheFrameBufferGuardsCatchStrayWrites) {
    adaptive_tests::GuardedFramebuffer fb(10, 3);
    fb.pixels()[29] = 1;
    EXPECT_TRUE(fb.leadingBytesIntact());
    fb.bytes()[-1] = 0;
    EXPECT_FALSE(fb.leadingBytesIntact());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(fb.bytes()[10 * 3 * 4] = 1, "");
}

}  // namespace vnc_codec_apple_adaptive_dct_hostile_tests
