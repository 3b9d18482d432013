// Stands in for dispatch groups and dispatch semaphores.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"

namespace platform {

class DispatchGroup {
  public:
    void enter();
    void leave();
    void async(const std::shared_ptr<DispatchQueue>& queue, Task task);
    // Waits until every entered task has left; answers false on time-out.
    bool wait(std::chrono::nanoseconds timeout = std::chrono::nanoseconds::max());
    // Runs `task` on `queue` once the group is empty (at once if it already is).
    void notify(const std::shared_ptr<DispatchQueue>& queue, Task task);

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    long count_ = 0;
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, Task>> notify_;
};

class DispatchSemaphore {
  public:
    explicit DispatchSemaphore(long value = 0) : value_(value) {}
    void signal();
    // Answers true when a unit was taken, false on time-out.
    bool wait(std::chrono::nanoseconds timeout = std::chrono::nanoseconds::max());

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    long value_;
};

}  // namespace platform
