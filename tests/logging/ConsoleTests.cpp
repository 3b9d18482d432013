// The console logger's exact bytes. The colour mode is chosen once per process from
// TERM and XcodeColors, so each case runs in a child process of its own that writes its
// standard error into a pipe. (The parent never starts the facade: it forks while it has
// only one thread.)
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <regex>

#include "ChildProcess.h"
#include "logging/TLLog.h"
#include "logging/TLTTYLogger.h"

using namespace logging;
using namespace logging::testing;

namespace {

void logNow(uint64_t flag, const std::string& text, int64_t context = 0,
            const char* tag = nullptr) {
    TLLog::log(false, TLLogLevelVerbose, flag, context, "f.cpp", "fn", 1, tag, "%s", text.c_str());
}

std::shared_ptr<TLTTYLogger> installConsole(bool colors) {
    auto logger = TLTTYLogger::sharedInstance();
    if (colors) logger->setColorsEnabled(true);
    TLLog::addLogger(logger);
    return logger;
}

// Returns the record's text unchanged, or a new one around it.
class TextFormatter : public TLLogFormatter {
  public:
    explicit TextFormatter(bool wrap) : wrap_(wrap) {}
    TLLogText formatLogMessage(const TLLogMessage& m) override {
        return wrap_ ? std::make_shared<const std::string>("<" + m.message() + ">")
                     : m.messageText();
    }

  private:
    bool wrap_;
};

const std::map<std::string, std::optional<std::string>> k256 = {{"TERM", "xterm-256color"},
                                                                {"XcodeColors", std::nullopt}};
const std::map<std::string, std::optional<std::string>> k16 = {{"TERM", "xterm-color"},
                                                               {"XcodeColors", std::nullopt}};
const std::map<std::string, std::optional<std::string>> kRGB = {{"TERM", "xterm-256color"},
                                                                {"XcodeColors", "YES"}};
const std::map<std::string, std::optional<std::string>> kPlain = {
    {"TERM", "xterm"}, {"XcodeColors", "yes"}};  // lower case is not the RGB mode

// The unformatted line: "<date> <process>[<pid>:<thread>] <text>\n", between the colour
// sequences `before` and `after`.
std::string linePattern(const std::string& before, const std::string& text,
                        const std::string& after) {
    auto escape = [](const std::string& s) {
        return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    };
    return escape(before) + R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} )" +
           R"(logging_console_tests\[\d+:\d{1,8}\] )" + escape(text) + "\n" + escape(after);
}

TEST(ConsoleTest, DefaultProfilesIn256Colours) {
    auto run = runInChild(k256, [] {
        if (TLTTYLogger::colorMode() != TLTTYLogger::ColorMode::None) return 10;  // not yet
        installConsole(true);
        if (TLTTYLogger::colorMode() != TLTTYLogger::ColorMode::TerminalPalette) return 11;
        if (TLTTYLogger::create() != nullptr) return 12;  // one instance per process
        logNow(TLLogFlagError, "failed");
        logNow(TLLogFlagWarning, "careful");
        logNow(TLLogFlagInfo, "plain");  // no profile: no colour
        return 0;
    });
    ASSERT_EQ(run.status, 0) << run.err;
    const std::regex expected(linePattern("\x1b[38;5;124m", "failed", "\x1b[0m") +
                              linePattern("\x1b[38;5;130m", "careful", "\x1b[0m") +
                              linePattern("", "plain", ""));
    EXPECT_TRUE(std::regex_match(run.err, expected)) << run.err;
}

TEST(ConsoleTest, UncolouredLineShowsProcessPidAndThread) {
    auto run = runInChild(k256, [] {
        installConsole(false);
        logNow(TLLogFlagError, "text without colour");
        logNow(TLLogFlagInfo, "ends in a newline\n");
        return 0;
    });
    ASSERT_EQ(run.status, 0) << run.err;
    const std::regex line(
        R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}) (\S+)\[(\d+):(\d{1,8})\] (.*)\n)");
    std::smatch match;
    std::string rest = run.err;
    std::vector<std::string> texts;
    while (std::regex_search(rest, match, line, std::regex_constants::match_continuous)) {
        EXPECT_EQ(match[2].str(), "logging_console_tests");
        EXPECT_GT(std::stoi(match[3].str()), 0);
        texts.push_back(match[5].str());
        rest = match.suffix();
    }
    EXPECT_EQ(rest, "") << run.err;
    EXPECT_EQ(texts, (std::vector<std::string>{"text without colour", "ends in a newline"}));
}

TEST(ConsoleTest, DefaultProfilesIn16Colours) {
    auto run = runInChild(k16, [] {
        installConsole(true);
        logNow(TLLogFlagError, "failed");
        logNow(TLLogFlagWarning, "careful");
        return 0;
    });
    ASSERT_EQ(run.status, 0) << run.err;
    const std::regex expected(linePattern("\x1b[31m", "failed", "\x1b[0m") +
                              linePattern("\x1b[33m", "careful", "\x1b[0m"));
    EXPECT_TRUE(std::regex_match(run.err, expected)) << run.err;
}

TEST(ConsoleTest, RgbEscapesWhenXcodeColorsIsYes) {
    auto run = runInChild(kRGB, [] {
        auto logger = installConsole(true);
        logger->setLogFormatter(std::make_shared<TextFormatter>(true));
        logger->setForegroundColor(TLColor(0, 0, 1), TLColor(1, 1, 1), TLLogFlagInfo);
        logNow(TLLogFlagError, "failed");
        logNow(TLLogFlagInfo, "note");
        return 0;
    });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err,
              "\x1b[fg214,57,30;<failed>\n\x1b[;"
              "\x1b[fg0,0,255;\x1b[bg255,255,255;<note>\n\x1b[;");
}

TEST(ConsoleTest, NoColoursForAPlainTerminal) {
    auto run = runInChild(kPlain, [] {
        auto logger = installConsole(true);
        logger->setLogFormatter(std::make_shared<TextFormatter>(true));
        logNow(TLLogFlagError, "failed");
        return TLTTYLogger::colorMode() == TLTTYLogger::ColorMode::None ? 0 : 10;
    });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "<failed>\n");
}

TEST(ConsoleTest, FormattedTextIsWrittenAsItComes) {
    auto run = runInChild(k256, [] {
        auto logger = installConsole(true);
        logger->setLogFormatter(std::make_shared<TextFormatter>(true));
        logNow(TLLogFlagError, "one");
        logNow(TLLogFlagError, "two\n");  // "<two\n>" does not end in a newline
        logger->setLogFormatter(std::make_shared<TextFormatter>(false));
        logNow(TLLogFlagInfo, "already ends\n");
        logger->setLogFormatter(std::make_shared<TextFormatter>(true));
        logger->setAutomaticallyAppendNewlineForCustomFormatters(false);
        logNow(TLLogFlagWarning, "bare");
        return 0;
    });
    ASSERT_EQ(run.status, 0) << run.err;
    // The formatter that returns the record's own text gets the full line.
    const std::regex expected(R"(\x1b\[38;5;124m<one>\n\x1b\[0m)"
                              R"(\x1b\[38;5;124m<two\n>\n\x1b\[0m)" +
                              linePattern("", "already ends", "") +
                              R"(\x1b\[38;5;130m<bare>\x1b\[0m)");
    EXPECT_TRUE(std::regex_match(run.err, expected)) << run.err;
}

TEST(ConsoleTest, ContextTagAndClearingChooseTheProfile) {
    auto run = runInChild(k256, [] {
        auto logger = installConsole(true);
        logger->setLogFormatter(std::make_shared<TextFormatter>(true));
        const TLColor black(0, 0, 0), white(1, 1, 1), green(0, 1, 0);
        logger->setForegroundColor(black, std::nullopt, TLLogFlagError, 5);
        logger->setForegroundColor(white, std::nullopt, TLLogFlagVerbose, 0);
        logger->setForegroundColor(green, std::nullopt, std::string("net"));
        logNow(TLLogFlagError, "context 5", 5);      // its own profile
        logNow(TLLogFlagError, "context 6", 6);      // the default, for every context
        logNow(TLLogFlagError, "tagged", 5, "net");  // the tag wins
        logger->clearColorsForFlag(TLLogFlagError);  // context 0: not the default's
        logNow(TLLogFlagError, "still red", 6);
        logger->clearColorsForFlag(TLLogFlagError, 5);
        logNow(TLLogFlagError, "back to red", 5);
        logger->clearColorsForTag("net");
        logNow(TLLogFlagVerbose, "tag cleared", 0, "net");
        logger->clearAllColors();
        logNow(TLLogFlagError, "nothing left", 0);
        return 0;
    });
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string red = "\x1b[38;5;124m", reset = "\x1b[0m";
    EXPECT_EQ(run.err, "\x1b[38;5;16m<context 5>\n" + reset + red + "<context 6>\n" + reset +
                           "\x1b[38;5;46m<tagged>\n" + reset + red + "<still red>\n" + reset + red +
                           "<back to red>\n" + reset + "\x1b[38;5;231m<tag cleared>\n" + reset +
                           "<nothing left>\n");
}

TEST(ConsoleTest, PaletteNearestEntries) {
    auto run = runInChild(k256, [] {
        TLTTYLogger::sharedInstance();
        const auto& palette = TLTTYLogger::palette();
        if (palette.size() != 240 || TLTTYLogger::foregroundCodes()[0] != "38;5;16m" ||
            TLTTYLogger::backgroundCodes()[239] != "48;5;255m")
            return 10;
        if (TLTTYLogger::codeIndexForColor(TLColor(0, 0, 0)) != 0) return 11;  // number 16
        if (TLTTYLogger::codeIndexForColor(TLColor(1, 1, 1)) != 231 - 16) return 12;
        if (TLTTYLogger::codeIndexForColor(TLColor(214 / 255.0, 57 / 255.0, 30 / 255.0)) !=
            124 - 16)
            return 13;
        auto profile = TLTTYLoggerColorProfile::make(TLColor(0, 0, 0), std::nullopt, 1, 3);
        std::string text = profile->description();
        if (text.find("mask:1 ctxt:3 fg:0,0,0 bg:0,0,0 fgCode:38;5;16m bgCode:(null)>") ==
            std::string::npos)
            return 14;
        return 0;
    });
    EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
