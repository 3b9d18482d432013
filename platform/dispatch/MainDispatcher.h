// Drives the main queue. The process has one main queue ("com.apple.main-thread"); what
// runs it is pluggable: a thread of its own by default (command-line tools), a manual pump
// in tests, the Qt event loop in the application (platform/qt). Install the dispatcher
// first thing in main(), before any queue work starts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

class MainDispatcher {
  public:
    virtual ~MainDispatcher() = default;
    // Runs `work` later on the main thread, in FIFO order; never inline.
    virtual void post(std::function<void()> work) = 0;
    // True on the thread that runs posted work.
    virtual bool isDispatchThread() const = 0;
};

void installMainDispatcher(std::shared_ptr<MainDispatcher> dispatcher);
std::shared_ptr<MainDispatcher> mainDispatcher();

// Owns one thread that runs posted work in order.
class ThreadDispatcher : public MainDispatcher {
  public:
    ThreadDispatcher();
    ~ThreadDispatcher() override;
    void post(std::function<void()> work) override;
    bool isDispatchThread() const override;

  private:
    void run();
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> work_;
    bool stopping_ = false;
    std::thread thread_;
};

// Runs posted work only when the test asks; the asking thread is the main thread.
class ManualDispatcher : public MainDispatcher {
  public:
    void post(std::function<void()> work) override;
    bool isDispatchThread() const override;

    // Runs what is pending now (and what that posts); answers how many items ran.
    size_t runPending();
    // Runs posted work as it arrives for `duration`.
    void runFor(std::chrono::milliseconds duration);
    // Runs posted work until `done` holds or `timeout` passes; answers `done()`.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  private:
    bool runOne(std::unique_lock<std::mutex>& lock);
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> work_;
    std::thread::id runner_;
};

}  // namespace platform
