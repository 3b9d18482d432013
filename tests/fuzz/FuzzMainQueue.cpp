#include "tests/fuzz/FuzzMainQueue.h"

#include <sys/prctl.h>

#include <cstdlib>
#include <memory>

#include "platform/syslog/SystemLog.h"
#include "velmora/render/VncFramebufferMemory.h"

namespace fuzz {

void FuzzMainQueue::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    cv_.notify_all();
}

bool FuzzMainQueue::isDispatchThread() const {
    std::lock_guard lock(mutex_);
    return runner_ == std::this_thread::get_id();
}

size_t FuzzMainQueue::runPending() {
    std::unique_lock lock(mutex_);
    runner_ = std::this_thread::get_id();
    size_t count = 0;
    while (!work_.empty()) {
        auto item = std::move(work_.front());
        work_.pop_front();
        lock.unlock();
        item();
        item = nullptr;  // captures go outside the lock
        ++count;
        lock.lock();
    }
    return count;
}

bool FuzzMainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                             std::chrono::microseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        runPending();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        waitForWork(poll);
    }
}

void FuzzMainQueue::waitForWork(std::chrono::microseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [this] { return !work_.empty() || woken_; });
    woken_ = false;
}

void FuzzMainQueue::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    cv_.notify_all();
}

FuzzMainQueue& fuzzMainQueue() {
    static auto* queue = [] {
        if (!std::getenv("FUZZ_LOG")) platform::SystemLog::setDiscardingForTesting(true);
        // Every input makes and drops a frame buffer; unmapping one (a TLB flush, dear in a
        // virtual machine) cost more than most inputs' decoding.
        velmora::VncFramebufferMemory::keepSpareMappings(16);
        // A wait of 20 µs would otherwise last the default slack of 50 µs more.
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        auto installed = std::make_shared<FuzzMainQueue>();
        platform::installMainDispatcher(installed);
        return new std::shared_ptr<FuzzMainQueue>(installed);
    }();
    return **queue;
}

}  // namespace fuzz
