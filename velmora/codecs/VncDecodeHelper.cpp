#include "velmora/codecs/VncDecodeHelper.h"

#include <pthread.h>

#include <chrono>
#include <system_error>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora {

class VncDecodeHelper::Thread {
  public:
    Thread(const char* name, const std::function<bool(uint32_t)>& work)
        : name_(name), work_(work), thread_([this] { run(); }) {}
    ~Thread() {
        drain();
        stop_.store(true, std::memory_order_relaxed);
        posted_.fetch_add(1, std::memory_order_release);
        posted_.notify_one();
        thread_.join();
    }

    uint32_t nextSlot() const { return posted_.load(std::memory_order_relaxed) % kSlots; }
    // Waits until the slot of the next post is no longer being worked on.
    void waitForRoom() {
        const uint32_t posted = posted_.load(std::memory_order_relaxed);
        const auto room = [&] { return posted - done_.load(std::memory_order_acquire) < kSlots; };
        if (!room()) waitFor(done_, room);
    }
    void post() {
        posted_.fetch_add(1, std::memory_order_release);
        posted_.notify_one();
    }
    bool asleep() const { return asleep_.load(std::memory_order_acquire); }
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    bool takeFailure() { return failed_.exchange(false, std::memory_order_acq_rel); }
    uint32_t posted() const { return posted_.load(std::memory_order_relaxed); }
    uint32_t done() const { return done_.load(std::memory_order_acquire); }
    // Waits until the first `count` posted rectangles are done.
    void waitUntilDone(uint32_t count) {
        const auto done = [&] {
            return int32_t(done_.load(std::memory_order_acquire) - count) >= 0;
        };
        if (!done()) waitFor(done_, done);
    }
    void drain() { waitUntilDone(posted_.load(std::memory_order_relaxed)); }

  private:
    // Longer than the gap between two updates of scrolling text, shorter than the
    // inflation of a large photo, through which an idle helper sleeps.
    static constexpr auto kSpin = std::chrono::microseconds(200);

    void run() {
        pthread_setname_np(pthread_self(), name_);
        for (uint32_t next = 0;; ++next) {
            waitFor(
                posted_, [&] { return posted_.load(std::memory_order_acquire) != next; }, &asleep_);
            if (stop_.load(std::memory_order_relaxed)) return;
            // After a failure the session ends: what follows is not drawn.
            if (!failed_.load(std::memory_order_relaxed) && !work_(next % kSlots))
                failed_.store(true, std::memory_order_release);
            done_.store(next + 1, std::memory_order_release);
            done_.notify_one();
        }
    }

    // Returns once `ready()`, which turns true only as `counter` changes; `asleep`, if
    // given, is set while it sleeps.
    template <typename Ready>
    static void waitFor(std::atomic<uint32_t>& counter, const Ready& ready,
                        std::atomic<bool>* asleep = nullptr) {
        const auto until = std::chrono::steady_clock::now() + kSpin;
        for (uint32_t i = 1; !ready(); ++i) {
#if defined(__SSE2__)
            _mm_pause();
#endif
            if (i % 64 != 0 || std::chrono::steady_clock::now() < until) continue;
            if (asleep) asleep->store(true, std::memory_order_release);
            for (uint32_t seen = counter.load(std::memory_order_acquire); !ready();
                 seen = counter.load(std::memory_order_acquire))
                counter.wait(seen, std::memory_order_acquire);
            if (asleep) asleep->store(false, std::memory_order_relaxed);
            return;
        }
    }

    const char* name_;
    const std::function<bool(uint32_t)>& work_;
    // Posted and done rectangles, counted from the start (they wrap together). What the
    // caller writes and what the helper writes lie on lines apart: a line both write
    // bounces between them at every rectangle.
    alignas(64) std::atomic<uint32_t> posted_{0};
    std::atomic<bool> stop_{false};
    alignas(64) std::atomic<uint32_t> done_{0};
    std::atomic<bool> failed_{false};
    std::atomic<bool> asleep_{false};
    alignas(64) std::thread thread_;  // last: starts once the rest is set up
};

VncDecodeHelper::VncDecodeHelper(const char* name, std::function<bool(uint32_t)> work)
    : name_(name), work_(std::move(work)) {}

VncDecodeHelper::~VncDecodeHelper() = default;

bool VncDecodeHelper::shouldPost(bool large) {
    const bool awake = thread_ && !thread_->asleep();
    if (!awake) ++idleRun_;
    return large || awake || idleRun_ >= kWakeAfter;
}

uint32_t VncDecodeHelper::slotForPost() {
    if (!thread_) return 0;
    thread_->waitForRoom();
    return thread_->nextSlot();
}

bool VncDecodeHelper::post() {
    try {
        if (!thread_) thread_ = std::make_unique<Thread>(name_, work_);
    } catch (const std::system_error&) {
        return false;
    }
    thread_->post();
    idleRun_ = 0;
    return true;
}

bool VncDecodeHelper::failed() const {
    return thread_ && thread_->failed();
}

bool VncDecodeHelper::idle() const {
    return !thread_ || thread_->done() == thread_->posted();
}

void VncDecodeHelper::drain() {
    if (thread_) thread_->drain();
}

void VncDecodeHelper::drainBeneath(const std::function<bool(uint32_t)>& beneath) {
    if (!thread_) return;
    // The last one still to be done that lies beneath, counting back from the last posted.
    const uint32_t done = thread_->done();
    for (uint32_t next = thread_->posted(); next != done; --next)
        if (beneath((next - 1) % kSlots)) {
            thread_->waitUntilDone(next);
            return;
        }
}

bool VncDecodeHelper::finish() {
    idleRun_ = 0;
    if (!thread_) return true;
    thread_->drain();
    return !thread_->takeFailure();
}

}  // namespace velmora
