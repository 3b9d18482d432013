// velmora-probe's dumped screen against the truth of real servers: TigerVNC's Xvnc (its
// root window through xwd) and the tiny LibVNCServer server's cursor; a recorded session
// played back gives the same screen.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/PeerProcess.h"
#include "tests/support/Ppm.h"
#include "tests/support/ScriptedServer.h"

namespace vnc_updates_peer_tests {

using namespace testsupport;

namespace {

struct ProbeRun {
    std::unique_ptr<PeerProcess> process;

    explicit ProbeRun(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), probePath());
        process = std::make_unique<PeerProcess>(arguments);
    }
    // The exit code, or -1 when it did not end in time.
    int finish(std::chrono::milliseconds timeout = 60s) {
        int status = process->waitExit(timeout);
        process->waitForOutputEnd(5s);
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int count(const std::string& line) {
        int n = 0;
        for (const auto& l : process->lines()) n += l == line;
        return n;
    }
    bool hasPrefix(const std::string& prefix) {
        for (const auto& l : process->lines())
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
    std::string transcript() {
        std::string all;
        for (const auto& l : process->lines()) all += l + "\n";
        return all;
    }
};

std::vector<std::string> probeArgs(uint16_t port, int seconds, std::string encodings,
                                   std::string color, std::string dump) {
    return {"--host",      "127.0.0.1", "--port",    std::to_string(port),
            "--auth",      "none",      "--seconds", std::to_string(seconds),
            "--encodings", encodings,   "--color",   color,
            "--dump-fb",   dump};
}

// Pixels that differ; with `bits` < 8 after reducing each channel (rounded) to that many bits.
long differingPixels(const Ppm& a, const Ppm& b, int bits = 8) {
    const int max = (1 << bits) - 1;
    auto reduce = [max](uint8_t v) { return (v * max + 127) / 255; };
    long differing = 0;
    for (size_t i = 0; i < a.rgb.size(); i += 3) {
        bool same = true;
        for (int c = 0; c < 3; ++c) same = same && reduce(a.rgb[i + c]) == reduce(b.rgb[i + c]);
        differing += !same;
    }
    return differing;
}

class XvncScreen {
  public:
    explicit XvncScreen(std::string geometry = "800x600") : xvnc_("None", "", geometry) {}
    XvncPeer& xvnc() { return xvnc_; }
    const std::string& folder() const { return folder_.path(); }
    std::string path(const std::string& name) const { return folder_.path() + "/" + name; }
    std::map<std::string, std::string> display() const {
        return {{"DISPLAY", ":" + std::to_string(xvnc_.display())}};
    }
    // The known pattern of the root window. The pointer rests at (0, 0): Xvnc draws it into
    // the frame buffer of a client that has not put it where it is (xwd leaves it out),
    // and takes (0, 0) for such a client's position.
    bool paintPattern() {
        return xvnc_.runOnDisplay({"/usr/bin/xsetroot", "-mod", "7", "5", "-fg", "#ff2010", "-bg",
                                   "#1030c0"}) == 0 &&
               xvnc_.runOnDisplay({"/usr/bin/xdotool", "mousemove", "0", "0"}) == 0;
    }
    // What the server shows, as a PPM file.
    std::optional<Ppm> truth() {
        const std::string file = path("truth.ppm");
        if (!screenshotOfDisplay(xvnc_.display(), file)) return std::nullopt;
        return readPpm(file);
    }

  private:
    TemporaryFolder folder_;
    XvncPeer xvnc_;
};

}  // namespace

struct ColourCase {
    std::string name;
    std::string color;
    int bits;
};

class VncUpdatesXvnc : public ::testing::TestWithParam<ColourCase> {};

// Raw only: the dumped frame is the server's screen, and the first full screen is reported
// once; Xvnc's empty first cursor is no error.
TEST_P(VncUpdatesXvnc, RawFrameEqualsTheScreen) {
    XvncScreen screen;
    ASSERT_EQ(screen.xvnc().problem(), "");
    ASSERT_TRUE(screen.paintPattern());
    ProbeRun probe(
        probeArgs(screen.xvnc().port(), 3, "raw", GetParam().color, screen.path("decoded.ppm")));
    ASSERT_EQ(probe.finish(), 0) << probe.transcript();
    EXPECT_EQ(probe.count("fullscreen"), 1) << probe.transcript();
    EXPECT_FALSE(probe.hasPrefix("error")) << probe.transcript();
    auto decoded = readPpm(screen.path("decoded.ppm"));
    auto truth = screen.truth();
    ASSERT_TRUE(decoded && truth);
    ASSERT_EQ(decoded->width, 800);
    ASSERT_EQ(decoded->height, 600);
    ASSERT_EQ(truth->width, 800);
    EXPECT_EQ(differingPixels(*decoded, *truth, GetParam().bits), 0);
}

INSTANTIATE_TEST_SUITE_P(Colours, VncUpdatesXvnc,
                         ::testing::Values(ColourCase{"Millions", "millions", 8},
                                           ColourCase{"Thousands", "thousands", 5}),
                         [](const auto& info) { return info.param.name; });

// Raw and CopyRect: a window moved around while the session runs.
TEST(VncUpdatesPeers, XvncCopyRectAfterAWindowMove) {
    XvncScreen screen;
    ASSERT_EQ(screen.xvnc().problem(), "");
    ASSERT_TRUE(screen.paintPattern());
    PeerProcess xterm({"/usr/bin/xterm", "-geometry", "40x12+20+20", "-e", "sh", "-c",
                       "echo moving window; sleep 60"},
                      screen.display(), "/dev/null");
    PeerProcess search(
        {"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--class", "xterm"},
        screen.display(), "/dev/null");
    std::string window = search.waitForLine("", kPeerReadyLimit);
    ASSERT_FALSE(window.empty()) << "xterm did not show";
    ProbeRun probe(
        probeArgs(screen.xvnc().port(), 5, "raw,copyrect", "millions", screen.path("decoded.ppm")));
    ASSERT_FALSE(probe.process->waitForLine("fullscreen", kPeerReadyLimit).empty())
        << probe.transcript();
    for (const char* to : {"300 200", "120 340", "420 60"}) {
        std::istringstream xy(to);
        std::string x, y;
        xy >> x >> y;
        EXPECT_EQ(screen.xvnc().runOnDisplay({"/usr/bin/xdotool", "windowmove", window, x, y}), 0);
        std::this_thread::sleep_for(400ms);
    }
    ASSERT_EQ(probe.finish(), 0) << probe.transcript();
    EXPECT_FALSE(probe.hasPrefix("error")) << probe.transcript();
    auto decoded = readPpm(screen.path("decoded.ppm"));
    auto truth = screen.truth();
    ASSERT_TRUE(decoded && truth);
    ASSERT_EQ(decoded->width, truth->width);
    ASSERT_EQ(decoded->height, truth->height);
    EXPECT_EQ(differingPixels(*decoded, *truth), 0);
}

// A new desktop size while the session runs: the last frame has the new size and pixels.
TEST(VncUpdatesPeers, XvncResizedByXrandr) {
    XvncScreen screen("1024x768");
    ASSERT_EQ(screen.xvnc().problem(), "");
    ASSERT_TRUE(screen.paintPattern());
    ProbeRun probe(
        probeArgs(screen.xvnc().port(), 4, "raw", "millions", screen.path("decoded.ppm")));
    ASSERT_FALSE(probe.process->waitForLine("fullscreen", kPeerReadyLimit).empty())
        << probe.transcript();
    EXPECT_EQ(screen.xvnc().runOnDisplay({"/usr/bin/xrandr", "-s", "800x600"}), 0);
    ASSERT_EQ(probe.finish(), 0) << probe.transcript();
    EXPECT_EQ(probe.count("resolution 1024x768"), 1) << probe.transcript();
    EXPECT_EQ(probe.count("resolution 800x600"), 1) << probe.transcript();
    EXPECT_EQ(probe.count("fullscreen"), 1) << probe.transcript();
    auto decoded = readPpm(screen.path("decoded.ppm"));
    auto truth = screen.truth();
    ASSERT_TRUE(decoded && truth);
    EXPECT_EQ(decoded->width, 800);
    EXPECT_EQ(decoded->height, 600);
    ASSERT_EQ(truth->width, 800);
    EXPECT_EQ(differingPixels(*decoded, *truth), 0);
}

// The recorder's file played back in place of the server ends with the file, exit 0, and
// leaves the same screen.
TEST(VncUpdatesPeers, ARecordedSessionReplaysToTheSameScreen) {
    XvncScreen screen;
    ASSERT_EQ(screen.xvnc().problem(), "");
    ASSERT_TRUE(screen.paintPattern());
    auto recordArgs =
        probeArgs(screen.xvnc().port(), 2, "raw", "thousands", screen.path("live.ppm"));
    recordArgs.insert(recordArgs.end(), {"--record", screen.path("session.rfb")});
    ProbeRun recording(recordArgs);
    ASSERT_EQ(recording.finish(), 0) << recording.transcript();
    ASSERT_EQ(recording.count("fullscreen"), 1) << recording.transcript();

    ProbeRun replay({"--replay", screen.path("session.rfb"), "--seconds", "20", "--encodings",
                     "raw", "--color", "thousands", "--dump-fb", screen.path("replayed.ppm")});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(replay.finish(), 0) << replay.transcript();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "ends with its file";
    EXPECT_EQ(replay.count("fullscreen"), 1) << replay.transcript();
    EXPECT_EQ(replay.count("state 7 10"), 1) << replay.transcript();
    auto live = readPpm(screen.path("live.ppm"));
    auto replayed = readPpm(screen.path("replayed.ppm"));
    ASSERT_TRUE(live && replayed);
    ASSERT_EQ(live->width, replayed->width);
    EXPECT_EQ(live->rgb, replayed->rgb);
}

TEST(VncUpdatesPeers, TheTinyServersCursorArrivesWithItsHotSpot) {
    TinyServerPeer tsrv(8);
    ASSERT_EQ(tsrv.problem(), "");
    TemporaryFolder folder;
    ProbeRun probe(probeArgs(tsrv.port(), 2, "raw", "millions", folder.path() + "/tsrv.ppm"));
    ASSERT_EQ(probe.finish(), 0) << probe.transcript();
    // LibVNCServer's default cursor: an 8 × 7 cross with its hot spot in the middle.
    EXPECT_EQ(probe.count("cursor 8x7 hot 3,3"), 1) << probe.transcript();
    EXPECT_EQ(probe.count("fullscreen"), 1) << probe.transcript();
    auto dumped = readPpm(folder.path() + "/tsrv.ppm");
    ASSERT_TRUE(dumped);
    EXPECT_EQ(dumped->width, 320);
    EXPECT_EQ(dumped->height, 200);
}

TEST(VncUpdatesProbe, BadRecordAndReplayOptionsExit2) {
    TemporaryFolder folder;
    const std::string file = folder.path() + "/session.rfb";
    std::ofstream(file) << "RFB 003.008\n";
    const std::vector<std::vector<std::string>> cases = {
        {"--replay", folder.path() + "/missing.rfb"},
        {"--replay", file, "--host", "127.0.0.1"},
        {"--replay", file, "--record", folder.path() + "/again.rfb"},
        {"--host", "127.0.0.1", "--record", folder.path() + "/out.rfb", "--mac",
         "00:11:22:33:44:55"},
        {"--host", "127.0.0.1", "--dump-fb"},
    };
    for (const auto& arguments : cases) {
        ProbeRun probe(arguments);
        EXPECT_EQ(probe.finish(kPeerReadyLimit), 2) << arguments[0] << " " << arguments[1];
    }
}

// A replay whose stream the session rejects part-way: the session stops reading with much of
// the file still to come, and the probe must end with the failure, not wait on the player.
TEST(VncUpdatesProbe, ARejectedReplayEndsWithTheFailure) {
    TemporaryFolder folder;
    const std::string file = folder.path() + "/rejected.rfb";
    const Bytes name = {'t', 'e', 's', 't'};
    const Bytes stream = cat({Bytes(reinterpret_cast<const uint8_t*>("RFB 003.008\n"),
                                    reinterpret_cast<const uint8_t*>("RFB 003.008\n") + 12),
                              {1, 1}, be32(0), be16(64), be16(1024), pixelFormat32(),
                              be32(uint32_t(name.size())), name,
                              // A whole screen in Raw, read in pieces that leave the pipe
                              // part full; then a rectangle in an encoding no client knows,
                              // and 2 MiB more.
                              {0, 0}, be16(2), zeros(4), be16(64), be16(1024), be32(0),
                              zeros(64 * 1024 * 4), zeros(4), be16(8), be16(8),
                              be32(0x7ABCDEF0), zeros(2 << 20)});
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    ProbeRun probe({"--replay", file, "--color", "millions", "--seconds", "20"});
    EXPECT_EQ(probe.finish(kPeerReadyLimit), 1) << probe.transcript();
    EXPECT_TRUE(probe.hasPrefix("error ")) << probe.transcript();
}

// The displays of an Apple server as velmora-probe reports them, from the scripted server.
TEST(VncUpdatesProbe, DisplaysEvents) {
    auto entry = [](uint32_t id, uint16_t w, uint16_t h) {
        return cat({be32(id), be16(w), be16(h), be32(0), pixelFormat32()});
    };
    Bytes info2 = cat({zeros(6), be16(1440), be16(900), zeros(8), be16(1),
                       be64(0x3FF0000000000000),  // 1.0 pixels per point
                       be64(0x3FF0000000000000),  // shown at 1.0
                       be32(7), be16(0), be16(0), be16(900), be16(1440), be16(0), be16(0),
                       be16(900), be16(1440), be32(0), pixelFormat32()});
    auto pseudoRect = [](int32_t encoding) {
        return cat({zeros(8), be32(static_cast<uint32_t>(encoding))});
    };
    Bytes info1 = cat({be16(70), be16(20), be32(0), be16(2), entry(1, 30, 20), entry(2, 40, 10)});
    Bytes updates = cat({{0, 0},
                         be16(2),
                         pseudoRect(1101),
                         info1,
                         pseudoRect(1105),
                         be16(uint16_t(info2.size())),
                         info2});
    ScriptedServer server;
    server.version("RFB 003.889\n").expectVersion("RFB 003.008\n").securityTypes({1});
    server.expectBytes({1}).securityResult(0).expectBytes({1}).serverInit(64, 48, "mac");
    server.expectMessage(2).expectMessage(0).sendBytes(updates).expectClosed(20s);
    server.start();
    ProbeRun probe(
        {"--host", "127.0.0.1", "--port", std::to_string(server.port()), "--seconds", "2"});
    // Displays, but never a screen: the probe ends without success.
    ASSERT_EQ(probe.finish(), 1) << probe.transcript();
    EXPECT_EQ(probe.count("displays 2 1:30x20 2:40x10"), 1) << probe.transcript();
    EXPECT_EQ(probe.count("displays 1 7:1440x900@0,0"), 1) << probe.transcript();
    EXPECT_EQ(probe.count("resolution 1440x900"), 1) << probe.transcript();
}

// The exit status is 0 only for a session that got connected and whose first screen
// arrived. A session that ran its time without one says so on stderr; an error that ends
// it is its own line, and no resolution line follows that the error makes moot.
TEST(VncUpdatesProbe, ExitStatusSaysWhetherTheFirstScreenArrived) {
    struct Case {
        std::string name;
        uint16_t width, height;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"no screen sent", 64, 48, "velmora-probe: the first screen never arrived"},
        {"a screen too large to hold", 65535, 65535, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        ScriptedServer server;
        server.version("RFB 003.008\n").expectVersion("RFB 003.008\n").securityTypes({1});
        server.expectBytes({1}).securityResult(0).expectBytes({1});
        server.serverInit(c.width, c.height, "desk").expectClosed(20s);
        server.start();
        PeerProcess probe({probePath(), "--host", "127.0.0.1", "--port",
                           std::to_string(server.port()), "--seconds", "2"},
                          {}, folder.path() + "/stderr");
        const int status = probe.waitExit(60s);
        probe.waitForOutputEnd(5s);
        std::string transcript;
        for (const auto& line : probe.lines()) transcript += line + "\n";
        ASSERT_TRUE(status != -1 && WIFEXITED(status)) << transcript;
        EXPECT_EQ(WEXITSTATUS(status), 1) << transcript;
        std::ifstream errors(folder.path() + "/stderr");
        const std::string stderrText((std::istreambuf_iterator<char>(errors)), {});
        if (!c.reason.empty())
            EXPECT_NE(stderrText.find(c.reason), std::string::npos) << stderrText;
        if (c.width == 65535) {
            // The error comes, and no resolution line it makes moot.
            EXPECT_NE(transcript.find("no frame buffer of 65535 x 65535 pixels"), std::string::npos)
                << transcript;
            EXPECT_EQ(transcript.find("resolution 65535x65535"), std::string::npos) << transcript;
        }
    }
}

// --seconds is the session's time once connected: a server slow to greet (as on a loaded
// machine) still gets its whole session; --connect-seconds bounds the wait for one.
TEST(VncUpdatesProbe, TheSessionsTimeCountsFromItsConnection) {
    struct Case {
        std::string name;
        std::chrono::milliseconds greetingAfter;
        std::vector<std::string> options;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"slow greeting", 2500ms, {"--seconds", "1"}, "the first screen never arrived"},
        {"no greeting in time",
         20s,
         {"--seconds", "1", "--connect-seconds", "1"},
         "the session never got connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        ScriptedServer server;
        server.silence(c.greetingAfter).version("RFB 003.008\n").expectVersion("RFB 003.008\n");
        server.securityTypes({1}).expectBytes({1}).securityResult(0).expectBytes({1});
        server.serverInit(64, 48, "desk").expectClosed(30s);
        server.start();
        std::vector<std::string> argv = {probePath(), "--host", "127.0.0.1", "--port",
                                         std::to_string(server.port())};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        const auto started = std::chrono::steady_clock::now();
        PeerProcess probe(argv, {}, folder.path() + "/stderr");
        const int status = probe.waitExit(60s);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        probe.waitForOutputEnd(5s);
        std::string transcript;
        for (const auto& line : probe.lines()) transcript += line + "\n";
        ASSERT_TRUE(status != -1 && WIFEXITED(status)) << transcript;
        EXPECT_EQ(WEXITSTATUS(status), 1) << transcript;
        std::ifstream errors(folder.path() + "/stderr");
        const std::string stderrText((std::istreambuf_iterator<char>(errors)), {});
        EXPECT_NE(stderrText.find(c.reason), std::string::npos) << stderrText;
        if (c.greetingAfter < 20s) {
            EXPECT_NE(transcript.find("state 5 7"), std::string::npos) << transcript;
            EXPECT_NE(transcript.find("resolution 64x48"), std::string::npos) << transcript;
        } else {
            EXPECT_LT(elapsed, c.greetingAfter) << "it gave up before the server spoke";
        }
    }
}

}  // namespace vnc_updates_peer_tests
