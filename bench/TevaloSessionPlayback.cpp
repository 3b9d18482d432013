#include "bench/TevaloSessionPlayback.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench/SystemCounts.h"
#include "bench/VncLoopbackPlayer.h"
#include "platform/dispatch/DispatchQueue.h"
#include "velmora/render/VncHeadlessRendererHost.h"
#include "velmora/render/VncQuartzTiledLayerRenderer.h"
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

}  // namespace

PlaybackResult playWithSession(std::span<const uint8_t> recording, uint32_t bitsPerPixel,
                               bool keepScreen) {
    PlaybackResult result;
    VncLoopbackPlayer player(recording);
    // Only a run that keeps the screen puts one together from the tiles, as a view would; a
    // timed run's host shows no tiles, as velmora-probe's does, and is given none.
    auto host = std::make_shared<VncHeadlessRendererHost>(keepScreen);
    auto renderer = VncQuartzTiledLayerRenderer::create(host);
    auto watcher = std::make_shared<EndWatcher>();
    auto client = VncClient::create(watcher);
    client->setRenderingDelegate(renderer);
    client->setColorMode(bitsPerPixel == 32 ? kVncColorModeMillionsOfColor
                                            : kVncColorModeThousandsOfColor);

    const SystemCounts before = systemCountsNow();
    const auto start = std::chrono::steady_clock::now();
    client->connectToHost("127.0.0.1", player.port());
    if (!watcher->waitForEnd(std::chrono::seconds(120))) result.error = "the session did not end";
    renderer->queue()->sync([] {});  // the last blits
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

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
