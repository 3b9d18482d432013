// Zlib rectangles (encoding 6) on their own: one session-long zlib stream across the
// input's rectangles, on the direct, command and buffer roads; the input is FuzzCodecBench's.
#include "tests/fuzz/FuzzCodecBench.h"
#include "velmora/codecs/VncCodecZlib.h"
#include "velmora/session/VncTypes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzCodecBench::run(data, size, velmora::kVncEncodingZlib,
                              [] { return std::make_shared<velmora::VncCodecZlib>(); });
    return 0;
}
