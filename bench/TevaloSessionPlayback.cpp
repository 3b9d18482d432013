#include "bench/TevaloSessionPlayback.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bench/SystemCounts.h"
#include "bench/VncLoopbackPlayer.h"
#include "platform/dispatch/DispatchQueue.h"
#include "velmora/render/VncHeadlessRendererHost.h"
#include "velmora/render/VncQuartzTiledLayerRenderer.h"
#include "velmora/render/VncRenderingDelegate.h"
#include "velmora/session/VncClient.h"
#include "velmora/session/VncClientDelegate.h"
#include "velmora/session/VncError.h"
#include "velmora/session/VncTypes.h"

namespace velmora::bench {

namespace {

// Answers the None security type and waits for the session's end.
class EndWatcher : public VncClientDelegate {
  public:
    void vncClientStateChangedFromState(VncClient& client, uint64_t, uint64_t state) override {
        if (state == kVncStateAwaitingAuthentication)
            client.authenticate(kVncSecurityTypeNone, platform::Dictionary{});
        if (state >= kVncStateClosed) {
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        }
    }
    bool waitForEnd(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return ended_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
};

// The renderer, with notes of when the session's decoding starts and ends, for a clock that
// runs as libvncclient's does: from the first screen size (ServerInit read, the handshake
// over) to the copy of the screen the session hands its host once the server has gone (the
// stream's end read and every rectangle drawn). The copy itself is left out: libvncclient
// makes none. Everything goes to the renderer untouched.
class TimedRenderer : public VncRenderingDelegate {
  public:
    using Time = std::chrono::steady_clock::time_point;
    explicit TimedRenderer(std::shared_ptr<VncQuartzTiledLayerRenderer> renderer)
        : renderer_(std::move(renderer)) {}
    std::optional<Time> firstSize() const {
        std::lock_guard lock(mutex_);
        return firstSize_;
    }
    std::optional<Time> lastScreenImage() const {
        std::lock_guard lock(mutex_);
        return lastScreenImage_;
    }

    bool setScreenSize(const VncPixelSize& sizePx, double pixelsPerPoint,
                       const std::vector<int32_t>& supportingFormats) override {
        {
            std::lock_guard lock(mutex_);
            if (!firstSize_) firstSize_ = std::chrono::steady_clock::now();
        }
        return renderer_->setScreenSize(sizePx, pixelsPerPoint, supportingFormats);
    }
    bool allocateBuffer(vnc_rect_buffer_descriptor& buffer, int32_t format, uint32_t width,
                        uint32_t height,
                        const std::shared_ptr<VncCancellationToken>& cancellation) override {
        return renderer_->allocateBuffer(buffer, format, width, height, cancellation);
    }
    void releaseBuffer(vnc_rect_buffer_descriptor& buffer) override {
        renderer_->releaseBuffer(buffer);
    }
    void renderAndReleaseBuffer(vnc_rect_buffer_descriptor& buffer,
                                const VncPixelRect& rect) override {
        renderer_->renderAndReleaseBuffer(buffer, rect);
    }
    std::shared_ptr<const VncImage> screenImage() override {
        renderer_->queue()->sync([] {});  // the last blits
        {
            std::lock_guard lock(mutex_);
            lastScreenImage_ = std::chrono::steady_clock::now();
        }
        return renderer_->screenImage();
    }
    std::shared_ptr<VncRenderingDirectPathProvider> directPathProvider() override {
        return renderer_->directPathProvider();
    }
    int32_t supportedPixelFormatInFormats(const std::vector<int32_t>& formats) override {
        return renderer_->supportedPixelFormatInFormats(formats);
    }
    bool wantsRegionUpdatedNotifications() const override {
        return renderer_->wantsRegionUpdatedNotifications();
    }
    void setWantsRegionUpdatedNotifications(bool wants) override {
        renderer_->setWantsRegionUpdatedNotifications(wants);
    }
    void didReceiveNewCursor(const std::shared_ptr<const VncImage>& image,
                             const VncPixelPoint& centerOffset) override {
        renderer_->didReceiveNewCursor(image, centerOffset);
    }
    void cursorPositionChanged(const VncPoint& position) override {
        renderer_->cursorPositionChanged(position);
    }
    void copyImageRectFrom(const VncPixelPoint& destination, const VncPixelRect& source) override {
        renderer_->copyImageRectFrom(destination, source);
    }
    void setCursorScaling(double scaling) override { renderer_->setCursorScaling(scaling); }

  private:
    const std::shared_ptr<VncQuartzTiledLayerRenderer> renderer_;
    mutable std::mutex mutex_;
    std::optional<Time> firstSize_, lastScreenImage_;
};

}  // namespace

PlaybackResult playWithSession(std::span<const uint8_t> recording, uint32_t bitsPerPixel,
                               bool keepScreen) {
    PlaybackResult result;
    VncLoopbackPlayer player(recording);
    // Only a run that keeps the screen puts one together from the tiles, as a view would; a
    // timed run's host shows no tiles, as velmora-probe's does, and is given none.
    auto host = std::make_shared<VncHeadlessRendererHost>(keepScreen);
    auto renderer = VncQuartzTiledLayerRenderer::create(host);
    auto timed = std::make_shared<TimedRenderer>(renderer);
    auto watcher = std::make_shared<EndWatcher>();
    auto client = VncClient::create(watcher);
    client->setRenderingDelegate(timed);
    client->setColorMode(bitsPerPixel == 32 ? kVncColorModeMillionsOfColor
                                            : kVncColorModeThousandsOfColor);

    const SystemCounts before = systemCountsNow();
    client->connectToHost("127.0.0.1", player.port());
    if (!watcher->waitForEnd(std::chrono::seconds(120))) result.error = "the session did not end";
    renderer->queue()->sync([] {});  // the last blits
    const auto end = timed->lastScreenImage().value_or(std::chrono::steady_clock::now());
    if (auto start = timed->firstSize())
        result.seconds = std::chrono::duration<double>(end - *start).count();
    else if (result.error.empty())
        result.error = "the session never read ServerInit";

    // The stream's end is the expected way out; a decoding error is not.
    if (auto error = client->lastError();
        error && error->code() != kVncErrorCodeCouldNotReadFromSocket && result.error.empty())
        result.error = "the session failed with error " + std::to_string(error->code()) + " " +
                       VncErrorStringFromCode(error->code()).value_or("");
    // Redraws of tiles may be set for a later frame: wait until no new tile has reached the
    // host for two rounds (3 s at most).
    uint64_t tiles = host->snapshotCount();
    for (int round = 0, quiet = 0; keepScreen && quiet < 2 && round < 30; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        renderer->queue()->sync([] {});
        platform::DispatchQueue::main()->sync([] {});
        const uint64_t now = host->snapshotCount();
        quiet = now == tiles ? quiet + 1 : 0;
        tiles = now;
    }
    if (auto image = keepScreen ? host->screenImage() : nullptr) {
        result.screen.reserve(size_t(image->width()) * image->height());
        for (uint32_t y = 0; y < image->height(); ++y)
            for (uint32_t x = 0; x < image->width(); ++x) {
                const uint32_t p = image->scanLine(y)[x];
                result.screen.push_back(bitsPerPixel == 32
                                            ? p & 0xFFFFFF
                                            : (p >> 19 & 31) << 16 | (p >> 11 & 31) << 8 |
                                                  (p >> 3 & 31));
            }
    }
    client->close();
    player.join();
    const SystemCounts after = systemCountsNow();
    result.reads = after.reads - before.reads;
    result.sleeps = after.sleeps - before.sleeps;
    result.cpuSeconds = after.cpuSeconds - before.cpuSeconds;
    result.ok = result.error.empty();
    return result;
}

}  // namespace velmora::bench
