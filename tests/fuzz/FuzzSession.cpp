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
#include "tests/fuzz/FuzzClientAccess.h"
#include "tests/fuzz/FuzzMainQueue.h"
#include "tests/fuzz/FuzzTransport.h"
#include "velmora/render/VncHeadlessRendererHost.h"
#include "velmora/render/VncQuartzTiledLayerRenderer.h"
#include "velmora/session/VncClientDelegate.h"
#include "velmora/session/VncReader.h"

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

// A task on `queue` that notes when it has run and wakes the fuzzing thread (without work
// for the main queue, which the quiet check watches).
std::shared_ptr<std::atomic<bool>> mark(platform::DispatchQueue& queue) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    queue.async([ran] {
        *ran = true;
        fuzzMainQueue().wake();
    });
    return ran;
}

bool allRan(const std::vector<std::shared_ptr<std::atomic<bool>>>& marks) {
    return std::all_of(marks.begin(), marks.end(), [](const auto& m) { return m->load(); });
}

// A safety net only: every wait below ends on a post to the main queue.
constexpr auto kWait = std::chrono::milliseconds(50);

}  // namespace

void runFuzzSession(std::span<const uint8_t> serverBytes, const FuzzSessionOptions& options) {
    FuzzMainQueue& main = fuzzMainQueue();
    auto host = std::make_shared<FuzzHost>(options);
    auto client = VncClient::create(host);
    std::shared_ptr<VncHeadlessRendererHost> rendererHost;
    std::shared_ptr<VncQuartzTiledLayerRenderer> renderer;
    if (options.withRenderer) {
        rendererHost = std::make_shared<VncHeadlessRendererHost>();
        renderer = VncQuartzTiledLayerRenderer::create(rendererHost);
        renderer->setMaxFramebufferDimension(kFuzzMaxFramebufferDimension);
        client->setRenderingDelegate(renderer);
    }
    if (options.configure) options.configure(*client);

    FuzzTransport transport(serverBytes);
    if (!transport.connect(*client)) return;
    if (options.connected) options.connected(*client);
    transport.open();

    const std::vector<std::shared_ptr<platform::DispatchQueue>> queues = {
        VncClientTestAccess::sessionQueue(*client), VncClientTestAccess::sendQueue(*client),
        VncClientTestAccess::mouseQueue(*client), renderer ? renderer->queue() : nullptr};
    auto markAll = [&] {
        std::vector<std::shared_ptr<std::atomic<bool>>> marks;
        for (const auto& queue : queues)
            if (queue) marks.push_back(mark(*queue));
        return marks;
    };

    // The stream ends once the session is quiet with every byte delivered: waiting in a
    // read for bytes that will not come, or idle with nothing left for the host to answer
    // (two rounds of every queue running a marker, with no other work for the main queue
    // and no change of state in between). Ending earlier would race the host's answers (an
    // end of stream seen before the host authenticates ends the session there).
    std::vector<std::shared_ptr<std::atomic<bool>>> marks;
    int quietRounds = 0;
    bool roundBusy = false;
    uint64_t changesAtMarks = 0;
    while (!host->ended) {
        if (main.runPending() > 0) {
            roundBusy = true;
            continue;
        }
        if (transport.ended() || !transport.delivered()) {
            main.waitForWork(kWait);
            continue;
        }
        auto reader = VncClientTestAccess::reader(*client);
        if (reader && reader->isAwaitingData()) {
            transport.end();
            continue;
        }
        if (marks.empty()) {
            marks = markAll();
            changesAtMarks = host->changes;
            roundBusy = false;
            continue;
        }
        if (!allRan(marks)) {
            main.waitForWork(kWait);
            continue;
        }
        marks.clear();
        if (roundBusy || host->changes != changesAtMarks) {
            quietRounds = 0;
        } else if (++quietRounds == 2) {
            transport.end();
        }
    }
    client->close();
    // Everything the session queued runs before the objects go: each round waits until
    // every queue has run what it held, and a third catches what one queue passed on to
    // another that passed it on again.
    for (int round = 0; round < 3; ++round) {
        marks = markAll();
        main.runUntil([&] { return allRan(marks); }, std::chrono::seconds(60));
        main.runPending();
    }
    client.reset();
    renderer.reset();
    main.runPending();
}

}  // namespace fuzz
