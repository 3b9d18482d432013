/*
 * Tests UserDefaults on a plist file in a folder made for each test, covering stored and
 * registered values, observers, notifications, damaged or unwritable files, threads and sudden
 * death of a saving process. A ManualDispatcher installed once for the suite stands for the main
 * thread, so notifications caused on other threads arrive only when a test runs it. Persistence is
 * checked by opening a second instance on the same path or by parsing the file directly. The last
 * test drives a helper process that saves in a loop and compares the file left after each kill
 * with the generations it reported.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/MainDispatcher.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/values/Error.h"
#include "tests/support/ForkingHelper.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the bytes unchanged; a file that cannot be opened gives an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Shares one main dispatcher across the suite and gives each test a folder named after the process
// and the test. Work still pending is run both before and after a test, so none of it reaches the
// next one.
class UserDefaultsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dispatcher_ = std::make_shared<ManualDispatcher>();
        installMainDispatcher(dispatcher_);
    }
    void SetUp() override {
        dispatcher_->runPending();  // the test's thread is the main thread
        folder_ = fs::temp_directory_path() /
                  ("tevalo-defaults-" + std::to_string(getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left, since a stored file
        // would change what the test reads.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        // The "Tevalo" folder is not created here, so the first save has to make it.
        path_ = (folder_ / "Tevalo" / "com.brevant.tevalo.plist").string();
    }
    void TearDown() override {
        dispatcher_->runPending();
        fs::remove_all(folder_);
    }

    static std::shared_ptr<ManualDispatcher> dispatcher_;
    fs::path folder_;
    std::string path_;
};

std::shared_ptr<ManualDispatcher> UserDefaultsTest::dispatcher_;

TEST_F(UserDefaultsTest, RegisteredValuesAnswerOnlyWhereNothingIsStored) {
    UserDefaults defaults(path_);
    defaults.registerDefaults(Dictionary{{"port", 5900}, {"name", "factory"}});
    EXPECT_EQ(defaults.object("port"), Value(5900));
    defaults.setObject("port", 5901);
    EXPECT_EQ(defaults.object("port"), Value(5901));
    // Replaces the registered port but leaves the registered name alone, since registrations merge
    // by key. The stored 5901 hides the new value until it is removed; then 1 shows, not 5900.
    defaults.registerDefaults(Dictionary{{"port", 1}});  // does not hide the stored value
    EXPECT_EQ(defaults.integer("port"), 5901);
    defaults.removeObject("port");
    EXPECT_EQ(defaults.integer("port"), 1);
    EXPECT_EQ(defaults.string("name"), "factory");
    EXPECT_TRUE(defaults.object("missing").isNull());

    // The registration domain is not saved.
    UserDefaults reopened(path_);
    EXPECT_TRUE(reopened.object("port").isNull());
    EXPECT_TRUE(reopened.object("name").isNull());
}

TEST_F(UserDefaultsTest, ValuesPersistAcrossInstancesAsAnXmlPlist) {
    // Holds one value of each kind used in a property list, with a nested dictionary and an array,
    // to check that types survive the round trip and not only texts.
    const Value stored(
        Dictionary{{"flag", true},
                   {"count", 42},
                   {"scale", 1.25},
                   {"text", "Office Mac"},
                   {"bytes", Data{0, 1, 2}},
                   {"when", Date(700000000)},
                   {"list", Array{Value("a"), Value(2)}},
                   {"shortcut", Dictionary{{"keyCode", 48}, {"modifierFlags", 1048576}}}});
    {
        // The inner scope ends this instance before the file is read.
        UserDefaults defaults(path_);
        for (const auto& [key, value] : stored.asDictionary())
            ASSERT_TRUE(defaults.setObject(key, value));
        defaults.removeObject("text");
    }
    EXPECT_EQ(readFile(path_).rfind("<?xml", 0), 0u);
    Value expected = stored;
    expected.remove("text");
    // Compares the whole file, so a leftover "text" or a key nobody set would fail as well.
    EXPECT_EQ(Value::fromPlistFile(path_), expected);
    UserDefaults reopened(path_);
    for (const auto& [key, value] : expected.asDictionary())
        EXPECT_EQ(reopened.object(key), value) << key;
    EXPECT_TRUE(reopened.object("text").isNull());
}

TEST_F(UserDefaultsTest, TypedReadersFollowFoundation) {
    UserDefaults defaults(path_);
    defaults.registerDefaults(Dictionary{{"port text", "5901abc"},
                                         {"yes text", "YES"},
                                         {"real", 2.75},
                                         {"true", true},
                                         {"data", Data{7}},
                                         {"list", Array{Value(1)}},
                                         {"dict", Dictionary{{"a", 1}}}});
    // Reads the digits at the start of the text and ignores the rest; the double reader below does
    // the same.
    EXPECT_EQ(defaults.integer("port text"), 5901);
    // The fraction is cut off, not rounded: 2.75 gives 2.
    EXPECT_EQ(defaults.integer("real"), 2);
    EXPECT_EQ(defaults.integer("true"), 1);
    EXPECT_EQ(defaults.integer("data"), 0);
    EXPECT_EQ(defaults.integer("missing"), 0);
    EXPECT_TRUE(defaults.boolean("yes text"));
    EXPECT_TRUE(defaults.boolean("real"));
    // A list has no truth value, so it reads as false even though it is not empty.
    EXPECT_FALSE(defaults.boolean("list"));
    EXPECT_FALSE(defaults.boolean("missing"));
    EXPECT_EQ(defaults.doubleValue("real"), 2.75);
    EXPECT_EQ(defaults.doubleValue("port text"), 5901.0);
    EXPECT_EQ(defaults.string("true"), "1");
    EXPECT_EQ(defaults.string("real"), "2.75");
    // Numbers and booleans turn into text but data does not; a value of the wrong kind reads as
    // empty, as in the data, array and dictionary checks below.
    EXPECT_EQ(defaults.string("data"), "");
    EXPECT_EQ(defaults.data("data"), Data{7});
    EXPECT_TRUE(defaults.data("port text").empty());
    EXPECT_EQ(defaults.array("list").size(), 1u);
    EXPECT_TRUE(defaults.array("dict").empty());
    EXPECT_EQ(defaults.dictionary("dict").size(), 1u);
    EXPECT_TRUE(defaults.dictionary("list").empty());
}

TEST_F(UserDefaultsTest, NullRemovesAndNonPropertyListsAreRefused) {
    UserDefaults defaults(path_);
    defaults.setObject("k", 1);
    // Storing null counts as a successful removal, so the result is true.
    EXPECT_TRUE(defaults.setObject("k", Value()));
    EXPECT_TRUE(defaults.object("k").isNull());
    // The null sits inside the array, so the check has to look into containers. A refused value
    // leaves the key unset.
    EXPECT_FALSE(defaults.setObject("bad", Array{Value()}));
    EXPECT_TRUE(defaults.object("bad").isNull());
    EXPECT_TRUE(defaults.synchronize());
    // With its last key gone the file still holds an empty dictionary.
    EXPECT_EQ(Value::fromPlistFile(path_), Value(Dictionary{}));
}

TEST_F(UserDefaultsTest, KeyObserversHearEffectiveOldAndNewValues) {
    UserDefaults defaults(path_);
    std::vector<std::pair<Value, Value>> changes;
    int otherCalls = 0;
    defaults.addObserver(
        "mode", [&](const Value& old, const Value& now) { changes.emplace_back(old, now); });
    defaults.addObserver("other", [&](const Value&, const Value&) { ++otherCalls; });
    defaults.registerDefaults(Dictionary{{"mode", 0}});
    defaults.setObject("mode", 2);
    defaults.setObject("mode", 2);
    defaults.removeObject("mode");
    defaults.removeObject("mode");  // nothing stored: no change
    // Observers get what object() would answer before and after, registered values included.
    // Registering gives null to 0 and the first set 0 to 2. Setting 2 again is still reported, as
    // 2 to 2, and removal falls back to the registered 0.
    EXPECT_EQ(changes, (std::vector<std::pair<Value, Value>>{{Value(), Value(0)},
                                                             {Value(0), Value(2)},
                                                             {Value(2), Value(2)},
                                                             {Value(2), Value(0)}}));
    EXPECT_EQ(otherCalls, 0);
}

TEST_F(UserDefaultsTest, ObserverCanRemoveItselfAndReadTheDefaults) {
    UserDefaults defaults(path_);
    int calls = 0;
    // Declared before the observer because the callback captures it by reference; it has its real
    // value by the time the first change calls it.
    UserDefaults::Token token = 0;
    token = defaults.addObserver("k", [&](const Value&, const Value& now) {
        ++calls;
        EXPECT_EQ(defaults.object("k"), now);  // no lock held
        // A change made from within a callback must go through without a deadlock.
        defaults.setObject("echo", now);
        defaults.removeObserver(token);
    });
    defaults.setObject("k", 1);
    defaults.setObject("k", 2);
    // The removal takes effect before the next change, so setting 2 is not heard.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(defaults.integer("echo"), 1);
}

TEST_F(UserDefaultsTest, ChangesPostTheDidChangeNotification) {
    UserDefaults defaults(path_);
    std::atomic<int> posts{0};
    // Passing the instance as the sender limits the observer to changes of this one object.
    auto token = NotificationCenter::defaultCenter().addObserver(
        NSUserDefaultsDidChangeNotification, &defaults, [&](const Notification&) { ++posts; });
    defaults.setObject("k", 1);
    EXPECT_EQ(posts.load(), 1);  // posted on the main thread: delivered at once
    std::thread([&] { defaults.setObject("k", 2); }).join();
    // The thread has already ended, but its notification waits for the main dispatcher and is
    // delivered only while this runs.
    EXPECT_TRUE(dispatcher_->runUntil([&] { return posts.load() == 2; }, 5s));
    // The callback refers to the local counter, so it must be gone before the test returns.
    NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(UserDefaultsTest, UnparsableFileIsMovedAsideAndKept) {
    fs::create_directories(fs::path(path_).parent_path());
    std::ofstream(path_) << "<plist><dict><key>half a file";
    {
        UserDefaults defaults(path_);
        // The damaged file counts as no settings at all; its content is kept under another name,
        // and the original path is free for the next save.
        EXPECT_TRUE(defaults.object("key").isNull());
        EXPECT_EQ(readFile(path_ + ".corrupt"), "<plist><dict><key>half a file");
        EXPECT_FALSE(fs::exists(path_));
        defaults.setObject("fresh", true);
    }
    EXPECT_TRUE(UserDefaults(path_).boolean("fresh"));

    // A second bad file does not replace the first one kept, nor does a non-dictionary.
    Value(Array{Value(1)}).writePlistFile(path_, PlistFormat::Xml);
    UserDefaults again(path_);
    EXPECT_TRUE(again.object("fresh").isNull());
    EXPECT_EQ(readFile(path_ + ".corrupt"), "<plist><dict><key>half a file");
    // The second kept file gets a number because ".corrupt" is already taken.
    EXPECT_EQ(Value::fromPlistFile(path_ + ".corrupt.2"), Value(Array{Value(1)}));
}

TEST_F(UserDefaultsTest, UnreadableFileIsNeverReplaced) {
    fs::create_directories(path_);  // a folder where the file should be
    UserDefaults defaults(path_);
    // The result tells whether the value was accepted, not whether it reached the disk;
    // synchronize() reports the failed save.
    EXPECT_TRUE(defaults.setObject("k", 1));
    EXPECT_EQ(defaults.integer("k"), 1);  // kept in memory
    EXPECT_FALSE(defaults.synchronize());
    // What stands at the path is neither moved aside nor overwritten, unlike a file that can be
    // read but not parsed.
    EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(UserDefaultsTest, FailedSaveKeepsValuesAndIsRetried) {
    UserDefaults defaults(path_);
    defaults.setObject("a", 1);
    const fs::path settingsFolder = fs::path(path_).parent_path();
    fs::remove_all(settingsFolder);
    // A plain file in place of the folder makes the save fail for root too, which changed
    // permission bits would not.
    std::ofstream(settingsFolder) << "a file where the folder was";

    EXPECT_TRUE(defaults.setObject("b", 2));
    EXPECT_EQ(defaults.integer("b"), 2);
    EXPECT_FALSE(defaults.synchronize());

    fs::remove(settingsFolder);
    // With the obstacle gone the folder is made anew and the values are written from memory. That
    // includes "a", whose first saved copy was deleted above.
    EXPECT_TRUE(defaults.synchronize());
    UserDefaults reopened(path_);
    EXPECT_EQ(reopened.integer("a"), 1);
    EXPECT_EQ(reopened.integer("b"), 2);
}

TEST_F(UserDefaultsTest, ConcurrentChangesAllReachTheFile) {
    UserDefaults defaults(path_);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread writes a key of its own and reads its neighbour's, so reads and writes
        // overlap while the final value of each key stays certain.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                defaults.setObject("thread " + std::to_string(t), i);
                (void)defaults.integer("thread " + std::to_string((t + 1) % 4));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // No synchronize() comes first: a change has to be in the file once setObject has returned.
    // The last value each thread wrote is 24.
    UserDefaults reopened(path_);
    for (int t = 0; t < 4; ++t) EXPECT_EQ(reopened.integer("thread " + std::to_string(t)), 24);
}

TEST_F(UserDefaultsTest, StandardLocationFollowsXdgConfigHome) {
    const char* savedXdg = std::getenv("XDG_CONFIG_HOME");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = savedXdg ? savedXdg : "";
    setenv("XDG_CONFIG_HOME", "/config/home", 1);
    EXPECT_EQ(UserDefaults::defaultPath(), "/config/home/Tevalo/com.brevant.tevalo.plist");
    EXPECT_EQ(UserDefaults::defaultPath("other.domain"), "/config/home/Tevalo/other.domain.plist");
    // The XDG rules tell programs to ignore a relative path, so the default under the home folder
    // applies.
    setenv("XDG_CONFIG_HOME", "relative/path", 1);
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    EXPECT_EQ(UserDefaults::defaultPath(), home + "/.config/Tevalo/com.brevant.tevalo.plist");
    if (savedXdg)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");

    // Has to come before the first use of standard() in this process: once that instance exists, a
    // new path is refused and the old one stays.
    ASSERT_TRUE(UserDefaults::setStandardPath(path_));
    UserDefaults& standard = UserDefaults::standard();
    EXPECT_EQ(standard.path(), path_);
    EXPECT_EQ(&UserDefaults::standard(), &standard);
    EXPECT_FALSE(UserDefaults::setStandardPath(path_ + ".other"));
    EXPECT_EQ(UserDefaults::standard().path(), path_);
}

// Waits until the child reports its first save (it may start slowly under sanitizers).
bool waitForFirstSave(int output, int64_t& generation) {
    pollfd ready{output, POLLIN, 0};
    // Gives up after 20 seconds, so a child that never saves fails the test instead of hanging it.
    if (::poll(&ready, 1, 20000) != 1) return false;
    return ::read(output, &generation, sizeof generation) == sizeof generation;
}

// The last generation the child reported as saved, or `fallback` when it reported no more.
int64_t lastReportedGeneration(int output, int64_t fallback) {
    // Reads to the end of the stream, so the child must already have ended; a living one would
    // keep the loop going.
    int64_t generation = fallback;
    int64_t record = 0;
    while (::read(output, &record, sizeof record) == sizeof record) generation = record;
    ::close(output);
    return generation;
}

TEST_F(UserDefaultsTest, KillingASavingProcessLeavesTheOldOrTheNewFile) {
    // The fixed seed repeats the same series of delays, though where a kill lands still depends on
    // the machine.
    std::mt19937 random(20240601);
    // There is no file yet, so the first child starts from generation 0 and reports 1.
    int64_t previous = 0;
    constexpr int kRuns = 60;
    // Started once: each run is a fresh child of it, killed mid-save.
    testsupport::ForkingHelper helper(TEVALO_SAVE_LOOP_HELPER, {path_});
    for (int run = 0; run < kRuns; ++run) {
        int output = -1;
        pid_t child = helper.fork(output);
        ASSERT_GT(child, 0);
        int64_t first = 0;
        const bool started = waitForFirstSave(output, first);
        // Up to 30 ms after the first save, so that the kills fall at varying points of later
        // saves.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        // The child belongs to the helper process, so only the helper can collect its exit status.
        const int status = helper.wait(child);
        ASSERT_NE(status, -1) << "the helper did not report the run's end";
        ASSERT_TRUE(started) << "the helper did not save";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the helper ended by itself, status " << status;
        // Each child goes on from the file the killed one left: when that held 57, the first save
        // must be 58. A lost or unreadable file would make it start again at 1.
        ASSERT_EQ(first, previous + 1);
        const int64_t reported = lastReportedGeneration(output, first);

        Error error;
        Value contents = Value::fromPlistFile(path_, &error);
        ASSERT_TRUE(contents.isDictionary()) << "run " << run << ": " << error.description();
        const Value& state = contents["state"];
        const int64_t generation = state["generation"].integerValue();
        // Either the last save the child finished, or the one it was making when killed.
        EXPECT_TRUE(generation == reported || generation == reported + 1)
            << "run " << run << ": file holds " << generation << ", last saved " << reported;
        const Data& blob = state["blob"].asData();
        // The size changes with the generation, 196608 plus generation modulo 997, so parts of two
        // states rarely agree. Generation 1000 has 196611 bytes.
        ASSERT_EQ(static_cast<int64_t>(blob.size()), state["size"].integerValue()) << "run " << run;
        // The fill is the generation's low byte, 232 for generation 1000; a single byte from a
        // neighbouring state would differ.
        EXPECT_TRUE(std::all_of(blob.begin(), blob.end(),
                                [&](uint8_t b) { return b == static_cast<uint8_t>(generation); }))
            << "run " << run;
        // Taken from the file and not from the report, since a save may have landed without being
        // reported.
        previous = generation;
    }
    // No child found a file it could not parse, or it would have moved it here.
    EXPECT_FALSE(fs::exists(path_ + ".corrupt"));
}

}  // namespace
}  // namespace platform
