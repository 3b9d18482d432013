#include "bench/TevaloSessionPlayback.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "bench/SystemCounts.h"
#include "bench/VncLoopbackPlayer.h"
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

PlaybackResult playWithSession(std::span<const uint8_t> recording, uint32_t bitsPerPixel) {
    PlaybackResult result;
    VncLoopbackPlayer player(recording);
    auto host = std::make_shared<VncHeadlessRendererHost>();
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
