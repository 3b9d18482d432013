// A renderer's direct side as the tiled-layer renderer lays it out: one frame buffer of the
// screen size rounded up to 8 pixels each way, handed to the codec through
// VncSingleFramebufferDirectPath, here in guarded memory.
#pragma once

#include <memory>

#include "tests/velmora/adaptive-codec-apple/GuardedFramebuffer.h"
#include "velmora/codecs/VncSingleFramebufferDirectPath.h"
#include "velmora/render/VncRenderingDirectPathProvider.h"

namespace adaptive_tests {

inline uint32_t paddedTo8(uint32_t value) {
    return (value + 7) / 8 * 8;
}

class GuardedFramebufferProvider : public velmora::VncRenderingDirectPathProvider {
  public:
    GuardedFramebufferProvider(uint32_t width, uint32_t height) { resize(width, height); }

    // A new zeroed frame buffer for a screen of width × height, as after a size change.
    void resize(uint32_t width, uint32_t height) {
        framebuffer_.reset();
        framebuffer_ = std::make_unique<GuardedFramebuffer>(paddedTo8(width), paddedTo8(height));
    }

    std::unique_ptr<velmora::VncRenderingDirectPath> directPathForRect(
        const velmora::VncPixelRect& rect, int32_t) override {
        const velmora::VncPixelSize size{framebuffer_->width(), framebuffer_->height()};
        return std::make_unique<velmora::VncSingleFramebufferDirectPath>(size, rect,
                                                                         framebuffer_->bytes(), 4);
    }
    void commitDirectPathForRect(const velmora::VncPixelRect&) override { ++commits; }
    std::shared_ptr<platform::DispatchQueue> queue() override { return nullptr; }

    const GuardedFramebuffer& framebuffer() const { return *framebuffer_; }

    int commits = 0;

  private:
    std::unique_ptr<GuardedFramebuffer> framebuffer_;
};

}  // namespace adaptive_tests
