// Raw rectangles (encoding 0) on their own; the input is FuzzCodecBench's.
#include "tests/fuzz/FuzzCodecBench.h"
#include "velmora/codecs/VncCodecRaw.h"
#include "velmora/session/VncTypes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzCodecBench::run(data, size, velmora::kVncEncodingRaw,
                              [] { return std::make_shared<velmora::VncCodecRaw>(); });
    return 0;
}
