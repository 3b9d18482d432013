// The facade: routing by level, order of registration, flushing, the bound of 1000
// pending records, and calls made from the facade's own queues.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "LoggingTestSupport.h"
#include "logging/TLASLLogCapture.h"
#include "logging/TLLog.h"
#include "logging/TLLogMessage.h"
#include "logging/TLLoggerNode.h"
#include "platform/dispatch/DispatchGroup.h"
#include "platform/system/System.h"
#include "tests/support/PeerReadyLimit.h"

using namespace logging;
using namespace logging::testing;

namespace {

// The loggers are registered with the facade, not with a test object, so they would outlive a
// test. TearDown removes them and then flushes, so that records still under way are dealt with
// before the next test registers its own.
class FacadeTest : public ::testing::Test {
  protected:
    void TearDown() override {
        TLLog::removeAllLoggers();
        TLLog::flushLog();
    }

    // The text travels as the argument of "%s", so a percent sign in it is not read as a
    // conversion. The leading true makes the call asynchronous: a test has to flush, or wait in
    // some other way, before it looks at what arrived.
    static void logText(const std::string& text, uint64_t flag = TLLogFlagVerbose) {
        TLLog::log(true, TLLogLevelVerbose, flag, 0, __FILE__, __func__, __LINE__, nullptr, "%s",
                   text.c_str());
    }
};

// With no logger there is no delivery to wait for, and the flush must still come back.
TEST_F(FacadeTest, LogWithoutLoggersReturns) {
    logText("nobody listens");
    TLLog::flushLog();
    EXPECT_TRUE(TLLog::allLoggers().empty());
}

TEST_F(FacadeTest, LevelsRouteByFlag) {
    struct Case {
        uint64_t level;
        uint64_t flag;
        bool received;
    };
    // Off takes not even an error, and All takes a flag as high as bit 40, which a 32-bit mask
    // would lose. The flag is built from uint64_t{1} because shifting a plain int that far is
    // undefined. The warning level takes the warning flag but not the info flag beside it.
    const Case cases[] = {
        {TLLogLevelOff, TLLogFlagError, false},     {TLLogLevelAll, TLLogFlagVerbose, true},
        {TLLogLevelAll, uint64_t{1} << 40, true},   {TLLogLevelVerbose, TLLogFlagVerbose, true},
        {TLLogLevelDebug, TLLogFlagVerbose, false}, {TLLogLevelWarning, TLLogFlagWarning, true},
        {TLLogLevelWarning, TLLogFlagInfo, false},
    };
    for (const Case& c : cases) {
        // A new logger for each case keeps the expected count at 0 or 1, whatever the cases before
        // it received.
        auto logger = std::make_shared<RecordingLogger>();
        TLLog::addLogger(logger, c.level);
        logText("x", c.flag);
        TLLog::flushLog();
        EXPECT_EQ(logger->count(), c.received ? 1u : 0u) << c.level << " / " << c.flag;
        TLLog::removeLogger(logger);
    }
}

TEST_F(FacadeTest, SameLoggerTwiceGetsEachRecordTwiceUntilRemovedOnce) {
    auto logger = std::make_shared<RecordingLogger>();
    TLLog::addLogger(logger);
    TLLog::addLogger(logger);
    logText("a");
    // Takes away one of the two registrations, so "a" arrives twice and "b" once. No flush stands
    // between these calls: the result holds only if records and removals take effect in the order
    // they were made.
    TLLog::removeLogger(logger);
    logText("b");
    TLLog::flushLog();
    EXPECT_EQ(logger->texts(), (std::vector<std::string>{"a", "a", "b"}));
    EXPECT_EQ(TLLog::allLoggers().size(), 1u);
}

TEST_F(FacadeTest, LoggerCallsRunOnItsQueueInOrder) {
    auto logger = std::make_shared<RecordingLogger>("com.example.recorder");
    TLLog::addLogger(logger);
    logText("one");
    logText("two");
    TLLog::flushLog();
    TLLog::removeLogger(logger);
    // The removal notice reaches the logger on its own queue, possibly after removeLogger has
    // returned, so the test waits for it before comparing the whole list of events.
    ASSERT_TRUE(logger->waitForEvent("willRemove"));
    EXPECT_EQ(logger->events(),
              (std::vector<std::string>{"didAdd", "log:one", "log:two", "flush", "willRemove"}));
    EXPECT_TRUE(logger->allOnOwnQueue());
    EXPECT_EQ(logger->messages()[0]->queueLabel(), std::string());  // logged outside queues
}

// A logger without a queue of its own gets one labelled with its name.
class BareLogger : public TLLogger {
  public:
    void logMessage(const TLLogMessagePtr&) override {
        label = platform::DispatchQueue::currentLabel();
        // Set after the label, so a test that has waited on the future can read the label without
        // a lock. A promise takes one value only: a second record would make set_value throw.
        done.set_value();
    }
    std::shared_ptr<TLLogFormatter> logFormatter() override { return nullptr; }
    void setLogFormatter(std::shared_ptr<TLLogFormatter>) override {}
    std::string loggerName() override { return "com.example.bare"; }
    std::string label;
    std::promise<void> done;
};

TEST_F(FacadeTest, FacadeMakesALabelledQueueForABareLogger) {
    auto logger = std::make_shared<BareLogger>();
    TLLog::addLogger(logger);
    logText("x");
    ASSERT_EQ(logger->done.get_future().wait_for(testsupport::kPeerReadyLimit),
              std::future_status::ready);
    EXPECT_EQ(logger->label, "com.example.bare");
}

TEST_F(FacadeTest, LoggersMayRunOnTheLoggingQueueItself) {
    auto first = std::make_shared<RecordingLogger>();
    auto second = std::make_shared<RecordingLogger>();
    auto own = std::make_shared<RecordingLogger>();
    // Two loggers name the facade's own queue as theirs. A facade that made a blocking dispatch
    // from that queue to the logger's queue would then wait for itself. The third logger keeps its
    // own queue, so both kinds are served by one record and one flush.
    first->setLoggerQueue(TLLog::loggingQueue());
    second->setLoggerQueue(TLLog::loggingQueue());
    TLLog::addLogger(first);
    TLLog::addLogger(second);
    TLLog::addLogger(own);
    logText("shared");
    TLLog::flushLog();
    for (const auto& logger : {first, second, own}) {
        EXPECT_EQ(logger->texts(), std::vector<std::string>{"shared"});
        EXPECT_TRUE(logger->allOnOwnQueue());
    }
    EXPECT_EQ(first->events(), (std::vector<std::string>{"didAdd", "log:shared", "flush"}));
}

TEST_F(FacadeTest, FlushLogReturnsAfterEverythingEarlierIsDelivered) {
    auto slow = std::make_shared<RecordingLogger>();
    slow->onMessage = [](const TLLogMessagePtr&) { std::this_thread::sleep_for(1ms); };
    TLLog::addLogger(slow);
    // At 1 ms a record the logger needs at least 200 ms for these, so a flush that returned early
    // would show up as a count below 200.
    for (int i = 0; i < 200; ++i) logText(std::to_string(i));
    TLLog::flushLog();
    EXPECT_EQ(slow->count(), 200u);
}

TEST_F(FacadeTest, SynchronousLogReturnsAfterDelivery) {
    auto logger = std::make_shared<RecordingLogger>();
    TLLog::addLogger(logger);
    // The leading false asks for a synchronous call. No flush follows, so the count below is right
    // only if the record was delivered before the call returned.
    TLLog::log(false, TLLogLevelVerbose, TLLogFlagVerbose, 0, "f.cpp", "fn", 1, nullptr, "now");
    EXPECT_EQ(logger->count(), 1u);
}

TEST_F(FacadeTest, TheThousandAndFirstPendingRecordWaits) {
    auto logger = std::make_shared<RecordingLogger>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> blocked{false};
    logger->onMessage = [&](const TLLogMessagePtr& message) {
        if (message->message() == "first") {
            blocked = true;
            // Holds up the logger's queue inside the first delivery, so nothing behind it can be
            // delivered and give its place back until the test sets the promise.
            released.wait();
        }
    };
    TLLog::addLogger(logger);
    logText("first");
    // The fillers must not start before the first record is in delivery, or the count of pending
    // records would not be known.
    ASSERT_TRUE(eventually([&] { return blocked.load(); }));
    // "first" is being delivered (its unit is still taken): 999 more fill the bound.
    for (int i = 0; i < 999; ++i) logText("filler");

    std::atomic<bool> returned{false};
    // The call is expected to block, so it runs on a thread of its own and leaves this one free to
    // release the logger.
    auto producer = std::async(std::launch::async, [&] {
        logText("waiting");
        returned = true;
    });
    // Time enough for a call that does not wait to return and set the flag, which would fail the
    // next check.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(returned.load());
    release.set_value();
    ASSERT_EQ(producer.wait_for(testsupport::kPeerReadyLimit), std::future_status::ready);
    EXPECT_TRUE(returned.load());
    TLLog::flushLog();
    // The first record, 999 fillers and the one that waited: 1 + 999 + 1. Waiting delays a record
    // but does not drop it.
    EXPECT_EQ(logger->count(), 1001u);
    EXPECT_EQ(logger->texts().back(), "waiting");
}

TEST_F(FacadeTest, LoggingFromALoggersQueueNeverWaitsForTheFacade) {
    // A logger that logs (and flushes, and lists the loggers) from its own queue while the
    // bound is full: each would wait for itself.
    auto logger = std::make_shared<RecordingLogger>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> blocked{false};
    std::atomic<bool> reentered{false};
    logger->onMessage = [&](const TLLogMessagePtr& message) {
        if (message->message() == "first") {
            blocked = true;
            released.wait();
            // With the first record and 999 fillers pending, all 1000 places are taken. Each of
            // these calls would have to wait for a place that only this queue can free, so calls
            // from here must go past the bound.
            for (int i = 0; i < 5; ++i) logText("from the logger");
            // Even the synchronous form cannot wait for its delivery here, since the queue that
            // would deliver the record is busy with this very block.
            TLLog::log(false, TLLogLevelVerbose, TLLogFlagVerbose, 0, "f", "g", 1, nullptr,
                       "synchronously from the logger");
            TLLog::flushLog();
            EXPECT_EQ(TLLog::allLoggers().size(), 1u);
            EXPECT_EQ(logger->logFormatter(), nullptr);
            reentered = true;
        }
    };
    TLLog::addLogger(logger);
    logText("first");
    ASSERT_TRUE(eventually([&] { return blocked.load(); }));
    for (int i = 0; i < 999; ++i) logText("filler");
    // Released only after the fillers are in, so that the calls inside the handler meet a full
    // bound.
    release.set_value();
    ASSERT_TRUE(eventually([&] { return reentered.load(); }));
    TLLog::flushLog();
    TLLog::flushLog();  // the records logged from the logger's queue came after the first
    // The six extra records are the five from the loop and the synchronous one, all logged inside
    // the handler.
    EXPECT_EQ(logger->count(), 1 + 999 + 6u);
}

TEST_F(FacadeTest, CallsFromTheLoggingQueueDoNotDeadlock) {
    auto logger = std::make_shared<RecordingLogger>();
    TLLog::addLogger(logger);
    std::promise<void> done;
    // Everything in this block would deadlock if it handed work to the logging queue and waited
    // for it, because the block itself occupies that queue. The locals are captured by reference,
    // so the test waits for the promise before it goes on.
    TLLog::loggingQueue()->async([&] {
        logText("from the logging queue");
        TLLog::log(false, TLLogLevelVerbose, TLLogFlagVerbose, 0, "f", "g", 1, nullptr, "sync");
        TLLog::flushLog();
        EXPECT_EQ(TLLog::allLoggers().size(), 1u);
        EXPECT_EQ(logger->logFormatter(), nullptr);
        done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(testsupport::kPeerReadyLimit), std::future_status::ready);
    // A flush made on the logging queue cannot wait for work queued behind itself. This one comes
    // from outside, so both records have arrived when the texts are compared.
    TLLog::flushLog();
    EXPECT_EQ(logger->texts(), (std::vector<std::string>{"from the logging queue", "sync"}));
}

TEST_F(FacadeTest, PrintfFormatWithObjectConversions) {
    auto logger = std::make_shared<RecordingLogger>();
    TLLog::addLogger(logger);
    const char* host = "office.local";
    // Covers an object conversion given a C string, and one with a width: %8@ puts five blanks
    // before "abc". %5.1f turns 99.5 into four characters and one leading blank. In %%@ the
    // doubled percent sign is consumed first, so the @ after it takes no argument.
    TLLog("Connecting to %@ on port %d (%5.1f%%, %%@ stays) [%8@]", host, 5900, 99.5, "abc");
    TLLog::log(true, TLLogLevelVerbose, TLLogFlagVerbose, 0, "f", "g", 1, nullptr, nullptr);
    TLLog("zero %d, none %@", 0, "");
    TLLog::flushLog();
    // Three calls but two records: the one with a null format makes none.
    ASSERT_EQ(logger->count(), 2u);
    EXPECT_EQ(logger->texts()[1], "zero 0, none ");
    EXPECT_EQ(logger->texts()[0],
              "Connecting to office.local on port 5900 ( 99.5%, %@ stays) [     abc]");
}

TEST_F(FacadeTest, TheApplicationsCallCarriesItsSource) {
    auto logger = std::make_shared<RecordingLogger>();
    TLLog::addLogger(logger);
    // The logging call has to stay on the very next line, with nothing put between, or the line
    // check below fails. Its text of 3010 characters also shows that long messages are not cut.
    const uint64_t line = __LINE__ + 1;
    TLLog("long text %s", std::string(3000, 'z').c_str());
    TLLog::flushLog();
    ASSERT_EQ(logger->count(), 1u);
    const TLLogMessage& record = *logger->messages()[0];
    EXPECT_EQ(record.message(), "long text " + std::string(3000, 'z'));
    EXPECT_EQ(record.level(), TLLogLevelVerbose);
    EXPECT_EQ(record.flag(), TLLogFlagVerbose);
    EXPECT_EQ(record.context(), 0);
    EXPECT_EQ(record.file(), __FILE__);
    EXPECT_EQ(record.fileName(), "FacadeTests");
    // GoogleTest compiles the body of a test into a method with this name, which is what __func__
    // yields here.
    EXPECT_EQ(record.function(), "TestBody");
    EXPECT_EQ(record.line(), line);
    EXPECT_FALSE(record.hasTag());
}

TEST_F(FacadeTest, CaptureWithoutASystemJournalIsQuiet) {
    // This process sends nothing to a journal; wherever it runs, nothing comes back.
    auto logger = std::make_shared<RecordingLogger>();
    TLLog::addLogger(logger);
    TLASLLogCapture::start();
    // Gives a capture working in the background time to pass something on; a count of zero taken
    // at once would prove little.
    std::this_thread::sleep_for(300ms);
    TLASLLogCapture::stop();
    TLLog::flushLog();
    EXPECT_EQ(logger->count(), 0u);
}

TEST(TLLogMessageTest, FieldsComeFromTheCreatingThreadAndQueue) {
    auto queue = platform::DispatchQueue::serial("com.example.producer");
    TLLogMessagePtr record;
    // An hour back, so a record that ignored the given time and read the clock itself would be
    // noticed.
    const auto when = std::chrono::system_clock::now() - 1h;
    queue->sync([&] {
        record =
            TLLogMessage::make("text", 3, 2, -7, "/a.b/c/Name.ext.cpp", "f", 9, "tag", 4, when);
    });
    EXPECT_EQ(record->queueLabel(), "com.example.producer");
    EXPECT_EQ(record->threadID(), std::to_string(platform::currentThreadId()));  // sync runs here
    EXPECT_EQ(record->threadName(), platform::currentThreadName());
    // Only the last extension goes, and the dot in the folder name "/a.b" plays no part.
    EXPECT_EQ(record->fileName(), "Name.ext");
    EXPECT_EQ(record->timestamp(), when);
    EXPECT_EQ(record->tag(), "tag");
    EXPECT_EQ(record->options(), 4);
    EXPECT_EQ(record->context(), -7);

    auto copy = record->copy();
    EXPECT_EQ(copy->messageText(), record->messageText());  // the same text object
    EXPECT_EQ(copy->threadID(), record->threadID());
    // Replaces the text in a new record and leaves the original as it was, which the second check
    // below confirms.
    auto other = record->copyWithMessage(std::make_shared<const std::string>("other"));
    EXPECT_EQ(other->message(), "other");
    EXPECT_EQ(record->message(), "text");

    // Without a time argument the record is stamped with the current time.
    auto now = TLLogMessage::make("t", 0, 0, 0, "", "", 0);
    EXPECT_LE(std::chrono::system_clock::now() - now->timestamp(), 10s);
}

TEST(TLLogMessageTest, FileNameFromPath) {
    struct Case {
        const char* path;
        const char* name;
    };
    // The name starts after the last slash and ends before the last dot that follows it. In
    // "/src/app.d/Makefile" the dot belongs to the folder and cuts nothing, "archive.tar.gz" loses
    // only ".gz", and ".hidden" has its last dot at the very start, so nothing is left.
    const Case cases[] = {
        {"/src/app/Window.mm", "Window"},
        {"/src/app.d/Makefile", "Makefile"},
        {"Plain", "Plain"},
        {"/x/archive.tar.gz", "archive.tar"},
        {"/x/.hidden", ""},
        {"/x/dir/", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TLLogFileNameFromPath(c.path).value(), c.name) << c.path;
        EXPECT_EQ(TLLogMessage::make("", 0, 0, 0, c.path, "", 0)->fileName(), c.name);
    }
    // A null path gives no value at all, unlike "/x/dir/", which gives an empty name.
    EXPECT_FALSE(TLLogFileNameFromPath(nullptr).has_value());
}

// Has the pair of static functions that TLLog looks for at compile time. The level is one static
// variable, so a change made through the facade shows up here directly.
struct Chatty {
    static inline uint64_t level = TLLogLevelWarning;
    static uint64_t tlLogLevel() { return level; }
    static void tlSetLogLevel(uint64_t newLevel) { level = newLevel; }
};
struct Quiet {};

TEST(TLLogClassLevelTest, OnlyClassesWithBothFunctionsTakePart) {
    static_assert(TLLog::isRegisteredClass<Chatty>());
    static_assert(!TLLog::isRegisteredClass<Quiet>());
    // A class without the functions reads as All, and setting its level is accepted without
    // effect.
    EXPECT_EQ(TLLog::levelForClass<Quiet>(), TLLogLevelAll);
    TLLog::setLevelForClass<Quiet>(1);  // nothing to set
    TLLog::setLevelForClass<Chatty>(TLLogLevelDebug);
    EXPECT_EQ(TLLog::levelForClass<Chatty>(), TLLogLevelDebug);

    // The calls by type above work before this. Registration adds the lookup by name. The list
    // below is compared as a whole, so another test in this process that registered a class would
    // upset it.
    TLLog::registerClass<Chatty>("Chatty");
    EXPECT_TRUE(TLLog::isRegisteredClassWithName("Chatty"));
    EXPECT_FALSE(TLLog::isRegisteredClassWithName("Quiet"));
    EXPECT_EQ(TLLog::registeredClassNames(), std::vector<std::string>{"Chatty"});
    TLLog::setLevelForClassWithName("Chatty", TLLogLevelInfo);
    EXPECT_EQ(Chatty::level, TLLogLevelInfo);
    EXPECT_EQ(TLLog::levelForClassWithName("Chatty"), TLLogLevelInfo);
    // An unregistered name gives the same answer as a class without the functions.
    EXPECT_EQ(TLLog::levelForClassWithName("Quiet"), TLLogLevelAll);
}

TEST(TLLoggerNodeTest, KeepsItsParts) {
    auto logger = std::make_shared<RecordingLogger>();
    auto node = TLLoggerNode::nodeWithLogger(logger, nullptr, 5);
    EXPECT_EQ(node.logger(), logger);
    // The node keeps a missing queue as null and does not make one itself.
    EXPECT_EQ(node.loggerQueue(), nullptr);
    EXPECT_EQ(node.level(), 5u);
}

}  // namespace
