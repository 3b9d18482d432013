// The reference painter: computes straight from a box program what a rectangle of encoding
// 1011 does to the frame buffer and to the codec's state, without reading any bits. Boxes
// fully inside the frame buffer are painted whole (also where they reach past the
// rectangle); edge boxes show only their visible part. Copies read frame-buffer memory
// linearly with its row stride, as the codec does.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/adaptive/AdaptiveModel.h"
#include "tests/support/adaptive/AdaptiveProgram.h"

namespace adaptivetest {

enum class PaintStatus : uint8_t {
    Ok,           // decoded; the codec answers YES
    Stopped,      // kind-0 code 1 on the first box: decoding stops, the codec answers YES
    Ignored,      // a message the codec skips (kind 2 of the wrong length …): YES
    Failed,       // the codec must fail with `condition` and keep the error: NO
    Skipped,      // the sticky error was already set: NO, nothing decoded
    Unspecified,  // the program reached a case the codec may handle either way (`condition`
                  // says which); the model is no longer a reference from here on
};

struct PaintResult {
    PaintStatus status = PaintStatus::Ok;
    std::string condition;  // the failed check's condition text, or why Unspecified
    uint32_t boxesTreated = 0;
    bool codecSucceeds() const {
        return status == PaintStatus::Ok || status == PaintStatus::Stopped ||
               status == PaintStatus::Ignored;
    }
};

class AdaptivePainter {
  public:
    static PaintResult paint(AdaptiveModel& model, const Rectangle& rectangle);
    // A whole step: a rectangle, or a resize (always Ok).
    static PaintResult apply(AdaptiveModel& model, const Step& step);
};

}  // namespace adaptivetest
