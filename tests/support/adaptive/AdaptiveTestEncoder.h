// Test encoder for Apple's adaptive DCT encoding (RFB encoding 1011), written from the code
// tables independently of the codec, for round trips, hostile-input loops and benchmarks.
// Test code only (target adaptive_test_encoder); never linked into the product.
//
// Pieces (each header documents its own part):
//   AdaptiveProgram.h           box programs: Rectangle {Rect, Message}, FramebufferResize, Step
//   AdaptiveModel.h             reference codec state + expected frame buffer
//   AdaptiveEncoder.h           program → bytes: encode(model, rectangle).framed() is exactly
//                               what the codec reads after the 12-byte rectangle header
//                               (u32 big-endian length, then the message); rectangleHeader()
//                               gives that header for a fake server
//   AdaptivePainter.h           program → expected pixels and state, with the codec's expected
//                               answer (YES, NO with a condition text, or skipped)
//   AdaptiveProgramGenerator.h  seeded valid programs
//   AdaptiveMutator.h           seeded hostile variants of encoded messages
//   AdaptiveTransform.h         the inverse DCT and colour conversion the painter uses
//
// Round trip against the codec's direct path (frame buffer W × H, padded as the renderer
// pads it; the codec told setFramebufferWidth(w, h)):
//
//   AdaptiveModel model(w, h, W, H);
//   AdaptiveProgramGenerator generator(seed);
//   AdaptiveEncoder encoder({seed, /*varyForms=*/true});
//   for (int i = 0; i < steps; ++i) {
//       const Step step = generator.next(model);
//       if (const auto* resize = std::get_if<FramebufferResize>(&step)) {
//           codec.setFramebufferWidth(resize->width, resize->height);
//           … give the direct path a new zeroed frame buffer of areaWidth × areaHeight
//       } else {
//           const auto& rect = std::get<Rectangle>(step);
//           const auto bytes = encoder.encodeFramed(model, rect);   // before painting
//           … play `bytes` as the input stream of one decode call for rect.rect
//       }
//       const PaintResult expected = AdaptivePainter::apply(model, step);
//       … the call's result must be expected.codecSucceeds() (a resize is always Ok)
//       … model.firstDifference(framebuffer, W) must be empty
//   }
//
// Expected failures: GeneratorOptions::failurePercent (or failingRectangle()) mixes in
// rectangles the codec must refuse; the painter's PaintResult::condition is the failed
// check's condition text, which the codec's error text quotes, and every later rectangle is
// Skipped (the codec answers NO without decoding but still consumes the message).
//
// Hostile loop: encode as above, then AdaptiveMutator(seed).mutate(encoder.encode(model,
// rect)) and play the variant; the codec must answer YES or NO (sticky from then on), never
// crash or touch memory outside the frame buffer. The model is no reference after a variant.
//
// Benchmark messages: generator.randomUpdate(model, {0, 0, 1920, 1080}) on a 1920 × 1080
// model, encoded once and played repeatedly.
#pragma once

#include "tests/support/adaptive/AdaptiveEncoder.h"
#include "tests/support/adaptive/AdaptiveModel.h"
#include "tests/support/adaptive/AdaptiveMutator.h"
#include "tests/support/adaptive/AdaptivePainter.h"
#include "tests/support/adaptive/AdaptiveProgram.h"
#include "tests/support/adaptive/AdaptiveProgramGenerator.h"
