// Crash reports: a child process installs the handler and crashes; the report it leaves
// is what the next launch finds, offers once and saves with the diagnostics report and the
// log's tail.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QApplication>
#include <QDesktopServices>
#include <QUrl>
#include <filesystem>
#include <fstream>

#include "TVOFakePresenter.h"
#include "app/Diagnostics/TVOCrashReporter.h"
#include "app/Diagnostics/TVODiagnosticsController.h"
#include "logging/TLLogFileInfo.h"
#include "logging/TLLogFileManager.h"
#include "tests/support/PeerProcess.h"

using testsupport::PeerProcess;
using testsupport::TemporaryFolder;

namespace {

using namespace std::chrono_literals;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The child's wait status once it has ended by itself.
int runChild(const std::string& folder, const std::string& how) {
    PeerProcess child({TEVALO_CRASHING_CHILD, folder, how});
    return child.waitExit(60s);
}

// One log file, newest first.
class OneLogFile : public logging::TLLogFileManager {
  public:
    explicit OneLogFile(std::string path) : path_(std::move(path)) {}
    std::string logsDirectory() override { return {}; }
    std::vector<std::string> unsortedLogFilePaths() override { return {path_}; }
    std::vector<std::string> unsortedLogFileNames() override { return {}; }
    std::vector<std::shared_ptr<logging::TLLogFileInfo>> unsortedLogFileInfos() override {
        return sortedLogFileInfos();
    }
    std::vector<std::string> sortedLogFilePaths() override { return {path_}; }
    std::vector<std::string> sortedLogFileNames() override { return {}; }
    std::vector<std::shared_ptr<logging::TLLogFileInfo>> sortedLogFileInfos() override {
        return {logging::TLLogFileInfo::logFileWithPath(path_)};
    }
    std::string createNewLogFile() override { return {}; }
    uint64_t maximumNumberOfLogFiles() override { return 0; }
    void setMaximumNumberOfLogFiles(uint64_t) override {}
    uint64_t logFilesDiskQuota() override { return 0; }
    void setLogFilesDiskQuota(uint64_t) override {}

  private:
    std::string path_;
};

// Takes the links the application opens in the browser.
class ReportBrowserSpy : public QObject {
    Q_OBJECT
  public:
    ReportBrowserSpy() { QDesktopServices::setUrlHandler("https", this, "open"); }
    ~ReportBrowserSpy() override { QDesktopServices::unsetUrlHandler("https"); }
    QList<QUrl> opened;
  public slots:
    void open(const QUrl& url) { opened.append(url); }
};

}  // namespace

TEST(CrashReporter, EachFatalSignalLeavesOneReportAndStillEndsTheProcess) {
    const std::vector<std::tuple<std::string, int, std::string>> cases = {
        {"segv", SIGSEGV, "Signal: 11 (SIGSEGV)"},
        {"raise", SIGSEGV, "Signal: 11 (SIGSEGV)"},
        {"abort", SIGABRT, "Signal: 6 (SIGABRT)"},
        {"overflow", SIGSEGV, "Signal: 11 (SIGSEGV)"},
    };
    for (const auto& [how, signal, line] : cases) {
        TemporaryFolder folder;
        const std::string crashes = folder.path() + "/state/Tevalo/Crashes";
        const int status = runChild(crashes, how);
        ASSERT_TRUE(WIFSIGNALED(status)) << how << " status " << status;
        EXPECT_EQ(WTERMSIG(status), signal) << how;

        const auto reports = TVOCrashReporter::pendingCrashReports(crashes);
        ASSERT_EQ(reports.size(), 1u) << how;
        const std::string text = readAll(reports[0]);
        EXPECT_NE(text.find("Tevalo crash report\nVersion: "), std::string::npos) << text;
        EXPECT_NE(text.find(line), std::string::npos) << text;
        EXPECT_NE(text.find("\nBacktrace:\n"), std::string::npos) << text;
        EXPECT_GT(text.size() - text.find("Backtrace:"), 40u) << how << ": no frames\n" << text;
        struct stat folderStatus {
        }, reportStatus{};
        ASSERT_EQ(stat(crashes.c_str(), &folderStatus), 0);
        ASSERT_EQ(stat(reports[0].c_str(), &reportStatus), 0);
        EXPECT_EQ(folderStatus.st_mode & 0777, 0700u);
        EXPECT_EQ(reportStatus.st_mode & 0777, 0600u);
    }
}

TEST(CrashReporter, SegvSentToTheProcessIsReportedAndOfferedOnceAtTheNextLaunch) {
    TemporaryFolder folder;
    const std::string crashes = folder.path() + "/Crashes";
    {
        PeerProcess child({TEVALO_CRASHING_CHILD, crashes, "wait"});
        ASSERT_EQ(child.waitForLine("ready", 60s), "ready");
        const int status = child.stop(SIGSEGV);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    }
    // A run that ended by itself afterwards changes nothing.
    ASSERT_EQ(TVOCrashReporter::pendingCrashReports(crashes).size(), 1u);

    const std::string logPath = folder.path() + "/app.log";
    std::ofstream(logPath) << std::string(6000, 'x') << "\nlast line <of> the log\n";

    TVOFakePresenter presenter;
    QWidget window;
    TVODiagnosticsController controller(&window, std::make_shared<OneLogFile>(logPath));
    controller.setCrashesDirectory(crashes);
    controller.setStateProvider([] { return TVODiagnosticsState{}; });
    std::vector<QString> suggested;
    const std::string saveTo = folder.path() + "/Saved Report";
    controller.setSavePathChooser(
        [&](const QString& name, std::function<void(const QString&)> chosen) {
            suggested.push_back(name);
            chosen(QString::fromStdString(saveTo));
        });

    ASSERT_TRUE(controller.offerPendingCrashReports());
    ASSERT_EQ(presenter.pendingAlerts().size(), 1u);
    EXPECT_EQ(presenter.pendingAlerts().front().alertSpec.buttons.size(), 2);
    EXPECT_EQ(presenter.pendingAlerts().front().parent, &window);
    ASSERT_TRUE(presenter.answerAlert(kAlertFirstButtonReturn));

    ASSERT_EQ(suggested.size(), 1u);
    EXPECT_TRUE(suggested[0].startsWith("Tevalo Crash Report on "));
    EXPECT_NE(readAll(saveTo + "/Crash Report.txt").find("Signal: 11 (SIGSEGV)"),
              std::string::npos);
    const std::string diagnostics = readAll(saveTo + "/Diagnostics Report.html");
    EXPECT_NE(diagnostics.find("Crashed"), std::string::npos);
    EXPECT_NE(diagnostics.find("last line &lt;of&gt; the log"), std::string::npos);
    const std::string log = readAll(saveTo + "/Application Log.txt");
    EXPECT_EQ(QString::fromStdString(log).size(), 5000);
    EXPECT_TRUE(log.ends_with("last line <of> the log\n"));

    // Offered once: the launch after finds nothing.
    EXPECT_TRUE(TVOCrashReporter::pendingCrashReports(crashes).empty());
    EXPECT_FALSE(controller.offerPendingCrashReports());
    EXPECT_EQ(presenter.alertCount(), 1u);
}

TEST(CrashReporter, IgnoringDiscardsAndCancellingTheSaveKeepsTheReport) {
    TemporaryFolder folder;
    const std::string crashes = folder.path() + "/Crashes";
    ASSERT_TRUE(WIFSIGNALED(runChild(crashes, "segv")));

    TVOFakePresenter presenter;
    TVODiagnosticsController controller(nullptr, nullptr);
    controller.setCrashesDirectory(crashes);
    controller.setStateProvider([] { return TVODiagnosticsState{}; });
    controller.setSavePathChooser(
        [](const QString&, std::function<void(const QString&)> chosen) { chosen({}); });

    ASSERT_TRUE(controller.offerPendingCrashReports());
    ASSERT_TRUE(presenter.answerAlert(kAlertFirstButtonReturn));
    EXPECT_EQ(TVOCrashReporter::pendingCrashReports(crashes).size(), 1u);

    ASSERT_TRUE(controller.offerPendingCrashReports());
    ASSERT_TRUE(presenter.answerAlert(kAlertFirstButtonReturn + 1));
    EXPECT_TRUE(TVOCrashReporter::pendingCrashReports(crashes).empty());
}

TEST(DiagnosticsActions, SupportRequestAttachesTheReportOrOpensTheSupportPage) {
    TemporaryFolder folder;
    setenv("TMPDIR", folder.path().c_str(), 1);
    TVODiagnosticsController controller(nullptr, nullptr);
    controller.setStateProvider([] { return TVODiagnosticsState{}; });
    QStringList arguments;
    controller.setMailRunner([&](const QStringList& given) {
        arguments = given;
        return true;
    });
    controller.supportRequest();
    unsetenv("TMPDIR");

    ASSERT_FALSE(arguments.isEmpty());
    EXPECT_EQ(arguments.last(), TVODiagnosticsReport::kSupportAddress);
    const auto subject = arguments.indexOf("--subject");
    ASSERT_GE(subject, 0);
    EXPECT_EQ(arguments[subject + 1], "Support Request for Tevalo Linux");
    const auto attach = arguments.indexOf("--attach");
    ASSERT_GE(attach, 0);
    const std::string attachment = arguments[attach + 1].toStdString();
    EXPECT_EQ(attachment.rfind(folder.path() + "/", 0), 0u);
    EXPECT_NE(readAll(attachment).find("<h2>Settings</h2>"), std::string::npos);
    struct stat parent {};
    ASSERT_EQ(stat(std::filesystem::path(attachment).parent_path().c_str(), &parent), 0);
    EXPECT_EQ(parent.st_mode & 0777, 0700u);

    // No mail program could take it: the support page opens instead.
    ReportBrowserSpy browser;
    controller.setMailRunner([](const QStringList&) { return false; });
    setenv("TMPDIR", folder.path().c_str(), 1);
    controller.supportRequest();
    unsetenv("TMPDIR");
    ASSERT_EQ(browser.opened.size(), 1);
    EXPECT_EQ(browser.opened[0].toString().toStdString(), TVODiagnosticsReport::kSupportPage);
}

TEST(DiagnosticsActions, SaveWritesTheReportWhereTheUserChose) {
    TemporaryFolder folder;
    TVODiagnosticsController controller(nullptr, nullptr);
    TVODiagnosticsState state;
    state.status = "Saved <now>";
    controller.setStateProvider([state] { return state; });
    QString suggested;
    controller.setSavePathChooser(
        [&](const QString& name, std::function<void(const QString&)> chosen) {
            suggested = name;
            chosen(QString::fromStdString(folder.path() + "/report.html"));
        });
    controller.saveDiagnosticsReport();
    EXPECT_TRUE(suggested.startsWith("Tevalo for Mac Diagnostics Report on "));
    EXPECT_TRUE(suggested.endsWith(".html"));
    EXPECT_NE(readAll(folder.path() + "/report.html").find("Saved &lt;now&gt;"), std::string::npos);
}

#include "CrashReporterTests.moc"
