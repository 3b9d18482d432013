// The test encoder of encoding 1011: turns one rectangle's box program into the bytes the
// codec reads for it. The session has read the 12-byte rectangle header already; the codec
// then reads a big-endian u32 length L and the L-byte message (framed()).
//
// Kind-1 refinements are coded relative to the boxes' tile-map entries, so the encoder reads
// the reference model as it stands before the rectangle (paint the rectangle afterwards).
// With `varyForms` the encoder picks, from the seed, among codes that decode to the same
// picture: run splits, longer run-length forms, zero-run and end-of-block codings, pattern row
// shortcuts, the leading command bit, wrapped 8-bit values and ZRL endings.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/adaptive/AdaptiveBitWriter.h"
#include "tests/support/adaptive/AdaptiveModel.h"
#include "tests/support/adaptive/AdaptiveProgram.h"
#include "tests/support/adaptive/AdaptiveRandom.h"

namespace adaptivetest {

// A message with its bit streams kept apart, so fields can still be found and spliced.
struct EncodedMessage {
    // Kind 0: bytes 0-2 (kind, thresholds A, B); kind 1: bytes 0-2 (kind, counts);
    // kind 2 and raw bodies: the whole body.
    std::vector<uint8_t> head;
    // Kind 0: the command stream, then the data stream; kind 1: its one stream.
    std::vector<AdaptiveBitWriter> streams;
    bool kind0 = false;

    // Kind 0: bytes 3-5 = 6 + the command stream's bytes.
    std::vector<uint8_t> body() const;
    // Big-endian u32 length, then the body: what the codec reads after the rectangle header.
    std::vector<uint8_t> framed() const;
};

std::vector<uint8_t> frameMessage(const std::vector<uint8_t>& body);
// x, y, w, h (u16) and the encoding (s32), big-endian: the rectangle header the session reads.
std::vector<uint8_t> rectangleHeader(const Rect& r, int32_t encoding = kEncodingNumber);

class AdaptiveEncoder {
  public:
    struct Options {
        uint64_t seed = 0;
        bool varyForms = false;
    };

    AdaptiveEncoder() : AdaptiveEncoder(Options{}) {}
    explicit AdaptiveEncoder(Options options) : options_(options), random_(options.seed) {}

    // Throws std::invalid_argument when the program asks for what no code can carry.
    EncodedMessage encode(const AdaptiveModel& model, const Rectangle& rectangle);
    std::vector<uint8_t> encodeFramed(const AdaptiveModel& model, const Rectangle& rectangle) {
        return encode(model, rectangle).framed();
    }

  private:
    EncodedMessage encodeKind0(const Kind0Update& u);
    EncodedMessage encodeKind1(const AdaptiveModel& model, const Rect& rect,
                               const Kind1Refinement& u);
    bool vary(unsigned percent) { return options_.varyForms && random_.chance(percent); }

    Options options_;
    AdaptiveRandom random_;
};

}  // namespace adaptivetest
