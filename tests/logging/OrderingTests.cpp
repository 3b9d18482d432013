// Eight producers log 20,000 records each into two loggers: every logger sees every
// record exactly once, in each producer's order. Run twice by CTest: with
// TLLOG_TEST_PROCESSORS=1 (the facade calls the loggers one after the other) and =4 (in
// parallel); the facade reads the processor count once, at its creation.
#include <gtest/gtest.h>

#include <cstdlib>

#include "LoggingTestSupport.h"
#include "logging/TLLog.h"
#include "platform/dispatch/DispatchGroup.h"
#include "platform/system/System.h"

using namespace logging;
using namespace logging::testing;

namespace {

constexpr int kProducers = 8;
constexpr int kRecordsPerProducer = 20000;

// Keeps only counters: a copy of 160,000 records per logger would dominate the test.
class SequenceCheckingLogger : public TLAbstractLogger {
  public:
    explicit SequenceCheckingLogger(std::string name) : TLAbstractLogger(std::move(name)) {
        next_.assign(kProducers, 0);
    }
    void logMessage(const TLLogMessagePtr& logMessage) override {
        const std::string& text = logMessage->message();  // "<producer> <sequence>"
        size_t blank = text.find(' ');
        int producer = std::atoi(text.c_str());
        long sequence = std::atol(text.c_str() + blank + 1);
        if (!isOnInternalLoggerQueue()) ++offQueue_;
        if (producer < 0 || producer >= kProducers || sequence != next_[producer])
            ++outOfOrder_;
        else
            ++next_[producer];
        ++total_;
    }
    long total() {
        return readOnLoggerQueue([this] { return total_; });
    }
    long outOfOrder() {
        return readOnLoggerQueue([this] { return outOfOrder_; });
    }
    long offQueue() {
        return readOnLoggerQueue([this] { return offQueue_; });
    }
    std::vector<long> next() {
        return readOnLoggerQueue([this] { return next_; });
    }

  private:
    std::vector<long> next_;
    long total_ = 0;
    long outOfOrder_ = 0;
    long offQueue_ = 0;
};

class Environment : public ::testing::Environment {
  public:
    void SetUp() override {
        const char* processors = std::getenv("TLLOG_TEST_PROCESSORS");
        if (processors) platform::setProcessorCountOverride(std::atoi(processors));
    }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

TEST(OrderingTest, EveryLoggerSeesEveryRecordOnceInProducerOrder) {
    auto first = std::make_shared<SequenceCheckingLogger>("first");
    auto second = std::make_shared<SequenceCheckingLogger>("second");
    TLLog::addLogger(first);
    TLLog::addLogger(second, TLLogLevelVerbose);

    platform::DispatchGroup producers;
    for (int producer = 0; producer < kProducers; ++producer) {
        auto queue = platform::DispatchQueue::serial("producer" + std::to_string(producer));
        producers.async(queue, [producer] {
            for (int sequence = 0; sequence < kRecordsPerProducer; ++sequence)
                TLLog("%d %d", producer, sequence);
        });
    }
    ASSERT_TRUE(producers.wait(std::chrono::minutes(3)));
    TLLog::flushLog();

    for (const auto& logger : {first, second}) {
        EXPECT_EQ(logger->total(), kProducers * kRecordsPerProducer);
        EXPECT_EQ(logger->outOfOrder(), 0);
        EXPECT_EQ(logger->offQueue(), 0);
        EXPECT_EQ(logger->next(), std::vector<long>(kProducers, kRecordsPerProducer));
    }
    TLLog::removeAllLoggers();
    TLLog::flushLog();
}

}  // namespace
