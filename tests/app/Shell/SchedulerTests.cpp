// The scheduler port: the virtual clock runs what falls due in time order and nothing that
// was cancelled; the QTimer scheduler does the same on the event loop.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <string>
#include <vector>

#include "app/Shell/TVOQtScheduler.h"
#include "app/Shell/TVOVirtualScheduler.h"

using namespace std::chrono_literals;

// Exercises the scheduler through the handles it returns: a task lives as long as its
// TVOScheduledTask, and cancelling, dropping or overwriting the handle takes it off the schedule.
// The virtual scheduler moves only when a test calls advance or runDue, so its tests can check
// exact times without waiting. The Qt scheduler depends on real time and on the event loop, so its
// tests turn the loop until a condition holds and check only what does not depend on speed.
TEST(VirtualScheduler, RunsTasksInOrderOfTheirTimeAndOnlyWhenDue) {
    TVOVirtualScheduler scheduler;
    std::vector<std::string> ran;
    // The handles are kept in variables although nothing reads them, because a dropped handle
    // would cancel its task.
    auto late = scheduler.after(2000ms, [&] { ran.push_back("2.0 s"); });
    auto early = scheduler.after(100ms, [&] { ran.push_back("0.1 s"); });
    auto tie = scheduler.after(100ms, [&] { ran.push_back("0.1 s, second"); });

    // The steps stop just before and exactly at each due time: 99 ms runs nothing, 100 ms runs
    // both tied tasks in the order they were added, 1999 ms adds nothing and 2000 ms runs the
    // last.
    scheduler.advance(99ms);
    EXPECT_TRUE(ran.empty());
    scheduler.advance(1ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"0.1 s", "0.1 s, second"}));
    scheduler.advance(1899ms);
    EXPECT_EQ(ran.size(), 2u);
    scheduler.advance(1ms);
    EXPECT_EQ(ran.back(), "2.0 s");
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST(VirtualScheduler, TheClockReadsEachTasksOwnTimeWhileItRuns) {
    TVOVirtualScheduler scheduler;
    const auto start = scheduler.now();
    std::vector<std::chrono::milliseconds> seen;
    auto ticks = scheduler.every(50ms, [&] {
        seen.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(scheduler.now() - start));
    });
    // One long step still runs every tick at its own time, 50, 100 and 150 ms, and then leaves the
    // clock at 175. The next tick is due at 200, hence the 25 ms.
    scheduler.advance(175ms);
    EXPECT_EQ(seen, (std::vector<std::chrono::milliseconds>{50ms, 100ms, 150ms}));
    EXPECT_EQ(scheduler.now() - start, 175ms);
    EXPECT_EQ(scheduler.timeUntilNext(), 25ms);
}

TEST(VirtualScheduler, DroppedOrCancelledTasksNeverRun) {
    TVOVirtualScheduler scheduler;
    int runs = 0;
    {
        // The handle ends with this block, which cancels the task before its 10 ms have passed.
        auto dropped = scheduler.after(10ms, [&] { ++runs; });
    }
    auto cancelled = scheduler.every(10ms, [&] { ++runs; });
    cancelled.cancel();
    // Cancelling twice is allowed and changes nothing.
    cancelled.cancel();
    EXPECT_FALSE(cancelled.isScheduled());
    scheduler.advance(1s);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST(VirtualScheduler, ARepeatingTaskMayCancelItselfAndScheduleOthers) {
    TVOVirtualScheduler scheduler;
    int ticks = 0;
    int followUps = 0;
    // Both handles live outside the callback: it cancels one and fills the other, and a follow-up
    // held in a local of the callback would be cancelled as soon as the callback returned.
    TVOScheduledTask followUp;
    TVOScheduledTask repeating;
    repeating = scheduler.every(
        10ms,
        [&] {
            if (++ticks == 3) {
                repeating.cancel();
                followUp = scheduler.after(5ms, [&] { ++followUps; });
            }
        },
        /*startNow=*/true);
    // With startNow the first tick is due at 0 but waits for runDue. The advance then ticks at 10
    // and 20 ms, where the third tick cancels the series and schedules the follow-up for 25 ms.
    scheduler.runDue();
    EXPECT_EQ(ticks, 1);
    scheduler.advance(100ms);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(followUps, 1);
}

TEST(VirtualScheduler, AHandleMayOutliveItsScheduler) {
    TVOScheduledTask survivor;
    {
        TVOVirtualScheduler scheduler;
        survivor = scheduler.after(10ms, [] {});
    }
    survivor.cancel();  // nothing to reach any more, and no crash
    EXPECT_FALSE(survivor.isScheduled());
}

TEST(VirtualScheduler, MovingAHandleOverAnotherCancelsTheOldTask) {
    TVOVirtualScheduler scheduler;
    int first = 0, second = 0;
    TVOScheduledTask handle = scheduler.after(10ms, [&] { ++first; });
    // The assignment replaces the first handle, and with it the first task, although both were due
    // at the same moment.
    handle = scheduler.after(10ms, [&] { ++second; });
    scheduler.advance(20ms);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

TEST(StandardScheduler, IsTheQtSchedulerUnlessATestInstallsAnother) {
    EXPECT_NE(dynamic_cast<TVOQtScheduler*>(&TVOScheduler::standard()), nullptr);
    TVOVirtualScheduler virtualClock;
    TVOScheduler::setStandard(&virtualClock);
    EXPECT_EQ(&TVOScheduler::standard(), &virtualClock);
    // Passing null brings the Qt scheduler back, and it has to happen before virtualClock goes out
    // of scope, since it was installed by address.
    TVOScheduler::setStandard(nullptr);
    EXPECT_NE(dynamic_cast<TVOQtScheduler*>(&TVOScheduler::standard()), nullptr);
}

namespace {

// Each turn of the loop may process events for up to 10 ms. The condition is asked once more at
// the end, so one fulfilled in the last turn still counts.
bool processEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < limit.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

}  // namespace

TEST(QtScheduler, RunsOneShotAndRepeatingTasksOnTheEventLoop) {
    TVOQtScheduler scheduler;
    bool once = false;
    int ticks = 0;
    auto single = scheduler.after(20ms, [&] { once = true; });
    auto repeating = scheduler.every(
        10ms, [&] { ++ticks; }, /*startNow=*/true);
    EXPECT_FALSE(once) << "a task never runs inside the call that schedules it";
    EXPECT_EQ(ticks, 0);
    // The 60 seconds are only a ceiling for a slow machine; the wait ends as soon as both
    // conditions hold.
    ASSERT_TRUE(processEventsUntil([&] { return once && ticks >= 3; }, 60s));
}

TEST(QtScheduler, ACancelledTaskDoesNotRunEvenWhenItsFirstRunWasQueued) {
    TVOQtScheduler scheduler;
    int runs = 0;
    bool later = false;
    auto repeating = scheduler.every(
        10ms, [&] { ++runs; }, /*startNow=*/true);
    // A delay of zero is queued for the event loop too, so there is still time to cancel it below.
    auto single = scheduler.after(0ms, [&] { ++runs; });
    repeating.cancel();
    single.cancel();
    // The marker gives the loop something to wait for. Its 100 ms span ten periods of the
    // repeating task, so a cancel that failed would show in the count.
    auto marker = scheduler.after(100ms, [&] { later = true; });
    ASSERT_TRUE(processEventsUntil([&] { return later; }, 60s));
    EXPECT_EQ(runs, 0);
}
