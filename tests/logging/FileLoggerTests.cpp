// The file logger: line endings, size and age rolls, reuse of an earlier file, files
// deleted or moved while open, and what happens when files cannot be written.
#include <gtest/gtest.h>

#include <fstream>

#include "LoggingTestSupport.h"
#include "logging/TLApplicationLogging.h"
#include "logging/TLFileLogger.h"
#include "logging/TLLogFileManagerDefault.h"
#include "platform/dispatch/MainDispatcher.h"

using namespace logging;
using namespace logging::testing;

namespace {

// Remembers what the logger told it.
class RecordingManager : public TLLogFileManagerDefault {
  public:
    using TLLogFileManagerDefault::TLLogFileManagerDefault;

    // The two hooks are recorded apart: this list takes files archived without a roll, such as an
    // earlier file found too old, while the other takes files that were open and then rolled. The
    // lock is needed because the logger can call in while a test is polling from its own thread.
    void didArchiveLogFile(const std::string& path) override {
        std::lock_guard lock(mutex_);
        archived_.push_back(path);
    }
    void didRollAndArchiveLogFile(const std::string& path) override {
        std::lock_guard lock(mutex_);
        rolled_.push_back(path);
    }
    // Returns a copy made under the lock, so the caller can compare it while more paths come in.
    std::vector<std::string> archived() {
        std::lock_guard lock(mutex_);
        return archived_;
    }
    std::vector<std::string> rolled() {
        std::lock_guard lock(mutex_);
        return rolled_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> archived_;
    std::vector<std::string> rolled_;
};

// Answers one fixed path for every new file.
class FixedPathManager : public TLLogFileManagerDefault {
  public:
    FixedPathManager(std::string folder, std::string path)
        : TLLogFileManagerDefault(std::move(folder)), path_(std::move(path)) {}
    // Reporting no earlier files leaves the logger nothing to continue, so it has to ask for a new
    // one.
    std::vector<std::shared_ptr<TLLogFileInfo>> sortedLogFileInfos() override { return {}; }
    // Hands out the path without creating the file, which lets a test choose a path that cannot be
    // opened or written.
    std::string createNewLogFile() override { return path_; }

  private:
    std::string path_;
};

// Returns a formatter-chosen text: the record's own, a new one, or nothing.
class ChoosingFormatter : public TLLogFormatter {
  public:
    enum class Mode { Own, New, Drop };
    explicit ChoosingFormatter(Mode mode) : mode_(mode) {}
    TLLogText formatLogMessage(const TLLogMessage& m) override {
        switch (mode_) {
            case Mode::Own:
                // The very text object of the record, not an equal copy. The line ending cases
                // below show that the logger treats this as text no formatter has changed.
                return m.messageText();
            case Mode::New:
                return std::make_shared<const std::string>("<" + m.message() + ">");
            case Mode::Drop:
                return nullptr;
        }
        // Reached only by a value outside the enum; without it the function could end without a
        // return.
        return nullptr;
    }

  private:
    Mode mode_;
};

class FileLoggerTest : public ::testing::Test {
  protected:
    // The manager is a member and therefore built before this runs, so the name has to take effect
    // at the time it is used and not when the manager is made.
    void SetUp() override { TLLogFileManagerDefault::setApplicationName("App"); }
    // The name is reset last, so that loggers still finishing their records find the one their
    // files were made under.
    void TearDown() override {
        TLLog::removeAllLoggers();
        TLLog::flushLog();
        TLLogFileManagerDefault::setApplicationName("");
    }

    // Without an argument the logger gets the fixture's recording manager, which is also the one
    // files() asks. The logger is returned so a test can change its limits after it is registered.
    std::shared_ptr<TLFileLogger> install(std::shared_ptr<TLLogFileManager> m = nullptr) {
        if (!m) m = manager_;
        auto logger = std::make_shared<TLFileLogger>(m);
        TLLog::addLogger(logger);
        return logger;
    }
    static void log(const std::string& text) {
        TLLog::log(true, TLLogLevelVerbose, TLLogFlagVerbose, 0, __FILE__, __func__, __LINE__,
                   nullptr, "%s", text.c_str());
    }
    // Newest file first, so index 0 is the file written to last.
    std::vector<std::string> files() { return manager_->sortedLogFilePaths(); }
    // The text of each line after the date and its two blanks.
    static std::vector<std::string> texts(const std::string& path) {
        // The prefix is 25 characters: 23 for the date and two blanks. A shorter line, such as
        // "from before" with its 11 characters, is kept whole, since substr throws when the start
        // lies past the end.
        std::vector<std::string> texts;
        for (const auto& line : readLines(path))
            texts.push_back(line.size() >= 25 ? line.substr(25) : line);
        return texts;
    }

    // Declared first because the two members below use it while they are initialized. The Logs
    // folder inside it does not exist yet, so a test can leave it to the logger, fill it
    // beforehand or put something in its way.
    TemporaryFolder folder_;
    std::string logs_ = folder_ / "Logs";
    std::shared_ptr<RecordingManager> manager_ = std::make_shared<RecordingManager>(logs_);
};

TEST_F(FileLoggerTest, WritesDatedLinesToANewFile) {
    auto logger = install();
    EXPECT_EQ(logger->loggerName(), "com.brevant.logging.fileLogger");
    EXPECT_EQ(logger->loggerQueue()->label(), "com.brevant.logging.fileLogger");
    // The defaults are 1 MiB and one day, the latter in seconds.
    EXPECT_EQ(logger->maximumFileSize(), 1048576u);
    EXPECT_EQ(logger->rollingFrequency(), 86400);
    log("first");
    // A text that already ends in a newline gets no second one, and the empty record still takes a
    // line. Three records therefore make exactly three newline characters.
    log("second\n");
    log("");
    TLLog::flushLog();
    ASSERT_EQ(files().size(), 1u);
    const std::string text = readText(files()[0]);
    EXPECT_EQ(texts(files()[0]), (std::vector<std::string>{"first", "second", ""}));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    EXPECT_EQ(logger->currentLogFileInfo()->filePath(), files()[0]);
}

TEST_F(FileLoggerTest, LineEndingsFollowTheFormatter) {
    struct Case {
        ChoosingFormatter::Mode mode;
        bool appendNewline;
        std::string text;
        std::string written;
    };
    using Mode = ChoosingFormatter::Mode;
    // The record's own text gets a missing newline whatever the setting says. A new text gets one
    // only when the setting is on, and a null text writes nothing. "ends\n" becomes "<ends\n>",
    // which ends in a bracket and no longer in a newline, so one is added.
    const Case cases[] = {
        {Mode::Own, false, "own", "own\n"},        {Mode::Own, true, "own\n", "own\n"},
        {Mode::New, true, "new", "<new>\n"},       {Mode::New, false, "new", "<new>"},
        {Mode::New, true, "ends\n", "<ends\n>\n"}, {Mode::Drop, true, "dropped", ""},
    };
    for (const Case& c : cases) {
        TemporaryFolder folder;
        auto logger = install(std::make_shared<TLLogFileManagerDefault>(folder.path()));
        logger->setLogFormatter(std::make_shared<ChoosingFormatter>(c.mode));
        logger->setAutomaticallyAppendNewlineForCustomFormatters(c.appendNewline);
        log(c.text);
        TLLog::flushLog();
        auto paths = TLLogFileManagerDefault(folder.path()).sortedLogFilePaths();
        // A dropped record may leave no file behind, which counts as nothing written.
        std::string written = paths.empty() ? "" : readText(paths[0]);
        EXPECT_EQ(written, c.written) << c.text;
        TLLog::removeLogger(logger);
    }
}

TEST_F(FileLoggerTest, ApplicationLaunchLineLeavesOneEmptyLine) {
    // Registers its logger itself, so the test does not add it. The listing below goes through the
    // fixture's manager, a different object that looks at the same folder.
    auto logger = TLSetUpApplicationLogging(logs_);
    log("next");
    TLLog::flushLog();
    ASSERT_EQ(files().size(), 1u);
    EXPECT_EQ(texts(files()[0]),
              (std::vector<std::string>{"----- APP LAUNCHED -----", "", "next"}));
    // The set-up uses 64 KiB and a single file in place of the logger's 1 MiB default.
    EXPECT_EQ(logger->maximumFileSize(), 65536u);
    EXPECT_EQ(logger->logFileManager()->maximumNumberOfLogFiles(), 1u);
}

TEST_F(FileLoggerTest, FileEndsWithTheLineThatReachesTheSizeLimit) {
    auto logger = install();
    logger->setMaximumFileSize(65536);
    const std::string text(1000, 'r');  // 1,026 bytes a line with the date
    // One digit in front keeps all lines equally long: 1,001 characters of text, 25 of prefix and
    // a newline make 1,027 bytes. After 63 lines a file holds 64,701 bytes, and the 64th brings it
    // to 65,728, past the limit. 140 lines thus split into 64, 64 and 12.
    for (int i = 0; i < 140; ++i) log(std::to_string(i % 10) + text);
    TLLog::flushLog();

    auto paths = files();
    ASSERT_EQ(paths.size(), 3u);
    std::reverse(paths.begin(), paths.end());  // oldest first
    size_t lines = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
        const auto size = std::filesystem::file_size(paths[i]);
        const auto fileLines = readLines(paths[i]);
        lines += fileLines.size();
        if (i + 1 < paths.size()) {
            // A file may pass the limit by less than one line, because the line that reaches it is
            // still written in full. Taking that line and its newline away must bring the size
            // below the limit again.
            EXPECT_GE(size, 65536u);
            EXPECT_LT(size - (fileLines.back().size() + 1), 65536u);  // one line too many
            EXPECT_TRUE(TLLogFileInfo(paths[i]).isArchived());
        } else {
            EXPECT_FALSE(TLLogFileInfo(paths[i]).isArchived());
        }
    }
    EXPECT_EQ(lines, 140u);
    // Three files need two rolls; the last file is still open.
    EXPECT_EQ(manager_->rolled().size(), 2u);

    // The open file holds 12 lines, about 12 KB, so lowering the limit has to roll it without
    // waiting for another record.
    logger->setMaximumFileSize(1000);  // the open file is over the new limit at once
    TLLog::flushLog();
    EXPECT_TRUE(eventually([&] { return manager_->rolled().size() == 3; }));
}

TEST_F(FileLoggerTest, ContinuesAnEarlierFileThatIsSmallYoungAndNotArchived) {
    std::filesystem::create_directories(logs_);
    // The name carries a date years back, yet the file is continued under a rolling age of one
    // day. Age is therefore not taken from the name.
    const std::string earlier = logs_ + "/App 2014-03-05 09-07.log";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // logger looks.
    std::ofstream(earlier) << "from before\n";
    install();
    log("continued");
    TLLog::flushLog();
    EXPECT_EQ(files(), std::vector<std::string>{earlier});
    EXPECT_EQ(readLines(earlier).front(), "from before");
    EXPECT_EQ(texts(earlier).back(), "continued");
    EXPECT_TRUE(manager_->archived().empty());
}

TEST_F(FileLoggerTest, EarlierFileThatIsArchivedTooBigOrTooOldIsNotContinued) {
    struct Case {
        const char* what;
        size_t bytes;
        bool archived;
        double frequency;
        bool reportsArchiving;
    };
    // Each case breaks one condition and keeps the others: an archive mark, 2000 bytes against a
    // limit of 1000, or an age of 0.3 s against 0.2 s. The manager is told only when the logger
    // sets the mark itself, so the file that already has it is not reported again.
    const Case cases[] = {
        {"archived", 10, true, 86400, false},
        {"too big", 2000, false, 86400, true},
        {"too old", 10, false, 0.2, true},
    };
    for (const Case& c : cases) {
        TemporaryFolder folder;
        auto manager = std::make_shared<RecordingManager>(folder.path());
        const std::string earlier = folder / "App 2014-03-05 09-07.log";
        std::ofstream(earlier) << std::string(c.bytes, 'x');
        if (c.archived) TLLogFileInfo(earlier).setIsArchived(true);
        // Makes the earlier file older than the 0.2 s of the last case, while it stays far younger
        // than the day allowed in the others.
        std::this_thread::sleep_for(300ms);

        auto logger = std::make_shared<TLFileLogger>(manager);
        // The limits are set before the logger is registered, so they are in force when the first
        // record makes it judge the earlier file.
        logger->setMaximumFileSize(1000);
        logger->setRollingFrequency(c.frequency);
        TLLog::addLogger(logger);
        log("new");
        TLLog::flushLog();
        auto paths = manager->sortedLogFilePaths();
        ASSERT_EQ(paths.size(), 2u) << c.what;
        EXPECT_NE(paths[0], earlier) << c.what;
        EXPECT_EQ(texts(paths[0]), std::vector<std::string>{"new"}) << c.what;
        EXPECT_TRUE(TLLogFileInfo(earlier).isArchived()) << c.what;
        EXPECT_EQ(manager->archived().size(), c.reportsArchiving ? 1u : 0u) << c.what;
        TLLog::removeLogger(logger);
        TLLog::flushLog();
    }
}

TEST_F(FileLoggerTest, DoNotReuseStartsANewFileEachTime) {
    std::filesystem::create_directories(logs_);
    const std::string earlier = logs_ + "/App 2014-03-05 09-07.log";
    std::ofstream(earlier) << "from before\n";
    auto logger = std::make_shared<TLFileLogger>(manager_);
    // The earlier file is small, young and not archived, so it would be continued but for this
    // setting.
    logger->setDoNotReuseLogFiles(true);
    EXPECT_TRUE(logger->doNotReuseLogFiles());
    TLLog::addLogger(logger);
    log("fresh");
    TLLog::flushLog();
    auto paths = files();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(texts(paths[0]), std::vector<std::string>{"fresh"});
    EXPECT_EQ(readText(earlier), "from before\n");
    EXPECT_FALSE(TLLogFileInfo(earlier).isArchived());  // not due: left as it was
}

TEST_F(FileLoggerTest, AgeTimerRollsAnIdleFile) {
    auto logger = install();
    logger->setRollingFrequency(1);
    EXPECT_EQ(logger->rollingFrequency(), 1);
    // No record follows until the roll has been seen, so only the timer can cause it.
    log("only record");
    TLLog::flushLog();
    ASSERT_EQ(files().size(), 1u);
    const std::string path = files()[0];
    EXPECT_FALSE(TLLogFileInfo(path).isArchived());
    ASSERT_TRUE(eventually([&] { return TLLogFileInfo(path).isArchived(); }, 5s));
    // The manager hears of the roll just after the file is marked archived.
    EXPECT_TRUE(eventually([&] { return !manager_->rolled().empty(); }, 5s));
    EXPECT_EQ(manager_->rolled(), std::vector<std::string>{path});
    // Rolling closes the file without opening the next one. There is no current file until another
    // record arrives.
    EXPECT_EQ(logger->currentLogFileInfo(), nullptr);
    log("after the roll");
    TLLog::flushLog();
    ASSERT_EQ(files().size(), 2u);
    EXPECT_EQ(texts(files()[0]), std::vector<std::string>{"after the roll"});
}

TEST_F(FileLoggerTest, DeletedOrMovedOpenFileRollsAtOnce) {
    for (const bool move : {false, true}) {
        TemporaryFolder folder;
        auto manager = std::make_shared<RecordingManager>(folder.path());
        auto logger = install(manager);
        log("before");
        TLLog::flushLog();
        auto paths = manager->sortedLogFilePaths();
        ASSERT_EQ(paths.size(), 1u);
        // The name keeps the application's pattern, so the manager still lists the file after the
        // move.
        const std::string moved = folder / "App 2000-01-01 00-00.log";  // still a log file name
        if (move)
            std::filesystem::rename(paths[0], moved);
        else
            std::filesystem::remove(paths[0]);
        // The next record, a second later, goes to a new file.
        std::this_thread::sleep_for(1s);
        log("after");
        TLLog::flushLog();
        // Both ways of losing the file count as one roll, even when there is no file left to mark.
        EXPECT_EQ(manager->rolled().size(), 1u) << (move ? "mv" : "rm");
        auto now = manager->sortedLogFilePaths();
        ASSERT_EQ(now.size(), move ? 2u : 1u);
        EXPECT_EQ(texts(now[0]), std::vector<std::string>{"after"});
        if (move) {
            EXPECT_EQ(texts(moved), std::vector<std::string>{"before"});
            // The mark is found at the new path, so the roll reaches the file that was open and
            // not merely its old name.
            EXPECT_TRUE(TLLogFileInfo(moved).isArchived());
        }
        TLLog::removeLogger(logger);
        TLLog::flushLog();
    }
}

TEST_F(FileLoggerTest, RollRequestArchivesAndCallsBackOnTheMainQueue) {
    auto dispatcher = std::make_shared<platform::ManualDispatcher>();
    // Work for the main queue now runs while the test calls runUntil, so the test decides when the
    // callbacks happen.
    platform::installMainDispatcher(dispatcher);
    auto logger = install();
    std::atomic<int> completions{0};
    // The completion is called even though no file is open, and the manager hears of no roll.
    logger->rollLogFile([&] {
        EXPECT_TRUE(platform::DispatchQueue::main()->isCurrent());
        ++completions;
    });  // nothing open: nothing to roll
    EXPECT_TRUE(dispatcher->runUntil([&] { return completions == 1; }, 10000ms));
    EXPECT_TRUE(manager_->rolled().empty());

    log("one");
    // Takes its place between the two records although nothing is flushed in between: "one" ends
    // the rolled file and "two" starts the next.
    logger->rollLogFile([&] { ++completions; });
    log("two");
    TLLog::flushLog();
    EXPECT_TRUE(dispatcher->runUntil([&] { return completions == 2; }, 10000ms));
    // Taken out only after both completions have run, since they need the dispatcher to be
    // delivered.
    platform::installMainDispatcher(nullptr);
    auto paths = files();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(texts(paths[1]), std::vector<std::string>{"one"});
    EXPECT_TRUE(TLLogFileInfo(paths[1]).isArchived());
    EXPECT_EQ(texts(paths[0]), std::vector<std::string>{"two"});

    TLLog::removeLogger(logger);  // removal rolls too
    TLLog::flushLog();
    EXPECT_TRUE(eventually([&] { return TLLogFileInfo(paths[0]).isArchived(); }));
}

TEST_F(FileLoggerTest, UnopenableFileIsReportedOnceAndTriedAgain) {
    SystemLogCatcher reports;
    const std::string missing = folder_ / "missing";
    // The folder does not exist and the manager does not make it, so each attempt to open the file
    // fails.
    auto logger = install(std::make_shared<FixedPathManager>(logs_, missing + "/App.log"));
    for (int i = 0; i < 5; ++i) log("lost " + std::to_string(i));
    TLLog::flushLog();
    auto sent = reports.messages();
    // Five records are lost but only the first failure is reported, which keeps a lasting fault
    // from flooding the system log.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "TLFileLogger: Error opening log file (" + missing +
                           "/App.log): No such file or directory");

    std::filesystem::create_directories(missing);
    // The manager only names the path, so the test creates the empty file. The next record then
    // makes the logger try again, with no reset or new registration.
    std::ofstream(missing + "/App.log");
    log("kept");
    TLLog::flushLog();
    EXPECT_EQ(texts(missing + "/App.log"), std::vector<std::string>{"kept"});
    // The catcher has already handed over the earlier report, so an empty list means that nothing
    // new was sent.
    EXPECT_TRUE(reports.messages().empty());
}

TEST_F(FileLoggerTest, FolderThatCannotBeMadeGivesOneReportAndLaterRecordsArrive) {
    SystemLogCatcher reports;
    // A regular file with the folder's name makes creating the folder fail until it is removed.
    std::ofstream(logs_) << "a file in the folder's place";
    install();
    for (int i = 0; i < 5; ++i) log("lost");
    TLLog::flushLog();
    EXPECT_EQ(reports.messages().size(), 1u);

    std::filesystem::remove(logs_);
    // The failure is not remembered as final: the next record makes the folder and the file.
    log("arrives");
    TLLog::flushLog();
    ASSERT_EQ(files().size(), 1u);
    EXPECT_EQ(texts(files()[0]), std::vector<std::string>{"arrives"});
}

TEST_F(FileLoggerTest, OnlyTheFirstTenWriteFailuresAreReported) {
    SystemLogCatcher reports;
    // On Linux this device can be opened but refuses each write for lack of space, so the failures
    // come from writing and not from opening.
    install(std::make_shared<FixedPathManager>(logs_, "/dev/full"));
    for (int i = 0; i < 15; ++i) log("no space");
    TLLog::flushLog();
    auto sent = reports.reports();
    // Fifteen failed writes give ten reports and one closing notice; the rest pass in silence.
    ASSERT_EQ(sent.size(), 11u);
    EXPECT_EQ(sent[0]["MESSAGE"],
              "TLFileLogger.logMessage: write to /dev/full: No space left on device");
    EXPECT_EQ(sent[10]["MESSAGE"],
              "TLFileLogger.logMessage: Too many exceptions -- will not log any more of them.");
    for (auto& report : sent) EXPECT_EQ(report["TLLOG"], "1");
}

TEST_F(FileLoggerTest, TwoLoggersOfOneProcessNeverShareAFile) {
    // Each logger has a manager of its own, so the two have only the folder in common. Both create
    // a file for the same record, at nearly the same moment, where a name ending in the minute,
    // like "App 2014-03-05 09-07.log", would be the same for both.
    auto a = install(std::make_shared<TLLogFileManagerDefault>(logs_));
    a->setDoNotReuseLogFiles(true);
    auto b = install(std::make_shared<TLLogFileManagerDefault>(logs_));
    b->setDoNotReuseLogFiles(true);
    log("both");
    TLLog::flushLog();
    auto paths = files();
    ASSERT_EQ(paths.size(), 2u);
    // Exactly one line in each file: neither logger wrote into the other's.
    for (const auto& path : paths) EXPECT_EQ(texts(path), std::vector<std::string>{"both"});
}

}  // namespace
