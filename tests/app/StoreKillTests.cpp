// Killing a process in the middle of saving the list leaves the old or the new file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <thread>

#include "app/Stores/TVOSavedConnectionsController.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/ForkingHelper.h"
#include "tests/support/PeerReadyLimit.h"

using platform::Value;

namespace {

// Waits for the first generation number on the child's pipe and reads it. The poll bounds the
// wait, so a child that hangs gives false instead of blocking the test. A child that dies before
// its first save gives false too: the closed pipe ends the poll, and the read returns 0 bytes.
bool waitForFirstSave(int output, int64_t& generation) {
    // A first save starts the program and syncs two files: slow on a loaded machine.
    pollfd ready{output, POLLIN, 0};
    const auto limit = testsupport::kPeerReadyLimit;
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return false;
    return ::read(output, &generation, sizeof generation) == sizeof generation;
}

// Reads what is left in the pipe and keeps the last whole record, or `fallback` when there is
// none. The loop ends when the writing side is closed, so call it only after the child is dead. It
// also closes `output`.
int64_t lastReportedGeneration(int output, int64_t fallback) {
    int64_t generation = fallback;
    int64_t record = 0;
    while (::read(output, &record, sizeof record) == sizeof record) generation = record;
    ::close(output);
    return generation;
}

TEST(StoreKill, KillingASavingProcessLeavesTheOldOrTheNewList) {
    tevalo::test::TemporaryFolder folder;
    tevalo::test::useHomeFolder(folder.path());
    const std::string defaults = folder / "defaults.plist";
    const std::string list = (folder.path() / "data/Tevalo/vederir.plist").string();
    // The fixed seed gives the same sequence of delays at every run of the test.
    std::mt19937 random(20240611);
    int64_t previous = 0;
    constexpr int kRuns = 25;
    // Started once: each run is a fresh child of it, killed mid-save.
    testsupport::ForkingHelper helper(TEVALO_VEDERIR_SAVE_LOOP, {defaults});
    for (int run = 0; run < kRuns; ++run) {
        int output = -1;
        const pid_t child = helper.fork(output);
        ASSERT_GT(child, 0);
        int64_t first = 0;
        // Kept and asserted only after the child has been killed and waited for, so a failed start
        // leaves no process behind.
        const bool started = waitForFirstSave(output, first);
        // Between 0 and 39,999 microseconds, so the kills fall at different points of the save
        // loop.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        // The child belongs to the helper and not to this process, so only the helper can collect
        // its status.
        const int status = helper.wait(child);
        ASSERT_NE(status, -1) << "the helper did not report the run's end";
        ASSERT_TRUE(started) << "the helper did not save";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the helper ended by itself, status " << status;
        // A run goes on from the last generation in the file. `previous` starts at 0, so the first
        // run must report 1.
        ASSERT_EQ(first, previous + 1) << "run " << run << " did not continue the saved list";
        const int64_t reported = lastReportedGeneration(output, first);

        platform::Error error;
        const Value contents = Value::fromPlistFile(list, &error);
        ASSERT_TRUE(contents.isArray()) << "run " << run << ": " << error.description();
        ASSERT_GE(contents.count(), 1u);
        ASSERT_LE(contents.count(), 6u);  // a restart may find five, then add one
        const int64_t last = contents.asArray().back()["generation"].integerValue();
        // A save comes before its report, so a kill between the two leaves the file one ahead.
        // After a report of 7, the file may end with 7 or 8; 6 would be a lost save.
        EXPECT_TRUE(last == reported || last == reported + 1)
            << "run " << run << ": file ends with " << last << ", last reported " << reported;
        for (const Value& entry : contents.asArray()) {
            const platform::Data& blob = entry["blob"].asData();
            const int64_t generation = entry["generation"].integerValue();
            ASSERT_EQ(static_cast<int64_t>(blob.size()), entry["size"].integerValue())
                << "run " << run;
            // Every byte of a blob is the low byte of its generation, for example 44 for
            // generation 300. A mixture of two saves would show here even if the size were right.
            EXPECT_TRUE(
                std::all_of(blob.begin(), blob.end(),
                            [&](uint8_t b) { return b == static_cast<uint8_t>(generation); }))
                << "run " << run;
        }
        // Taken from the file and not from the pipe, since the next child sees only the file.
        previous = last;
    }
    EXPECT_FALSE(std::filesystem::exists(list + ".corrupt"));

    // The next save clears away what the killed ones left: the list alone stays.
    {
        auto queue = tevalo::test::mainQueue();
        platform::UserDefaults userDefaults(defaults);
        auto store = TVOSavedConnectionsController::create(userDefaults);
        store->addScreen(TVOScreen::initWithDictionary({{"uniqueID", "after"}}));
        queue->runPending();
    }
    std::vector<std::string> names;
    // The order of a directory listing is not defined, but with exactly one name expected it does
    // not matter.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path() / "data/Tevalo"))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"vederir.plist"});
}

}  // namespace
