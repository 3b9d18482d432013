// Log file names, listing, creation, pruning, the archived mark and renaming.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "LoggingTestSupport.h"
#include "logging/TLLogFileInfo.h"
#include "logging/TLLogFileManagerDefault.h"
#include "platform/files/ExtendedAttributes.h"
#include "platform/system/System.h"

using namespace logging;
using namespace logging::testing;

namespace {

// Runs the log file manager and the per-file info objects against real files in a temporary
// folder, so the tests depend on what the file system reports, such as birth times, sizes and
// extended attributes. A test lays files down with makeFile(), acts through one manager and then
// lists what is left, often through names(). Each call of manager() builds a new object on the
// same Logs folder, so limits belong to one manager while files and archived marks are shared
// through the disk. The application name is static and is therefore set before and cleared after
// each test.
class FileManagerTest : public ::testing::Test {
  protected:
    void SetUp() override { TLLogFileManagerDefault::setApplicationName("App"); }
    void TearDown() override { TLLogFileManagerDefault::setApplicationName(""); }

    std::shared_ptr<TLLogFileManagerDefault> manager() {
        return std::make_shared<TLLogFileManagerDefault>(folder_ / "Logs");
    }
    // Writes `bytes` bytes into `name` in the logs folder; created one after the other,
    // the files have increasing birth times.
    std::string makeFile(const std::string& name, size_t bytes, bool archived = false) {
        std::filesystem::create_directories(folder_ / "Logs");
        std::string path = folder_ / ("Logs/" + name);
        std::ofstream(path) << std::string(bytes, 'x');
        // The mark is written to the file itself, so this short-lived info object can go and a
        // manager built later still finds it.
        if (archived) TLLogFileInfo(path).setIsArchived(true);
        // The pause keeps birth times apart; without it two files could share a timestamp and
        // their order would be uncertain.
        std::this_thread::sleep_for(2ms);
        return path;
    }
    // Lists through a new manager with default limits, newest first. Listing deletes nothing, so
    // it shows what an earlier pruning left.
    std::vector<std::string> names() {
        auto list = manager()->sortedLogFileNames();
        return list;
    }

    TemporaryFolder folder_;
};

TEST_F(FileManagerTest, RecognisesItsOwnFileNames) {
    auto m = manager();
    // The attempt number is optional and may have several digits, as in 117.
    for (const char* name :
         {"App 2014-03-05 09-07.log", "App 2014-03-05 09-07 2.log", "App 1999-12-31 23-59 117.log"})
        EXPECT_TRUE(m->isLogFile(name)) << name;
    // A name must match as a whole: the application name, one space, a real date with its time,
    // perhaps one attempt number above zero, and the extension. Month 13, attempt 0, a doubled
    // space and a second number each break one of these rules.
    for (const char* name :
         {"App 2014-03-05.log", "App.log", "Other 2014-03-05 09-07.log", "App 2014-03-05 09-07",
          "App2 2014-03-05 09-07.log", "App 2014-03-05 09-07 notes.log",
          "App 2014-03-05 09-07 0.log", "App  2014-03-05 09-07.log", "App 2014-13-05 09-07.log",
          "App 2014-03-05 09-07 2 3.log", "", ".log"})
        EXPECT_FALSE(m->isLogFile(name)) << name;

    // The manager was built before this change and still follows it, so the name is looked up at
    // each check and not stored at construction.
    TLLogFileManagerDefault::setApplicationName("My App");
    EXPECT_TRUE(m->isLogFile("My App 2014-03-05 09-07.log"));
    EXPECT_FALSE(m->isLogFile("App 2014-03-05 09-07.log"));
}

TEST_F(FileManagerTest, NewNamesCarryTheMinuteInGmt) {
    // A file name has no seconds, so the lower bound is cut to the minute. Made at 10:15:42, the
    // name reads back as 10:15:00, which would lie before an uncut bound.
    auto before = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now());
    std::string name = manager()->newLogFileName();
    auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(name.starts_with("App ") && name.ends_with(".log")) << name;
    // Cuts off "App " and ".log", four characters each. A 24-character name leaves the 16
    // characters of the date, such as "2014-03-05 09-07".
    auto time = TLLogFileManagerDefault::logFileDateFormatter().dateFromString(
        name.substr(4, name.size() - 8));
    ASSERT_TRUE(time) << name;
    EXPECT_GE(*time, before);
    EXPECT_LE(*time, after);
    EXPECT_EQ(TLLogFileManagerDefault::applicationName(), "App");
    // With the name cleared, the process name takes its place.
    TLLogFileManagerDefault::setApplicationName("");
    EXPECT_EQ(TLLogFileManagerDefault::applicationName(), platform::processName());
}

TEST_F(FileManagerTest, DefaultFolderIsUnderTheStateHome) {
    const std::string state = folder_ / "state";
    // The variable must be set before the default folder is first asked for. The checks below are
    // EXPECTs, which do not leave the test, so the unsetenv() at the end is reached when one
    // fails.
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    const std::string expected = state + "/Logs/" + platform::processName();
    EXPECT_EQ(TLLogFileManagerDefault::defaultLogsDirectory(), expected);
    EXPECT_EQ(TLLogFileManagerDefault().logsDirectory(), expected);
    EXPECT_TRUE(std::filesystem::is_directory(expected));
    unsetenv("XDG_STATE_HOME");
}

TEST_F(FileManagerTest, SecondFileOfAMinuteGetsAttemptNumberTwo) {
    auto m = manager();
    for (int tries = 0; tries < 3; ++tries) {
        std::string first = m->createNewLogFile();
        std::string second = m->createNewLogFile();
        ASSERT_FALSE(first.empty());
        ASSERT_FALSE(second.empty());
        // Drops the four characters of ".log", so that the attempt number can be expected between
        // the stem and the extension.
        std::string stem = first.substr(0, first.size() - 4);
        if (!second.starts_with(stem)) continue;  // the minute turned in between
        EXPECT_EQ(second, stem + " 2.log");
        EXPECT_EQ(std::filesystem::file_size(second), 0u);
        // Sorted paths run from newest to oldest, so the second file comes first.
        EXPECT_EQ(m->sortedLogFilePaths(), (std::vector<std::string>{second, first}));
        return;
    }
    FAIL() << "the minute kept turning";
}

TEST_F(FileManagerTest, OneFileKeptDeletesEveryOlderFileAtCreation) {
    makeFile("App 2014-03-05 09-01.log", 10);
    makeFile("App 2014-03-05 09-02.log", 10, true);
    makeFile("Notes.txt", 10);
    auto m = manager();
    // The limit counts the file about to be made: with 1, creation leaves just the new file,
    // whether or not an older one is archived.
    m->setMaximumNumberOfLogFiles(1);
    std::string created = m->createNewLogFile();
    EXPECT_EQ(m->sortedLogFilePaths(), std::vector<std::string>{created});
    // Pruning looks at recognised log names only, so a foreign file in the same folder survives.
    EXPECT_TRUE(std::filesystem::exists(folder_ / "Logs/Notes.txt"));
}

TEST_F(FileManagerTest, PruningKeepsTheNewestFiveByDefault) {
    // Six files against a default limit of five: 09-01, the first one made, has to go. The five
    // kilobytes that stay are within the default quota.
    for (int i = 1; i <= 6; ++i) makeFile("App 2014-03-05 09-0" + std::to_string(i) + ".log", 1024);
    auto m = manager();
    m->deleteOldLogFiles();
    auto left = names();
    ASSERT_EQ(left.size(), 5u);
    EXPECT_EQ(left.front(), "App 2014-03-05 09-06.log");
    EXPECT_EQ(left.back(), "App 2014-03-05 09-02.log");
}

TEST_F(FileManagerTest, QuotaSparesTheNewestFileUnlessArchived) {
    makeFile("App 2014-03-05 09-01.log", 100);
    makeFile("App 2014-03-05 09-02.log", 100);
    std::string newest = makeFile("App 2014-03-05 09-03.log", 2000);
    auto m = manager();
    // The newest file alone, with 2000 bytes, exceeds the quota of 1000. Counted from the newest,
    // both older files are over the limit and go, while the newest stays because it is not
    // archived.
    m->setLogFilesDiskQuota(1000);
    m->deleteOldLogFiles();
    EXPECT_EQ(names(), std::vector<std::string>{"App 2014-03-05 09-03.log"});

    // The mark is set through a separate object, and the manager sees it at the next pruning. An
    // archived file has no exemption, so the folder ends up empty.
    TLLogFileInfo(newest).setIsArchived(true);
    m->deleteOldLogFiles();
    EXPECT_TRUE(names().empty());
}

TEST_F(FileManagerTest, ChangingALimitPrunesOnTheLoggingQueue) {
    for (int i = 1; i <= 3; ++i) makeFile("App 2014-03-05 09-0" + std::to_string(i) + ".log", 10);
    auto m = manager();
    m->setMaximumNumberOfLogFiles(5);  // unchanged: nothing to do
    m->setMaximumNumberOfLogFiles(2);
    // The setter only queues the pruning. Without this flush the listing could run first and still
    // find three files.
    TLLog::flushLog();  // the logging queue has run the pruning
    EXPECT_EQ(names(),
              (std::vector<std::string>{"App 2014-03-05 09-03.log", "App 2014-03-05 09-02.log"}));
    // Two files of 10 bytes are left. The newest fits into 15, but both together make 20, so the
    // older one is deleted.
    m->setLogFilesDiskQuota(15);
    TLLog::flushLog();
    EXPECT_EQ(names(), std::vector<std::string>{"App 2014-03-05 09-03.log"});
}

TEST_F(FileManagerTest, ArchivedMarkIsAnExtendedAttributeThatStays) {
    // Created before the first call that could report something, as only reports sent while it
    // exists are caught.
    SystemLogCatcher reports;
    std::string path = makeFile("App 2014-03-05 09-01.log", 10);
    TLLogFileInfo info(path);
    EXPECT_FALSE(info.isArchived());
    info.setIsArchived(false);  // nothing to remove: no error
    info.setIsArchived(true);
    EXPECT_TRUE(TLLogFileInfo(path).isArchived());  // a new object, as after a restart
    // On Linux the attribute sits in the "user." namespace, while the reports below give the name
    // without that prefix.
    EXPECT_TRUE(platform::getXattr(path, "user.com.brevant.log.archived").present());
    info.setIsArchived(false);
    EXPECT_FALSE(TLLogFileInfo(path).isArchived());
    EXPECT_TRUE(reports.messages().empty());

    TLLogFileInfo gone(folder_ / "Logs/App 2014-03-05 09-09.log");
    gone.setIsArchived(true);
    gone.addExtendedAttributeWithName("com.example.other");
    // The earlier messages() call already emptied the socket, so these two reports come from the
    // two failed calls on the missing file.
    auto sent = reports.reports();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["MESSAGE"],
              "TLLogFileInfo: setxattr(com.brevant.log.archived, App 2014-03-05 09-09.log): "
              "error = No such file or directory");
    // Syslog priority 3 is the error level.
    EXPECT_EQ(sent[0]["PRIORITY"], "3");
    EXPECT_EQ(sent[0]["TLLOG"], "1");
}

TEST_F(FileManagerTest, RenameMovesTheFileOrKeepsItsPath) {
    SystemLogCatcher reports;
    std::string path = makeFile("App 2014-03-05 09-01.log", 10);
    makeFile("App 2014-03-05 09-02.log", 3);
    TLLogFileInfo info(path);
    EXPECT_EQ(info.fileSize(), 10u);
    info.renameFile("App 2014-03-05 09-01.log");  // the same name: nothing happens
    info.renameFile("App 2014-03-05 09-02.log");  // replaces what is there
    EXPECT_EQ(info.filePath(), folder_ / "Logs/App 2014-03-05 09-02.log");
    EXPECT_EQ(info.fileName(), "App 2014-03-05 09-02.log");
    // The file that was replaced had 3 bytes, so a size of 10 proves that the moved content is in
    // place.
    EXPECT_EQ(std::filesystem::file_size(info.filePath()), 10u);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(reports.messages().empty());

    TLLogFileInfo missing(folder_ / "Logs/App 2014-03-05 09-05.log");
    // When the rename fails, the object keeps its old path and one report is sent.
    missing.renameFile("App 2014-03-05 09-06.log");
    EXPECT_EQ(missing.filePath(), folder_ / "Logs/App 2014-03-05 09-05.log");
    EXPECT_EQ(reports.messages(),
              std::vector<std::string>{"TLLogFileInfo: Error renaming file (App 2014-03-05 "
                                       "09-05.log): No such file or directory"});
}

TEST_F(FileManagerTest, FileInfoReadsAndCachesAttributes) {
    // File timestamps can come from a coarser clock and lag slightly behind the system clock,
    // hence the second of slack.
    auto before = std::chrono::system_clock::now() - 1s;
    std::string path = makeFile("App 2014-03-05 09-01 4.log", 0);
    TLLogFileInfo info(path);
    EXPECT_EQ(info.fileName(), "App 2014-03-05 09-01 4.log");
    EXPECT_EQ(info.attemptNumber(), 4u);
    ASSERT_TRUE(info.creationDate());
    EXPECT_GE(*info.creationDate(), before);  // the birth time, not the name's
    EXPECT_LT(info.age(), 60);
    EXPECT_TRUE(info.modificationDate());
    EXPECT_EQ(info.fileSize(), 0u);
    std::ofstream(path) << "12345";
    EXPECT_EQ(info.fileSize(), 5u);  // read again while 0
    std::ofstream(path) << "1234567";
    EXPECT_EQ(info.fileSize(), 5u);  // then cached
    info.reset();
    EXPECT_EQ(info.fileSize(), 5u);  // reset keeps the size
    // Equality does not look at the size: this object holds 5 while the file now has 7 bytes.
    EXPECT_TRUE(info == TLLogFileInfo(path));
    std::string description = info.description();
    for (const char* key : {"filePath", "fileName", "fileAttributes", "creationDate",
                            "modificationDate", "fileSize = 5", "age", "isArchived = 0"})
        EXPECT_NE(description.find(key), std::string::npos) << key << "\n" << description;
}

TEST_F(FileManagerTest, WithoutABirthTimeTheNameGivesTheDate) {
    TLLogFileInfo info(folder_ / "Logs/App 2014-03-05 09-07 3.log");  // no such file
    ASSERT_TRUE(info.creationDate());
    // The number is 2014-03-05 09:07:00 GMT, so the date in the name is read as GMT whatever the
    // local zone is.
    EXPECT_EQ(*info.creationDate(), TLLogTime(std::chrono::seconds(1394010420)));
    EXPECT_EQ(info.attemptNumber(), 3u);
    EXPECT_EQ(info.fileSize(), 0u);
    EXPECT_FALSE(info.modificationDate());
    EXPECT_NE(info.description().find("fileAttributes = \"\""), std::string::npos);
}

TEST_F(FileManagerTest, AFolderThatCannotBeMadeIsReportedOnce) {
    SystemLogCatcher reports;
    // A regular file at this path makes creating the folder fail.
    std::ofstream(folder_ / "Logs") << "a file where the folder should be";
    auto m = manager();
    // Three rounds with two calls each give six failures, yet only one report may arrive.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(m->unsortedLogFilePaths().empty());
        EXPECT_EQ(m->createNewLogFile(), "");
    }
    auto sent = reports.messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].starts_with("TLFileLogManagerDefault: Error creating logsDirectory: "))
        << sent[0];

    std::filesystem::remove(folder_ / "Logs");
    EXPECT_FALSE(m->createNewLogFile().empty());
    // The folder now holds a log file, so remove_all() is needed where remove() would fail.
    std::filesystem::remove_all(folder_ / "Logs");
    std::ofstream(folder_ / "Logs") << "again";
    EXPECT_EQ(m->createNewLogFile(), "");
    EXPECT_EQ(reports.messages().size(), 1u);  // a failure after a success is new
}

TEST_F(FileManagerTest, OnlyRegularLogFilesAreListed) {
    makeFile("App 2014-03-05 09-01.log", 1);
    std::filesystem::create_directories(folder_ / "Logs/App 2014-03-05 09-02.log");
    // The link points to a genuine log file with a valid name. If links were followed, the same
    // content would be listed twice.
    std::filesystem::create_symlink(folder_ / "Logs/App 2014-03-05 09-01.log",
                                    folder_ / "Logs/App 2014-03-05 09-03.log");
    EXPECT_EQ(manager()->unsortedLogFileNames(),
              std::vector<std::string>{"App 2014-03-05 09-01.log"});
}

}  // namespace
