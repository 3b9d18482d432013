#include "tests/fuzz/FuzzSession.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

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
#include "velmora/render/VncHeadlessRendererHost.h"
#include "velmora/render/VncQuartzTiledLayerRenderer.h"
#include "velmora/session/VncClientDelegate.h"
#include "velmora/wire/VncReader.h"

namespace fuzz {

using namespace velmora;
using namespace std::chrono_literals;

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

// A task on `queue` that notes when it has run, and wakes the main queue when asked to
// (a wake-up is main-queue work of its own, which the quiet check must not see).
std::shared_ptr<std::atomic<bool>> mark(platform::DispatchQueue& queue, bool wake = true) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    queue.async([ran, wake] {
        *ran = true;
        if (wake) platform::DispatchQueue::main()->async([] {});
    });
    return ran;
}

// How long the fuzzing thread waits for the session's threads before it looks again
// (a post to the main queue ends the wait at once).
constexpr auto kPoll = 100us;

// Bytes still in the pipe, not yet taken by the transport.
int pipeHolds(int fd) {
    int count = 0;
    return ioctl(fd, FIONREAD, &count) == 0 ? count : 0;
}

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

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    int writeFd = fds[1];
    if (client->connectWithInputStream(fds[0], -1) != kVncErrorCodeNoError) {
        ::close(fds[0]);
        ::close(writeFd);
        return;
    }
    if (options.connected) options.connected(*client);

    auto sessionQueue = VncClientTestAccess::sessionQueue(*client);
    const std::weak_ptr<VncTransport> transport = VncClientTestAccess::transport(*client);
    size_t written = 0;
    // Quiet is seen twice in a row, each time after the session queue ran a marker, before
    // the pipe ends: bytes the transport has just taken may still be on their way.
    std::shared_ptr<std::atomic<bool>> marker;
    int quietRounds = 0;
    uint64_t changesAtMarker = 0;
    while (!host->ended) {
        while (writeFd >= 0 && written < serverBytes.size()) {
            ssize_t n =
                ::write(writeFd, serverBytes.data() + written, serverBytes.size() - written);
            if (n <= 0) break;
            written += size_t(n);
        }
        if (main.runPending() == 0) main.waitForWork(kPoll);
        if (host->ended || writeFd < 0) continue;
        if (written < serverBytes.size() || pipeHolds(writeFd) > 0) {
            quietRounds = 0;
            marker.reset();
            continue;
        }
        auto reader = VncClientTestAccess::reader(*client);
        if (reader && reader->isAwaitingData() && main.runPending() == 0) {
            ::close(writeFd);
            writeFd = -1;
            continue;
        }
        if (!marker) {
            marker = mark(*sessionQueue, false);
            changesAtMarker = host->changes;
            continue;
        }
        if (!*marker) continue;
        marker.reset();
        if (main.runPending() == 0 && host->changes == changesAtMarker) {
            if (++quietRounds < 2) continue;
            ::close(writeFd);
            writeFd = -1;
        } else {
            quietRounds = 0;
        }
    }
    if (writeFd >= 0) ::close(writeFd);
    client->close();
    // Everything the session queued runs before the objects go: each round waits until
    // every queue has run what it held, and a third catches what one queue passed on to
    // another that passed it on again.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::shared_ptr<std::atomic<bool>>> marks;
        for (const auto& queue :
             {sessionQueue, VncClientTestAccess::sendQueue(*client),
              VncClientTestAccess::mouseQueue(*client), renderer ? renderer->queue() : nullptr})
            if (queue) marks.push_back(mark(*queue));
        main.runUntil(
            [&] {
                return std::all_of(marks.begin(), marks.end(),
                                   [](const auto& m) { return m->load(); });
            },
            60s);
        main.runPending();
    }
    client.reset();
    renderer.reset();
    // The transport's thread lets go of it on its way out: waiting for that keeps the
    // threads of earlier inputs from piling up and running into later ones.
    main.runUntil([&] { return transport.expired(); }, 60s);
    main.runPending();
}

}  // namespace fuzz
