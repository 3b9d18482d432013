// ZRLE rectangles (encoding 16) on their own: one session-long zlib stream of 64 × 64 tiles
// across the input's rectangles, on the command and buffer roads; the input is
// FuzzCodecBench's.
#include "tests/fuzz/FuzzCodecBench.h"
#include "velmora/codecs/VncCodecZRLE.h"
#include "velmora/session/VncTypes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzCodecBench::run(data, size, velmora::kVncEncodingZRLE,
                              [] { return std::make_shared<velmora::VncCodecZRLE>(); });
    return 0;
}
