// Input and clipboard against real servers: velmora-probe moves, clicks and types on
// TigerVNC's Xvnc (checked with xdotool, xev and an xterm), reads the X clipboard as cut
// text, and sends pasteboards only to an Apple server; the tiny LibVNCServer server logs
// the keys of sequences, the Mac and Windows tables, and every character of each locale.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/ApplePasteboardServer.h"
#include "tests/support/PeerProcess.h"
#include "tests/velmora/input/InputSessionSupport.h"
#include "tests/velmora/input/KeysymDefinitions.h"
#include "velmora/render/VncHeadlessRendererHost.h"
#include "velmora/render/VncQuartzTiledLayerRenderer.h"

namespace vnc_input_peer_tests {

using namespace velmora;
using namespace inputtest;
using namespace testsupport;

namespace {

struct Probe {
    std::unique_ptr<PeerProcess> process;

    explicit Probe(uint16_t port, std::vector<std::string> arguments, int seconds = 2) {
        std::vector<std::string> argv = {probePath(),
                                         "--host",
                                         "127.0.0.1",
                                         "--port",
                                         std::to_string(port),
                                         "--seconds",
                                         std::to_string(seconds)};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        process = std::make_unique<PeerProcess>(argv);
    }
    int finish() {
        int status = process->waitExit(60s);
        process->waitForOutputEnd(5s);
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string transcript() const {
        std::string all;
        for (const auto& line : process->lines()) all += line + "\n";
        return all;
    }
};

// An X client on the Xvnc display, killed with its owner.
std::unique_ptr<PeerProcess> onDisplay(const XvncPeer& xvnc, std::vector<std::string> argv,
                                       std::map<std::string, std::string> environment = {}) {
    environment["DISPLAY"] = ":" + std::to_string(xvnc.display());
    return std::make_unique<PeerProcess>(std::move(argv), environment, "/dev/null");
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// How many lines `process` has printed that contain `text`.
size_t linesWith(PeerProcess& process, const std::string& text) {
    size_t seen = 0;
    for (const auto& line : process.lines()) seen += line.find(text) != std::string::npos;
    return seen;
}

// Waits until `process` has printed `count` lines containing `text`.
bool waitForLinesWith(PeerProcess& process, const std::string& text, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kPeerReadyLimit;
    for (;;) {
        if (linesWith(process, text) >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// The "key <down> 0x<keysym>" lines of tsrv.
std::vector<std::string> keyLines(PeerProcess& tsrv) {
    std::vector<std::string> keys;
    for (const auto& line : tsrv.lines())
        if (line.rfind("key ", 0) == 0) keys.push_back(line);
    return keys;
}

std::string keyLine(bool down, uint32_t keysym) {
    char text[32];
    snprintf(text, sizeof text, "key %d 0x%x", down ? 1 : 0, keysym);
    return text;
}

// A client of our own on tsrv, for what the probe cannot say (sequences, every character).
// It has a renderer, as every real session does: the screen updates need somewhere to go.
struct TinySession {
    TinyServerPeer tsrv;
    std::shared_ptr<InputDelegate> delegate = std::make_shared<InputDelegate>();
    std::shared_ptr<VncHeadlessRendererHost> host = std::make_shared<VncHeadlessRendererHost>();
    std::shared_ptr<VncQuartzTiledLayerRenderer> renderer =
        VncQuartzTiledLayerRenderer::create(host);
    std::shared_ptr<VncClient> client;

    explicit TinySession(int minor) : tsrv(minor, 120) {
        EXPECT_EQ(tsrv.problem(), "");
        client = VncClient::create(delegate);
        client->setRenderingDelegate(renderer);
        EXPECT_EQ(client->connectToHost("127.0.0.1", tsrv.port()), 0);
    }
    // Up as a user finds it: the first whole screen drawn, and with it whatever the client
    // sends once it has one (an Apple server's automatic updates), before any key.
    bool ready() {
        return waitUntil([this] { return client->gotFullScreen(); }, kPeerReadyLimit, 10ms);
    }
    // Sends a key nobody types and waits until tsrv has logged it: everything before it
    // has arrived. Each marker is new to this tsrv, and all lie below the Unicode keysyms
    // (0x01000000 on), which a character typed may well be.
    std::vector<std::string> keysUntilMarker() {
        const uint32_t marker = 0x00ffff00 + static_cast<uint32_t>(markers.size());
        markers.push_back(keyLine(false, marker));
        client->sendKeyUp(marker);
        EXPECT_NE(tsrv.process().waitForLine(markers.back(), kPeerReadyLimit), "");
        auto keys = keyLines(tsrv.process());
        std::vector<std::string> before;
        for (const auto& key : keys) {
            if (key == markers.back()) break;
            before.push_back(key);
        }
        return before;
    }
    bool isMarker(const std::string& key) const {
        return std::find(markers.begin(), markers.end(), key) != markers.end();
    }
    std::vector<std::string> markers;  // the lines of the markers sent, in order
    ~TinySession() {
        if (client) client->close();
    }
};

}  // namespace

TEST(VncInputPeers, XvncPointerMovesAndClicks) {
    XvncPeer xvnc("None");
    ASSERT_EQ(xvnc.problem(), "");
    auto xev = onDisplay(xvnc, {"/usr/bin/xev", "-root", "-event", "button"});
    // xev says nothing when it starts: it listens once it reports a click of our own. It
    // may start between a press and its release and report only the release, so clicks go
    // on until a press and a release have both been seen.
    const auto deadline = std::chrono::steady_clock::now() + kPeerReadyLimit;
    while (linesWith(*xev, "button 3,") < 2 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(xvnc.runOnDisplay({"/usr/bin/xdotool", "click", "3"}), 0);
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(waitForLinesWith(*xev, "button 3,", 2)) << "xev did not start";
    Probe probe(xvnc.port(), {"--move", "100,50", "--click", "1"}, 1);
    EXPECT_EQ(probe.finish(), 0) << probe.transcript();
    auto where = onDisplay(xvnc, {"/usr/bin/xdotool", "getmouselocation"});
    EXPECT_EQ(where->waitForLine("x:", kPeerReadyLimit).substr(0, 10), "x:100 y:50");
    // A press and a release of button 1.
    EXPECT_TRUE(waitForLinesWith(*xev, "button 1,", 2));
}

TEST(VncInputPeers, TextTypedForALocaleArrivesInAnXterm) {
    struct Case {
        const char* locale;
        const char* layout;
        std::string text;
    } cases[] = {
        {"en_US", "us", "Hello, World! ~`@#$%^&*()_+{}|:\"<>? 0123456789 -=[]\\;',./"},
        // (TigerVNC drops a µ that follows a character it shifted itself, so µ comes first.)
        {"de_DE", "de", "µ² äöü ß € @ {[]} \\ ~ | <> ^ ° § zyZY ÄÖÜ Grüße „Zitat“ 1+2=3?"},
    };
    for (const auto& c : cases) {
        XvncPeer xvnc("None");
        ASSERT_EQ(xvnc.problem(), "");
        ASSERT_EQ(xvnc.runOnDisplay({"/usr/bin/setxkbmap", c.layout}), 0);
        TemporaryFolder folder;
        const std::string typed = folder.path() + "/typed";
        auto xterm = onDisplay(xvnc,
                               {"/usr/bin/xterm", "-geometry", "100x20+0+0", "-e", "/bin/sh", "-c",
                                "stty -echo; exec cat > \"$0\"", typed},
                               {{"LC_ALL", "C.UTF-8"}});
        auto mapped = onDisplay(
            xvnc, {"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--class", "xterm"});
        ASSERT_NE(mapped->waitExit(kPeerReadyLimit), -1) << "no xterm window";
        Probe probe(xvnc.port(),
                    {"--move", "40,40", "--locale", c.locale, "--type", c.text + "\n"});
        EXPECT_EQ(probe.finish(), 0) << probe.transcript();
        const auto deadline = std::chrono::steady_clock::now() + kPeerReadyLimit;
        while (readFile(typed).find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(readFile(typed), c.text + "\n") << c.locale;
    }
}

TEST(VncInputPeers, TheXClipboardArrivesAsLatin1CutText) {
    XvncPeer xvnc("None");
    ASSERT_EQ(xvnc.problem(), "");
    Probe probe(xvnc.port(), {}, 6);
    ASSERT_NE(probe.process->waitForLine("resolution", kPeerReadyLimit), "") << probe.transcript();
    const std::string text = "Grüße, Ärger & Façade ÿ";
    TemporaryFolder folder;
    std::ofstream(folder.path() + "/clip") << text;
    // In the foreground, so it is killed with its owner.
    auto xclip = onDisplay(xvnc, {"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i",
                                  folder.path() + "/clip"});
    EXPECT_EQ(probe.process->waitForLine("cuttext ", kPeerReadyLimit), "cuttext " + text)
        << probe.transcript();
}

TEST(VncInputPeers, PasteReachesOnlyAppleServers) {
    // Xvnc: refused, and the X clipboard stays empty.
    XvncPeer xvnc("None");
    ASSERT_EQ(xvnc.problem(), "");
    Probe refused(xvnc.port(), {"--paste", "not for X"}, 1);
    EXPECT_EQ(refused.finish(), 0);
    EXPECT_NE(refused.process->waitForLine("paste unsupported", 1s), "") << refused.transcript();
    auto clipboard = onDisplay(xvnc, {"/usr/bin/xclip", "-o", "-selection", "clipboard"});
    clipboard->waitExit(kPeerReadyLimit);
    clipboard->waitForOutputEnd(5s);
    EXPECT_TRUE(clipboard->lines().empty());

    // The Apple fake server: one well-formed pasteboard of the text.
    ScriptedServer apple;
    appleNoneHandshake(apple, 1ull << 32);
    expectApplePasteboard(apple, [](const ReceivedPasteboard& r) -> std::string {
        if (r.preview || r.pasteboard.size() != 1) return "not one full representation";
        const auto& text = r.pasteboard[0];
        if (text.type != "public.utf8-plain-text") return "type " + text.type;
        if (text.data != testsupport::text("für Apple")) return "other data";
        return text.attributes.size() == 2 ? "" : "not the two attributes of plain text";
    });
    apple.start();
    Probe sent(apple.port(), {"--select", "share", "--paste", "für Apple"}, 2);
    ASSERT_TRUE(apple.waitFinished(kPeerReadyLimit));
    EXPECT_EQ(apple.failure(), "");
    sent.finish();
    EXPECT_NE(sent.process->waitForLine("paste sent", 1s), "") << sent.transcript();
}

TEST(VncInputPeers, KeysArriveInCallOrderAndSequencesUnwindInReverse) {
    TinySession s(8);
    ASSERT_TRUE(s.ready()) << s.delegate->transcript();
    s.client->sendKeyDown('A');
    s.client->sendKeyDown('B');
    s.client->sendKeyUp('A');
    s.client->sendKeyUp('B');
    s.client->sendKeySequence({0xffe3, platform::Array{0xffe1, int64_t('X')}}, "en_US");
    EXPECT_EQ(s.keysUntilMarker(),
              (std::vector<std::string>{"key 1 0x41", "key 1 0x42", "key 0 0x41", "key 0 0x42",
                                        "key 1 0xffe3", "key 1 0xffe1", "key 1 0x58", "key 0 0x58",
                                        "key 0 0xffe1", "key 0 0xffe3"}));
}

TEST(VncInputPeers, AppleServersGetTheMacTablesAndOthersTheWindowsOnes) {
    struct Case {
        int minor;
        std::vector<std::string> keys;
    } cases[] = {
        {889,
         {"key 1 0xffe1", "key 1 0x61", "key 0 0x61", "key 0 0xffe1",  // A
          "key 1 0xffe9", "key 1 0xffe1", "key 1 0x32", "key 0 0x32", "key 0 0xffe1",
          "key 0 0xffe9"}},  // €
        {8, {"key 1 0x41", "key 0 0x41", "key 1 0x20ac", "key 0 0x20ac"}},
    };
    for (const auto& c : cases) {
        TinySession s(c.minor);
        ASSERT_TRUE(s.ready()) << s.delegate->transcript();
        s.client->sendKeyString("A", "en_US");
        s.client->sendKeyString("€", "en_US");
        EXPECT_EQ(s.keysUntilMarker(), c.keys) << "3." << c.minor;
    }
}

TEST(VncInputPeers, EveryCharacterOfEachLocaleArrivesAsItsKeysym) {
    KeysymDefinitions keysyms;
    ASSERT_TRUE(keysyms.loaded()) << kKeysymDefinitions;
    TinySession s(8);
    ASSERT_TRUE(s.ready()) << s.delegate->transcript();
    size_t seen = 0;
    for (const auto& locale : kLocaleCharacters) {
        std::vector<std::string> expected;
        for (const auto& [character, codePoint] :
             utf8Characters(printableAscii() + locale.characters)) {
            s.client->sendKeyString(character, locale.locale);
            expected.push_back(keyLine(true, keysyms.keysym(codePoint)));
            expected.push_back(keyLine(false, keysyms.keysym(codePoint)));
        }
        auto keys = s.keysUntilMarker();
        std::vector<std::string> typed;
        for (size_t i = seen; i < keys.size(); ++i)
            if (!s.isMarker(keys[i])) typed.push_back(keys[i]);
        seen = keys.size() + 1;
        EXPECT_EQ(typed, expected) << locale.locale;
    }
}

TEST(VelmoraProbeInput, RefusesMalformedInputOptions) {
    const std::vector<std::vector<std::string>> refused = {
        {"--move", "100"},
        {"--move", "1,x"},
        {"--move", "-1,2"},
        {"--move", "70000,1"},
        {"--click", "256"},
        {"--click", "left"},
        {"--keysym", "0x100000000"},
        {"--keysym", "zz"},
        {"--keysym", "-1"},
        {"--locale", ""},
        {"--type"},
    };
    for (const auto& arguments : refused) {
        std::vector<std::string> argv = {probePath(), "--host", "127.0.0.1"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        PeerProcess probe(argv, {}, "/dev/null");
        int status = probe.waitExit(kPeerReadyLimit);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << arguments.front();
        probe.waitForOutputEnd(5s);
        EXPECT_TRUE(probe.lines().empty()) << arguments.front();
    }
}

}  // namespace vnc_input_peer_tests
