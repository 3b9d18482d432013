// The harnesses' main queue: the fuzzing thread runs it by hand (installed as the main
// dispatcher on first use), so the session's and the renderer's main-queue work happens
// within the input that caused it.
//
// Its waits are short and wake as soon as work is posted: a harness waits for other
// threads many times per input, and the library's ManualDispatcher re-checks a condition
// only every 5 ms, which alone would cap a harness at a few hundred inputs a second.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/dispatch/MainDispatcher.h"

namespace fuzz {

class FuzzMainQueue : public platform::MainDispatcher {
  public:
    void post(std::function<void()> work) override;
    bool isDispatchThread() const override;

    // Runs what is pending now (and what that posts); answers how many items ran.
    size_t runPending();
    // Runs posted work until `done` holds or `timeout` passes; answers `done()`. `done` is
    // checked after every wake-up and at least every `poll`.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                  std::chrono::microseconds poll = std::chrono::microseconds(100));
    // Waits until work is posted, wake() is called or `timeout` passes (without running
    // anything).
    void waitForWork(std::chrono::microseconds timeout);
    // Ends a wait without giving the main queue work.
    void wake();

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> work_;
    std::thread::id runner_;
    bool woken_ = false;
};

// The process's one main queue; also makes the library's log quiet (FUZZ_LOG=1 keeps it)
// and the fuzzing thread's short sleeps short (no timer slack).
FuzzMainQueue& fuzzMainQueue();

}  // namespace fuzz
