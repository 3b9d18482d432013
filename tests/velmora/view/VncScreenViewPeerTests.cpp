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

using namespace testsupport;

namespace {

struct Ppm {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

// P6 with a maximum of 255; ImageMagick puts a comment in the header.
std::optional<Ppm> readPpm(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string magic;
    if (!(file >> magic) || magic != "P6") return std::nullopt;
    auto number = [&file] {
        while ((file >> std::ws).peek() == '#') file.ignore(1 << 20, '\n');
        int value = -1;
        file >> value;
        return value;
    };
    Ppm image;
    image.width = number();
    image.height = number();
    if (number() != 255 || image.width <= 0 || image.height <= 0) return std::nullopt;
    file.get();
    image.rgb.resize(size_t(image.width) * image.height * 3);
    if (!file.read(reinterpret_cast<char*>(image.rgb.data()), std::streamsize(image.rgb.size())))
        return std::nullopt;
    return image;
}

long differingPixels(const Ppm& a, const Ppm& b) {
    if (a.width != b.width || a.height != b.height) return -1;
    long differing = 0;
    for (size_t i = 0; i < a.rgb.size(); i += 3)
        differing +=
            a.rgb[i] != b.rgb[i] || a.rgb[i + 1] != b.rgb[i + 1] || a.rgb[i + 2] != b.rgb[i + 2];
    return differing;
}

// Runs `command` under sh with DISPLAY=:`display`; answers its exit status.
int onDisplay(int display, const std::string& command) {
    PeerProcess shell({"/bin/sh", "-c", command}, {{"DISPLAY", ":" + std::to_string(display)}});
    const int status = shell.waitExit(20s);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The first line a command prints on `display` (for example a window id), or empty.
std::string firstLineOnDisplay(int display, const std::vector<std::string>& argv) {
    PeerProcess process(argv, {{"DISPLAY", ":" + std::to_string(display)}}, "/dev/null");
    return process.waitForLine("", 15s);
}

// Xvfb on a free display, with openbox to close windows the way a user does.
class XvfbDisplay {
  public:
    XvfbDisplay() {
        int displayPipe[2];
        if (::pipe2(displayPipe, O_CLOEXEC) != 0) return;
        xvfb_ = std::make_unique<PeerProcess>(
            std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0",
                                     "1280x800x24", "-nolisten", "tcp"},
            std::map<std::string, std::string>{}, folder_.path() + "/xvfb.log",
            std::map<int, int>{{3, displayPipe[1]}});
        ::close(displayPipe[1]);
        std::string number;
        pollfd p{displayPipe[0], POLLIN, 0};
        for (int waited = 0; waited < 100 && number.find('\n') == std::string::npos; ++waited) {
            if (::poll(&p, 1, 100) <= 0) continue;
            char c;
            if (::read(displayPipe[0], &c, 1) != 1) break;
            number.push_back(c);
        }
        ::close(displayPipe[0]);
        if (number.empty()) return;
        display_ = std::atoi(number.c_str());
        openbox_ = std::make_unique<PeerProcess>(
            std::vector<std::string>{"/usr/bin/openbox"},
            std::map<std::string, std::string>{{"DISPLAY", ":" + std::to_string(display_)},
                                               {"HOME", folder_.path()}},
            folder_.path() + "/openbox.log");
    }
    int display() const { return display_; }
    const std::string& folder() const { return folder_.path(); }
    // Whether openbox has taken over the display (a window mapped before that may stay
    // unmanaged).
    bool windowManagerReady() const {
        return display_ >= 0 &&
               onDisplay(display_,
                         "for i in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK | "
                         "grep -q 'window id' && exit 0; sleep 0.1; done; exit 1") == 0;
    }

  private:
    TemporaryFolder folder_;
    std::unique_ptr<PeerProcess> xvfb_;
    std::unique_ptr<PeerProcess> openbox_;
    int display_ = -1;
};

TEST(ScreenViewPeer, TheProbeWindowShowsTheXvncScreenPixelForPixel) {
    XvncPeer xvnc("None");
    ASSERT_EQ(xvnc.problem(), "");
    const int remote = xvnc.display();
    PeerProcess xterm({"/usr/bin/xterm", "-geometry", "80x24+0+0"},
                      {{"DISPLAY", ":" + std::to_string(remote)}}, "/dev/null");
    // Keys go to the focused xterm; the pointer rests at (0, 0), where a client that never
    // moved it has it, so Xvnc sends its cursor apart instead of drawing it into the screen.
    ASSERT_EQ(onDisplay(remote,
                        "xdotool search --sync --onlyvisible --class xterm "
                        "windowfocus --sync && xdotool mousemove 0 0"),
              0);

    XvfbDisplay local;
    ASSERT_GE(local.display(), 0) << "Xvfb did not start";
    ASSERT_TRUE(local.windowManagerReady()) << "openbox did not start";
    PeerProcess probe({probePath(), "--host", "127.0.0.1", "--port", std::to_string(xvnc.port()),
                       "--auth", "none", "--encodings", "raw,copyrect", "--show"},
                      {{"DISPLAY", ":" + std::to_string(local.display())},
                       {"QT_QPA_PLATFORM", "xcb"},
                       {"XDG_RUNTIME_DIR", local.folder()}},
                      local.folder() + "/probe.log");
    ASSERT_FALSE(probe.waitForLine("fullscreen", 20s).empty());
    const std::string window = firstLineOnDisplay(
        local.display(), {"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name",
                          "^velmora-probe: 127.0.0.1:"});
    ASSERT_FALSE(window.empty()) << "no probe window";

    const std::string shotPath = local.folder() + "/shot.ppm";
    const std::string truthPath = local.folder() + "/truth.ppm";
    ASSERT_EQ(onDisplay(remote, "xwd -root -silent | convert xwd:- " + truthPath), 0);
    const auto before = readPpm(truthPath);
    ASSERT_TRUE(before);
    ASSERT_EQ(onDisplay(remote,
                        "xdotool type --delay 20 'echo shown by velmora' && "
                        "xdotool key Return"),
              0);
    long differing = -2;
    for (int attempt = 0; attempt < 40 && differing != 0; ++attempt) {
        std::this_thread::sleep_for(250ms);
        ASSERT_EQ(onDisplay(remote, "xwd -root -silent | convert xwd:- " + truthPath), 0);
        ASSERT_EQ(onDisplay(local.display(),
                            "xwd -id " + window + " -silent | convert xwd:- " + shotPath),
                  0);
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
    ASSERT_EQ(onDisplay(local.display(),
                        "xdotool windowactivate --sync " + window + " key --clearmodifiers alt+F4"),
              0);
    const int status = probe.waitExit(15s);
    ASSERT_NE(status, -1) << "the probe did not end with its window";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    probe.waitForOutputEnd(5s);
    EXPECT_EQ(probe.lines().back(), "state 7 9");
}

}  // namespace
