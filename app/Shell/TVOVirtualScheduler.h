// A scheduler on a virtual clock, for tests: nothing runs until the test advances time, and
// then every task that falls due runs in order of its time (ties in order of scheduling),
// on the calling thread. Not thread-safe: use it from the test's thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "app/Shell/TVOScheduler.h"

class TVOVirtualScheduler : public TVOScheduler {
  public:
    TVOVirtualScheduler();
    ~TVOVirtualScheduler() override;

    TVOScheduledTask after(Duration delay, std::function<void()> task) override;
    TVOScheduledTask every(Duration interval, std::function<void()> task,
                           bool startNow = false) override;
    Clock::time_point now() const override;

    // Moves the clock forward by `step`, running what falls due on the way; the clock
    // reads each task's own time while it runs.
    void advance(Duration step);
    // Runs what is due now (tasks scheduled with startNow, zero delays) without moving on.
    void runDue() { advance(Duration::zero()); }
    // Tasks waiting to run (one-shot and repeating).
    std::size_t pendingCount() const;
    // Time until the next task is due; Duration::max() when none waits.
    Duration timeUntilNext() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};
