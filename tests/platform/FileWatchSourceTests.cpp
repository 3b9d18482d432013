/*
 * Checks FileWatchSource on real files in a temporary folder. The fixture opens a file, and
 * watch() ties the first event set reported for it to a future; the test then changes the file and
 * waits on that future. The source must be in place before the change, since it is the change that
 * makes the event. Folder watches and missing paths go through watchPath() instead of an open
 * descriptor.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "platform/dispatch/FileWatchSource.h"
#include "tests/support/PeerReadyLimit.h"

using namespace platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Holds a fresh folder, a file in it opened for writing, and the source watching that descriptor.
// The source is kept as a member so that it lives on after watch() returns.
class FileWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tevalo-watch-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        file = dir / "log.txt";
        fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        if (fd >= 0) close(fd);
        fs::remove_all(dir);
    }

    // Starts watching the open file; the future gets the first event set.
    std::future<unsigned> watch(unsigned mask) {
        // Shared with the handler, so the promise is still there if an event arrives after watch()
        // has returned.
        auto promise = std::make_shared<std::promise<unsigned>>();
        auto future = promise->get_future();
        source = FileWatchSource::watchDescriptor(fd, mask, DispatchQueue::serial("test.watch"),
                                                  [promise](unsigned events) {
                                                      // A promise takes one value and throws on the next.
                                                      // Swallowing that keeps the first event set and lets
                                                      // later ones pass without ending the process.
                                                      try {
                                                          promise->set_value(events);
                                                      } catch (const std::future_error&) {
                                                      }
                                                  });
        EXPECT_NE(source, nullptr);
        return future;
    }

    fs::path dir, file;
    // TearDown() runs even when SetUp() fails part way, and -1 tells it that there is nothing to
    // close.
    int fd = -1;
    std::shared_ptr<FileWatchSource> source;
};

}  // namespace

TEST_F(FileWatchTest, RemovingAnOpenFileIsSeenAsDelete) {
    auto events = watch(FileWatchSource::Delete | FileWatchSource::Rename);
    // The open descriptor keeps the file itself alive after rm, so the watch has to report the
    // loss of the name, not the end of the file.
    ASSERT_EQ(std::system(("rm " + file.string()).c_str()), 0);
    ASSERT_EQ(events.wait_for(testsupport::kPeerReadyLimit), std::future_status::ready);
    // Tests the one bit, so other events reported together with it do not matter.
    EXPECT_TRUE(events.get() & FileWatchSource::Delete);
}

TEST_F(FileWatchTest, MovingAnOpenFileIsSeenAsRename) {
    auto events = watch(FileWatchSource::Delete | FileWatchSource::Rename);
    // The new name is in the same folder, so mv does a plain rename; across file systems it would
    // copy and delete instead.
    ASSERT_EQ(std::system(("mv " + file.string() + " " + (dir / "moved.txt").string()).c_str()), 0);
    ASSERT_EQ(events.wait_for(testsupport::kPeerReadyLimit), std::future_status::ready);
    EXPECT_EQ(events.get(), FileWatchSource::Rename);
}

TEST_F(FileWatchTest, WritesAreReportedOnlyWhenAsked) {
    auto events = watch(FileWatchSource::Write);
    ASSERT_EQ(write(fd, "x", 1), 1);
    ASSERT_EQ(events.wait_for(testsupport::kPeerReadyLimit), std::future_status::ready);
    EXPECT_EQ(events.get(), FileWatchSource::Write);
}

TEST_F(FileWatchTest, CancelledSourceStaysQuiet) {
    auto events = watch(FileWatchSource::Delete | FileWatchSource::Rename);
    source->cancel();
    ASSERT_EQ(std::system(("rm " + file.string()).c_str()), 0);
    // Running into the timeout is the pass. The handler must still hold the promise at this point:
    // if it were released, the future would turn ready with a broken promise.
    EXPECT_EQ(events.wait_for(200ms), std::future_status::timeout);
}

TEST_F(FileWatchTest, FolderWatchSeesEntriesArriveByRename) {
    auto promise = std::make_shared<std::promise<unsigned>>();
    auto future = promise->get_future();
    auto folder = FileWatchSource::watchPath(dir, FileWatchSource::Write,
                                             DispatchQueue::serial("test.folder"),
                                             [promise](unsigned events) {
                                                 try {
                                                     promise->set_value(events);
                                                 } catch (const std::future_error&) {
                                                 }
                                             });
    ASSERT_NE(folder, nullptr);
    int other = open((dir / "tmp").c_str(), O_CREAT | O_WRONLY, 0600);
    close(other);
    // No file contents change here. For a folder, Write means that its entries changed.
    fs::rename(dir / "tmp", dir / "vederir.tvodata");
    ASSERT_EQ(future.wait_for(testsupport::kPeerReadyLimit), std::future_status::ready);
    EXPECT_EQ(future.get(), FileWatchSource::Write);
}

// A path that cannot be watched gives a null pointer, so callers have to check before they use the
// source.
TEST(FileWatch, MissingPathGivesNoSource) {
    EXPECT_EQ(FileWatchSource::watchPath("/nonexistent/tevalo", FileWatchSource::Write,
                                         DispatchQueue::serial("test.none"), [](unsigned) {}),
              nullptr);
}
