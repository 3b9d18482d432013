#include "app/Shell/TVOVirtualScheduler.h"

#include <algorithm>

struct TVOVirtualScheduler::State {
    using Key = std::pair<Clock::time_point, uint64_t>;  // due time, order of scheduling
    struct Entry {
        uint64_t id;
        Duration interval;  // zero for a one-shot task
        std::shared_ptr<std::function<void()>> task;
    };
    Clock::time_point now{};  // starts at the clock's epoch; only differences matter
    uint64_t nextSequence = 0;
    std::map<Key, Entry> queue;
    std::map<uint64_t, Key> keyOfTask;

    void insert(Clock::time_point due, Entry entry) {
        const Key key{due, nextSequence++};
        keyOfTask[entry.id] = key;
        queue.emplace(key, std::move(entry));
    }
    void remove(uint64_t id) {
        auto found = keyOfTask.find(id);
        if (found == keyOfTask.end()) return;
        queue.erase(found->second);
        keyOfTask.erase(found);
    }
};

TVOVirtualScheduler::TVOVirtualScheduler() : state_(std::make_shared<State>()) {}

TVOVirtualScheduler::~TVOVirtualScheduler() = default;

TVOScheduledTask TVOVirtualScheduler::after(Duration delay, std::function<void()> task) {
    const uint64_t id = state_->nextSequence;
    state_->insert(
        state_->now + std::max(delay, Duration::zero()),
        {id, Duration::zero(), std::make_shared<std::function<void()>>(std::move(task))});
    std::weak_ptr<State> weak = state_;
    return TVOScheduledTask([weak, id] {
        if (auto state = weak.lock()) state->remove(id);
    });
}

TVOScheduledTask TVOVirtualScheduler::every(Duration interval, std::function<void()> task,
                                            bool startNow) {
    // A zero interval would spin for ever inside advance().
    interval = std::max(interval, Duration(1));
    const uint64_t id = state_->nextSequence;
    state_->insert(startNow ? state_->now : state_->now + interval,
                   {id, interval, std::make_shared<std::function<void()>>(std::move(task))});
    std::weak_ptr<State> weak = state_;
    return TVOScheduledTask([weak, id] {
        if (auto state = weak.lock()) state->remove(id);
    });
}

TVOScheduler::Clock::time_point TVOVirtualScheduler::now() const {
    return state_->now;
}

void TVOVirtualScheduler::advance(Duration step) {
    // Held here so that a task which destroys this scheduler cannot pull the state away.
    std::shared_ptr<State> state = state_;
    const Clock::time_point end = state->now + std::max(step, Duration::zero());
    while (!state->queue.empty() && state->queue.begin()->first.first <= end) {
        auto first = state->queue.begin();
        State::Entry entry = first->second;
        state->now = first->first.first;
        state->keyOfTask.erase(entry.id);
        state->queue.erase(first);
        // A repeating task is back in the queue before it runs, so it may cancel itself.
        if (entry.interval > Duration::zero()) state->insert(state->now + entry.interval, entry);
        auto task = entry.task;
        (*task)();
    }
    state->now = end;
}

std::size_t TVOVirtualScheduler::pendingCount() const {
    return state_->queue.size();
}

TVOScheduler::Duration TVOVirtualScheduler::timeUntilNext() const {
    if (state_->queue.empty()) return Duration::max();
    return std::chrono::duration_cast<Duration>(state_->queue.begin()->first.first - state_->now);
}
