// The system-log logger and the log capture against a real journald, and the report of an
// unwritable log folder. Runs under scripts/with-journald.sh, which starts a private
// journald in a mount namespace of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "LoggingTestSupport.h"
#include "ProcessRunner.h"
#include "logging/TLASLLogCapture.h"
#include "logging/TLASLLogger.h"
#include "logging/TLLogFileInfo.h"
#include "platform/syslog/JournalReader.h"
#include "platform/syslog/SystemLog.h"
#include "platform/system/System.h"
#include "tests/support/PeerReadyLimit.h"

namespace system_log_tests {

using namespace logging;
using namespace logging::testing;
// Not the one of PeerProcess.h, which a neighbour in a batch may bring in.
using logging::testing::TemporaryFolder;
using platform::JournalReader;

namespace {

const std::string kTool = TLOG_TOOL_PATH;

// The entries of process `pid` since `since`, waiting up to `timeout` for one that passes
// `until` (none: just what is there after a short wait).
std::vector<JournalReader::Entry> journalEntries(
    int pid, std::chrono::system_clock::time_point since,
    const std::function<bool(const JournalReader::Entry&)>& until = nullptr,
    std::chrono::milliseconds timeout = testsupport::kPeerReadyLimit) {
    std::vector<JournalReader::Entry> entries;
    JournalReader reader;
    reader.matchPid(pid);
    reader.seekToTime(since);
    // The steady clock keeps the time-out independent of changes to the system time, which `since`
    // is measured in.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The reader keeps its position between rounds, so each round adds only entries not yet
        // collected.
        while (auto entry = reader.next()) {
            entries.push_back(*entry);
            if (until && until(*entry)) return entries;
        }
        // The deadline is looked at only after next() has run dry, so an entry already in the
        // journal is found however short the timeout. On a time-out the caller gets what was
        // collected, and its own checks then fail on the missing entry.
        if (!until || std::chrono::steady_clock::now() > deadline) return entries;
        reader.wait(100ms);
    }
}

auto withMessage(const std::string& text) {
    // The text is captured by value, since the argument is often a temporary that ends before the
    // predicate is used.
    return [text](const JournalReader::Entry& e) { return e.field("MESSAGE") == text; };
}

std::vector<JournalReader::Entry> withText(const std::vector<JournalReader::Entry>& entries,
                                           const std::string& text) {
    std::vector<JournalReader::Entry> found;
    for (const auto& e : entries)
        if (e.field("MESSAGE") == text) found.push_back(e);
    return found;
}

class SystemLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        struct stat st {};
        // A failed assertion in SetUp() keeps the test body from running, so a missing journald
        // gives this one message instead of a row of time-outs.
        ASSERT_EQ(stat(platform::SystemLog::kJournalSocketPath, &st), 0)
            << "no journald: run this test through scripts/with-journald.sh";
        // All tests of one run share a process id, and this second of margin can reach back into
        // the test before. The test name that text() puts in front keeps their messages apart.
        start_ = std::chrono::system_clock::now() - 1s;
        tag_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override {
        // Capture, capture level and logger list are static and outlive the test. The capture
        // stops before the loggers go, and the flush lets work already queued finish before the
        // next test starts.
        TLASLLogCapture::stop();
        TLASLLogCapture::setCaptureLevel(TLLogLevelVerbose);
        TLLog::removeAllLoggers();
        TLLog::flushLog();
    }
    static void log(uint64_t flag, const std::string& text, const char* file = "Sender.cpp") {
        // Calls the function behind the macros directly, so that a test can choose the flag and
        // the source file. The text goes through "%s", so a percent sign in it is not read as a
        // format.
        TLLog::log(false, TLLogLevelAll, flag, 0, file, "fn", 1, nullptr, "%s", text.c_str());
    }
    std::string text(const std::string& what) const { return tag_ + ": " + what; }

    std::chrono::system_clock::time_point start_;
    std::string tag_;
};

// Sends one record per flag and reads them back from the journal by process id. Every entry must
// carry the mapped priority, the TLLOG mark and the name of this process.
TEST_F(SystemLogTest, SenderMapsFlagsToPrioritiesAndMarksItsMessages) {
    auto logger = TLASLLogger::sharedInstance();
    ASSERT_TRUE(logger);
    // With the shared instance in existence, create() has to refuse a second logger.
    EXPECT_EQ(TLASLLogger::create(), nullptr);
    EXPECT_EQ(logger->loggerName(), "com.brevant.logging.aslLogger");
    TLLog::addLogger(logger);

    // Debug and verbose share priority 5, so the journal alone cannot tell them apart.
    const std::pair<uint64_t, std::string> sent[] = {
        {TLLogFlagError, "2"}, {TLLogFlagWarning, "3"}, {TLLogFlagInfo, "4"},
        {TLLogFlagDebug, "5"}, {TLLogFlagVerbose, "5"},
    };
    for (const auto& [flag, priority] : sent) log(flag, text("flag " + std::to_string(flag)));
    // A record that names the capture's source file must not be sent. Otherwise a message taken
    // from the journal would go back into it.
    log(TLLogFlagError, text("made by the capture"), "/src/TLASLLogCapture.m");
    // This goes out last, so once it shows up in the journal the earlier records are there too.
    // Only then does the absence checked at the end mean anything.
    log(TLLogFlagInfo, text("last"));

    auto entries = journalEntries(platform::processId(), start_, withMessage(text("last")));
    for (const auto& [flag, priority] : sent) {
        auto found = withText(entries, text("flag " + std::to_string(flag)));
        ASSERT_EQ(found.size(), 1u) << flag;
        EXPECT_EQ(found[0].field("PRIORITY"), priority) << flag;
        EXPECT_EQ(found[0].field("TLLOG"), "1");
        EXPECT_EQ(found[0].field("SYSLOG_IDENTIFIER"), platform::processName());
    }
    EXPECT_TRUE(withText(entries, text("made by the capture")).empty());
}

// Capture and system-log logger run together here, the set-up in which a message could circle
// between them. The test checks both ends: what the recorder received and what the journal holds.
TEST_F(SystemLogTest, CaptureTurnsOwnMessagesIntoRecords) {
    auto recorder = std::make_shared<RecordingLogger>();
    TLLog::addLogger(recorder);
    TLLog::addLogger(TLASLLogger::sharedInstance());
    TLASLLogCapture::start();
    TLASLLogCapture::start();  // once is enough: nothing arrives twice
    EXPECT_TRUE(TLASLLogCapture::isCapturing());

    // The mapping back to flags: 0 and 2 both become errors, 6 and 7 both verbose, and 3, 4 and 5
    // have a flag each.
    const std::pair<int, uint64_t> priorities[] = {
        {0, TLLogFlagError}, {2, TLLogFlagError},   {3, TLLogFlagWarning}, {4, TLLogFlagInfo},
        {5, TLLogFlagDebug}, {6, TLLogFlagVerbose}, {7, TLLogFlagVerbose},
    };
    for (const auto& [priority, flag] : priorities)
        platform::SystemLog::send(priority, "tvtest", text("priority " + std::to_string(priority)));
    log(TLLogFlagWarning, text("through the facade"));  // sent by TLASLLogger, with TLLOG=1
    // The file does not exist, so setting the attribute fails and the failure is reported to the
    // system log. The report is looked for in the journal at the end of the test.
    TLLogFileInfo(std::string("/nonexistent/App.log")).setIsArchived(true);  // a failure report
    platform::SystemLog::send(5, "tvtest", text("last"));

    // Messages come back through the journal on another thread, so the test waits for the one sent
    // last before it counts the others.
    ASSERT_TRUE(eventually([&] {
        auto texts = recorder->texts();
        return std::find(texts.begin(), texts.end(), text("last")) != texts.end();
    }));
    // Grouping by text makes duplicates countable: a message delivered twice has two records under
    // one key.
    std::map<std::string, std::vector<TLLogMessagePtr>> byText;
    for (const auto& record : recorder->messages()) byText[record->message()].push_back(record);

    for (const auto& [priority, flag] : priorities) {
        auto& records = byText[text("priority " + std::to_string(priority))];
        ASSERT_EQ(records.size(), 1u) << priority;
        EXPECT_EQ(records[0]->flag(), flag) << priority;
        EXPECT_EQ(records[0]->level(), TLLogLevelVerbose);
        EXPECT_EQ(records[0]->fileName(), "TLASLLogCapture");
        EXPECT_EQ(records[0]->context(), 0);
        EXPECT_EQ(records[0]->line(), 0u);
        // The record's time has to fall within this test, between start_ and the moment of the
        // check.
        EXPECT_GE(records[0]->timestamp(), start_);
        EXPECT_LE(records[0]->timestamp(), std::chrono::system_clock::now());
    }
    // Its own record only; the journal's copy carries TLLOG=1 and is not taken back.
    EXPECT_EQ(byText[text("through the facade")].size(), 1u);
    EXPECT_EQ(byText[text("through the facade")][0]->fileName(), "Sender");
    // The failure report carries TLLOG=1 like the logger's own messages, so the capture has to
    // leave it out.
    for (const auto& [message, records] : byText)
        EXPECT_EQ(message.find("TLLogFileInfo: setxattr"), std::string::npos) << message;

    // What the capture delivered is not sent back: each message is in the journal once.
    auto entries = journalEntries(platform::processId(), start_);
    // Had the logger sent the captured record back, this text would be in the journal twice.
    EXPECT_EQ(withText(entries, text("priority 5")).size(), 1u);
    auto reports = withText(entries,
                            "TLLogFileInfo: setxattr(com.brevant.log.archived, "
                            "App.log): error = No such file or directory");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].field("TLLOG"), "1");
}

TEST_F(SystemLogTest, CaptureLevelFiltersByFlag) {
    auto recorder = std::make_shared<RecordingLogger>();
    TLLog::addLogger(recorder);
    // The level is set before the start, so it already applies to the first message.
    TLASLLogCapture::setCaptureLevel(TLLogLevelInfo);
    EXPECT_EQ(TLASLLogCapture::captureLevel(), TLLogLevelInfo);
    TLASLLogCapture::start();
    // The message to be dropped goes first. If it got through, it would normally arrive ahead of
    // the one that is kept.
    platform::SystemLog::send(5, "tvtest", text("debug, dropped"));
    platform::SystemLog::send(4, "tvtest", text("info, kept"));
    ASSERT_TRUE(recorder->waitForCount(1));
    // waitForCount(1) returns at the first record; the pause gives a wrongly delivered second one
    // time to show up.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(recorder->texts(), std::vector<std::string>{text("info, kept")});
    EXPECT_EQ(recorder->messages()[0]->level(), TLLogLevelInfo);
}

// Covers two kinds of restart: one after a pause, which must skip what was sent meanwhile, and one
// at once, where old and new watch could both deliver the same message.
TEST_F(SystemLogTest, RestartedCaptureNeverDeliversAMessageTwice) {
    auto recorder = std::make_shared<RecordingLogger>();
    TLLog::addLogger(recorder);
    TLASLLogCapture::start();
    platform::SystemLog::send(5, "tvtest", text("before the stop"));
    ASSERT_TRUE(recorder->waitForCount(1));
    TLASLLogCapture::stop();
    EXPECT_FALSE(TLASLLogCapture::isCapturing());
    platform::SystemLog::send(5, "tvtest", text("while stopped"));
    // A capture takes nothing from before its own start, counted in whole seconds.
    auto now = std::chrono::system_clock::now();
    // For a message sent at 12.3 s the sleep ends at 13.05 s, so a start counted as second 13 lies
    // after it.
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + 50ms);

    TLASLLogCapture::start();
    platform::SystemLog::send(5, "tvtest", text("after the restart"));
    ASSERT_TRUE(recorder->waitForCount(2));
    std::this_thread::sleep_for(300ms);
    // Comparing the whole list shows both that "while stopped" is missing and that the first
    // message was not repeated.
    EXPECT_EQ(recorder->texts(),
              (std::vector<std::string>{text("before the stop"), text("after the restart")}));

    // Stopped and started at once: the old watch hands over without repeating anything.
    TLASLLogCapture::stop();
    TLASLLogCapture::start();
    platform::SystemLog::send(5, "tvtest", text("after a quick restart"));
    ASSERT_TRUE(recorder->waitForCount(3));
    std::this_thread::sleep_for(300ms);
    // Exactly three: a repeat from either watch would have raised the count during the pause.
    EXPECT_EQ(recorder->count(), 3u);
}

TEST_F(SystemLogTest, UnwritableLogFolderGivesOneReportAndNoCrash) {
    TemporaryFolder folder;
    // Others may enter and read the folder but not write to it, so the tool, run as another user,
    // gets as far as the failing step.
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    // A folder that exists but is not ours, and one that cannot even be made.
    std::filesystem::create_directories(folder / "Logs");
    // Each case fails at a different step: in the first the folder is there and creating the file
    // fails, in the second creating the folder itself fails.
    const std::pair<std::string, std::string> cases[] = {
        {folder / "Logs", "TLLogFileManagerDefault: Error creating log file ("},
        {folder / "Logs/missing/Logs", "TLFileLogManagerDefault: Error creating logsDirectory: "},
    };
    for (const auto& [logs, report] : cases) {
        // The tool runs as nobody without supplementary groups, because root would pass the
        // permission checks and the error would not occur.
        auto run = runProcess({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                               kTool, "--dir", logs, "--app", "App", "--count", "20"});
        // Failing to write a log must not fail the program: it still ends with 0.
        ASSERT_EQ(run.status, 0) << logs << "\n" << run.output;
        // The journal may take a moment to show the report; then nothing more may follow.
        journalEntries(run.pid, start_, [](const JournalReader::Entry&) { return true; });
        std::this_thread::sleep_for(300ms);
        // A fresh read from start_ after the pause: the 20 records must have led to one report,
        // not one each.
        auto entries = journalEntries(run.pid, start_);
        ASSERT_EQ(entries.size(), 1u) << logs << "\n" << run.output;
        EXPECT_TRUE(entries[0].field("MESSAGE").starts_with(report)) << entries[0].field("MESSAGE");
        EXPECT_NE(entries[0].field("MESSAGE").find("Permission denied"), std::string::npos);
        EXPECT_EQ(entries[0].field("TLLOG"), "1");
        EXPECT_EQ(entries[0].field("PRIORITY"), "3");
    }
    // The refused runs must not have left a file or folder behind.
    EXPECT_TRUE(std::filesystem::is_empty(folder / "Logs"));
}

}  // namespace

}  // namespace system_log_tests
