/*
 * Counts work that has entered a group, and units of a semaphore, and blocks callers until the
 * count allows them on. Each type guards one number with a mutex and signals changes through a
 * condition variable. In a group, the leave() that brings the count to zero wakes the blocked
 * waiters and queues the tasks that notify() had stored.
 */
#include "platform/dispatch/DispatchGroup.h"

namespace platform {

void DispatchGroup::enter() {
    std::lock_guard lock(mutex_);
    ++count_;
}

void DispatchGroup::leave() {
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, Task>> ready;
    {
        std::lock_guard lock(mutex_);
        PLATFORM_ASSERT(count_ > 0, "unbalanced DispatchGroup::leave");
        if (--count_ > 0) return;
        ready.swap(notify_);
        cv_.notify_all();
    }
    // Runs from a local list after the unlock, so no queue's lock is taken while the group's is
    // held.
    for (auto& [queue, task] : ready) queue->async(std::move(task));
}

void DispatchGroup::async(const std::shared_ptr<DispatchQueue>& queue, Task task) {
    // Entered before the task is queued, so that a wait() right after this call already counts it.
    enter();
    queue->async([this, task = std::move(task)] {
        task();
        leave();
    });
}

bool DispatchGroup::wait(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    if (timeout == std::chrono::nanoseconds::max()) {
        cv_.wait(lock, [this] { return count_ == 0; });
        return true;
    }
    return cv_.wait_for(lock, timeout, [this] { return count_ == 0; });
}

void DispatchGroup::notify(const std::shared_ptr<DispatchQueue>& queue, Task task) {
    {
        std::lock_guard lock(mutex_);
        if (count_ > 0) {
            notify_.emplace_back(queue, std::move(task));
            return;
        }
    }
    queue->async(std::move(task));
}

void DispatchSemaphore::signal() {
    {
        std::lock_guard lock(mutex_);
        ++value_;
    }
    cv_.notify_one();
}

bool DispatchSemaphore::wait(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    auto available = [this] { return value_ > 0; };
    if (timeout == std::chrono::nanoseconds::max())
        cv_.wait(lock, available);
    else if (!cv_.wait_for(lock, timeout, available))
        return false;
    --value_;
    return true;
}

}  // namespace platform
