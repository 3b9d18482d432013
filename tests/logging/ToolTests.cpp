// The real facade and file logger in processes of their own, through tlog-tool: the
// application's set-up over several launches, local-time lines and GMT names whatever the
// time zone and locale, and processes that share a log folder.
#include <gtest/gtest.h>

#include <numeric>
#include <regex>
#include <set>

#include "LoggingTestSupport.h"
#include "ProcessRunner.h"
#include "logging/TLDateFormatter.h"
#include "logging/TLLogFileManagerDefault.h"

namespace tool_tests {

using namespace logging;
using namespace logging::testing;
// Not the one of PeerProcess.h, which a neighbour in a batch may bring in.
using logging::testing::TemporaryFolder;

namespace {

const std::string kTool = TLOG_TOOL_PATH;

std::vector<std::string> logFiles(const std::string& folder, const std::string& app) {
    // The application name is static state shared by all file managers in this process, so it is
    // set just for the lookup. The paths come newest first, which is why the test with two
    // processes reverses them.
    TLLogFileManagerDefault::setApplicationName(app);
    auto paths = TLLogFileManagerDefault(folder).sortedLogFilePaths();
    TLLogFileManagerDefault::setApplicationName("");
    return paths;
}

TEST(ToolTest, ThreeApplicationLaunchesWriteOneFile) {
    TemporaryFolder folder;
    const std::string logs = folder / "Logs";
    for (int launch = 0; launch < 3; ++launch) {
        // Every launch is a process of its own, so the later ones can find the file only through
        // the folder, not through anything kept in memory.
        auto run = runProcess(
            {kTool, "--dir", logs, "--app", "com.brevant.tevalo", "--app-config", "--count", "4"});
        ASSERT_EQ(run.status, 0) << run.output;
    }
    auto files = logFiles(logs, "com.brevant.tevalo");
    ASSERT_EQ(files.size(), 1u);
    std::vector<std::string> texts;
    // The prefix "yyyy/MM/dd HH:mm:ss:SSS" has 23 characters, and two blanks make 25. Shorter
    // lines, such as the empty one after the launch banner, have no prefix and are kept whole.
    for (const auto& line : readLines(files[0]))
        texts.push_back(line.size() > 25 ? line.substr(25) : line);
    // Six lines for each launch, 18 in all, in the order of the launches.
    std::vector<std::string> expected;
    for (int launch = 0; launch < 3; ++launch) {
        expected.push_back("----- APP LAUNCHED -----");
        expected.push_back("");
        for (int i = 0; i < 4; ++i) expected.push_back("p0#" + std::to_string(i));
    }
    EXPECT_EQ(texts, expected);
    // An archived file would not be continued, so the mark must still be off after the last
    // launch.
    EXPECT_FALSE(TLLogFileInfo(files[0]).isArchived());
}

// Builds a locale with localedef into a folder of our own (LOCPATH), so the test does not
// depend on the locales the machine happens to have generated.
std::string buildLocale(const TemporaryFolder& folder, const std::string& name,
                        const std::string& source) {
    // The output name contains a slash, so localedef writes a folder there and leaves the system's
    // locale archive alone.
    auto run = runProcess({"localedef", "-i", source, "-f", "UTF-8", folder / name});
    // Status 1 means warnings with the locale written all the same, so only a higher status or a
    // missing LC_TIME counts as a failure.
    if (run.status > 1 || !std::filesystem::exists(folder / (name + "/LC_TIME"))) return run.output;
    return {};
}

// The time zone and the locale are set only in the child's environment; the test process keeps its
// own. It parses the file name and the lines back into times and compares them with the clock
// readings around the run.
TEST(ToolTest, LinesInLocalTimeAndNamesInGmtWhateverTheLocale) {
    TemporaryFolder locales;
    const std::string localeName = "fa_IR.UTF-8";
    const std::string failure = buildLocale(locales, localeName, "fa_IR");
    ASSERT_EQ(failure, "") << "localedef (package locales) could not build " << localeName;

    // LC_ALL overrides the other locale variables. The `locale` check below gets the same
    // environment as the tool, so it shows what the tool really runs under.
    const std::vector<std::string> environment = {"TZ=Asia/Kathmandu", "LANG=" + localeName,
                                                  "LC_TIME=" + localeName, "LC_ALL=" + localeName,
                                                  "LOCPATH=" + locales.path()};
    // The locale really is a foreign one: Persian month names and digits.
    auto shown = runProcess({"locale", "abmon", "alt_digits"}, environment);
    ASSERT_EQ(shown.status, 0) << shown.output;
    EXPECT_NE(shown.output.find("مارس"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("۰۰;۰۱;۰۲"), std::string::npos) << shown.output;

    TemporaryFolder folder;
    const std::string logs = folder / "Logs";
    // The two clock readings enclose the run, so every time the tool writes must lie between them.
    const auto before = std::chrono::system_clock::now();
    auto run = runProcess({kTool, "--dir", logs, "--app", "App", "--count", "3"}, environment);
    const auto after = std::chrono::system_clock::now();
    ASSERT_EQ(run.status, 0) << run.output;

    auto files = logFiles(logs, "App");
    ASSERT_EQ(files.size(), 1u);
    // The name: the creation minute in GMT.
    const std::string name = std::filesystem::path(files[0]).filename();
    // Quoted parts of the pattern are literal text, so a name that differs in any of them does not
    // parse.
    TLDateFormatter nameDate("'App 'yyyy'-'MM'-'dd' 'HH'-'mm'.log'",
                             TLDateFormatter::TimeZone::GMT);
    auto named = nameDate.dateFromString(name);
    ASSERT_TRUE(named) << name;
    // The name has no seconds: a run begun at 10:07:42 is named 10-07, which is before `before`
    // unless that is cut to the minute.
    EXPECT_GE(*named, std::chrono::floor<std::chrono::minutes>(before));
    EXPECT_LE(*named, after);

    // Each line: the time of day in Kathmandu (GMT+05:45), Gregorian, ASCII digits.
    const std::regex line(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d:\d{3})  p0#[0-2])");
    TLDateFormatter lineDate("yyyy/MM/dd HH:mm:ss:SSS", TLDateFormatter::TimeZone::GMT);
    const auto lines = readLines(files[0]);
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& text : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, line)) << text;
        auto shown = lineDate.dateFromString(match[1].str());  // read as if it were GMT
        ASSERT_TRUE(shown);
        // A line written at 12:00 GMT shows 17:45. Read as GMT and reduced by 5:45, it is 12:00
        // again.
        const auto offset = *shown - std::chrono::hours(5) - std::chrono::minutes(45);
        // Lines carry milliseconds only, so the lower bound is cut to the same precision.
        EXPECT_GE(offset, std::chrono::floor<std::chrono::milliseconds>(before)) << text;
        EXPECT_LE(offset, after) << text;
    }
}

TEST(ToolTest, ProcessesSharingAFolderNeverShareAFile) {
    TemporaryFolder folder;
    const std::string logs = folder / "Logs";
    // The length of a line tells which process wrote it. With a 4096-byte limit the 400 lines
    // spread over many files, so the two processes keep choosing new names in the same folder.
    auto arguments = [&](const std::string& lineBytes) {
        return std::vector<std::string>{
            kTool,  "--dir",       logs, "--app",   "App", "--no-reuse",   "--max-size",
            "4096", "--max-files", "0",  "--count", "400", "--line-bytes", lineBytes};
    };
    // Both are started before either is collected, so that they run side by side.
    BackgroundProcess narrow(arguments("100"));
    BackgroundProcess wide(arguments("101"));
    auto first = narrow.finish();
    auto second = wide.finish();
    ASSERT_EQ(first.status, 0) << first.output;
    ASSERT_EQ(second.status, 0) << second.output;

    auto files = logFiles(logs, "App");
    // Going from the oldest file to the newest gives each process's lines in the order they were
    // written.
    std::reverse(files.begin(), files.end());       // oldest first
    std::map<size_t, std::vector<long>> sequences;  // by line length
    for (const auto& path : files) {
        std::set<size_t> lengths;
        for (const auto& text : readLines(path)) {
            lengths.insert(text.size());
            // Skips the 25 characters of the prefix and the three of "p0#"; atol() then stops at
            // the first character that is not a digit.
            sequences[text.size()].push_back(std::atol(text.c_str() + 25 + 3));
        }
        EXPECT_EQ(lengths.size(), 1u) << path << " holds lines of both processes";
    }
    ASSERT_EQ(sequences.size(), 2u);
    for (auto& [length, numbers] : sequences) {
        std::vector<long> expected(400);
        std::iota(expected.begin(), expected.end(), 0);
        // Each process's lines must be 0 to 399 without a gap, a repeat or a change of order, also
        // across its files.
        EXPECT_EQ(numbers, expected) << "lines of " << length << " bytes";
    }
}

TEST(ToolTest, RefusesBadOptions) {
    // In turn: no options, no application name, a count that is not a number, --app-config
    // together with a size of its own, and an unknown option.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {kTool},
             {kTool, "--dir", "/tmp/x"},
             {kTool, "--dir", "/tmp/x", "--app", "A", "--count", "many"},
             {kTool, "--dir", "/tmp/x", "--app", "A", "--app-config", "--max-size", "5"},
             {kTool, "--dir", "/tmp/x", "--app", "A", "--what"}}) {
        auto run = runProcess(arguments);
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_NE(run.output.find("usage: tlog-tool"), std::string::npos);
    }
}

}  // namespace

}  // namespace tool_tests
