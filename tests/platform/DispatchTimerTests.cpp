/*
 * Checks DispatchTimer against the real clock. A typical test creates a timer on a serial queue,
 * schedules it, calls resume(), then sleeps or waits on a promise and compares what the handler
 * recorded with the expected times. Handlers run apart from the test thread, so their records sit
 * behind a mutex, an atomic or a promise, and are declared ahead of the timers that refer to them.
 * Two tests look at the timer thread itself instead of fire times alone: one counts its pending
 * entries, the other how often it went to sleep.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchTimer.h"
#include "tests/support/PeerReadyLimit.h"
#include "tests/support/ThreadsNamed.h"

using namespace platform;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Records the instants at which a timer fired.
struct FireLog {
    // Guards times: add() runs on the timer's queue while the test thread reads, and a push_back
    // may move the vector's storage under a reader.
    std::mutex mutex;
    std::vector<Clock::time_point> times;
    void add() {
        std::lock_guard lock(mutex);
        times.push_back(Clock::now());
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return times.size();
    }
    // Hands out a copy made under the lock. vector::at throws for a fire that was never logged, so
    // callers check count() first.
    Clock::time_point at(size_t i) {
        std::lock_guard lock(mutex);
        return times.at(i);
    }
};

// Slack for the delay between a deadline and the handler's run. It is half of the 100 ms period
// used below, so the strict windows around neighbouring fires, such as 50 to 150 ms and 150 to 250
// ms, do not overlap.
constexpr auto kTolerance = 50ms;

}  // namespace

TEST(DispatchTimer, OneShotFiresOnceAtItsDelay) {
    FireLog log;
    // The log is declared before the timer and so destroyed after it, which keeps the handler's
    // reference valid for as long as the timer exists.
    auto timer = DispatchTimer::create(DispatchQueue::serial("test.timer"), [&] { log.add(); });
    auto start = Clock::now();
    timer->scheduleOnce(200ms);
    timer->resume();
    // Goes on 250 ms past the deadline: a timer that wrongly repeated every 200 ms would log a
    // second fire at 400 ms and fail the count.
    std::this_thread::sleep_for(450ms);
    ASSERT_EQ(log.count(), 1u);
    auto late = log.at(0) - (start + 200ms);
    // start was read before scheduleOnce(), so the real deadline is no earlier than start + 200 ms
    // and a negative value means an early fire.
    EXPECT_GE(late, 0ms);
    EXPECT_LT(late, kTolerance);
}

TEST(DispatchTimer, WallClockOneShotFiresAtTheInstant) {
    FireLog log;
    auto timer = DispatchTimer::create(DispatchQueue::serial("test.wall"), [&] { log.add(); });
    auto start = Clock::now();
    // The deadline is on the system clock but the fire is logged on the steady clock. The two are
    // read at slightly different moments and can drift apart, so the check below allows an offset
    // either way.
    timer->scheduleOnceAt(std::chrono::system_clock::now() + 150ms);
    timer->resume();
    std::this_thread::sleep_for(400ms);
    ASSERT_EQ(log.count(), 1u);
    auto offset = log.at(0) - (start + 150ms);
    EXPECT_GT(offset, -kTolerance);
    EXPECT_LT(offset, kTolerance);
}

TEST(DispatchTimer, RepeatingKeepsItsPeriod) {
    FireLog log;
    auto timer = DispatchTimer::create(DispatchQueue::serial("test.repeat"), [&] { log.add(); });
    auto start = Clock::now();
    timer->scheduleRepeating(100ms);
    timer->resume();
    std::this_thread::sleep_for(550ms);
    timer->cancel();
    // Fires are due at 100, 200, 300, 400 and 500 ms, which leaves the fifth one 50 ms before the
    // cancel.
    ASSERT_GE(log.count(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        // Measured from start and not from the fire before, so small delays must not add up: 15 ms
        // of drift per period would be 75 ms at the fifth fire and fail.
        auto offset = log.at(i) - (start + 100ms * static_cast<int>(i + 1));
        EXPECT_GT(offset, -kTolerance) << "fire " << i;
        EXPECT_LT(offset, kTolerance) << "fire " << i;
    }
}

TEST(DispatchTimer, StartsSuspendedAndSuspendHoldsFires) {
    FireLog log;
    auto timer = DispatchTimer::create(DispatchQueue::serial("test.suspend"), [&] { log.add(); });
    timer->scheduleRepeating(30ms);
    // Three 30 ms periods pass here, so a timer that started by itself would have logged
    // something.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log.count(), 0u) << "a new timer waits for resume()";

    timer->resume();
    std::this_thread::sleep_for(100ms);
    timer->suspend();
    auto suspendedAt = Clock::now();
    std::this_thread::sleep_for(200ms);
    auto resumedAt = Clock::now();
    timer->resume();
    std::this_thread::sleep_for(kTolerance);
    timer->cancel();

    size_t beforeSuspend = 0, whileSuspended = 0, afterResume = 0;
    for (size_t i = 0; i < log.count(); ++i) {
        auto at = log.at(i);
        // A fire already on its way when suspend() was called may still land just after.
        if (at < suspendedAt + 20ms)
            ++beforeSuspend;
        else if (at < resumedAt)
            ++whileSuspended;
        else
            ++afterResume;
    }
    // 100 ms of running holds three 30 ms periods; asking for two leaves room for a slow start.
    EXPECT_GE(beforeSuspend, 2u);
    EXPECT_EQ(whileSuspended, 0u) << "no fires while suspended";
    EXPECT_GE(afterResume, 1u) << "missed fires run once on resume";
    // The 200 ms pause spans six periods. Replayed one by one they would break this bound;
    // coalesced, they give one fire on resume, plus the one or two that fit into the 50 ms after
    // it.
    EXPECT_LE(afterResume, 3u) << "missed fires coalesce";
}

TEST(DispatchTimer, CancelStopsForGoodAndRunsTheCancelHandler) {
    FireLog log;
    std::promise<void> cancelled;
    auto timer = DispatchTimer::create(DispatchQueue::serial("test.cancel"), [&] { log.add(); });
    // A promise takes one value, so a cancel handler that ran twice would throw std::future_error.
    timer->setCancelHandler([&] { cancelled.set_value(); });
    timer->scheduleRepeating(20ms);
    timer->resume();
    std::this_thread::sleep_for(70ms);
    timer->cancel();
    EXPECT_EQ(cancelled.get_future().wait_for(testsupport::kPeerReadyLimit),
              std::future_status::ready);
    // Gives a handler already under way time to log before the count is taken as the baseline.
    std::this_thread::sleep_for(10ms);
    size_t atCancel = log.count();
    // Neither call may revive a cancelled timer. The new 1 ms deadline gets 100 ms in which to
    // show itself.
    timer->resume();
    timer->scheduleOnce(1ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log.count(), atCancel);
    EXPECT_TRUE(timer->isCancelled());
}

TEST(DispatchTimer, RescheduleReplacesThePendingDeadline) {
    FireLog log;
    auto timer = DispatchTimer::create(DispatchQueue::serial("test.resched"), [&] { log.add(); });
    auto start = Clock::now();
    timer->scheduleOnce(50ms);
    timer->resume();
    // Set while the 50 ms deadline is still pending. If that one survived, there would be two
    // fires, or a first fire earlier than 200 ms.
    timer->scheduleOnce(200ms);
    std::this_thread::sleep_for(350ms);
    ASSERT_EQ(log.count(), 1u);
    EXPECT_GE(log.at(0) - start, 200ms);
}

TEST(DispatchTimer, DroppingTheTimerStopsIt) {
    // Declared outside the block, because a handler under way when the timer is dropped may still
    // count up afterwards.
    std::atomic<int> fires{0};
    {
        auto timer = DispatchTimer::create(DispatchQueue::serial("test.drop"), [&] { fires++; });
        timer->scheduleRepeating(10ms);
        timer->resume();
        std::this_thread::sleep_for(35ms);
    }
    // Lets such a late handler finish, so that the baseline read next is final.
    std::this_thread::sleep_for(20ms);
    int atDrop = fires.load();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(fires.load(), atDrop);
}

// A deadline that no longer holds leaves the timer thread at once: a timer rescheduled
// again and again, or cancelled long before its time, holds no memory there.
TEST(DispatchTimer, ADeadlineThatNoLongerHoldsLeavesTheTimerThread) {
    auto timer = DispatchTimer::create(DispatchQueue::serial("test.entries"), [] {});
    // change is the expected difference in pendingTimerEntries() across the action. The steps
    // build on one another, so their order matters, and the deadlines lie an hour or more ahead so
    // that no fire alters the count.
    struct Step {
        const char* what;
        std::function<void()> action;
        int change;
    };
    const Step steps[] = {
        {"scheduled and resumed", [&] { timer->scheduleOnce(1h), timer->resume(); }, +1},
        {"rescheduled", [&] { timer->scheduleOnce(2h); }, 0},
        {"made repeating", [&] { timer->scheduleRepeating(1h); }, 0},
        {"suspended", [&] { timer->suspend(); }, -1},
        {"resumed", [&] { timer->resume(); }, +1},
        {"cancelled", [&] { timer->cancel(); }, -1},
        {"a second one scheduled at a wall-clock instant",
         [&] {
             // The assignment lets go of the first timer, whose entry went with cancel(), so the
             // new timer accounts for the whole change of +1.
             timer = DispatchTimer::create(DispatchQueue::serial("test.entries"), [] {});
             timer->scheduleOnceAt(std::chrono::system_clock::now() + 1h);
             timer->resume();
         },
         +1},
        {"dropped", [&] { timer.reset(); }, -1},
    };
    for (const auto& step : steps) {
        const size_t before = pendingTimerEntries();
        step.action();
        // Cast before subtracting: in size_t a count falling from 1 to 0 would wrap to a huge
        // number instead of giving -1.
        EXPECT_EQ(int(pendingTimerEntries()) - int(before), step.change) << step.what;
    }
}

// Deadlines added late and early, around one the timer thread already sleeps towards: each
// fires at its time, never early, and in deadline order.
TEST(DispatchTimer, DeadlinesAddedInAnyOrderFireInOrderAtTheirTimes) {
    struct Fire {
        int index;
        Clock::time_point due, at;
    };
    std::mutex mutex;
    std::vector<Fire> fires;
    std::promise<void> all;
    // Unsorted on purpose: 300 ms goes in behind the waiting 150 ms, while 50 ms goes in ahead of
    // everything.
    const std::vector<std::chrono::milliseconds> delays = {150ms, 300ms, 200ms, 50ms, 250ms, 100ms};
    std::vector<std::shared_ptr<DispatchTimer>> timers;
    const auto start = Clock::now();
    for (size_t i = 0; i < delays.size(); ++i) {
        const auto due = start + delays[i];
        // i and due are captured by value because they end with the loop pass; the rest outlives
        // the timers.
        auto timer = DispatchTimer::create(DispatchQueue::serial("test.timer"), [&, i, due] {
            std::lock_guard lock(mutex);
            fires.push_back({int(i), due, Clock::now()});
            if (fires.size() == delays.size()) all.set_value();
        });
        // The delay is worked out anew from the absolute due time, so the time spent setting up
        // earlier timers does not shift this one.
        timer->scheduleOnce(due - Clock::now());
        timer->resume();
        timers.push_back(timer);
        // Lets the timer thread fall asleep towards the earliest deadline so far, so the next one
        // reaches a sleeping thread. The 50 ms timer is the fourth, set about 15 ms in, and so is
        // still ahead of its time.
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(all.get_future().wait_for(testsupport::kPeerReadyLimit), std::future_status::ready);
    std::lock_guard lock(mutex);
    for (size_t i = 0; i < fires.size(); ++i) {
        EXPECT_GE(fires[i].at, fires[i].due) << "timer " << fires[i].index;
        EXPECT_LT(fires[i].at - fires[i].due, kTolerance) << "timer " << fires[i].index;
        // fires is in the order the handlers ran, so the due times must rise strictly from 50 ms
        // to 300 ms.
        if (i > 0) EXPECT_LT(fires[i - 1].due, fires[i].due);
    }
}

namespace {

// The times the process's timer thread has gone to sleep so far, or -1 when it is not found.
long timerThreadSleeps() {
    for (const auto& task : testsupport::threadsNamed("timers")) {
        std::ifstream status(task / "status");
        // Looks for the kernel's count of the times the thread gave up the processor by itself, as
        // it does on blocking. The match is at the start of the line, which keeps the
        // nonvoluntary_ctxt_switches line out; stol skips the blank after the colon.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                return std::stol(line.substr(line.find(':') + 1));
    }
    return -1;
}

}  // namespace

// The tiles of one screen update set their displays for nearly the same moment, each a
// little after the last: the timer thread wakes once for all of them, not once each (the
// kernel itself lets a sleeper's wake-up slip by 50 µs, so these lie further apart), and
// each still fires at or after its time, in order.
TEST(DispatchTimer, DeadlinesWithinOneMillisecondFireInOneWakeUp) {
    // A timer fired beforehand makes sure the timer thread is running, so its counter can be read
    // as a baseline.
    std::promise<void> warm;
    auto first =
        DispatchTimer::create(DispatchQueue::serial("test.timer"), [&] { warm.set_value(); });
    first->scheduleOnce(1ms);
    first->resume();
    ASSERT_EQ(warm.get_future().wait_for(testsupport::kPeerReadyLimit), std::future_status::ready);
    std::this_thread::sleep_for(10ms);  // the timer thread back asleep after it
    const long before = timerThreadSleeps();
    ASSERT_GE(before, 0) << "no timer thread";

    constexpr int kCount = 6;
    // From the start of a millisecond well ahead, every 160 µs.
    const auto since = (Clock::now() + 50ms).time_since_epoch();
    // Rounds down to a whole millisecond, then adds 1 ms and 20 µs: 73.4 ms becomes 74.02 ms. The
    // six deadlines then run from 74.02 to 74.82 ms, inside one millisecond.
    const auto start = Clock::time_point(since - since % 1ms + 1ms + 20us);
    std::mutex mutex;
    std::vector<std::pair<int, Clock::time_point>> fires;
    std::promise<void> all;
    std::vector<std::shared_ptr<DispatchTimer>> timers;
    // One serial queue for all the timers, so the handlers run one after another; on separate
    // queues the order of the log would not be certain.
    auto queue = DispatchQueue::serial("test.timer");
    for (int i = 0; i < kCount; ++i) {
        auto timer = DispatchTimer::create(queue, [&, i] {
            std::lock_guard lock(mutex);
            fires.emplace_back(i, Clock::now());
            if (fires.size() == kCount) all.set_value();
        });
        timer->scheduleOnce(start + i * 160us - Clock::now());
        timer->resume();
        timers.push_back(timer);
    }
    // Once the first deadline has passed during set-up, the number of wake-ups no longer says
    // anything about grouping.
    ASSERT_LT(Clock::now(), start) << "too slow to set the timers up in time";
    ASSERT_EQ(all.get_future().wait_for(testsupport::kPeerReadyLimit), std::future_status::ready);
    // One wake-up for the first timer set, one for all of them, and one to spare.
    EXPECT_LE(timerThreadSleeps() - before, 3);
    std::lock_guard lock(mutex);
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(fires[i].first, i);
        EXPECT_GE(fires[i].second, start + i * 160us) << "timer " << i;
    }
}
