// The whole road of the user's input, as a user drives it: velmora-probe --show (the session
// view) on Xvfb with openbox, connected to TigerVNC's Xvnc on loopback. xdotool types, clicks
// and scrolls in the window; what arrives is read on the remote display: an xterm running
// `cat > FILE`, xev's key and button events, and the remote pointer's place.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/PeerProcess.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// A file that doesn't exist yet reads as an empty string, so the waits below can begin before
// anything has been written.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// xev's key or button lines as "KeyPress Shift_L", "ButtonRelease 4".
std::vector<std::string> xevEvents(const std::string& output) {
    std::vector<std::string> events;
    // Takes the name out of a detail line such as "keycode 50 (keysym 0xffe1, Shift_L)", giving
    // Shift_L.
    static const std::regex key(R"(keysym 0x[0-9a-f]+, ([A-Za-z_0-9]+)\))");
    static const std::regex button(R"(button (\d+),)");
    std::istringstream lines(output);
    // xev spreads an event over several lines: the first names it, a later one has the key or
    // button. The name waits in pending until that detail comes.
    std::string line, pending;
    while (std::getline(lines, line)) {
        if (line.rfind("KeyPress", 0) == 0 || line.rfind("KeyRelease", 0) == 0 ||
            line.rfind("ButtonPress", 0) == 0 || line.rfind("ButtonRelease", 0) == 0) {
            // Cuts at the first space, so "KeyPress event, serial 34" leaves "KeyPress".
            pending = line.substr(0, line.find(' '));
            continue;
        }
        std::smatch match;
        if (pending.empty()) continue;
        if (std::regex_search(line, match, key) || std::regex_search(line, match, button)) {
            events.push_back(pending + " " + match[1].str());
            // Cleared after the first detail, so the event's remaining lines can't make a second
            // entry.
            pending.clear();
        }
    }
    return events;
}

// One remote computer, one local display and the probe's window on it, shared by the tests
// of the suite in order.
class SessionInputPeer : public ::testing::Test {
  protected:
    // Built once and kept until the last test, so what one test leaves behind, such as typed text
    // or the window's size, is there for the next.
    static void SetUpTestSuite() { environment = new Environment; }
    static void TearDownTestSuite() {
        delete environment;
        environment = nullptr;
    }

    // A constructor can't use ASSERT, so it notes the first thing that went wrong in problem and
    // stops there. The two displays are declared before the programs running on them and are
    // therefore destroyed after them.
    struct Environment {
        Environment() {
            if (!xvnc.problem().empty()) {
                problem = "Xvnc: " + xvnc.problem();
                return;
            }
            if (!local.problem().empty()) {
                problem = local.problem();
                return;
            }
            typedPath = local.folder() + "/typed";
            // cat runs for the whole suite and keeps adding to one file. The terminal hands it a
            // line at a time, so typed text shows up in the file only after Return.
            xterm = std::make_unique<PeerProcess>(
                std::vector<std::string>{"/usr/bin/xterm", "-geometry", "60x10+0+0", "-e", "sh",
                                         "-c", "exec cat > " + typedPath},
                std::map<std::string, std::string>{{"DISPLAY", remote()}}, "/dev/null");
            probe = std::make_unique<PeerProcess>(
                std::vector<std::string>{probePath(), "--host", "127.0.0.1", "--port",
                                         std::to_string(xvnc.port()), "--auth", "none", "--show"},
                std::map<std::string, std::string>{{"DISPLAY", local.name()},
                                                   {"QT_QPA_PLATFORM", "xcb"},
                                                   {"XDG_RUNTIME_DIR", local.folder()},
                                                   {"XDG_CONFIG_HOME", local.folder()}},
                local.folder() + "/probe.log");
            // An empty answer means the line didn't come within the limit.
            if (probe->waitForLine("fullscreen", kPeerReadyLimit).empty()) {
                problem = "the probe never showed the remote screen";
                return;
            }
            // The first matching window's id, with the trailing newline taken off, because the id
            // is later put in the middle of shell commands, which a newline would cut in two.
            window = local.output(
                "xdotool search --sync --onlyvisible --name '^velmora-probe: 127.0.0.1:' | "
                "head -1");
            while (!window.empty() && window.back() == '\n') window.pop_back();
            if (window.empty()) problem = "no probe window";
        }
        std::string remote() const { return ":" + std::to_string(xvnc.display()); }

        // No password on this server, matching the "--auth none" given to the probe.
        XvncPeer xvnc{"None"};
        XvfbPeer local;
        std::string typedPath;
        std::unique_ptr<PeerProcess> xterm;
        std::unique_ptr<PeerProcess> probe;
        std::string window;
        std::string problem;
    };
    static Environment* environment;

    // A failed ASSERT here keeps the test's body from running, so a broken setup shows its own
    // reason instead of a string of later failures.
    void SetUp() override { ASSERT_EQ(environment->problem, ""); }

    int remoteDisplay() const { return environment->xvnc.display(); }
    int localDisplay() const { return environment->local.display(); }
    // Runs xdotool on the local display with the probe's window active first.
    int inWindow(const std::string& xdotoolArguments) {
        // The id serves windowactivate alone; mouse commands that need a position in the window
        // name it again with --window. The result is the shell's exit status, 0 for success.
        return runShellOnDisplay(localDisplay(), "xdotool windowactivate --sync " +
                                                     environment->window + " " + xdotoolArguments);
    }
    std::string remotePointer() {
        return outputOnDisplay(remoteDisplay(), "xdotool getmouselocation");
    }
    // Starts xev on the remote display at `geometry` with `mask` events, focused.
    std::unique_ptr<PeerProcess> startXev(const std::string& mask, const std::string& geometry,
                                          const std::string& title) {
        auto xev = std::make_unique<PeerProcess>(
            std::vector<std::string>{"/usr/bin/xev", "-event", mask, "-geometry", geometry, "-name",
                                     title},
            std::map<std::string, std::string>{{"DISPLAY", environment->remote()}}, "/dev/null");
        // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value.
        // The title becomes part of a quoted regular expression, so keep it to plain letters and
        // spaces.
        EXPECT_EQ(
            runShellOnDisplay(remoteDisplay(), "xdotool search --sync --onlyvisible --name '^" +
                                                   title + "$' windowfocus --sync"),
            0);
        return xev;
    }
};

SessionInputPeer::Environment* SessionInputPeer::environment = nullptr;

TEST_F(SessionInputPeer, TypingFillsTheFileOfCatInAnXterm) {
    // Puts the remote keyboard focus on the xterm; without it the keys could arrive and still miss
    // cat.
    ASSERT_EQ(
        runShellOnDisplay(remoteDisplay(),
                          "xdotool search --sync --onlyvisible --class xterm windowfocus --sync"),
        0);
    ASSERT_EQ(inWindow("type --delay 40 'hello world'"), 0);
    // The keypad's digits type too (Num Lock on, then off again).
    ASSERT_EQ(inWindow("key Num_Lock KP_4 KP_2 Num_Lock"), 0);
    // Ends the line, which makes the terminal pass it on to cat.
    ASSERT_EQ(inWindow("key Return"), 0);
    const std::string path = environment->typedPath;
    EXPECT_TRUE(waitUntil([&] { return readFile(path) == "hello world42\n"; }))
        << "typed: \"" << readFile(path) << "\"";
}

// The file still holds the line typed by the test before, and the expected text begins with it, so
// the two belong together in this order.
TEST_F(SessionInputPeer, AGermanLocalLayoutStillTypesWhatItShows) {
    ASSERT_EQ(runShellOnDisplay(localDisplay(), "setxkbmap de"), 0);
    // Y and Z change places between the German and the US layout. If key positions were sent
    // instead of characters, "yz" would arrive.
    ASSERT_EQ(inWindow("type --delay 40 'zy'"), 0);
    // AltGr-q types "@" on a German keyboard.
    ASSERT_EQ(inWindow("keydown ISO_Level3_Shift key q keyup ISO_Level3_Shift"), 0);
    ASSERT_EQ(inWindow("key Return"), 0);
    // Put back before the wait below, since the later tests use the same local display.
    runShellOnDisplay(localDisplay(), "setxkbmap us");
    const std::string path = environment->typedPath;
    EXPECT_TRUE(waitUntil([&] { return readFile(path) == "hello world42\nzy@\n"; }))
        << "typed: \"" << readFile(path) << "\"";
}

TEST_F(SessionInputPeer, KeysArriveAsDownUpPairsWithTheirModifiers) {
    auto xev = startXev("keyboard", "200x150+500+400", "keys seen");
    ASSERT_EQ(inWindow("key --delay 40 shift+a ctrl+c Home F5"), 0);
    // Each modifier goes down before its key and comes up after it. Shift turns the key's name
    // into "A", while Control leaves "c" as it is.
    const std::vector<std::string> expected{
        "KeyPress Shift_L",   "KeyPress A",      "KeyRelease A", "KeyRelease Shift_L",
        "KeyPress Control_L", "KeyPress c",      "KeyRelease c", "KeyRelease Control_L",
        "KeyPress Home",      "KeyRelease Home", "KeyPress F5",  "KeyRelease F5"};
    std::vector<std::string> events;
    EXPECT_TRUE(waitUntil([&] {
        events = xevEvents([&] {
            std::string text;
            for (const auto& line : xev->lines()) text += line + "\n";
            return text;
        }());
        // Waits for at least the expected twelve events; the exact comparison afterwards also
        // catches any extra ones.
        return events.size() >= expected.size();
    }));
    EXPECT_EQ(events, expected);
    for (const auto& line : xev->lines()) EXPECT_EQ(line.find("NoSymbol"), std::string::npos);
}

TEST_F(SessionInputPeer, ClicksLandAtTheRemotePointAtFullSizeAndFitted) {
    // Full size: the window has the remote screen's 800 × 600 points.
    ASSERT_EQ(inWindow("mousemove --window " + environment->window + " 123 45 click 1"), 0);
    // The space after 45 is part of the match, so a pointer at 450 doesn't pass.
    EXPECT_TRUE(waitUntil([&] { return remotePointer().rfind("x:123 y:45 ", 0) == 0; }))
        << remotePointer();

    // Fitted into 400 × 300: half the scale.
    ASSERT_EQ(runShellOnDisplay(localDisplay(),
                                "xdotool windowsize --sync " + environment->window + " 400 300"),
              0);
    EXPECT_TRUE(waitUntil([&] {
        // Sent again on every try, as the view may not have fitted itself to the new size yet.
        // Going to 10, 10 first makes the second move a real one; a pointer already in place would
        // cause no motion.
        inWindow("mousemove --window " + environment->window + " 10 10 mousemove --window " +
                 environment->window + " 100 50 click 1");
        // At half scale the local point 100, 50 stands for 200, 100 on the remote screen.
        return remotePointer().rfind("x:200 y:100 ", 0) == 0;
    })) << remotePointer();
}

TEST_F(SessionInputPeer, TheWheelScrolls) {
    // xev's window covers remote (500, 400)-(700, 550); at half scale that is local
    // (250, 200)-(350, 275).
    auto xev = startXev("button", "200x150+500+400", "wheel seen");
    // Relies on the 400 × 300 window left by the test before. Local 300, 240 is remote 600, 480,
    // inside xev's window. In X, buttons 4 and 5 are the wheel turned up and down.
    ASSERT_EQ(inWindow("mousemove --window " + environment->window + " 300 240 click 4 click 5"),
              0);
    const std::vector<std::string> expected{"ButtonPress 4", "ButtonRelease 4", "ButtonPress 5",
                                            "ButtonRelease 5"};
    std::vector<std::string> events;
    // xev's whole output is read afresh on each try, so an event seen half written is complete the
    // next time.
    EXPECT_TRUE(waitUntil([&] {
        std::string text;
        for (const auto& line : xev->lines()) text += line + "\n";
        events = xevEvents(text);
        return events.size() >= expected.size();
    }));
    EXPECT_EQ(events, expected);
}

}  // namespace
