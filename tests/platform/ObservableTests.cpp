/*
 * Exercises Observable, which stores a value and hands the old and new one to its observers on
 * each set(). Observers run inside set(), on the calling thread, and may themselves read, set or
 * remove observers. The concurrent test rebuilds the order of the sets from the reported pairs.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/notifications/Observable.h"

namespace platform {
namespace {

using Change = std::pair<int, int>;

TEST(Observable, ObserversHearOldAndNewValueOnTheSettersThread) {
    Observable<int> state(3);
    std::vector<Change> changes;
    std::thread::id calledOn;
    state.addObserver([&](const int& old, const int& now) {
        changes.emplace_back(old, now);
        calledOn = std::this_thread::get_id();
        EXPECT_EQ(state.get(), now);  // stored before observers run, lock released
    });
    state.set(4);
    EXPECT_EQ(state.get(), 4);
    EXPECT_EQ(changes, (std::vector<Change>{{3, 4}}));
    EXPECT_EQ(calledOn, std::this_thread::get_id());

    std::thread other([&] { state.set(5); });
    // Read before join(), because a joined thread no longer has its id.
    auto otherId = other.get_id();
    other.join();
    EXPECT_EQ(calledOn, otherId);
    EXPECT_EQ(changes.back(), (Change{4, 5}));
}

TEST(Observable, OnChangeSkipsSetsOfTheSameValue) {
    Observable<std::string> name("a");
    int everySet = 0, onChange = 0;
    name.addObserver([&](const std::string&, const std::string&) { ++everySet; });
    name.addObserver([&](const std::string&, const std::string&) { ++onChange; },
                     Observable<std::string>::Notify::OnChange);
    // Setting "a" over "a" and later "b" over "b" is reported only to the first observer; the
    // change from "a" to "b" reaches both. That gives 3 and 1.
    name.set("a");
    name.set("b");
    name.set("b");
    EXPECT_EQ(everySet, 3);
    EXPECT_EQ(onChange, 1);
}

TEST(Observable, ObserverCanRemoveItselfAndOthersFromItsCallback) {
    Observable<int> state;
    std::vector<std::string> calls;
    Observable<int>::Token self = 0, later = 0;
    self = state.addObserver([&](const int&, const int&) {
        calls.push_back("self");
        state.removeObserver(self);
        // The later observer is next in line during this same set(), yet must not run.
        state.removeObserver(later);
    });
    later = state.addObserver([&](const int&, const int&) { calls.push_back("later"); });
    state.set(1);
    state.set(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"self"}));
    state.removeObserver(0);
    state.removeObserver(self);
}

TEST(Observable, ObserverMaySetTheValueAgain) {
    Observable<int> state;
    std::vector<Change> changes;
    state.addObserver([&](const int& old, const int& now) {
        changes.emplace_back(old, now);
        // The condition ends the recursion: the nested set(2) calls this observer with (1, 2) and
        // goes no further. Recording before the nested call keeps (0, 1) first.
        if (now == 1) state.set(2);
    });
    state.set(1);
    EXPECT_EQ(state.get(), 2);
    EXPECT_EQ(changes, (std::vector<Change>{{0, 1}, {1, 2}}));
}

TEST(Observable, ConcurrentSetsEachReportTheirOwnOldAndNewValue) {
    Observable<int> state(0);
    // Observers run on the setting threads, so changes needs its own lock. Its order may differ
    // from the order of the sets, hence the chain check below.
    std::mutex mutex;
    std::vector<Change> changes;
    state.addObserver([&](const int& old, const int& now) {
        std::lock_guard lock(mutex);
        changes.emplace_back(old, now);
    });
    constexpr int kThreads = 6;
    constexpr int kSets = 500;
    std::vector<std::thread> threads;
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        while (reading.load()) (void)state.get();
    });
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Gives each thread its own range, 1 to 500 for t = 0 and 2501 to 3000 for t = 5, so
            // no value is set twice and 0 is never set.
            for (int i = 1; i <= kSets; ++i) state.set(t * kSets + i);
        });
    }
    for (auto& thread : threads) thread.join();
    reading.store(false);
    reader.join();

    // The pairs chain from 0 to the final value through every value set, once each.
    ASSERT_EQ(changes.size(), static_cast<size_t>(kThreads * kSets));
    std::map<int, int> next;
    // A failed emplace means that two sets reported replacing the same old value.
    for (const auto& [old, now] : changes) EXPECT_TRUE(next.emplace(old, now).second) << old;
    int value = 0;
    size_t steps = 0;
    // Stops at the one value nobody replaced. Taking as many steps as there are changes shows that
    // no pair lies outside the chain.
    while (next.count(value)) {
        value = next[value];
        ++steps;
    }
    EXPECT_EQ(steps, changes.size());
    EXPECT_EQ(value, state.get());
}

TEST(Observable, WorksForTypesWithoutEquality) {
    struct Opaque {
        int x = 0;
    };
    Observable<Opaque> state;
    int calls = 0;
    state.addObserver([&](const Opaque&, const Opaque&) { ++calls; },
                      Observable<Opaque>::Notify::OnChange);
    // Holds the same x as the initial value, but without operator== that cannot be detected.
    state.set(Opaque{0});
    EXPECT_EQ(calls, 1);  // cannot tell, so reported
}

}  // namespace
}  // namespace platform
