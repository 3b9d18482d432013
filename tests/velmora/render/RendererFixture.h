// A renderer with a headless host and a hand-driven main queue.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/MainDispatcher.h"
#include "velmora/codecs/VncPixelFormat.h"
#include "velmora/render/VncHeadlessRendererHost.h"
#include "velmora/render/VncQuartzTiledLayerRenderer.h"

namespace velmora::testing {

class RendererTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dispatcher = std::make_shared<platform::ManualDispatcher>();
        platform::installMainDispatcher(dispatcher);
        host = std::make_shared<VncHeadlessRendererHost>();
        budget = VncDecodeBudget::create(VncDecodeBudget::kDefaultLimit);
        renderer = VncQuartzTiledLayerRenderer::create(host, budget);
    }
    void TearDown() override {
        settle();
        renderer.reset();
        dispatcher->runPending();
        platform::installMainDispatcher(nullptr);
    }
    // Runs the rendering queue and the main queue until neither has work left.
    void settle() {
        for (int round = 0; round < 4; ++round) {
            renderer->queue()->sync([] {});
            dispatcher->runPending();
        }
    }
    // Lets every tile's redraw interval pass, so the next change shows at once.
    void waitOutThrottle() {
        settle();
        dispatcher->runFor(VncScreenTileLayer::kMinimumInterval + std::chrono::milliseconds(30));
        settle();
    }
    // The frame-buffer record, read on the rendering queue.
    vnc_framebuffer framebuffer() {
        vnc_framebuffer fb;
        renderer->queue()->sync([&] {
            auto path = renderer->directPathForRect({}, kVncPixelOutputFormatRGB8888);
            if (path && path->framebufferMemory()) fb = *path->framebufferMemory();
        });
        return fb;
    }
    // A decode buffer of `format` filled by `fill(x, y)`, drawn at `rect`.
    template <typename Pixel, typename Fill>
    void blit(int32_t format, const VncPixelRect& rect, Fill fill) {
        vnc_rect_buffer_descriptor buffer;
        ASSERT_TRUE(renderer->allocateBuffer(buffer, format, rect.width, rect.height, nullptr));
        for (int64_t y = 0; y < rect.height; ++y)
            for (int64_t x = 0; x < rect.width; ++x) {
                Pixel value = fill(x, y);
                std::memcpy(buffer.data + y * buffer.bytes_per_row + x * sizeof(Pixel), &value,
                            sizeof(Pixel));
            }
        renderer->renderAndReleaseBuffer(buffer, rect);
        EXPECT_FALSE(buffer.hasBuffer());
    }

    std::shared_ptr<platform::ManualDispatcher> dispatcher;
    std::shared_ptr<VncHeadlessRendererHost> host;
    std::shared_ptr<VncDecodeBudget> budget;
    std::shared_ptr<VncQuartzTiledLayerRenderer> renderer;
};

}  // namespace velmora::testing
