// Seeded random box programs for encoding 1011, each valid against the reference model's
// current state (so the codec must decode it and the painter predicts every pixel): fills,
// copies, patterns, DCT tiles, cache hits, kind-1 refinements and repeats, kind-2 tables,
// geometry changes, rectangles not aligned to 8 pixels and boxes at the right and bottom
// edges. The same seed and the same sequence of model states give the same programs.
//
// Typical use, with the codec under test beside the model:
//   AdaptiveModel model(w, h, areaW, areaH);
//   AdaptiveProgramGenerator gen(seed);
//   AdaptiveEncoder enc({seed, true});
//   for (...) {
//       Step s = gen.next(model);
//       if (auto* r = std::get_if<Rectangle>(&s)) bytes = enc.encodeFramed(model, *r);
//       AdaptivePainter::apply(model, s);   // after encoding
//       … play the bytes (or the resize) to the codec, compare its frame buffer with model.pixels
//   }
#pragma once

#include <cstdint>

#include "tests/support/adaptive/AdaptiveModel.h"
#include "tests/support/adaptive/AdaptiveProgram.h"
#include "tests/support/adaptive/AdaptiveRandom.h"

namespace adaptivetest {

struct GeneratorOptions {
    uint32_t maxRectWidth = 200;
    uint32_t maxRectHeight = 120;
    unsigned kind1Percent = 30;
    unsigned kind2Percent = 3;
    unsigned resizePercent = 2;
    unsigned fullFramePercent = 3;  // one rectangle over the whole frame buffer
    // Rectangles the codec must refuse with a known condition (see failingRectangle); the
    // model's error is sticky from then on, so later rectangles are all Skipped.
    unsigned failurePercent = 0;
    // Kind-0 code 1 after an edge box: copies the edge box's whole 8×8 pixels, and a kind-1
    // repeat of that copy leaves the box (off: not generated; the self-tests' plain decoder
    // does not follow it).
    bool copyAfterEdgeBox = false;
    // Cases where the codec may choose (off: never generated).
    bool unaryLimits = false;       // unary prefixes at their longest allowed length
    bool zeroChromaCounts = false;  // kind-1 chroma counts of 0 (the encoder then sends no AC code)
    // Cases with one sound answer that a codec might still get wrong (on).
    bool leaveEdgeBoxesInKind1 = true;  // kind-1 00 / no-op repeats on edge boxes: untouched
    bool rememberedBeforeSet = true;    // code 4 sub-codes 1 and 3 before any colour: pixel 0
    bool valuesPastChromaCount = true;  // a Huffman run that stores past the chroma count
};

class AdaptiveProgramGenerator {
  public:
    explicit AdaptiveProgramGenerator(uint64_t seed, GeneratorOptions options = {})
        : random_(seed), options_(options) {}

    // A rectangle or, now and then, a resize.
    Step next(const AdaptiveModel& model);
    Rectangle nextRectangle(const AdaptiveModel& model);
    FramebufferResize nextResize(const AdaptiveModel& model);

    // Parts, for tests that build their own sequences. `rect` must be decodable in the model.
    Rect randomRect(const AdaptiveModel& model);
    Kind0Update randomUpdate(const AdaptiveModel& model, const Rect& rect);
    Kind1Refinement randomRefinement(const AdaptiveModel& model, const Rect& rect);
    Kind2Tables randomTables();
    // Valid boxes, then one meant to make the codec fail: copy-above on the top box row, cache
    // index 0 or 65,000+, a run past the last box, a refinement of a box that never had a DCT
    // tile, chroma counts above 15 / 20, an unknown kind, or an empty command area. The
    // painter says what the codec must answer and names the condition (an earlier box may
    // still stop the message first).
    Rectangle failingRectangle(const AdaptiveModel& model);

  private:
    Ycc20 randomColour();
    TwoColourPattern randomPattern();
    DctTile randomDct(int16_t& prevY, int16_t& prevCb, int16_t& prevCr);
    Refinement randomRefinementOf(const MapTile& tile, int crCount, int cbCount);
    int randomDifference();
    int randomLevel(int position);
    template <size_t N>
    void randomChromaAc(std::array<int8_t, N>& values, int count);
    bool isEdge(const AdaptiveModel& model, const Rect& rect, uint32_t box) const;

    AdaptiveRandom random_;
    GeneratorOptions options_;
};

}  // namespace adaptivetest
