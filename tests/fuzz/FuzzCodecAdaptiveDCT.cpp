// Apple's adaptive DCT rectangles (encoding 1011) on their own, one codec (with its tile
// cache) across the input's rectangles; the input is FuzzCodecBench's.
#include "tests/fuzz/FuzzCodecBench.h"
#include "velmora/adaptive-codec-apple/VncCodecAppleAdaptiveDCT.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using velmora::VncCodecAppleAdaptiveDCT;
    fuzz::FuzzCodecBench::run(data, size, VncCodecAppleAdaptiveDCT::kEncoding,
                              [] { return std::make_shared<VncCodecAppleAdaptiveDCT>(); });
    return 0;
}
