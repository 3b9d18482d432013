/*
 * Runs one scenario's scripted server and a real client against each other in this process and
 * gathers how the session ended. runHostileScenario queues the script, starts the server, connects
 * the client over loopback and waits until the Recorder, the client's delegate, has seen a state
 * of closed or beyond, or the limit has passed. The Recorder also answers the client's requests
 * for credentials and for a session choice, so nothing else drives the run. What it hears is kept
 * under one mutex and copied out after the client is closed. Memory is measured for the whole
 * process, the server's share included.
 */
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/values/Error.h"
#include "tests/velmora/hostile/HostileScenario.h"
#include "velmora/render/VncHeadlessRendererHost.h"
#include "velmora/render/VncQuartzTiledLayerRenderer.h"
#include "velmora/session/VncClientDelegate.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator hooks (GCC ships no header for them).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                              void (*)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void*);
}
#endif

namespace hostile {

using namespace velmora;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Under ASan the resident size is mostly the sanitizer's own; the live heap is what the
// client holds.
std::atomic<int64_t> gLiveHeap{0};
std::atomic<int64_t> gPeakHeap{0};

void onMalloc(const volatile void*, size_t size) {
    int64_t now = gLiveHeap += int64_t(size);
    int64_t peak = gPeakHeap.load();
    // A failed exchange reloads peak with the value another thread stored, so the loop ends once
    // the stored peak is at least now.
    while (now > peak && !gPeakHeap.compare_exchange_weak(peak, now)) {
    }
}

// The hook gets no size, so the allocator is asked. The count is signed because a block allocated
// before the hooks went in is subtracted without ever having been added.
void onFree(const volatile void* pointer) {
    gLiveHeap -= int64_t(__sanitizer_get_allocated_size(pointer));
}

uint64_t peakMemory() {
    return uint64_t(gPeakHeap.load());
}

void startMeasuring() {
    // A static's initialiser runs once, so a second scenario in the same process does not install
    // the hooks again.
    static bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
    (void)installed;
}
#else
uint64_t peakMemory() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux counts ru_maxrss in KiB: 51200 becomes 52428800 bytes.
    return uint64_t(usage.ru_maxrss) * 1024;
}

void startMeasuring() {}
#endif

class Recorder : public VncClientDelegate {
  public:
    explicit Recorder(const HostileScenario& scenario) : scenario_(scenario) {}

    void vncClientStateChangedFromState(VncClient& client, uint64_t, uint64_t state) override {
        record("state " + std::to_string(state), [&] {
            if (state >= kVncStateClosed) {
                ended_ = true;
                state_ = state;
            }
        });
        // By now record has released the mutex, which is not recursive, so a callback made from
        // inside authenticate on this thread can still record.
        if (state == kVncStateAwaitingAuthentication) {
            client.authenticate(scenario_.securityType, std::optional<std::string>("hostile"),
                                std::optional<std::string>("password"));
        }
        if (state == kVncStateSelectingSession)
            client.requestToShareExistingUserSession(true, "hostile");
    }
    void vncClientErrorOccured(VncClient&, const platform::Error& error) override {
        std::string line = "error " + std::to_string(error.code());
        const platform::Value& reason = error.userInfo()["reason"];
        if (reason.isString()) line += " " + reason.asString().substr(0, 200);
        record(line, [&] { errors_.push_back(error.code()); });
    }
    void vncClientBellSignalReceived(VncClient&) override {
        record("bell", [&] { bell_ = true; });
    }

    bool waitForEnd(std::chrono::duration<double> limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return ended_; });
    }
    void fill(HostileOutcome& outcome) {
        std::lock_guard lock(mutex_);
        outcome.ended = ended_;
        outcome.state = state_;
        outcome.errors = errors_;
        outcome.bell = bell_;
        outcome.transcript = transcript_;
    }

  private:
    template <typename Change>
    void record(const std::string& line, Change change) {
        // The change and its transcript entry are made under one lock, so a waiter woken by ended_
        // finds both.
        std::lock_guard lock(mutex_);
        change();
        transcript_ += line + "\n";
        changed_.notify_all();
    }

    const HostileScenario& scenario_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    uint64_t state_ = 0;
    std::vector<int64_t> errors_;
    bool bell_ = false;
    std::string transcript_;
};

}  // namespace

HostileOutcome runHostileScenario(const HostileScenario& scenario, double limitSeconds) {
    startMeasuring();
    HostileOutcome outcome;
    testsupport::ScriptedServer server;
    scenario.script(server);
    server.start();

    auto recorder = std::make_shared<Recorder>(scenario);
    auto host = std::make_shared<VncHeadlessRendererHost>();
    auto renderer = VncQuartzTiledLayerRenderer::create(host);
    auto client = VncClient::create(recorder);
    client->setRenderingDelegate(renderer);
    client->setColorMode(kVncColorModeMillionsOfColor);
    if (scenario.configure) scenario.configure(*client);

    const auto start = std::chrono::steady_clock::now();
    // A connection refused at once skips the wait; the outcome then holds just what the delegate
    // has heard.
    if (client->connectToHost("127.0.0.1", server.port()) == kVncErrorCodeNoError)
        recorder->waitForEnd(std::chrono::duration<double>(limitSeconds));
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Close comes before waitFinished because the scripts end by reading until the client has
    // gone.
    client->close();
    server.waitFinished(std::chrono::seconds(5));
    outcome.serverFailure = server.failure();
    recorder->fill(outcome);
    outcome.peakBytes = peakMemory();
    return outcome;
}

}  // namespace hostile
