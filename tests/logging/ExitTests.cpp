// The flush at process exit. Each case runs in a forked child (the parent never starts the
// facade, so it forks with one thread).
#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "LoggingTestSupport.h"
#include "logging/TLFileLogger.h"
#include "logging/TLLogFileManagerDefault.h"

using namespace logging;
using namespace logging::testing;

namespace {

// Called inside the child, so the application name set here never reaches the parent, which has to
// set it again before it can look for the files.
std::shared_ptr<TLFileLogger> installFileLogger(const std::string& folder) {
    TLLogFileManagerDefault::setApplicationName("App");
    auto logger = std::make_shared<TLFileLogger>(std::make_shared<TLLogFileManagerDefault>(folder));
    TLLog::addLogger(logger);
    return logger;
}

TEST(ExitTest, ExitDeliversWhatIsStillPending) {
    TemporaryFolder folder;
    auto run = runInChild({}, [&] {
        auto slow = std::make_shared<RecordingLogger>();
        // At 100 µs a record, 2000 records take at least 0.2 s to deliver, so the loop can end
        // with many still queued.
        slow->onMessage = [](const TLLogMessagePtr&) { std::this_thread::sleep_for(100us); };
        TLLog::addLogger(slow);
        installFileLogger(folder.path());
        for (int i = 0; i < 2000; ++i) TLLog("record %d", i);
        std::exit(3);  // without a flush of its own
        return 0;
    });
    ASSERT_EQ(run.status, 3) << run.err;
    TLLogFileManagerDefault::setApplicationName("App");
    auto files = TLLogFileManagerDefault(folder.path()).sortedLogFilePaths();
    // The name is static state shared by the whole process. It is reset before the assertions
    // below, since a failing ASSERT leaves the test at once.
    TLLogFileManagerDefault::setApplicationName("");
    ASSERT_EQ(files.size(), 1u);
    auto lines = readLines(files[0]);
    ASSERT_EQ(lines.size(), 2000u);
    EXPECT_TRUE(lines.back().ends_with("  record 1999"));
}

TEST(ExitTest, ExitFromALoggersQueueEndsAtOnce) {
    TemporaryFolder folder;
    const auto start = std::chrono::steady_clock::now();
    auto run = runInChild({}, [&] {
        installFileLogger(folder.path());
        auto quitting = std::make_shared<RecordingLogger>();
        // Runs on the logger's own queue, so an exit flush that waited for this queue would wait
        // for itself.
        quitting->onMessage = [](const TLLogMessagePtr& message) {
            if (message->message() == "quit") std::exit(4);
        };
        TLLog::addLogger(quitting);
        TLLog("before");
        TLLog("quit");
        // Far longer than the 5 s limit below: without the exit the child would return 0 and fail
        // both checks.
        std::this_thread::sleep_for(60s);
        return 0;
    });
    EXPECT_EQ(run.status, 4) << run.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
