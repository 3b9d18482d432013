/*
 * Runs real threads against the dispatch queues, the group, the semaphore and the main dispatcher,
 * and checks order, exclusion, waiting and the calling thread. Tasks note what happened in
 * variables of the test, so each test needs a point after which no task is still writing: an empty
 * sync, a barrier, a future or a join. Where one task has to find another still busy, a promise or
 * a short sleep holds the queue. Tests of the main queue install a dispatcher whose work runs when
 * the test pumps it; it is shared by the whole process, so they take it out again afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchGroup.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/MainDispatcher.h"
#include "tests/support/PeerReadyLimit.h"

using namespace platform;
using namespace std::chrono_literals;

TEST(DispatchQueue, SerialQueueKeepsOrderAndNeverOverlapsUnderManyProducers) {
    auto queue = DispatchQueue::serial("test.serial");
    constexpr int kProducers = 8, kPerProducer = 5000;
    // A plain vector is enough, because only tasks touch it and the queue runs them one at a time.
    // The -1 lets the first task, with i = 0, pass the check against i - 1.
    std::vector<int> lastSeen(kProducers, -1);
    std::atomic<int> running{0}, overlaps{0}, outOfOrder{0}, done{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                auto task = [&, p, i] {
                    // fetch_add() returns the count before the addition, so anything but 0 means
                    // another task is still inside.
                    if (running.fetch_add(1) != 0) overlaps++;
                    if (lastSeen[p] != i - 1) outOfOrder++;
                    lastSeen[p] = i;
                    running.fetch_sub(1);
                    done++;
                };
                // Mix in syncs: they must take their place in the order too.
                if (i % 100 == 0)
                    queue->sync(task);
                else
                    queue->async(task);
            }
        });
    }
    for (auto& t : producers) t.join();
    // Joining the producers only shows that everything is queued. This sync takes its place behind
    // all of it, so the counters are final when it returns.
    queue->sync([] {});
    EXPECT_EQ(done.load(), kProducers * kPerProducer);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(outOfOrder.load(), 0);
}

TEST(DispatchQueue, CurrentLabelFollowsNestedSyncs) {
    auto outer = DispatchQueue::serial("test.outer");
    auto inner = DispatchQueue::serial("test.inner");
    std::vector<std::string> labels;
    std::thread::id outerThread, innerThread;
    // A sync runs on the calling thread, so the test can compare thread ids and fill `labels`
    // without a lock.
    outer->sync([&] {
        labels.push_back(DispatchQueue::currentLabel());
        outerThread = std::this_thread::get_id();
        inner->sync([&] {
            labels.push_back(DispatchQueue::currentLabel());
            innerThread = std::this_thread::get_id();
            // Both queues count as current inside the nested sync, although currentLabel() names
            // only the inner one.
            EXPECT_TRUE(outer->isCurrent());
            EXPECT_TRUE(inner->isCurrent());
        });
        labels.push_back(DispatchQueue::currentLabel());
    });
    // Outside any queue the label is empty, so the outer sync has to restore what was there before
    // it.
    labels.push_back(DispatchQueue::currentLabel());
    EXPECT_EQ(labels, (std::vector<std::string>{"test.outer", "test.inner", "test.outer", ""}));
    EXPECT_EQ(outerThread, std::this_thread::get_id()) << "sync runs on the caller's thread";
    EXPECT_EQ(innerThread, outerThread);

    // An async task runs on another thread, so the label has to be set there as well. get() also
    // keeps the captured locals alive until the task has used them.
    std::promise<std::string> fromAsync;
    outer->async([&] { fromAsync.set_value(DispatchQueue::currentLabel()); });
    EXPECT_EQ(fromAsync.get_future().get(), "test.outer");
}

TEST(DispatchQueue, SyncWaitsForEarlierAsyncWork) {
    auto queue = DispatchQueue::serial("test.wait");
    std::atomic<bool> earlierDone{false};
    queue->async([&] {
        // The pause makes sure that a sync overtaking the earlier task would find the flag still
        // false.
        std::this_thread::sleep_for(50ms);
        earlierDone = true;
    });
    bool sawEarlier = false;
    queue->sync([&] { sawEarlier = earlierDone.load(); });
    EXPECT_TRUE(sawEarlier);
}

TEST(DispatchQueueDeathTest, SyncOntoOwnQueueIsFatal) {
    // In this style the death test starts the program anew for the child instead of continuing in
    // a bare fork, which matters because the queues use threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto queue = DispatchQueue::serial("test.self");
    // A sync from the queue's own task would wait for itself, so the process must end with a
    // message containing "deadlocks" instead of hanging.
    EXPECT_DEATH(queue->sync([&] { queue->sync([] {}); }), "deadlocks");
}

TEST(DispatchQueue, SpecificValuesBelongToTheInnermostQueue) {
    // Only the address serves as the key; the value of the int is never read.
    static int key;
    auto marked = DispatchQueue::serial("test.marked");
    auto plain = DispatchQueue::serial("test.plain");
    marked->setSpecific(&key, std::make_shared<int>(7));
    EXPECT_EQ(DispatchQueue::currentSpecific(&key), nullptr);
    marked->sync([&] {
        auto value = DispatchQueue::currentSpecific(&key);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(*std::static_pointer_cast<int>(value), 7);
        // `marked` is still current further out, but its value must not show through: the lookup
        // stops at the innermost queue.
        plain->sync([&] { EXPECT_EQ(DispatchQueue::currentSpecific(&key), nullptr); });
    });
}

TEST(DispatchQueue, QueueDroppedFromItsOwnTaskFinishesItsWork) {
    std::promise<void> finished;
    std::atomic<int> ran{0};
    {
        auto queue = DispatchQueue::serial("test.dropped");
        auto* raw = queue.get();
        // Keeps the queue busy so that the test normally drops its own reference before the second
        // task starts.
        queue->async([&ran] {
            std::this_thread::sleep_for(20ms);
            ran++;
        });
        // The task owns a reference to the queue that runs it. When it lets go, the queue may lose
        // its last owner in the middle of its own work. The lambda is mutable because reset()
        // changes the captured copy.
        queue->async([&, keep = queue]() mutable {
            keep.reset();  // may be the last reference
            ran++;
        });
        queue.reset();
        (void)raw;
        // The test has given up the queue and cannot sync on it any more, so a task on the global
        // queue watches the counter instead.
        DispatchQueue::global()->async([&] {
            while (ran.load() < 2) std::this_thread::sleep_for(1ms);
            finished.set_value();
        });
    }
    EXPECT_EQ(finished.get_future().wait_for(testsupport::kPeerReadyLimit),
              std::future_status::ready);
}

TEST(DispatchQueue, ConcurrentQueueRunsInParallelAndBarriersRunAlone) {
    auto queue = DispatchQueue::concurrent("test.concurrent");
    std::atomic<int> running{0}, maxRunning{0}, barrierOverlaps{0};
    std::atomic<bool> barrierRan{false};
    std::atomic<int> afterBarrierSawIt{0};
    auto reader = [&] {
        int now = running.fetch_add(1) + 1;
        int seen = maxRunning.load();
        // Raises the maximum to `now`. A failed exchange loads the present maximum into `seen`, so
        // the loop ends as soon as another reader has stored an equal or higher number.
        while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
        }
        // Holds each reader long enough for others to start beside it.
        std::this_thread::sleep_for(20ms);
        running.fetch_sub(1);
    };
    for (int i = 0; i < 4; ++i) queue->async(reader);
    queue->barrierAsync([&] {
        // Checked at the start and again after the pause: the first finds a reader that had not
        // finished, the second one that started during the barrier.
        if (running.load() != 0) barrierOverlaps++;
        std::this_thread::sleep_for(10ms);
        if (running.load() != 0) barrierOverlaps++;
        barrierRan = true;
    });
    for (int i = 0; i < 4; ++i)
        queue->async([&] {
            // Queued after the barrier, so all four must find it done.
            if (barrierRan.load()) afterBarrierSawIt++;
        });
    // Waits for everything queued before it, so the counters can be read afterwards.
    queue->barrierSync([] {});
    // Two at once already prove that the queue runs in parallel; how many of the four really meet
    // depends on the threads available.
    EXPECT_GE(maxRunning.load(), 2);
    EXPECT_EQ(barrierOverlaps.load(), 0);
    EXPECT_EQ(afterBarrierSawIt.load(), 4);
}

TEST(DispatchQueue, GlobalQueuesCarryTheSystemLabels) {
    EXPECT_EQ(DispatchQueue::global()->label(), "com.apple.root.default-priority");
    EXPECT_EQ(DispatchQueue::global(DispatchQueue::Priority::High)->label(),
              "com.apple.root.high-priority");
    EXPECT_EQ(DispatchQueue::main()->label(), "com.apple.main-thread");
}

TEST(DispatchQueue, AsyncAfterWaitsItsDelay) {
    auto queue = DispatchQueue::serial("test.after");
    std::promise<std::chrono::steady_clock::time_point> fired;
    auto start = std::chrono::steady_clock::now();
    // The time is taken inside the task, so the delay in waking the test thread does not count.
    queue->asyncAfter(100ms, [&] { fired.set_value(std::chrono::steady_clock::now()); });
    auto elapsed = fired.get_future().get() - start;
    EXPECT_GE(elapsed, 100ms);
    EXPECT_LT(elapsed, 150ms);
}

TEST(DispatchQueue, SyncUnlessCancelledGivesUpWhileTheQueueIsBusy) {
    auto queue = DispatchQueue::serial("test.cancellable");
    std::promise<void> release;
    auto released = release.get_future().share();
    // Holds the queue until the test releases it, so the call below cannot get its turn and can
    // return only because of the flag.
    queue->async([released] { released.wait(); });
    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        cancelled = true;
    });
    bool ran = queue->syncUnlessCancelled([] {}, cancelled);
    canceller.join();
    EXPECT_FALSE(ran);
    release.set_value();
    // The abandoned turn must not wedge the queue.
    std::atomic<bool> later{false};
    // If the given-up turn still held its place in the queue, this sync would never return.
    queue->sync([&] { later = true; });
    EXPECT_TRUE(later.load());
}

TEST(DispatchQueue, SyncIfIdleRunsOnTheCallerOnlyWhenNothingIsQueuedOrRunning) {
    auto queue = DispatchQueue::serial("test.ifidle");
    std::thread::id ranOn;
    bool inQueue = false;
    // On an idle queue the task runs at once on the caller's thread, yet still counts as being on
    // the queue.
    EXPECT_TRUE(queue->syncIfIdle([&] {
        ranOn = std::this_thread::get_id();
        inQueue = queue->isCurrent();
    }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(inQueue);

    // Busy: a task runs, another waits behind it; nothing runs and the order stays.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::vector<int> order;
    queue->async([released, &order] {
        released.wait();
        order.push_back(1);
    });
    queue->async([&order] { order.push_back(2); });
    // Refused whether the first task has started or is still waiting. Had it run all the same, a 0
    // would appear in `order`.
    EXPECT_FALSE(queue->syncIfIdle([&order] { order.push_back(0); }));
    release.set_value();
    queue->sync([&order] { order.push_back(3); });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

    // Work queued inside it runs after it, and the queue stays usable; not from its own task.
    std::atomic<bool> later{false}, nested{true};
    // The task queued inside has to wait for this turn to end, and the nested call finds the queue
    // busy with its own caller. `nested` starts as true, so the false checked below can only come
    // from that call.
    EXPECT_TRUE(queue->syncIfIdle([&] {
        queue->async([&] { later = true; });
        nested = queue->syncIfIdle([] {});
    }));
    queue->sync([] {});
    EXPECT_TRUE(later.load());
    EXPECT_FALSE(nested.load());
    // A concurrent queue refuses even when idle.
    EXPECT_FALSE(DispatchQueue::concurrent("test.ifidle.concurrent")->syncIfIdle([] {}));
}

// With the option, a sync caller runs what was queued behind it during its turn (from its
// own task or from another thread) before it returns, in order; a sync waiting from another
// thread still gets its own turn, and what was queued after that is left to the queue.
TEST(DispatchQueue, SyncCallerRunsTheTasksQueuedDuringItsTurn) {
    for (const bool option : {false, true}) {
        SCOPED_TRACE(option ? "with the option" : "without");
        auto queue = DispatchQueue::serial("test.callerruns");
        queue->setSyncCallersRunQueuedTasks(option);
        std::mutex mutex;
        std::vector<std::pair<int, std::thread::id>> ran;
        // Without the option the later steps run on other threads, hence the lock and the recorded
        // thread id.
        auto note = [&](int step) {
            std::lock_guard lock(mutex);
            ran.emplace_back(step, std::this_thread::get_id());
        };
        std::promise<void> queuedElsewhere;
        queue->sync([&] {
            note(0);
            queue->async([&] { note(1); });
            // The thread is joined within the turn, so step 2 is certainly queued before the turn
            // ends, and after step 1.
            std::thread([&] {
                queue->async([&] { note(2); });
                queuedElsewhere.set_value();
            }).join();
            queuedElsewhere.get_future().wait();
        });
        // Without the option, steps 1 and 2 may still be waiting when the first sync returns; this
        // one waits for them.
        queue->sync([] {});
        std::lock_guard lock(mutex);
        ASSERT_EQ(ran.size(), 3u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(ran[i].first, i);
        // Step 0 runs on the caller either way. For the other two, being on the caller's thread
        // must match the option exactly.
        for (int i = 1; i < 3; ++i)
            EXPECT_EQ(ran[i].second == std::this_thread::get_id(), option) << "step " << i;
    }

    // A sync from another thread that waits behind the turn runs on its own thread, after
    // the task queued before it (most often it is queued in time; either way the order holds).
    auto queue = DispatchQueue::serial("test.callerruns.turn");
    queue->setSyncCallersRunQueuedTasks(true);
    std::vector<int> order;
    std::thread other;
    std::atomic<bool> started{false};
    std::thread::id otherRanOn;
    queue->sync([&] {
        queue->async([&] { order.push_back(1); });
        other = std::thread([&] {
            started = true;
            queue->sync([&] {
                order.push_back(2);
                otherRanOn = std::this_thread::get_id();
            });
        });
        while (!started.load()) std::this_thread::yield();
        // `started` only says that the thread runs; the pause gives its sync time to line up
        // behind the turn.
        std::this_thread::sleep_for(20ms);
    });
    other.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // The option must not move the waiting thread's work to the caller: a sync keeps to its own
    // thread.
    EXPECT_NE(otherRanOn, std::this_thread::get_id());
}

TEST(DispatchGroup, WaitAndNotifyAfterAllTasks) {
    DispatchGroup group;
    std::atomic<int> count{0};
    for (int i = 0; i < 16; ++i)
        group.async(DispatchQueue::global(), [&] {
            std::this_thread::sleep_for(5ms);
            count++;
        });
    std::promise<int> notified;
    // The notification runs once the group is empty, so the count it reads must already be 16.
    group.notify(DispatchQueue::global(), [&] { notified.set_value(count.load()); });
    EXPECT_TRUE(group.wait(2s));
    EXPECT_EQ(count.load(), 16);
    EXPECT_EQ(notified.get_future().get(), 16);

    // enter() and leave() count without a task: the wait times out while one entry is open and
    // succeeds at once, even with no time allowed, after it is closed.
    group.enter();
    EXPECT_FALSE(group.wait(20ms));
    group.leave();
    EXPECT_TRUE(group.wait(0ns));
}

TEST(DispatchSemaphore, CountsAndTimesOut) {
    DispatchSemaphore semaphore(2);
    EXPECT_TRUE(semaphore.wait(0ns));
    EXPECT_TRUE(semaphore.wait(0ns));
    // The first two waits used up the count of 2. A wait that times out must take nothing with it,
    // or the single signal below would not be enough for the last wait.
    EXPECT_FALSE(semaphore.wait(20ms));
    std::thread signaller([&] {
        std::this_thread::sleep_for(20ms);
        semaphore.signal();
    });
    EXPECT_TRUE(semaphore.wait(2s));
    signaller.join();
}

class MainQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dispatcher = std::make_shared<ManualDispatcher>();
        installMainDispatcher(dispatcher);
    }
    void TearDown() override {
        // Runs what a test left behind, since such tasks can refer to its locals or to this
        // fixture.
        dispatcher->runPending();
        installMainDispatcher(nullptr);
    }
    std::shared_ptr<ManualDispatcher> dispatcher;
};

// Replacing a thread dispatcher while its work asks for the dispatcher: the old one's thread
// must be able to finish that work before it is joined.
TEST(MainDispatcher, ReplacingAThreadDispatcherWhoseWorkAsksForTheDispatcher) {
    auto first = std::make_shared<ThreadDispatcher>();
    installMainDispatcher(first);
    std::promise<void> started;
    first->post([&started] {
        started.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        (void)mainDispatcher();
    });
    // The replacement must find the old dispatcher in the middle of its work, or there would be
    // nothing to deadlock with.
    started.get_future().wait();
    // Gives up the test's reference, so that replacing the dispatcher can end the old one.
    first.reset();
    // The replacement runs on a thread of its own, so that the test can notice if it hangs.
    auto replaced = std::async(std::launch::async,
                               [] { installMainDispatcher(std::make_shared<ManualDispatcher>()); });
    if (replaced.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "installing a dispatcher deadlocked with the old one's thread";
        // A normal return would wait in the future's destructor for the hanging thread, so the
        // process is ended at once.
        std::_Exit(1);
    }
    installMainDispatcher(nullptr);
}

TEST_F(MainQueueTest, RunsOnlyWhenPumpedInOrder) {
    std::vector<int> ran;
    for (int i = 0; i < 5; ++i) DispatchQueue::main()->async([&, i] { ran.push_back(i); });
    EXPECT_TRUE(ran.empty()) << "posting never runs inline";
    dispatcher->runPending();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(MainQueueTest, SyncFromAnotherThreadRunsOnTheMainThread) {
    std::thread::id ranOn;
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        DispatchQueue::main()->sync([&] {
            ranOn = std::this_thread::get_id();
            EXPECT_EQ(DispatchQueue::currentLabel(), "com.apple.main-thread");
            EXPECT_TRUE(DispatchQueue::isMainThread());
        });
        returned = true;
    });
    // The test thread has to pump here: the worker's sync finishes only when the main queue runs,
    // so joining first would block for good.
    EXPECT_TRUE(dispatcher->runUntil([&] { return returned.load(); }, 2000ms));
    worker.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(MainQueueTest, SyncOnTheMainThreadRunsPendingWorkFirst) {
    std::vector<int> ran;
    DispatchQueue::main()->async([&] { ran.push_back(1); });
    dispatcher->runUntil([] { return true; }, 0ms);  // makes this thread the main thread
    DispatchQueue::main()->async([&] { ran.push_back(2); });
    // Task 2 was queued earlier and has to run first, although the sync comes from the main thread
    // itself and could run directly.
    DispatchQueue::main()->sync([&] { ran.push_back(3); });
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST_F(MainQueueTest, RunUntilAnswersFalseOnTimeOut) {
    auto start = std::chrono::steady_clock::now();
    // The condition never holds, so only the time limit can end the call, and not before its 50 ms
    // are over.
    EXPECT_FALSE(dispatcher->runUntil([] { return false; }, 50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}
