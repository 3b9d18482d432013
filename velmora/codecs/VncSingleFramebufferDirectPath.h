// The direct path over one frame buffer of packed rows: hands out the rows of the wanted
// region one by one, or the whole region at once when it spans full rows.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "velmora/render/VncGeometry.h"
#include "velmora/render/VncRenderingDirectPath.h"

namespace velmora {

class VncSingleFramebufferDirectPath : public VncRenderingDirectPath {
  public:
    // `screenSize` is the size of the memory in pixels (the renderer passes its padded
    // size); `keepAlive` holds the memory for the path's life. A region that leaves the
    // screen yields no rows.
    VncSingleFramebufferDirectPath(const VncPixelSize& screenSize, const VncPixelRect& wantedRegion,
                                   uint8_t* pixelBuffer, uint64_t bytesPerPixels,
                                   std::shared_ptr<void> keepAlive = nullptr);

    std::span<uint8_t> nextScreenData() override;
    const vnc_framebuffer* framebufferMemory() const override { return &fb_; }

  private:
    uint8_t* currentPosition_ = nullptr;
    uint64_t bytesPerLine_ = 0;
    int64_t rowLeft_ = 0;
    uint64_t rowSize_ = 0;
    vnc_framebuffer fb_;
    std::shared_ptr<void> keepAlive_;
};

}  // namespace velmora
