// Formatters and the formatter property of the logger base. Run with
// TZ=Asia/Kathmandu (UTC+05:45), so that local time and GMT differ by an odd amount.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "LoggingTestSupport.h"
#include "logging/TLContextBlacklistFilterLogFormatter.h"
#include "logging/TLContextWhitelistFilterLogFormatter.h"
#include "logging/TLDateFormatter.h"
#include "logging/TLDispatchQueueLogFormatter.h"
#include "logging/TLLogFileFormatterDefault.h"
#include "logging/TLMultiFormatter.h"
#include "platform/dispatch/MainDispatcher.h"
#include "platform/system/System.h"
#include "tests/support/PeerReadyLimit.h"

using namespace logging;
using namespace logging::testing;

namespace {

// 2014-03-05 03:22:03.250 UTC, which is 09:07:03.250 in Kathmandu.
const TLLogTime kMarch5 = TLLogTime(std::chrono::milliseconds(1393989723250));

// A record notes the queue and thread it is made on, so a test about labels must call this on the
// queue or thread it wants to see. The fixed default time lets the expected lines be written out
// in full.
TLLogMessagePtr record(const std::string& text, int64_t context = 0, TLLogTime when = kMarch5) {
    return TLLogMessage::make(text, TLLogLevelVerbose, TLLogFlagVerbose, context, "f.cpp", "fn", 1,
                              {}, 0, when);
}

class KathmanduTest : public ::testing::Test {
  protected:
    // A failed ASSERT in SetUp() keeps the test body from running, so a wrong zone gives one clear
    // message and not a row of wrong times.
    void SetUp() override {
        const char* zone = std::getenv("TZ");
        // getenv() returns null for an unset variable, and building a string from null is
        // undefined, so the pointer is tested first.
        ASSERT_TRUE(zone && std::string(zone) == "Asia/Kathmandu")
            << "run with TZ=Asia/Kathmandu (as CTest does)";
    }
};

TEST_F(KathmanduTest, DateFormatterPatterns) {
    using Zone = TLDateFormatter::TimeZone;
    struct Case {
        const char* pattern;
        Zone zone;
        TLLogTime date;
        const char* text;
    };
    // Text in single quotes is literal and a doubled quote stands for one quote character. Single
    // letters give unpadded numbers, so hour 03 becomes "3", and one S gives the first digit of
    // 250 ms, "2". The last case lies before the epoch, where the time must be rounded down to the
    // previous day and not towards zero.
    const Case cases[] = {
        {"yyyy/MM/dd HH:mm:ss:SSS", Zone::Local, kMarch5, "2014/03/05 09:07:03:250"},
        {"yyyy/MM/dd HH:mm:ss:SSS", Zone::GMT, kMarch5, "2014/03/05 03:22:03:250"},
        {"yyyy'-'MM'-'dd' 'HH'-'mm'", Zone::GMT, kMarch5, "2014-03-05 03-22"},
        {"yyyy-MM-dd HH:mm:ss:SSS", Zone::Local, kMarch5 + std::chrono::microseconds(999),
         "2014-03-05 09:07:03:250"},  // truncated, not rounded
        {"'at' H'h' m'm', d.M.yy ''S''", Zone::GMT, kMarch5, "at 3h 22m, 5.3.14 '2'"},
        {"yyyy-MM-dd HH:mm:ss", Zone::GMT, TLLogTime(std::chrono::seconds(-1)),
         "1969-12-31 23:59:59"},
    };
    for (const Case& c : cases) {
        TLDateFormatter formatter(c.pattern, c.zone);
        EXPECT_EQ(formatter.stringFromDate(c.date), c.text) << c.pattern;
    }
}

TEST_F(KathmanduTest, DateFormatterParsesOnlyWhatFitsThePattern) {
    TLDateFormatter names("yyyy'-'MM'-'dd' 'HH'-'mm'", TLDateFormatter::TimeZone::GMT);
    auto parsed = names.dateFromString("2014-03-05 03-22");
    ASSERT_TRUE(parsed);
    // Fields that the pattern lacks become zero: this is kMarch5 without its 3.25 seconds.
    EXPECT_EQ(*parsed, TLLogTime(std::chrono::seconds(1393989720)));
    // Digits must be as many as the pattern letters, separators must match, nothing may precede or
    // follow, and the date must exist: 30 February, month 13 and hour 24 are refused.
    for (const char* bad :
         {"2014-03-05 03-2", "2014-3-05 03-22", "2014-03-05 03-22 ", "2014-02-30 10-00",
          "2014-13-01 10-00", "2014-03-05 24-00", "2014/03/05 03-22", "", "x2014-03-05 03-22"})
        EXPECT_FALSE(names.dateFromString(bad)) << bad;
    // 2016 is a leap year, so 29 February is a real date here.
    EXPECT_TRUE(names.dateFromString("2016-02-29 23-59"));

    // No zone is given, so local time applies: 09:07:03.250 in Kathmandu is the same instant as
    // 03:22:03.250 UTC.
    TLDateFormatter local("yyyy/MM/dd HH:mm:ss:SSS");
    EXPECT_EQ(local.dateFromString("2014/03/05 09:07:03:250"), kMarch5);
}

TEST_F(KathmanduTest, FileFormatterLine) {
    TLLogFileFormatterDefault formatter;
    auto line = formatter.formatLogMessage(*record("x"));
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "2014/03/05 09:07:03:250  x");

    // Passing a date formatter replaces the default pattern and zone. The two spaces before the
    // text belong to the file formatter and stay.
    auto gmt = std::make_shared<const TLDateFormatter>("HH:mm", TLDateFormatter::TimeZone::GMT);
    EXPECT_EQ(*TLLogFileFormatterDefault(gmt).formatLogMessage(*record("y")), "03:22  y");
}

TEST_F(KathmanduTest, DispatchQueueFormatterLine) {
    auto queue = platform::DispatchQueue::serial("com.example.worker");
    TLLogMessagePtr message;
    // The record is made inside the block so that it picks up this queue's label. sync() returns
    // after the block has run, so the message is set before it is used.
    queue->sync([&] { message = record("text"); });
    TLDispatchQueueLogFormatter formatter;
    EXPECT_EQ(*formatter.formatLogMessage(*message),
              "2014-03-05 09:07:03:250 [com.example.worker] text");
}

TEST(DispatchQueueFormatterTest, MainQueueIsCalledMain) {
    // This dispatcher runs main-queue blocks only when told to, so the test needs no main loop:
    // async() queues the block and runPending() executes it on this thread.
    auto dispatcher = std::make_shared<platform::ManualDispatcher>();
    platform::installMainDispatcher(dispatcher);
    TLLogMessagePtr message;
    platform::DispatchQueue::main()->async([&] { message = record("m"); });
    dispatcher->runPending();
    // Removed before the first check, so that a failing ASSERT cannot leave the dispatcher
    // installed for later tests.
    platform::installMainDispatcher(nullptr);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->queueLabel(), "com.apple.main-thread");

    TLDispatchQueueLogFormatter formatter;
    // The record keeps the full label; the shorter "main" comes from a replacement the formatter
    // has from the start.
    EXPECT_EQ(formatter.queueThreadLabelForLogMessage(*message), "main");
    // Four letters are padded with four spaces to reach 8.
    formatter.setMinQueueLength(8);
    EXPECT_EQ(formatter.queueThreadLabelForLogMessage(*message), "main    ");
    // The replacement comes first, the label second. An empty replacement removes the entry, so
    // the full label shows again.
    formatter.setReplacementString("", "com.apple.main-thread");
    formatter.setMinQueueLength(0);
    EXPECT_EQ(formatter.queueThreadLabelForLogMessage(*message), "com.apple.main-thread");
}

TEST(DispatchQueueFormatterTest, SharedQueuesAndUnnamedThreadsShowTheThreadId) {
    TLLogMessagePtr unnamed, pooled;
    std::promise<void> done;
    platform::DispatchQueue::global()->async([&] {
        pooled = record("pooled");  // the pool thread still carries the shared queue's name
        // Clearing the thread name covers the second case: a shared queue's label with no thread
        // name at all. A shared queue's label says little about the thread at work, so both
        // records fall back to the thread id.
        platform::setCurrentThreadName("");
        unnamed = record("unnamed");
        done.set_value();
    });
    // The block runs on a pool thread, so its records may be read only after the promise is
    // fulfilled.
    ASSERT_EQ(done.get_future().wait_for(testsupport::kPeerReadyLimit), std::future_status::ready);
    TLDispatchQueueLogFormatter formatter;
    EXPECT_EQ(unnamed->queueLabel(), "com.apple.root.default-priority");
    EXPECT_EQ(formatter.queueThreadLabelForLogMessage(*unnamed), unnamed->threadID());
    EXPECT_EQ(formatter.queueThreadLabelForLogMessage(*pooled), pooled->threadID());

    // Outside any queue, a named thread shows its name (replaced where a replacement is set).
    std::string label;
    // A plain thread belongs to no queue, so its own name is used. The join() makes sure that the
    // label is written before it is compared.
    std::thread([&] {
        platform::setCurrentThreadName("net-reader");
        label = formatter.queueThreadLabelForLogMessage(*record("t"));
    }).join();
    EXPECT_EQ(label, "net-reader");
    // The replacement table serves thread names as well as queue labels.
    formatter.setReplacementString("net", "net-reader");
    EXPECT_EQ(formatter.replacementStringForQueueLabel("net-reader"), "net");
    std::thread([&] {
        platform::setCurrentThreadName("net-reader");
        label = formatter.queueThreadLabelForLogMessage(*record("t"));
    }).join();
    EXPECT_EQ(label, "net");
}

TEST(DispatchQueueFormatterTest, LabelsAreCutOrPaddedToTheLimits) {
    auto queue = platform::DispatchQueue::serial("com.example.1234");  // 16 characters
    TLLogMessagePtr message;
    queue->sync([&] { message = record("x"); });
    TLDispatchQueueLogFormatter formatter;
    // Too long a label keeps its beginning: 4 of 16 characters leave "com.".
    formatter.setMaxQueueLength(4);
    EXPECT_EQ(formatter.queueThreadLabelForLogMessage(*message), "com.");
    // Zero lifts the limit. The 16 characters are then padded with 4 spaces to the minimum of 20.
    formatter.setMaxQueueLength(0);
    formatter.setMinQueueLength(20);
    EXPECT_EQ(formatter.queueThreadLabelForLogMessage(*message), "com.example.1234    ");

    auto accented = platform::DispatchQueue::serial("équipe");  // 6 characters, 7 bytes
    accented->sync([&] { message = record("x"); });
    formatter.setMinQueueLength(0);
    // Lengths count characters, not bytes. "éq" takes 3 bytes in UTF-8, so cutting at 2 bytes
    // would lose the q.
    formatter.setMaxQueueLength(2);
    EXPECT_EQ(formatter.queueThreadLabelForLogMessage(*message), "éq");
}

TEST(MultiFormatterTest, BlacklistInTheChainDropsItsContexts) {
    auto blacklist = std::make_shared<TLContextBlacklistFilterLogFormatter>();
    blacklist->addToBlacklist(5);
    // Contexts are signed, so negative ones can be listed too.
    blacklist->addToBlacklist(-2);
    EXPECT_TRUE(blacklist->isOnBlacklist(-2));
    EXPECT_EQ(blacklist->blacklist().size(), 2u);
    auto fileFormatter = std::make_shared<TLLogFileFormatterDefault>(
        std::make_shared<const TLDateFormatter>("HH:mm", TLDateFormatter::TimeZone::GMT));

    TLMultiFormatter chain;
    // Formatters run in the order they were added. The blacklist returns null for a listed
    // context, and that null becomes the result of the whole chain.
    chain.addFormatter(blacklist);
    chain.addFormatter(fileFormatter);
    EXPECT_EQ(chain.formatLogMessage(*record("dropped", 5)), nullptr);
    EXPECT_EQ(chain.formatLogMessage(*record("dropped", -2)), nullptr);
    auto line = chain.formatLogMessage(*record("kept", 4));
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "03:22  kept");

    // The chain shares the blacklist object, so a change to the list counts from the next record
    // on, without adding the formatter again.
    blacklist->removeFromBlacklist(5);
    EXPECT_EQ(*chain.formatLogMessage(*record("back", 5)), "03:22  back");
}

TEST(MultiFormatterTest, WhitelistPassesOnlyItsContexts) {
    auto whitelist = std::make_shared<TLContextWhitelistFilterLogFormatter>();
    EXPECT_EQ(whitelist->formatLogMessage(*record("x", 0)), nullptr);  // empty list: nothing
    whitelist->addToWhitelist(7);
    auto message = record("x", 7);
    // The results are compared without being dereferenced, so the record's own text has to come
    // back and not an equal copy.
    EXPECT_EQ(whitelist->formatLogMessage(*message), message->messageText());  // unchanged
    EXPECT_EQ(whitelist->formatLogMessage(*record("x", 8)), nullptr);
    EXPECT_EQ(whitelist->whitelist(), std::vector<int64_t>{7});
    whitelist->removeFromWhitelist(7);
    EXPECT_FALSE(whitelist->isOnWhitelist(7));
}

TEST(MultiFormatterTest, ChainOfPassThroughsKeepsTheRecordsOwnText) {
    TLMultiFormatter chain;
    auto message = record("same");
    EXPECT_EQ(chain.formatLogMessage(*message), message->messageText());  // empty chain

    auto blacklist = std::make_shared<TLContextBlacklistFilterLogFormatter>();
    chain.addFormatter(blacklist);
    // The same formatter may stand in the chain twice; both entries count.
    chain.addFormatter(blacklist);
    EXPECT_EQ(chain.formatLogMessage(*message), message->messageText());
    EXPECT_EQ(chain.formatters().size(), 2u);
    EXPECT_TRUE(chain.isFormattingWithFormatter(blacklist));

    chain.removeFormatter(blacklist);  // every occurrence
    EXPECT_FALSE(chain.isFormattingWithFormatter(blacklist));
    chain.addFormatter(std::make_shared<TLLogFileFormatterDefault>());
    chain.removeAllFormatters();
    EXPECT_TRUE(chain.formatters().empty());

    // The copy gets the new line as its message and keeps the original time, and presumably
    // nothing else is tested here.
    auto copy = chain.logMessageForLine(std::make_shared<const std::string>("line"), *message);
    EXPECT_EQ(copy->message(), "line");
    EXPECT_EQ(copy->timestamp(), message->timestamp());
}

TEST(MultiFormatterTest, ServesSeveralLoggersAtOnce) {
    auto chain = std::make_shared<TLMultiFormatter>();
    chain->addFormatter(std::make_shared<TLLogFileFormatterDefault>());
    std::vector<std::future<int>> workers;
    for (int w = 0; w < 4; ++w)
        workers.push_back(std::async(std::launch::async, [chain] {
            int ok = 0;
            for (int i = 0; i < 500; ++i)
                ok += chain->formatLogMessage(*record("r"))->ends_with("  r") ? 1 : 0;
            return ok;
        }));
    // Changes the chain while four threads format with it. An empty blacklist lets every record
    // through, so each line still ends in "  r" whichever formatters a call happens to see.
    for (int i = 0; i < 50; ++i)
        chain->addFormatter(std::make_shared<TLContextBlacklistFilterLogFormatter>());
    // get() waits for the worker, and 500 means that none of its lines was lost or damaged.
    for (auto& worker : workers) EXPECT_EQ(worker.get(), 500);
}

// Counts how often it is put on and taken off a logger.
class CountingFormatter : public TLLogFormatter {
  public:
    TLLogText formatLogMessage(const TLLogMessage& m) override { return m.messageText(); }
    void didAddToLogger(TLLogger&) override { ++added; }
    void willRemoveFromLogger(TLLogger&) override { ++removed; }
    // Atomic, so that the hooks may run on another thread while the test reads the counts.
    std::atomic<int> added{0}, removed{0};
};

TEST(AbstractLoggerTest, FormatterChangesGoThroughTheQueues) {
    auto logger = std::make_shared<RecordingLogger>();
    auto first = std::make_shared<CountingFormatter>();
    auto second = std::make_shared<CountingFormatter>();
    logger->setLogFormatter(first);
    logger->setLogFormatter(first);  // the same object: nothing happens
    // The formatter is read back before the counters, which are then checked without any further
    // wait.
    EXPECT_EQ(logger->logFormatter(), first);
    EXPECT_EQ(first->added, 1);
    logger->setLogFormatter(second);
    EXPECT_EQ(logger->logFormatter(), second);
    EXPECT_EQ(first->removed, 1);
    EXPECT_EQ(second->added, 1);
    // Null takes the formatter off, and the old one is told so.
    logger->setLogFormatter(nullptr);
    EXPECT_EQ(logger->logFormatter(), nullptr);
    EXPECT_EQ(second->removed, 1);

    auto dispatchFormatter = std::make_shared<TLDispatchQueueLogFormatter>();
    logger->setLogFormatter(dispatchFormatter);
    auto other = std::make_shared<RecordingLogger>();
    // One formatter may serve two loggers at once; it counts them, and adding it to the second
    // does not take it from the first.
    other->setLogFormatter(dispatchFormatter);
    EXPECT_EQ(other->logFormatter(), dispatchFormatter);
    EXPECT_EQ(logger->logFormatter(), dispatchFormatter);
    EXPECT_EQ(dispatchFormatter->loggerCount(), 2);

    EXPECT_FALSE(logger->isOnInternalLoggerQueue());
    EXPECT_FALSE(logger->isOnGlobalLoggingQueue());
    bool onOwn = false, onGlobal = false;
    // The queue checks depend on where they are called: false on the test's thread, true inside a
    // block on the queue in question.
    logger->loggerQueue()->sync([&] { onOwn = logger->isOnInternalLoggerQueue(); });
    TLLog::loggingQueue()->sync([&] { onGlobal = logger->isOnGlobalLoggingQueue(); });
    EXPECT_TRUE(onOwn);
    EXPECT_TRUE(onGlobal);
    EXPECT_EQ(logger->loggerName(), "RecordingLogger");
    // The logger's name is also the label of its queue.
    EXPECT_EQ(logger->loggerQueue()->label(), "RecordingLogger");
}

}  // namespace
