// The database logger base: saving by count and by timer, the delete timer and the
// changes of its settings. Intervals are short so the timers fire within the test.
#include <gtest/gtest.h>

#include <cmath>

#include "LoggingTestSupport.h"
#include "logging/TLAbstractDatabaseLogger.h"

using namespace logging;
using namespace logging::testing;

namespace {

// Counts the storage calls; takes the records whose text is not "refused".
class CountingDatabaseLogger : public TLAbstractDatabaseLogger {
  public:
    CountingDatabaseLogger() : TLAbstractDatabaseLogger("CountingDatabaseLogger") {}

    std::atomic<int> logged{0}, saves{0}, deletes{0}, savesAndDeletes{0};
    std::atomic<int> savedRecords{0};

  protected:
    bool db_log(const TLLogMessagePtr& m) override {
        if (m->message() == "refused") return false;
        ++logged;
        ++pending_;
        return true;
    }
    // The records are counted before the save, so that a test that sees the save sees them.
    void db_save() override {
        savedRecords += pending_;
        pending_ = 0;
        ++saves;
    }
    void db_delete() override { ++deletes; }
    void db_saveAndDelete() override {
        savedRecords += pending_;
        pending_ = 0;
        ++savesAndDeletes;
    }

  private:
    int pending_ = 0;  // the logger's queue only
};

class DatabaseLoggerTest : public ::testing::Test {
  protected:
    void TearDown() override {
        TLLog::removeAllLoggers();
        TLLog::flushLog();
    }
    std::shared_ptr<CountingDatabaseLogger> install(
        const std::function<void(CountingDatabaseLogger&)>& configure = nullptr) {
        auto logger = std::make_shared<CountingDatabaseLogger>();
        if (configure) configure(*logger);
        TLLog::addLogger(logger);
        return logger;
    }
    static void log(const std::string& text = "record") {
        TLLog::log(true, TLLogLevelVerbose, TLLogFlagVerbose, 0, "f", "g", 1, nullptr, "%s",
                   text.c_str());
    }
    // Waits until the logger's queue has run what was handed to it (a getter waits for
    // both queues; flushLog would save).
    static void settle(const std::shared_ptr<CountingDatabaseLogger>& logger) {
        logger->saveThreshold();
    }
};

TEST_F(DatabaseLoggerTest, DefaultsAndTheCountTrigger) {
    auto logger = install();
    EXPECT_EQ(logger->saveThreshold(), 500u);
    EXPECT_EQ(logger->saveInterval(), 60);
    EXPECT_EQ(logger->maxAge(), 604800);
    EXPECT_EQ(logger->deleteInterval(), 300);
    EXPECT_FALSE(logger->deleteOnEverySave());
    for (int i = 0; i < 499; ++i) log();
    log("refused");  // not counted
    settle(logger);
    EXPECT_EQ(logger->saves, 0);
    log();  // the 500th accepted record
    settle(logger);
    EXPECT_EQ(logger->saves, 1);
    EXPECT_EQ(logger->savedRecords, 500);
    for (int i = 0; i < 499; ++i) log();
    settle(logger);
    EXPECT_EQ(logger->saves, 1);  // counting started again at 0
    EXPECT_EQ(logger->deletes, 0);
}

TEST_F(DatabaseLoggerTest, TimerSavesTheFirstPendingRecordAfterTheInterval) {
    auto logger = install([](CountingDatabaseLogger& l) { l.setSaveInterval(0.2); });
    const auto start = std::chrono::steady_clock::now();
    log();
    ASSERT_TRUE(eventually([&] { return logger->saves == 1; }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(logger->saves, 1);  // nothing pending: the timer is suspended
    log("refused");
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(logger->saves, 1);  // a refused record arms nothing
    log();
    ASSERT_TRUE(eventually([&] { return logger->saves == 2; }, 5s));
}

TEST_F(DatabaseLoggerTest, ThresholdChangesSaveAtOnceWhenReached) {
    auto logger = install();
    for (int i = 0; i < 5; ++i) log();
    settle(logger);
    logger->setSaveThreshold(5);
    settle(logger);
    EXPECT_EQ(logger->saves, 1);
    logger->setSaveThreshold(0);
    for (int i = 0; i < 600; ++i) log();
    settle(logger);
    EXPECT_EQ(logger->saves, 1);  // never by count
    logger->flush();              // as the facade's flushLog does
    TLLog::flushLog();
    EXPECT_EQ(logger->saves, 2);
    EXPECT_EQ(logger->savedRecords, 605);
}

TEST_F(DatabaseLoggerTest, FlushWithNothingPendingStoresNothing) {
    auto logger = install();
    TLLog::flushLog();
    logger->savePendingLogEntries();
    settle(logger);
    EXPECT_EQ(logger->saves + logger->savesAndDeletes, 0);
    log();
    TLLog::flushLog();
    EXPECT_EQ(logger->saves, 1);
}

TEST_F(DatabaseLoggerTest, NoSaveIntervalMeansNoTimer) {
    auto logger = install([](CountingDatabaseLogger& l) { l.setSaveInterval(0.2); });
    logger->setSaveInterval(0);
    log();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(logger->saves, 0);
    logger->setSaveInterval(0.1);  // the pending record's new due time has passed
    ASSERT_TRUE(eventually([&] { return logger->saves == 1; }, 5s));
}

TEST_F(DatabaseLoggerTest, DeleteOnEverySaveUsesTheCombinedOperation) {
    auto logger = install([](CountingDatabaseLogger& l) { l.setDeleteOnEverySave(true); });
    EXPECT_TRUE(logger->deleteOnEverySave());
    log();
    TLLog::flushLog();
    EXPECT_EQ(logger->savesAndDeletes, 1);
    EXPECT_EQ(logger->saves, 0);
}

TEST_F(DatabaseLoggerTest, DeleteTimerRunsEveryInterval) {
    auto logger = install([](CountingDatabaseLogger& l) { l.setDeleteInterval(0.1); });
    ASSERT_TRUE(eventually([&] { return logger->deletes >= 3; }, 5s));
    logger->setDeleteInterval(0);
    settle(logger);
    int deletes = logger->deletes;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(logger->deletes, deletes);
    logger->deleteOldLogEntries();
    settle(logger);
    EXPECT_EQ(logger->deletes, deletes + 1);
}

TEST_F(DatabaseLoggerTest, MaxAgeTransitions) {
    auto logger = install([](CountingDatabaseLogger& l) { l.setDeleteInterval(3600); });
    settle(logger);
    EXPECT_EQ(logger->deletes, 0);

    struct Step {
        double maxAge;
        int deletesAfter;
    };
    const Step steps[] = {
        {86400, 1},         // shorter: delete at once
        {604800, 1},        // longer: nothing at once
        {604800, 1},        // the same: nothing
        {0, 1},             // off: the delete timer goes
        {-5, 1},            // still off
        {3600, 2},          // on again: delete at once
        {std::nan(""), 2},  // NaN: no change
    };
    for (const Step& step : steps) {
        logger->setMaxAge(step.maxAge);
        settle(logger);
        EXPECT_EQ(logger->deletes, step.deletesAfter) << step.maxAge;
    }
    EXPECT_EQ(logger->maxAge(), 3600);
    logger->setMaxAge(0);
    settle(logger);                 // deleteOldLogEntries() goes straight to the logger's queue
    logger->deleteOldLogEntries();  // nothing is deleted while off
    settle(logger);
    EXPECT_EQ(logger->deletes, 2);
}

TEST_F(DatabaseLoggerTest, RestartedDeleteTimerFiresAgain) {
    auto logger = install([](CountingDatabaseLogger& l) {
        l.setMaxAge(0);
        l.setDeleteInterval(0.1);
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(logger->deletes, 0);  // no timer without a maximum age
    logger->setMaxAge(10);          // deletes at once and starts the timer
    ASSERT_TRUE(eventually([&] { return logger->deletes >= 3; }, 5s));
}

TEST_F(DatabaseLoggerTest, RemovalSavesWhatIsPending) {
    auto logger = install();
    log();
    log();
    TLLog::removeLogger(logger);
    ASSERT_TRUE(eventually([&] { return logger->saves == 1; }));
    EXPECT_EQ(logger->savedRecords, 2);
}

}  // namespace
