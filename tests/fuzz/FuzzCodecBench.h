// One codec on its own: the fuzzer's rectangles go through the codec into the library's
// renderer the way the session sends them (the direct path on the renderer's queue first,
// then the command road when asked for, then a decode buffer), with the session's checks
// before each rectangle.
//
// Input: 21 option bytes, then rectangles.
//   byte 0     bits 0-1: the pixel format, one of the four the client asks for;
//              bit 7: the pixel format of bytes 5-20 instead (the server's own, which the
//              session keeps when no format of the colour mode suits the renderer)
//   bytes 1-4  frame-buffer width and height (big-endian)
//   bytes 5-20 a pixel format as ServerInit sends it
//   each rectangle: x, y, width, height (u16 big-endian), a road byte (bit 0: no direct
//              path; bit 1: the command road, through FuzzCommandRenderer, before the
//              decode buffer; bit 2: ahead, the direct path through the codec's
//              decodeDirectAhead() and the decode buffer through its decodeAhead()),
//              then the codec's data; the first rectangle the session would refuse or the
//              codec fails ends the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "velmora/codecs/VncCodec.h"

namespace fuzz {

class FuzzCodecBench {
  public:
    // Runs one input through a codec made by `makeCodec`, as rectangles of `encoding`.
    static void run(const uint8_t* data, size_t size, int32_t encoding,
                    const std::function<std::shared_ptr<velmora::VncCodec>()>& makeCodec);
};

}  // namespace fuzz
