#include "tests/fuzz/FuzzSession.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/values/Error.h"
#include "tests/fuzz/FuzzInlineQueue.h"
#include "tests/fuzz/FuzzMainQueue.h"
#include "tests/fuzz/FuzzRendererHost.h"
#include "tests/fuzz/FuzzTransport.h"
#include "tests/support/VncClientTestAccess.h"
#include "velmora/render/VncQuartzTiledLayerRenderer.h"
#include "velmora/session/VncClientDelegate.h"
#include "velmora/wire/VncReader.h"

namespace fuzz {

using namespace velmora;

namespace {

bool offers(const std::vector<uint64_t>& types, uint64_t type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

// The host: authenticates when asked, answers the session selection, notes the end.
class FuzzHost : public VncClientDelegate {
  public:
    explicit FuzzHost(const FuzzSessionOptions& options) : options_(options) {}

    void vncClientStateChangedFromState(VncClient& client, uint64_t, uint64_t state) override {
        ++changes;
        trace("state " + std::to_string(state));
        if (state >= kVncStateClosed) ended = true;
        if (state == kVncStateAwaitingAuthentication) authenticate(client);
        if (state == kVncStateSelectingSession)
            client.requestToShareExistingUserSession(options_.shareSession, "fuzz");
    }

    void vncClientErrorOccured(VncClient&, const platform::Error& error) override {
        std::string line = "error " + std::to_string(error.code());
        const platform::Value& reason = error.userInfo()["reason"];
        if (reason.isString()) line += " " + reason.asString();
        trace(line);
    }
    void vncClientBellSignalReceived(VncClient&) override { trace("bell"); }
    void vncClientClipboardReceived(VncClient&, const std::string& text) override {
        trace("cut text of " + std::to_string(text.size()) + " bytes");
    }
    void vncClientFullScreenIsDrawn(VncClient&) override { trace("full screen"); }

    bool ended = false;
    uint64_t changes = 0;

  private:
    // FUZZ_TRACE=1 prints what the session did, to check that a seed goes where it should.
    static void trace(const std::string& line) {
        static const bool enabled = std::getenv("FUZZ_TRACE") != nullptr;
        if (enabled) std::fprintf(stderr, "session: %s\n", line.c_str());
    }

    void authenticate(VncClient& client) {
        const auto offered = client.supportedAuthentications();
        uint64_t type = options_.securityType;
        if (!offers(offered, type) && !offers(offered, kVncSecurityTypeTLS)) {
            type = 0;
            for (uint64_t t : offered) {
                if (t == kVncSecurityTypeNone || t == kVncSecurityTypeVncPassword ||
                    t == kVncSecurityTypeAppleDH || t == kVncSecurityTypeAppleDHGuest) {
                    type = t;
                    break;
                }
            }
            if (type == 0) return;  // nothing to answer: the end of the stream ends it
        }
        client.authenticate(type, std::optional<std::string>("fuzz"),
                            std::optional<std::string>("fuzzpass"));
    }

    const FuzzSessionOptions& options_;
};

// How long the fuzzing thread waits at most for the other threads' work (a post to the
// main or session queue ends the wait at once); a safety net only.
constexpr auto kWait = std::chrono::milliseconds(50);

}  // namespace

void runFuzzSession(std::span<const uint8_t> serverBytes, const FuzzSessionOptions& options) {
    FuzzMainQueue& main = fuzzMainQueue();
    auto host = std::make_shared<FuzzHost>(options);
    auto client = VncClient::create(host);
    auto session = std::make_shared<FuzzInlineQueue>(VncClient::kSessionQueueLabel);
    VncClientTestAccess::replaceSessionQueue(*client, session);
    std::shared_ptr<FuzzRendererHost> rendererHost;
    std::shared_ptr<VncQuartzTiledLayerRenderer> renderer;
    if (options.withRenderer) {
        rendererHost = std::make_shared<FuzzRendererHost>();
        renderer = VncQuartzTiledLayerRenderer::create(rendererHost);
        renderer->setMaxFramebufferDimension(kFuzzMaxFramebufferDimension);
        client->setRenderingDelegate(renderer);
    }
    if (options.configure) options.configure(*client);

    FuzzTransport transport(serverBytes);
    if (!transport.connect(*client)) return;
    if (options.connected) options.connected(*client);
    transport.open();

    // The queues that run on threads of their own: the fuzzing thread waits for what they
    // hold with a task of its own (run in place when the queue is idle, as it mostly is).
    std::vector<std::shared_ptr<platform::DispatchQueue>> others = {
        VncClientTestAccess::sendQueue(*client), VncClientTestAccess::mouseQueue(*client)};
    if (renderer) others.push_back(renderer->queue());
    // One step of the session's work on the fuzzing thread; false when there was none left
    // anywhere.
    auto step = [&] {
        if (transport.wantsDelivery()) {
            transport.deliver();
            return true;
        }
        if (main.runPending() > 0 || session->runOne()) return true;
        for (const auto& queue : others) queue->sync([] {});
        return main.runPending() > 0 || session->hasWork();
    };

    // Once everything is quiet the server closes: the session has read what there was and
    // waits for more, or has nothing left for the host to answer. (Closing earlier would
    // race the host's answers: an end seen before the host authenticates ends the session
    // there.)
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!host->ended) {
        if (step()) continue;
        if (!transport.ended()) {
            transport.end();
            continue;
        }
        if (std::chrono::steady_clock::now() > deadline) std::abort();  // a session that never ends
        main.waitForWork(kWait);
    }
    client->close();
    // Everything the session queued runs before the objects go.
    while (step()) {
    }
    client.reset();
    renderer.reset();
    while (step()) {
    }
}

}  // namespace fuzz
