// velmora-probe --show on a real X server (Xvfb with openbox) against TigerVNC's Xvnc running
// an xterm: after typing into the xterm, the probe's window shows the same pixels as the
// Xvnc screen (both through xwd), and closing the window ends the probe cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "tests/support/PeerProcess.h"
#include "tests/support/Ppm.h"

namespace vnc_screen_view_peer_tests {

using namespace testsupport;

namespace {

long differingPixels(const Ppm& a, const Ppm& b) {
    if (a.width != b.width || a.height != b.height) return -1;
    long differing = 0;
    for (size_t i = 0; i < a.rgb.size(); i += 3)
        differing +=
            a.rgb[i] != b.rgb[i] || a.rgb[i + 1] != b.rgb[i + 1] || a.rgb[i + 2] != b.rgb[i + 2];
    return differing;
}

// The first line a command prints on `display` (for example a window id), or empty.
std::string firstLineOnDisplay(int display, const std::vector<std::string>& argv) {
    PeerProcess process(argv, {{"DISPLAY", ":" + std::to_string(display)}}, "/dev/null");
    return process.waitForLine("", kPeerReadyLimit);
}

TEST(ScreenViewPeer, TheProbeWindowShowsTheXvncScreenPixelForPixel) {
    XvncPeer xvnc("None");
    ASSERT_EQ(xvnc.problem(), "");
    const int remote = xvnc.display();
    PeerProcess xterm({"/usr/bin/xterm", "-geometry", "80x24+0+0"},
                      {{"DISPLAY", ":" + std::to_string(remote)}}, "/dev/null");
    // Keys go to the focused xterm; the pointer rests at (0, 0), where a client that never
    // moved it has it, so Xvnc sends its cursor apart instead of drawing it into the screen.
    ASSERT_EQ(runShellOnDisplay(remote,
                                "xdotool search --sync --onlyvisible --class xterm "
                                "windowfocus --sync && xdotool mousemove 0 0"),
              0);

    // Xvfb with openbox, to close windows the way a user does.
    XvfbPeer local;
    ASSERT_EQ(local.problem(), "");
    PeerProcess probe({probePath(), "--host", "127.0.0.1", "--port", std::to_string(xvnc.port()),
                       "--auth", "none", "--encodings", "raw,copyrect", "--show"},
                      {{"DISPLAY", local.name()},
                       {"QT_QPA_PLATFORM", "xcb"},
                       {"XDG_RUNTIME_DIR", local.folder()}},
                      local.folder() + "/probe.log");
    ASSERT_FALSE(probe.waitForLine("fullscreen", kPeerReadyLimit).empty())
        << peerLog(local.folder() + "/probe.log");
    const std::string window = firstLineOnDisplay(
        local.display(), {"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name",
                          "^velmora-probe: 127.0.0.1:"});
    ASSERT_FALSE(window.empty()) << "no probe window";

    const std::string shotPath = local.folder() + "/shot.ppm";
    const std::string truthPath = local.folder() + "/truth.ppm";
    ASSERT_TRUE(screenshotOfDisplay(remote, truthPath));
    const auto before = readPpm(truthPath);
    ASSERT_TRUE(before);
    ASSERT_EQ(runShellOnDisplay(remote,
                                "xdotool type --delay 20 'echo shown by velmora' && "
                                "xdotool key Return"),
              0);
    long differing = -2;
    const auto deadline = std::chrono::steady_clock::now() + kPeerReadyLimit;
    while (differing != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(250ms);
        ASSERT_TRUE(screenshotOfDisplay(remote, truthPath));
        ASSERT_TRUE(local.screenshot(shotPath, window));
        auto shot = readPpm(shotPath);
        auto truth = readPpm(truthPath);
        ASSERT_TRUE(shot && truth);
        ASSERT_EQ(shot->width, 800);  // scale 1: the window takes the screen's size
        ASSERT_EQ(shot->height, 600);
        differing = differingPixels(*shot, *truth);
    }
    EXPECT_EQ(differing, 0);
    const auto after = readPpm(truthPath);
    ASSERT_TRUE(after);
    EXPECT_GT(differingPixels(*before, *after), 0) << "the typing never reached the xterm";

    // Closing the window (Alt+F4 in openbox) ends the session and the probe, with success.
    ASSERT_EQ(local.run("xdotool windowactivate --sync " + window + " key --clearmodifiers alt+F4"),
              0);
    const int status = probe.waitExit(kPeerReadyLimit);
    ASSERT_NE(status, -1) << "the probe did not end with its window";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    probe.waitForOutputEnd(5s);
    EXPECT_EQ(probe.lines().back(), "state 7 9");
}

}  // namespace

}  // namespace vnc_screen_view_peer_tests
