// A plain decoder of encoding 1011 for the self-tests only: reads the bytes the encoder made,
// bit by bit as the code descriptions say, into a second reference model, so the tests can
// check that encoder and painter agree before any codec is involved. Slow and simple; the
// Huffman codes are matched bit by bit, not through a lookup tree.
#pragma once

#include <vector>

#include "tests/support/adaptive/AdaptiveModel.h"
#include "tests/support/adaptive/AdaptivePainter.h"

namespace adaptivetest {

class TestDecoder {
  public:
    // `framed`: u32 length and message, as the codec reads them.
    static PaintResult decode(AdaptiveModel& model, const Rect& rect,
                              const std::vector<uint8_t>& framed);
};

}  // namespace adaptivetest
