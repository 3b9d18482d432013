#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "platform/dispatch/DelayedCalls.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Something a task holds, to see when the task has gone.
struct Held {};

// Waits up to `limit` for `condition`.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

TEST(DelayedCalls, ACallRunsOnItsQueueOnceItsDelayHasPassed) {
    DelayedCalls calls;
    auto queue = DispatchQueue::serial("test.delayed");
    std::promise<std::pair<std::string, std::chrono::steady_clock::time_point>> ran;
    const auto start = std::chrono::steady_clock::now();
    calls.schedule(queue, 50ms, [&] {
        ran.set_value({DispatchQueue::currentLabel(), std::chrono::steady_clock::now()});
    });
    EXPECT_EQ(calls.pending(), 1u);
    auto future = ran.get_future();
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    const auto [label, at] = future.get();
    EXPECT_EQ(label, "test.delayed");
    EXPECT_GE(at - start, 50ms);
    EXPECT_TRUE(eventually([&] { return calls.pending() == 0; }));
}

// Cancelling, closing and the owner's end each call off what is pending and let go of the
// tasks at once; only close() also refuses the calls that come later.
TEST(DelayedCalls, CalledOffCallsNeverRunAndLetGoOfTheirTasksAtOnce) {
    enum class End { CancelAll, Close, Destroy };
    for (End end : {End::CancelAll, End::Close, End::Destroy}) {
        SCOPED_TRACE(int(end));
        auto calls = std::make_unique<DelayedCalls>();
        auto queue = DispatchQueue::serial("test.delayed");
        std::atomic<int> runs{0};
        auto held = std::make_shared<Held>();
        std::weak_ptr<Held> watch = held;
        for (int i = 0; i < 3; ++i) calls->schedule(queue, 200ms, [&runs, held] { ++runs; });
        held.reset();
        EXPECT_FALSE(watch.expired());
        if (end == End::CancelAll) calls->cancelAll();
        if (end == End::Close) calls->close();
        if (end == End::Destroy) calls.reset();
        // The tasks are gone, so they cannot run any more.
        EXPECT_TRUE(watch.expired());
        if (calls) EXPECT_EQ(calls->pending(), 0u);

        // A call after the end: runs unless the calls were closed.
        std::promise<void> later;
        auto laterHeld = std::make_shared<Held>();
        std::weak_ptr<Held> watchLater = laterHeld;
        if (calls) calls->schedule(queue, 1ms, [&later, laterHeld] { later.set_value(); });
        laterHeld.reset();
        if (end == End::CancelAll)
            EXPECT_EQ(later.get_future().wait_for(60s), std::future_status::ready);
        if (end == End::Close) {
            EXPECT_EQ(calls->pending(), 0u);
            EXPECT_TRUE(watchLater.expired());
        }
        queue->sync([] {});
        EXPECT_EQ(runs.load(), 0);
    }
}
