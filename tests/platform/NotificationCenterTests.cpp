/*
 * Exercises how a NotificationCenter matches, orders and delivers posts. Posts made on the test's
 * thread reach the observers inside post(), while posts from other threads wait until the test
 * pumps the shared ManualDispatcher. The observers are lambdas that write to locals or to a Log,
 * which the test then compares with what it expects. The dispatcher has to be installed before the
 * first post, which the suite set-up takes care of.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/MainDispatcher.h"
#include "platform/notifications/NotificationCenter.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// The dispatcher is static and shared by the suite, but center_ is an ordinary member, so
// GoogleTest builds a new one for each test and no observer carries over.
class NotificationCenterTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dispatcher_ = std::make_shared<ManualDispatcher>();
        // SetUpTestSuite runs before the first fixture object is built, so center_ never exists
        // without a main dispatcher in place.
        installMainDispatcher(dispatcher_);
    }
    // The test's thread is the main thread.
    void SetUp() override { dispatcher_->runPending(); }
    // By now the test body's locals are gone. A test whose observers capture locals must therefore
    // see its queued posts delivered before it returns.
    void TearDown() override { dispatcher_->runPending(); }

    static std::shared_ptr<ManualDispatcher> dispatcher_;
    NotificationCenter center_;
};

std::shared_ptr<ManualDispatcher> NotificationCenterTest::dispatcher_;

// What one observer saw, in order.
struct Log {
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(std::string entry) {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(entry));
    }
    // Returns a copy and clears nothing, so a second call also includes the entries from before
    // the first.
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return entries;
    }
};

TEST_F(NotificationCenterTest, PostOnTheMainThreadDeliversBeforeReturning) {
    int sender = 0;
    Notification received;
    int calls = 0;
    center_.addObserver("Changed", nullptr, [&](const Notification& n) {
        // Copied so that the fields can still be checked once post() has returned.
        received = n;
        ++calls;
    });
    center_.post("Changed", &sender, Dictionary{{"index", 3}});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(received.name, "Changed");
    EXPECT_EQ(received.sender, &sender);
    EXPECT_EQ(received.userInfo["index"].integerValue(), 3);
    EXPECT_EQ(dispatcher_->runPending(), 0u);  // nothing was left for later
}

TEST_F(NotificationCenterTest, MatchesByNameAndSender) {
    // Only the addresses matter, as sender identities; the values are never read.
    int first = 0, second = 0;
    Log byName, byNameAndSender, bySender, everything;
    // A null sender accepts posts from any sender, so this observer hears "A" from both first and
    // second, while the next one hears it only from first.
    center_.addObserver("A", nullptr, [&](const Notification& n) { byName.add(n.name); });
    center_.addObserver("A", &first, [&](const Notification& n) { byNameAndSender.add(n.name); });
    center_.addObserver("", &second, [&](const Notification& n) { bySender.add(n.name); });
    center_.addObserver("", nullptr, [&](const Notification& n) { everything.add(n.name); });

    center_.post("A", &first);
    center_.post("A", &second);
    center_.post("B", &second);
    center_.post("B", nullptr);

    EXPECT_EQ(byName.taken(), (std::vector<std::string>{"A", "A"}));
    EXPECT_EQ(byNameAndSender.taken(), (std::vector<std::string>{"A"}));
    EXPECT_EQ(bySender.taken(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(everything.taken(), (std::vector<std::string>{"A", "A", "B", "B"}));
}

TEST_F(NotificationCenterTest, ObserversAreCalledInTheOrderTheyWereAdded) {
    Log log;
    for (int i = 0; i < 5; ++i)
        center_.addObserver("N", nullptr,
                            [&log, i](const Notification&) { log.add(std::to_string(i)); });
    center_.post("N");
    EXPECT_EQ(log.taken(), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST_F(NotificationCenterTest, PostFromAnotherThreadArrivesLaterOnTheMainQueue) {
    // The observer runs while the test's thread pumps, so deliveredOn needs no lock.
    std::atomic<int> calls{0};
    std::thread::id deliveredOn;
    center_.addObserver("Background", nullptr, [&](const Notification& n) {
        deliveredOn = std::this_thread::get_id();
        EXPECT_EQ(n.userInfo["x"].asString(), "y");
        ++calls;
    });
    std::thread poster([&] { center_.post("Background", nullptr, Dictionary{{"x", "y"}}); });
    poster.join();
    // The join proves that post() has returned, so a count of 0 means the post was queued, not
    // delivered on the posting thread.
    EXPECT_EQ(calls.load(), 0);
    ASSERT_TRUE(dispatcher_->runUntil([&] { return calls.load() == 1; }, 5s));
    EXPECT_EQ(deliveredOn, std::this_thread::get_id());
}

TEST_F(NotificationCenterTest, ObserverCanRemoveItselfFromItsCallback) {
    int calls = 0;
    // Captured by reference because the token is known only after addObserver returns; the
    // callback first runs in post(), when it is already set.
    NotificationCenter::Token token = 0;
    token = center_.addObserver("N", nullptr, [&](const Notification&) {
        ++calls;
        center_.removeObserver(token);
    });
    center_.post("N");
    center_.post("N");
    EXPECT_EQ(calls, 1);
}

TEST_F(NotificationCenterTest, ObserverRemovedByAnotherDuringAPostIsNotCalled) {
    Log log;
    NotificationCenter::Token earlier = 0, later = 0;
    earlier = center_.addObserver("N", nullptr, [&](const Notification&) { log.add("earlier"); });
    center_.addObserver("N", nullptr, [&](const Notification&) {
        log.add("remover");
        // The later observer is still waiting its turn in this same post, so the removal has to
        // take effect at once. The second post repeats both removals with tokens that are no
        // longer registered.
        center_.removeObserver(later);
        center_.removeObserver(earlier);  // already called this time: harmless
    });
    later = center_.addObserver("N", nullptr, [&](const Notification&) { log.add("later"); });
    center_.post("N");
    center_.post("N");
    EXPECT_EQ(log.taken(), (std::vector<std::string>{"earlier", "remover", "remover"}));
}

TEST_F(NotificationCenterTest, ObserverAddedDuringAPostWaitsForTheNextOne) {
    Log log;
    bool added = false;
    center_.addObserver("N", nullptr, [&](const Notification&) {
        log.add("first");
        // Without this flag each post would register one more observer.
        if (added) return;
        added = true;
        center_.addObserver("N", nullptr, [&](const Notification&) { log.add("added"); });
    });
    center_.post("N");
    EXPECT_EQ(log.taken(), (std::vector<std::string>{"first"}));
    center_.post("N");
    EXPECT_EQ(log.taken(), (std::vector<std::string>{"first", "first", "added"}));
}

TEST_F(NotificationCenterTest, PostFromACallbackIsDeliveredAtOnce) {
    Log log;
    center_.addObserver("Outer", nullptr, [&](const Notification&) {
        log.add("outer begins");
        // Runs the inner observer before returning. Had the post been queued, "inner" would come
        // after "outer ends".
        center_.post("Inner");
        log.add("outer ends");
    });
    center_.addObserver("Inner", nullptr, [&](const Notification&) { log.add("inner"); });
    center_.post("Outer");
    EXPECT_EQ(log.taken(), (std::vector<std::string>{"outer begins", "inner", "outer ends"}));
}

TEST_F(NotificationCenterTest, RemovingUnknownTokensIsHarmless) {
    int calls = 0;
    auto token = center_.addObserver("N", nullptr, [&](const Notification&) { ++calls; });
    EXPECT_NE(token, 0u);
    center_.removeObserver(0);
    // This center has handed out just one token, so this value cannot belong to an observer.
    center_.removeObserver(token + 100);
    center_.post("N");
    center_.removeObserver(token);
    center_.removeObserver(token);
    center_.post("N");
    EXPECT_EQ(calls, 1);
}

TEST_F(NotificationCenterTest, PostsFromManyThreadsWhileObserversComeAndGo) {
    std::atomic<int> permanentCalls{0};
    center_.addObserver("Tick", nullptr, [&](const Notification&) { ++permanentCalls; });
    constexpr int kThreads = 4;
    constexpr int kPosts = 200;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // Four threads with 200 posts each queue 800 deliveries, and the permanent observer
            // must get every one despite the churn below.
            for (int i = 0; i < kPosts; ++i) center_.post("Tick", nullptr, Dictionary{{"i", i}});
        });
    }
    std::thread churn([&] {
        while (!stop.load()) {
            // Captures nothing, so a late delivery to this observer could not touch a dead local.
            auto token = center_.addObserver("Tick", nullptr, [](const Notification&) {});
            center_.removeObserver(token);
        }
    });
    for (auto& thread : threads) thread.join();
    // EXPECT, not ASSERT: returning early would destroy churn while it is still joinable, which
    // ends the process. Churn is stopped only afterwards, so deliveries overlap with registrations
    // too.
    EXPECT_TRUE(
        dispatcher_->runUntil([&] { return permanentCalls.load() == kThreads * kPosts; }, 10s));
    stop.store(true);
    churn.join();
}

TEST_F(NotificationCenterTest, DefaultCenterIsOneObject) {
    EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
    int calls = 0;
    auto token = NotificationCenter::defaultCenter().addObserver(
        "DefaultCenterTest", nullptr, [&](const Notification&) { ++calls; });
    NotificationCenter::defaultCenter().post("DefaultCenterTest");
    // The default center outlives this test and the lambda refers to calls, so the observer must
    // go before calls does.
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace platform
