// Fixed delays of the windows and controllers (debounces, hints, retries, animation steps),
// behind one small port so that tests run them on a virtual clock.
//
// Every scheduler runs its tasks on the thread that owns it, the GUI thread in the
// application. A task runs only while its TVOScheduledTask handle lives and has not been
// cancelled: dropping the handle cancels it, so an object that owns its handles can never
// be called after its destruction.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

class TVOScheduledTask;

class TVOScheduler {
  public:
    using Clock = std::chrono::steady_clock;
    using Duration = std::chrono::milliseconds;

    virtual ~TVOScheduler() = default;

    // Runs `task` once, `delay` from now.
    [[nodiscard]] virtual TVOScheduledTask after(Duration delay, std::function<void()> task) = 0;
    // Runs `task` every `interval`; the first run is one interval from now, or at once
    // (on the next turn of the event loop, never inside this call) when `startNow` is set.
    [[nodiscard]] virtual TVOScheduledTask every(Duration interval, std::function<void()> task,
                                                 bool startNow = false) = 0;
    // The scheduler's idea of the present: the monotonic clock, or the virtual one.
    virtual Clock::time_point now() const = 0;

    // The scheduler the windows use unless they are given another: a QTimer scheduler on
    // the GUI thread, or whatever a test installed.
    static TVOScheduler& standard();
    // Installs `scheduler` as standard() (nullptr restores the QTimer one). The caller keeps
    // it alive while installed.
    static void setStandard(TVOScheduler* scheduler);
};

// The handle of one scheduled task; move-only. Destroying it cancels the task.
class TVOScheduledTask {
  public:
    TVOScheduledTask() = default;
    explicit TVOScheduledTask(std::function<void()> cancel);
    TVOScheduledTask(TVOScheduledTask&& other) noexcept;
    TVOScheduledTask& operator=(TVOScheduledTask&& other) noexcept;
    TVOScheduledTask(const TVOScheduledTask&) = delete;
    TVOScheduledTask& operator=(const TVOScheduledTask&) = delete;
    ~TVOScheduledTask();

    // Stops the task; safe to call twice, from inside the task, or after the scheduler went.
    void cancel();
    // Whether this handle still holds a task (a one-shot task that ran still counts until
    // cancel(); use it as "was something scheduled").
    bool isScheduled() const { return static_cast<bool>(cancel_); }

  private:
    std::function<void()> cancel_;
};
