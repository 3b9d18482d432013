// The tevalo program as a user meets it, on Xvfb with openbox (and trayer as the tray), in a
// fresh home folder per state, against real Xvnc servers: the first launch's guide, tray
// item, link handler and log; links and documents handed over by later launches (one
// process stays); and the session windows of the last run restored after a quit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/Library/TVOScreenDocuments.h"
#include "app/Models/TVOScreen.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/Ppm.h"

namespace application_desktop_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::PeerProcess;
using testsupport::TemporaryFolder;
using testsupport::waitUntil;
using testsupport::XvfbPeer;
using testsupport::XvncPeer;

namespace {

constexpr auto kPatience = 60s;  // a loaded machine is slow, never wrong

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string saveScreenshot(const XvfbPeer& desktop, const std::string& name) {
    fs::create_directories(TEVALO_SCREENSHOT_DIR);
    const std::string path = std::string(TEVALO_SCREENSHOT_DIR) + "/" + name + ".png";
    EXPECT_TRUE(desktop.screenshot(path));
    return path;
}

// The mean brightness (0 black to 1 white) of the inside of the visible window titled
// `title`, as it is on the screen now; -1 when it cannot be measured.
double brightnessOfWindow(const XvfbPeer& desktop, const std::string& title) {
    const auto windows = desktop.visibleWindowsTitled(title);
    const std::string path = desktop.folder() + "/brightness.ppm";
    if (windows.empty() || !desktop.screenshot(path, std::to_string(windows.front().id))) return -1;
    const auto shot = testsupport::readPpm(path);
    if (!shot || shot->rgb.empty()) return -1;
    double sum = 0;
    for (const uint8_t value : shot->rgb) sum += value;
    return sum / (255.0 * double(shot->rgb.size()));
}

// One user's state: a home folder with its XDG folders, and the program run over it.
class UserState {
  public:
    explicit UserState(const XvfbPeer& desktop) : desktop_(desktop) {
        environment_ = {
            {"DISPLAY", desktop.name()},
            {"QT_QPA_PLATFORM", "xcb"},
            {"HOME", home()},
            {"XDG_DATA_HOME", home() + "/.local/share"},
            {"XDG_CONFIG_HOME", home() + "/.config"},
            {"XDG_CACHE_HOME", home() + "/.cache"},
            {"XDG_STATE_HOME", home() + "/.local/state"},
        };
        fs::create_directories(home());
    }
    std::string home() const { return folder_.path() + "/home"; }
    std::string dataFolder() const { return home() + "/.local/share/Tevalo"; }
    const std::map<std::string, std::string>& environment() const { return environment_; }

    std::unique_ptr<PeerProcess> start(std::vector<std::string> arguments = {}) const {
        arguments.insert(arguments.begin(), TEVALO_APP_PATH);
        // Each run its own log: a later launch must not cut the running one's.
        const std::string log = folder_.path() + "/app" + std::to_string(runs_++) + ".log";
        lastLog_ = log;
        return std::make_unique<PeerProcess>(arguments, environment_, log);
    }
    // A shell command run with this state's folders (xdg-mime, xdg-open, xdotool).
    std::string shell(const std::string& command) const {
        std::string line = "env";
        for (const auto& [name, value] : environment_) line += " " + name + "=" + quoted(value);
        return line + " sh -c " + quoted(command);
    }
    std::string output(const std::string& command) const { return desktop_.output(shell(command)); }
    int run(const std::string& command) const { return desktop_.run(shell(command)); }
    // What the first run (the one that stays) printed.
    std::string log() const { return testsupport::peerLog(folder_.path() + "/app0.log", 60); }

    std::string logFileText() const {
        std::string text;
        const fs::path logs = home() + "/.local/state/Logs";
        std::error_code error;
        for (fs::recursive_directory_iterator it(logs, error), end; !error && it != end;
             it.increment(error)) {
            if (!it->is_regular_file()) continue;
            std::ifstream file(it->path());
            text += std::string(std::istreambuf_iterator<char>(file), {});
        }
        return text;
    }
    std::string logFileTail() const {
        const std::string text = logFileText();
        return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
    }
    size_t recentDocuments() const {
        size_t count = 0;
        std::error_code error;
        for (fs::directory_iterator it(dataFolder() + "/Recents", error), end; !error && it != end;
             it.increment(error))
            if (it->path().extension() == ".screen") ++count;
        return count;
    }

  private:
    const XvfbPeer& desktop_;
    TemporaryFolder folder_;
    std::map<std::string, std::string> environment_;
    mutable int runs_ = 0;
    mutable std::string lastLog_;
};

// Visible windows whose title is exactly `title`.
int windowsNamed(const XvfbPeer& desktop, const std::string& title) {
    return static_cast<int>(desktop.visibleWindowsTitled(title).size());
}

// Waits for `count` windows titled `title`; on failure keeps a screenshot and says which
// windows there are.
testing::AssertionResult waitForWindows(const XvfbPeer& desktop, const std::string& title,
                                        int count) {
    if (waitUntil([&] { return windowsNamed(desktop, title) == count; }, kPatience, 100ms))
        return testing::AssertionSuccess();
    saveScreenshot(desktop, "missing-" + title);
    return testing::AssertionFailure()
           << windowsNamed(desktop, title) << " windows named \"" << title << "\"; there are:\n"
           << desktop.output(
                  "for w in $(xdotool search --onlyvisible --name . 2>/dev/null); do "
                  "echo \"$(xdotool getwindowname $w) $(xprop -id $w WM_CLASS)\"; done");
}

// Whether trayer's panel is there.
bool trayIsUp(const XvfbPeer& desktop) {
    for (const auto& window : desktop.windows())
        if (window.instance == "panel") return true;
    return false;
}

// The tray (trayer) holds an embedded icon of ours.
bool trayHoldsOurIcon(const XvfbPeer& desktop) {
    for (const auto& panel : desktop.windows()) {
        if (panel.instance != "panel") continue;
        for (const auto& inside : desktop.windows(panel.id))
            if (inside.instance == "tevalo" && inside.className == "Tevalo") return true;
    }
    return false;
}

int stopApplication(PeerProcess& app) {
    // Its clean exit is what is checked: a loaded machine may take a while to get there.
    const int status = app.stop(SIGTERM, testsupport::kPeerReadyLimit);
    if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);  // ended by a signal
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ApplicationDesktop, TheFirstLaunchShowsTheGuideOnceTheTrayItemTheHandlerAndTheLog) {
    XvfbPeer desktop;
    ASSERT_EQ(desktop.problem(), "");
    PeerProcess tray({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype",
                      "pixel", "--width", "120", "--height", "24"},
                     {{"DISPLAY", desktop.name()}}, desktop.folder() + "/trayer.log");
    ASSERT_TRUE(waitUntil([&] { return trayIsUp(desktop); }, kPatience))
        << testsupport::peerLog(desktop.folder() + "/trayer.log");

    UserState state(desktop);
    {
        auto app = state.start();
        ASSERT_TRUE(waitForWindows(desktop, "Welcome to Tevalo", 1)) << state.log();
        ASSERT_TRUE(waitUntil([&] { return trayHoldsOurIcon(desktop); }, kPatience)) << state.log();
        EXPECT_GE(windowsNamed(desktop, "Tevalo"), 1);  // the library window
        EXPECT_EQ(state.output("xdg-mime query default x-scheme-handler/tevalo"),
                  "com.brevant.tevalo.desktop\n");
        EXPECT_TRUE(waitUntil(
            [&] {
                return state.logFileText().find("----- APP LAUNCHED -----") != std::string::npos;
            },
            kPatience));
        // The guide as a user sees it: drawn, not a black box.
        saveScreenshot(desktop, "first-launch");
        EXPECT_GT(brightnessOfWindow(desktop, "Welcome to Tevalo"), 0.5);
        EXPECT_EQ(stopApplication(*app), 0) << state.log();
    }
    {
        auto app = state.start();
        ASSERT_TRUE(waitUntil([&] { return trayHoldsOurIcon(desktop); }, kPatience)) << state.log();
        EXPECT_EQ(windowsNamed(desktop, "Welcome to Tevalo"), 0);
        EXPECT_EQ(stopApplication(*app), 0) << state.log();
    }
}

// A screen document for a server that asks for no password.
std::string writeDocument(const UserState& state, const std::string& name, uint16_t port) {
    auto screen = TVOScreen::newScreen();
    screen->settings()["name"] = name;
    screen->settings()["hostname"] = "127.0.0.1";
    screen->settings()["port"] = static_cast<int64_t>(port);
    screen->settings()["serverType"] = int64_t{3};  // a plain VNC server: no password asked
    screen->settings()["authType"] = int64_t{3};
    const std::string path = state.home() + "/" + name + ".screen";
    EXPECT_TRUE(TVOScreenDocuments::writeScreenDocument(*screen, path));
    return path;
}

// Types the server's password into the session window's credentials sheet.
void answerPasswordSheet(const XvfbPeer& desktop, const std::string& password) {
    ASSERT_EQ(desktop.run("xdotool search --onlyvisible --name '^Authentication$' "
                          "windowactivate --sync type --delay 30 " +
                          quoted(password) + " && xdotool key Return"),
              0);
}

TEST(ApplicationDesktop, LinksAndDocumentsOpenInTheRunningProcessAndSessionsComeBack) {
    XvfbPeer desktop;
    ASSERT_EQ(desktop.problem(), "");
    XvncPeer linked("VncAuth", "secret12"), first("None"), second("None");
    for (const XvncPeer* server : {&linked, &first, &second}) ASSERT_EQ(server->problem(), "");
    UserState state(desktop);
    const std::string link = "vnc://127.0.0.1:" + std::to_string(linked.port());

    auto app = state.start();
    ASSERT_TRUE(waitForWindows(desktop, "Welcome to Tevalo", 1)) << state.log();
    // Our entry opens vnc:// links, as the preferences would make it.
    ASSERT_EQ(state.run("xdg-mime default com.brevant.tevalo.desktop x-scheme-handler/vnc"), 0);

    // Screen documents, each handed over by a launch that ends at once.
    for (const auto& [name, server] : {std::pair{"First Desk", &first}, {"Second Desk", &second}}) {
        auto later = state.start({writeDocument(state, name, server->port())});
        EXPECT_EQ(later->waitExit(kPatience), 0);
        ASSERT_TRUE(waitForWindows(desktop, name, 1)) << state.log() << state.logFileTail();
    }
    // A link through the desktop: its session window asks for the password, then connects.
    ASSERT_EQ(state.run("xdg-open " + quoted(link)), 0);
    ASSERT_TRUE(waitForWindows(desktop, "Authentication", 1)) << state.log();
    answerPasswordSheet(desktop, "secret12");
    ASSERT_TRUE(waitForWindows(desktop, "127.0.0.1", 1)) << state.log() << state.logFileTail();

    ASSERT_TRUE(waitUntil([&] { return state.recentDocuments() == 3; }, kPatience))
        << "the sessions did not all connect\n"
        << state.log();

    // The same link again opens no second session; no second process stays.
    {
        auto later = state.start({link});
        EXPECT_EQ(later->waitExit(kPatience), 0);
    }
    EXPECT_EQ(windowsNamed(desktop, "127.0.0.1"), 1);
    EXPECT_EQ(windowsNamed(desktop, "Authentication"), 0);
    EXPECT_TRUE(app->running());
    saveScreenshot(desktop, "sessions");

    EXPECT_EQ(stopApplication(*app), 0) << state.log();
    ASSERT_TRUE(waitForWindows(desktop, "Second Desk", 0));

    // Started again, it brings the three sessions back; the link's asks for its password
    // again unless the keyring kept it.
    app = state.start();
    EXPECT_TRUE(waitForWindows(desktop, "First Desk", 1)) << state.log();
    EXPECT_TRUE(waitForWindows(desktop, "Second Desk", 1)) << state.log();
    if (windowsNamed(desktop, "127.0.0.1") == 0) {
        ASSERT_TRUE(waitForWindows(desktop, "Authentication", 1)) << state.log();
        answerPasswordSheet(desktop, "secret12");
    }
    EXPECT_TRUE(waitForWindows(desktop, "127.0.0.1", 1)) << state.log();
    saveScreenshot(desktop, "restored");
    EXPECT_EQ(stopApplication(*app), 0) << state.log();
}

size_t crashReports(const UserState& state) {
    size_t count = 0;
    std::error_code error;
    for (fs::directory_iterator it(state.home() + "/.local/state/Tevalo/Crashes", error), end;
         !error && it != end; it.increment(error))
        if (it->path().extension() == ".crash") ++count;
    return count;
}

TEST(ApplicationDesktop, ACrashLeavesAReportThatTheNextLaunchOffers) {
    XvfbPeer desktop;
    ASSERT_EQ(desktop.problem(), "");
    UserState state(desktop);
    auto app = state.start();
    ASSERT_TRUE(waitForWindows(desktop, "Welcome to Tevalo", 1)) << state.log();
    const int status = app->stop(SIGSEGV);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    ASSERT_EQ(crashReports(state), 1u) << state.log();

    // The next launch asks what to do with it, in an alert over the library window.
    app = state.start();
    // The alert is a second window of ours, beside the library's, both named "Tevalo".
    auto windowsOfOurs = [&] {
        int count = 0;
        for (const auto& window : desktop.windows())
            count += window.title == "Tevalo" && window.instance == "tevalo" &&
                     window.className == "Tevalo";
        return count;
    };
    const bool offered = waitUntil([&] { return windowsOfOurs() == 2; }, kPatience);
    if (!offered) saveScreenshot(desktop, "crash-report-not-offered");
    ASSERT_TRUE(offered) << state.log() << windowsOfOurs();
    saveScreenshot(desktop, "crash-report-offered");
    EXPECT_EQ(crashReports(state), 1u);  // kept until the alert is answered
    EXPECT_EQ(stopApplication(*app), 0) << state.log();
}

}  // namespace

}  // namespace application_desktop_tests
