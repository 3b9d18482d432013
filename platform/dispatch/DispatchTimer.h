// Stands in for dispatch timer sources: a handler run on a queue once at a monotonic delay
// or a wall-clock instant, or repeatedly on the monotonic clock. A timer starts suspended;
// resume() starts it, suspend()/resume() nest, cancel() is final. A fire that falls due
// while suspended runs once on resume. Fires never overlap: a due fire while the handler
// still runs is coalesced. A deadline that no longer holds (rescheduled, suspended,
// cancelled, or the timer dropped) leaves the timer thread at once rather than at its time.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "platform/dispatch/DispatchQueue.h"

namespace platform {

class DispatchTimer : public std::enable_shared_from_this<DispatchTimer> {
  public:
    static std::shared_ptr<DispatchTimer> create(std::shared_ptr<DispatchQueue> queue,
                                                 Task handler);
    ~DispatchTimer();

    void scheduleOnce(std::chrono::nanoseconds delay);
    void scheduleOnceAt(std::chrono::system_clock::time_point when);
    void scheduleRepeating(std::chrono::nanoseconds interval);
    void scheduleRepeating(std::chrono::nanoseconds interval, std::chrono::nanoseconds firstDelay);

    void resume();
    void suspend();
    void cancel();
    bool isCancelled() const;
    void setCancelHandler(Task handler);

  private:
    DispatchTimer(std::shared_ptr<DispatchQueue> queue, Task handler);
    void arm(std::unique_lock<std::mutex>& lock);
    // Under the lock: takes the pending deadline back from the timer thread.
    void unregister();
    void due(uint64_t generation);
    void fire();

    friend class TimerThread;
    mutable std::mutex mutex_;
    std::shared_ptr<DispatchQueue> queue_;
    Task handler_;
    Task cancelHandler_;
    enum class Mode { None, Once, OnceWall, Repeating } mode_ = Mode::None;
    std::chrono::steady_clock::time_point deadline_{};
    std::chrono::system_clock::time_point wallDeadline_{};
    std::chrono::nanoseconds interval_{0};
    int suspendCount_ = 1;
    bool cancelled_ = false;
    bool firePending_ = false;  // due while suspended, or queued on the target queue
    bool inFlight_ = false;
    uint64_t generation_ = 0;
    // The timer thread's entry for the next deadline (0: none).
    uint64_t registration_ = 0;
    bool registrationIsWall_ = false;
    std::chrono::steady_clock::time_point registeredAt_{};
    std::chrono::system_clock::time_point registeredAtWall_{};
};

// Runs `task` on the timer thread's schedule; used by asyncAfter.
void scheduleAfter(std::chrono::nanoseconds delay, std::function<void()> task);

// How many delayed calls and timer deadlines the timer thread holds (for tests).
size_t pendingTimerEntries();

}  // namespace platform
