// Tight rectangles (encoding 7) on their own: fills, the copy, palette and gradient filters
// over the four persistent zlib streams and their resets, and JPEG images when a control
// byte asks for one (FuzzCodecTightJpeg aims at those); the input is FuzzCodecBench's.
#include "tests/fuzz/FuzzCodecBench.h"
#include "velmora/codecs/VncCodecTight.h"
#include "velmora/session/VncTypes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzCodecBench::run(data, size, velmora::kVncEncodingTight,
                              [] { return std::make_shared<velmora::VncCodecTight>(); });
    return 0;
}
