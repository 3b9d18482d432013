// A codec's road straight into the renderer's frame buffer for one rectangle: the rows of
// the wanted region one after the other, and optionally the whole frame-buffer record.
// Lives for one rectangle, on the provider's queue.
#pragma once

#include <cstdint>
#include <span>

#include "velmora/codecs/VncCodecRecords.h"

namespace velmora {

class VncRenderingDirectPath {
  public:
    virtual ~VncRenderingDirectPath() = default;
    // The next row of the wanted region (or the whole region when it is one block); empty
    // when none is left.
    virtual std::span<uint8_t> nextScreenData() = 0;
    // The frame buffer behind the path, valid while the path lives; null when the path does
    // not expose it.
    virtual const vnc_framebuffer* framebufferMemory() const { return nullptr; }
};

}  // namespace velmora
