#include "platform/dispatch/DispatchTimer.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

namespace platform {

// One thread for every delayed call and timer of the process.
class TimerThread {
  public:
    using SteadyTime = std::chrono::steady_clock::time_point;
    using WallTime = std::chrono::system_clock::time_point;

    static TimerThread& instance() {
        static auto* thread = new TimerThread;  // never destroyed; see WorkerPool
        return *thread;
    }

    // Each entry is known by its time and a sequence number (never 0), which cancel()
    // takes.
    uint64_t at(SteadyTime when, std::function<void()> task) {
        std::lock_guard lock(mutex_);
        const uint64_t sequence = ++sequence_;
        auto entry = steady_.emplace(std::make_pair(when, sequence), std::move(task)).first;
        // The thread sleeps until its earliest entry: only a new earliest one needs it awake
        // (many delayed calls come in bursts, each a little later than the one before).
        if (entry == steady_.begin()) cv_.notify_one();
        return sequence;
    }

    uint64_t atWall(WallTime when, std::function<void()> task) {
        std::lock_guard lock(mutex_);
        const uint64_t sequence = ++sequence_;
        auto entry = wall_.emplace(std::make_pair(when, sequence), std::move(task)).first;
        if (entry == wall_.begin()) cv_.notify_one();
        return sequence;
    }

    // Drops an entry that has not run; its task goes with it, on the calling thread.
    void cancel(SteadyTime when, uint64_t sequence) {
        std::function<void()> task;
        std::lock_guard lock(mutex_);
        auto entry = steady_.find(std::make_pair(when, sequence));
        if (entry == steady_.end()) return;
        task = std::move(entry->second);
        steady_.erase(entry);
    }

    void cancelWall(WallTime when, uint64_t sequence) {
        std::function<void()> task;
        std::lock_guard lock(mutex_);
        auto entry = wall_.find(std::make_pair(when, sequence));
        if (entry == wall_.end()) return;
        task = std::move(entry->second);
        wall_.erase(entry);
    }

    size_t pending() {
        std::lock_guard lock(mutex_);
        return steady_.size() + wall_.size();
    }

  private:
    template <class Time>
    using Entries = std::map<std::pair<Time, uint64_t>, std::function<void()>>;

    // Entries fall due at the end of the millisecond that holds their time, never before
    // it, each in its order: calls set for nearly the same moment (the tiles of one screen
    // update, each a few microseconds after the last) run in one wake-up of this thread,
    // not one each.
    static SteadyTime coalesced(SteadyTime when) {
        return std::chrono::ceil<std::chrono::milliseconds>(when);
    }

    TimerThread() {
        std::thread([this] { run(); }).detach();
    }

    void run() {
        pthread_setname_np(pthread_self(), "timers");
        std::unique_lock lock(mutex_);
        for (;;) {
            std::vector<std::function<void()>> due;
            auto now = std::chrono::steady_clock::now();
            auto wallNow = std::chrono::system_clock::now();
            while (!steady_.empty() && steady_.begin()->first.first <= now) {
                due.push_back(std::move(steady_.begin()->second));
                steady_.erase(steady_.begin());
            }
            while (!wall_.empty() && wall_.begin()->first.first <= wallNow) {
                due.push_back(std::move(wall_.begin()->second));
                wall_.erase(wall_.begin());
            }
            if (!due.empty()) {
                lock.unlock();
                for (auto& task : due) task();
                due.clear();
                lock.lock();
                continue;
            }
            auto wake = now + std::chrono::hours(1);
            if (!steady_.empty()) wake = std::min(wake, coalesced(steady_.begin()->first.first));
            // Wall-clock deadlines are re-read often, in case the clock is set.
            if (!wall_.empty())
                wake = std::min(
                    wake, now + std::min<std::chrono::system_clock::duration>(
                                    std::chrono::seconds(1), wall_.begin()->first.first - wallNow));
            cv_.wait_until(lock, wake);
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    Entries<SteadyTime> steady_;
    Entries<WallTime> wall_;
    uint64_t sequence_ = 0;
};

void scheduleAfter(std::chrono::nanoseconds delay, std::function<void()> task) {
    TimerThread::instance().at(std::chrono::steady_clock::now() + delay, std::move(task));
}

size_t pendingTimerEntries() {
    return TimerThread::instance().pending();
}

std::shared_ptr<DispatchTimer> DispatchTimer::create(std::shared_ptr<DispatchQueue> queue,
                                                     Task handler) {
    return std::shared_ptr<DispatchTimer>(new DispatchTimer(std::move(queue), std::move(handler)));
}

DispatchTimer::DispatchTimer(std::shared_ptr<DispatchQueue> queue, Task handler)
    : queue_(std::move(queue)), handler_(std::move(handler)) {}

DispatchTimer::~DispatchTimer() {
    std::lock_guard lock(mutex_);
    unregister();
}

void DispatchTimer::scheduleOnce(std::chrono::nanoseconds delay) {
    std::unique_lock lock(mutex_);
    mode_ = Mode::Once;
    deadline_ = std::chrono::steady_clock::now() + delay;
    firePending_ = false;
    arm(lock);
}

void DispatchTimer::scheduleOnceAt(std::chrono::system_clock::time_point when) {
    std::unique_lock lock(mutex_);
    mode_ = Mode::OnceWall;
    wallDeadline_ = when;
    firePending_ = false;
    arm(lock);
}

void DispatchTimer::scheduleRepeating(std::chrono::nanoseconds interval) {
    scheduleRepeating(interval, interval);
}

void DispatchTimer::scheduleRepeating(std::chrono::nanoseconds interval,
                                      std::chrono::nanoseconds firstDelay) {
    std::unique_lock lock(mutex_);
    mode_ = Mode::Repeating;
    interval_ = std::max(interval, std::chrono::nanoseconds(std::chrono::microseconds(100)));
    deadline_ = std::chrono::steady_clock::now() + firstDelay;
    firePending_ = false;
    arm(lock);
}

// Under the lock: registers the next deadline with the timer thread. Earlier
// registrations go stale through the generation number.
void DispatchTimer::arm(std::unique_lock<std::mutex>&) {
    unregister();
    uint64_t generation = ++generation_;
    if (cancelled_ || suspendCount_ > 0 || mode_ == Mode::None) return;
    std::weak_ptr<DispatchTimer> weak = weak_from_this();
    auto callback = [weak, generation] {
        if (auto self = weak.lock()) self->due(generation);
    };
    registrationIsWall_ = mode_ == Mode::OnceWall;
    if (registrationIsWall_) {
        registeredAtWall_ = wallDeadline_;
        registration_ = TimerThread::instance().atWall(wallDeadline_, std::move(callback));
    } else {
        registeredAt_ = deadline_;
        registration_ = TimerThread::instance().at(deadline_, std::move(callback));
    }
}

void DispatchTimer::unregister() {
    if (registration_ == 0) return;
    if (registrationIsWall_)
        TimerThread::instance().cancelWall(registeredAtWall_, registration_);
    else
        TimerThread::instance().cancel(registeredAt_, registration_);
    registration_ = 0;
}

void DispatchTimer::due(uint64_t generation) {
    std::unique_lock lock(mutex_);
    if (generation != generation_ || cancelled_) return;
    registration_ = 0;  // the timer thread has let go of it
    if (mode_ == Mode::Repeating) {
        auto now = std::chrono::steady_clock::now();
        // Missed intervals coalesce into one fire; the schedule keeps its phase.
        do deadline_ += interval_;
        while (deadline_ <= now);
        arm(lock);
    } else {
        mode_ = Mode::None;
    }
    if (suspendCount_ > 0 || inFlight_) {
        firePending_ = true;
        return;
    }
    inFlight_ = true;
    lock.unlock();
    fire();
}

void DispatchTimer::fire() {
    auto self = shared_from_this();
    queue_->async([self] {
        Task handler;
        {
            std::lock_guard lock(self->mutex_);
            if (self->cancelled_) {
                self->inFlight_ = false;
                return;
            }
            handler = self->handler_;
        }
        if (handler) handler();
        std::unique_lock lock(self->mutex_);
        self->inFlight_ = false;
        if (self->firePending_ && self->suspendCount_ == 0 && !self->cancelled_) {
            self->firePending_ = false;
            self->inFlight_ = true;
            lock.unlock();
            self->fire();
        }
    });
}

void DispatchTimer::resume() {
    std::unique_lock lock(mutex_);
    if (cancelled_ || suspendCount_ == 0) return;
    if (--suspendCount_ > 0) return;
    if (firePending_ && !inFlight_) {
        firePending_ = false;
        inFlight_ = true;
        arm(lock);
        lock.unlock();
        fire();
        return;
    }
    arm(lock);
}

void DispatchTimer::suspend() {
    std::unique_lock lock(mutex_);
    if (cancelled_) return;
    ++suspendCount_;
    ++generation_;
    unregister();
}

void DispatchTimer::cancel() {
    Task cancelHandler;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        ++generation_;
        unregister();
        cancelHandler = std::move(cancelHandler_);
    }
    if (cancelHandler) queue_->async(std::move(cancelHandler));
}

bool DispatchTimer::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void DispatchTimer::setCancelHandler(Task handler) {
    std::lock_guard lock(mutex_);
    cancelHandler_ = std::move(handler);
}

}  // namespace platform
