// The diagnostics report: placeholders, sections, escaping, the log's tail and the files
// written for the support e-mail.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QString>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "app/Diagnostics/BRVAppDiagnostics.h"
#include "app/Diagnostics/TVODiagnosticsReport.h"
#include "logging/TLLogFileInfo.h"
#include "logging/TLLogFileManager.h"
#include "tests/support/Occurrences.h"
#include "tests/support/PeerProcess.h"

using testsupport::PeerProcess;
using testsupport::TemporaryFolder;

namespace {

// Lists the given files, newest first, as the file logger's manager does.
class FixedLogFiles : public logging::TLLogFileManager {
  public:
    explicit FixedLogFiles(std::vector<std::string> newestFirst) : paths_(std::move(newestFirst)) {}
    std::string logsDirectory() override { return {}; }
    std::vector<std::string> unsortedLogFilePaths() override { return paths_; }
    std::vector<std::string> unsortedLogFileNames() override { return {}; }
    std::vector<std::shared_ptr<logging::TLLogFileInfo>> unsortedLogFileInfos() override {
        return sortedLogFileInfos();
    }
    std::vector<std::string> sortedLogFilePaths() override { return paths_; }
    std::vector<std::string> sortedLogFileNames() override { return {}; }
    std::vector<std::shared_ptr<logging::TLLogFileInfo>> sortedLogFileInfos() override {
        std::vector<std::shared_ptr<logging::TLLogFileInfo>> infos;
        for (const auto& path : paths_)
            infos.push_back(logging::TLLogFileInfo::logFileWithPath(path));
        return infos;
    }
    std::string createNewLogFile() override { return {}; }
    uint64_t maximumNumberOfLogFiles() override { return 0; }
    void setMaximumNumberOfLogFiles(uint64_t) override {}
    uint64_t logFilesDiskQuota() override { return 0; }
    void setLogFilesDiskQuota(uint64_t) override {}

  private:
    std::vector<std::string> paths_;
};

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string between(const std::string& text, const std::string& open, const std::string& close) {
    const auto start = text.find(open);
    if (start == std::string::npos) return "<missing>";
    const auto end = text.find(close, start + open.size());
    return text.substr(start + open.size(), end - start - open.size());
}

std::string escaped(const std::string& text) {
    return BRVHTMLEscaped(text);
}

class DiagnosticsReport : public ::testing::Test {
  protected:
    void TearDown() override { BRVAppDiagnostics::setTemplateDirectoryForTesting({}); }
    TemporaryFolder folder;
};

}  // namespace

TEST(DiagnosticsByteCount, FormsAtTheirBoundaries) {
    const std::vector<std::pair<uint64_t, std::string>> cases = {
        {0, "Empty"},
        {1, "1 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.00 MB"},
        {1073741823, "1024.00 MB"},
        {1073741824, "1.000 GB"},
        {5368709120ull, "5.000 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(byteCountString(bytes), text) << bytes;
}

TEST_F(DiagnosticsReport, FillsEveryPlaceholderIgnoringCaseAndAddsSectionsInOrder) {
    const std::string report = BRVAppDiagnostics::reportFromTemplate(
        "<h1>#APP_NAME#</h1><p>#app_name# #App_Status#</p><p>#HARDWARE_OS_VERSION#|#HARDWARE_JB#|"
        "#ICLOUD_STATUS#|#APP_SANDBOXED#|#APP_SHORT_VERSION#</p><!-- extra_info -->",
        "Running",
        BRVDiagnosticsExtraInfo{{"First", {{"a", "1"}, {"b", "2"}}}, {"Second", {{"c", "3"}}}});
    EXPECT_EQ(testsupport::occurrences(report, "<h1>Tevalo</h1><p>Tevalo Running</p>"), 1u)
        << report;
    EXPECT_NE(report.find("<p>|NO|Unavailable|NO|0.1.0</p>"), std::string::npos) << report;
    EXPECT_EQ(testsupport::occurrences(report, "#"), 0u) << report;
    const std::string first =
        "\n\n<h2>First</h2>\n<ul>\n<li><span>a:</span> 1</li><li><span>b:</span> 2</li></ul>\n\n";
    const std::string second = "\n\n<h2>Second</h2>\n<ul>\n<li><span>c:</span> 3</li></ul>\n\n";
    EXPECT_NE(report.find(first + second + "<!-- EXTRA_INFO -->"), std::string::npos) << report;
}

TEST_F(DiagnosticsReport, WithoutTheMarkerHasNoSections) {
    const std::string report = BRVAppDiagnostics::reportFromTemplate(
        "<p>#APP_NAME#</p>", "ok", BRVDiagnosticsExtraInfo{{"Settings", {{"Storage", "Local"}}}});
    EXPECT_EQ(report, "<p>Tevalo</p>");
}

TEST_F(DiagnosticsReport, HostileScreenNameAndStatusAreShownAsText) {
    TVODiagnosticsState state;
    state.status = "</li><script>alert('status')</script>";
    state.tevaloConnectUsername = "me&<b>you</b>";
    const std::string hostile =
        "<img src=x onerror=alert(1)>\"Office\" #APP_STATUS# <!-- EXTRA_INFO -->";
    state.tevaloConnectItems = {{hostile, "host<1>", 5900, "remote'", 22}};
    state.nearbyItems = {{"Desk", "desk.local", 5900, "", -1},
                         {"Desk", "desk2.local", 5901, "", -1}};
    writeFile(folder.path() + "/log", "line <script>x()</script> & more\n");
    TVODiagnosticsReport report(
        std::make_shared<FixedLogFiles>(std::vector<std::string>{folder.path() + "/log"}));

    const std::string html = report.diagnosticsReport(state);

    EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
    EXPECT_EQ(html.find("<img"), std::string::npos) << html;
    EXPECT_EQ(html.find("<b>"), std::string::npos) << html;
    EXPECT_EQ(testsupport::occurrences(html, "<!-- EXTRA_INFO -->"), 1u);
    EXPECT_NE(html.find("&lt;/li&gt;&lt;script&gt;alert(&#39;status&#39;)&lt;/script&gt;"),
              std::string::npos);
    // The name is shown as it stands, its placeholder-like text left unfilled.
    EXPECT_NE(html.find("<li><span>" + escaped(hostile) +
                        ":</span> host&lt;1&gt;:5900, remote&#39;:22</li>"),
              std::string::npos)
        << html;
    EXPECT_NE(
        html.find("<li><span>Tevalo Connect:</span> me&amp;&lt;b&gt;you&lt;/b&gt; (OFF)</li>"),
        std::string::npos);
    EXPECT_NE(html.find("<pre>line &lt;script&gt;x()&lt;/script&gt; &amp; more\n</pre>"),
              std::string::npos);
    // Two computers of one name: one line, the later one.
    EXPECT_EQ(testsupport::occurrences(html, "<span>Desk:</span>"), 1u);
    EXPECT_NE(html.find("<span>Desk:</span> desk2.local:5901</li>"), std::string::npos);
}

TEST_F(DiagnosticsReport, SettingsSectionTable) {
    const std::vector<std::pair<int64_t, std::string>> storage = {
        {0, "iCloud"}, {1, "Dropbox"}, {2, "Local"}, {3, "N/A"}, {-1, "N/A"}};
    TVODiagnosticsReport report(nullptr);
    for (const auto& [method, name] : storage) {
        TVODiagnosticsState state;
        state.connectionSyncMethod = method;
        state.tevaloConnectUsername = "";
        state.tevaloConnectSignedIn = true;
        state.languages = {"de", "en"};
        state.savedVederirCount = 7;
        const auto sections = report.sections(state);
        ASSERT_EQ(sections.size(), 4u);
        EXPECT_EQ(sections[0].title, "Settings");
        ASSERT_EQ(sections[0].items.size(), 4u);
        EXPECT_EQ(sections[0].items[0].value, "N/A (ON)");
        EXPECT_EQ(sections[0].items[1].value, name);
        EXPECT_EQ(sections[0].items[2].value, "de, en");
        EXPECT_EQ(sections[0].items[3].value, "7");
        EXPECT_EQ(sections[3].title, "debug information");
        EXPECT_EQ(sections[3].items[0].label, "Log Files Content");
    }
}

TEST_F(DiagnosticsReport, LogTailIsExactlyTheLastCharactersOfTheFilesOldestFirst) {
    // Two files; the older holds multi-byte characters, the newer ends the log.
    std::string older, newer;
    for (int i = 0; i < 400; ++i) older += "älter Zeile " + std::to_string(i) + " — ✓\n";
    for (int i = 0; i < 150; ++i) newer += "newer line " + std::to_string(i) + "\n";
    writeFile(folder.path() + "/older.log", older);
    writeFile(folder.path() + "/newer.log", newer);
    writeFile(folder.path() + "/empty.log", "");
    TVODiagnosticsReport report(std::make_shared<FixedLogFiles>(std::vector<std::string>{
        folder.path() + "/newer.log", folder.path() + "/empty.log", folder.path() + "/older.log"}));

    const std::u32string all = QString::fromStdString(older + newer).toStdU32String();
    ASSERT_GT(all.size(), 5500u);
    const auto last = [&](size_t n) {
        return QString::fromStdU32String(all.substr(all.size() - n)).toStdString();
    };
    EXPECT_EQ(report.getLogFilesContentWithMaxSize(5500), last(5500));
    EXPECT_EQ(report.applicationLogForCrashManager(), last(5000));
    EXPECT_EQ(report.getLogFilesContentWithMaxSize(1u << 20), older + newer);

    TVODiagnosticsState state;
    const std::string html = report.diagnosticsReport(state);
    EXPECT_EQ(between(html, "<pre>", "</pre>"), escaped(last(5500)));
}

TEST_F(DiagnosticsReport, NoLogGivesTheCrashReporterNothingAndBadBytesDoNotStopIt) {
    TVODiagnosticsReport none(std::make_shared<FixedLogFiles>(std::vector<std::string>{}));
    EXPECT_EQ(none.applicationLogForCrashManager(), std::nullopt);
    EXPECT_EQ(none.getLogFilesContentWithMaxSize(5500), "");

    writeFile(folder.path() + "/bad.log", std::string("ok \xff\xfe end\n"));
    TVODiagnosticsReport bad(
        std::make_shared<FixedLogFiles>(std::vector<std::string>{folder.path() + "/bad.log"}));
    EXPECT_EQ(bad.getLogFilesContentWithMaxSize(100), "ok \xEF\xBF\xBD\xEF\xBF\xBD end\n");
}

TEST_F(DiagnosticsReport, TemplateFromTheResourceFolderOrAPlainPageWithoutIt) {
    BRVAppDiagnostics::setTemplateDirectoryForTesting(folder.path());
    writeFile(folder.path() + "/template.html",
              "<p>#APP_NAME# #APP_STATUS#</p><!-- EXTRA_INFO -->");
    EXPECT_EQ(BRVAppDiagnostics::diagnosticReportWithStatus("up", std::nullopt),
              "<p>Tevalo up</p><!-- EXTRA_INFO -->");
    // Read once and kept.
    writeFile(folder.path() + "/template.html", "changed");
    EXPECT_EQ(BRVAppDiagnostics::diagnosticReportWithStatus("up", std::nullopt),
              "<p>Tevalo up</p><!-- EXTRA_INFO -->");

    BRVAppDiagnostics::setTemplateDirectoryForTesting(folder.path() + "/missing");
    const std::string fallback = BRVAppDiagnostics::diagnosticReportWithStatus(
        "<down>", BRVDiagnosticsExtraInfo{{"Settings", {{"Storage", "Local"}}}});
    EXPECT_NE(fallback.find("&lt;down&gt;"), std::string::npos);
    EXPECT_NE(fallback.find("<li><span>Storage:</span> Local</li>"), std::string::npos);

    // The shipped template holds every placeholder and the marker.
    BRVAppDiagnostics::setTemplateDirectoryForTesting(TEVALO_SOURCE_DIR "/resources");
    const std::string shipped =
        BRVAppDiagnostics::diagnosticReportWithStatus("Running", BRVDiagnosticsExtraInfo{});
    EXPECT_FALSE(std::regex_search(shipped, std::regex("#[A-Za-z_]+#"))) << shipped;
    EXPECT_EQ(testsupport::occurrences(shipped, "<!-- EXTRA_INFO -->"), 1u);
}

TEST_F(DiagnosticsReport, DefaultFileNameNamesTheMoment) {
    const std::string name = TVODiagnosticsReport::diagnosticsReportDefaultFilename();
    EXPECT_TRUE(std::regex_match(
        name,
        std::regex(
            R"(Tevalo for Mac Diagnostics Report on \d{4}-\d\d-\d\d at \d\d\.\d\d\.\d\d\.html)")))
        << name;
}

TEST_F(DiagnosticsReport, SupportAttachmentGoesIntoAPrivateFolder) {
    setenv("TMPDIR", folder.path().c_str(), 1);
    const mode_t previousMask = umask(0);  // the folder is private whatever the umask says
    const std::string path =
        TVODiagnosticsReport::writeReportToPrivateTemporaryFolder("<html/>", "r.html");
    umask(previousMask);
    unsetenv("TMPDIR");
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.rfind(folder.path() + "/", 0), 0u);
    struct stat file {
    }, parent{};
    ASSERT_EQ(stat(path.c_str(), &file), 0);
    ASSERT_EQ(stat(path.substr(0, path.rfind('/')).c_str(), &parent), 0);
    EXPECT_EQ(parent.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<html/>");

    for (const std::string bad : {"", "../r.html", "a/b.html", ".."})
        EXPECT_EQ(TVODiagnosticsReport::writeReportToPrivateTemporaryFolder("x", bad), "") << bad;
}
