#include "platform/dispatch/DelayedCalls.h"

#include <map>
#include <mutex>

#include "platform/dispatch/DispatchTimer.h"

namespace platform {

struct DelayedCalls::State {
    mutable std::mutex mutex;
    // Each pending call is a one-shot timer, known by a number of its own.
    std::map<uint64_t, std::shared_ptr<DispatchTimer>> timers;
    uint64_t lastNumber = 0;
    bool closed = false;
};

DelayedCalls::DelayedCalls() : state_(std::make_shared<State>()) {}

DelayedCalls::~DelayedCalls() {
    cancelAll();
}

void DelayedCalls::schedule(std::shared_ptr<DispatchQueue> queue, std::chrono::nanoseconds delay,
                            Task task) {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    if (delay <= std::chrono::nanoseconds::zero()) {
        queue->async(std::move(task));
        return;
    }
    const uint64_t number = ++state_->lastNumber;
    std::weak_ptr<State> weak = state_;
    auto timer = DispatchTimer::create(std::move(queue), [weak, number, task = std::move(task)] {
        auto state = weak.lock();
        if (!state) return;
        {
            std::lock_guard lock(state->mutex);
            if (state->timers.erase(number) == 0) return;  // cancelled meanwhile
        }
        task();
    });
    // In the map before it can fire: its handler takes itself out.
    auto& entry = state_->timers[number];
    entry = std::move(timer);
    entry->scheduleOnce(delay);
    entry->resume();
}

void DelayedCalls::cancelAll() {
    std::map<uint64_t, std::shared_ptr<DispatchTimer>> timers;
    {
        std::lock_guard lock(state_->mutex);
        timers.swap(state_->timers);
    }
    // Outside the lock: the tasks' captures go here, and may be anything.
    for (auto& [number, timer] : timers) timer->cancel();
}

void DelayedCalls::close() {
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
    }
    cancelAll();
}

size_t DelayedCalls::pending() const {
    std::lock_guard lock(state_->mutex);
    return state_->timers.size();
}

}  // namespace platform
