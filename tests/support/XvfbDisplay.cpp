/*
 * Starts Xvfb, learns from a pipe which display number it chose, and then starts openbox on that
 * display. The number also gates the later calls: while it is -1, windowManagerReady() and
 * screenshot() answer false without starting a shell. Both of them work through run(), which gives
 * each command its own shell with DISPLAY set.
 */
#include "tests/support/XvfbDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace testsupport {

XvfbDisplay::XvfbDisplay(const std::string& screen) {
    int displayPipe[2];
    if (::pipe2(displayPipe, O_CLOEXEC) != 0) return;
    xvfb_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", screen,
                                 "-nolisten", "tcp"},
        std::map<std::string, std::string>{}, folder_.path() + "/xvfb.log",
        std::map<int, int>{{3, displayPipe[1]}});
    ::close(displayPipe[1]);
    // Xvfb writes the display number once it accepts clients.
    std::string number;
    // At most 600 rounds of 100 ms, so about 60 s of silence. The parent's write end is already
    // closed, so if Xvfb exits early the read meets the end of the stream and the loop stops.
    pollfd p{displayPipe[0], POLLIN, 0};
    for (int waited = 0; waited < 600 && number.find('\n') == std::string::npos; ++waited) {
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
        std::map<std::string, std::string>{{"DISPLAY", name()}, {"HOME", folder_.path()}},
        folder_.path() + "/openbox.log");
}

// folder_ is declared before the processes and so outlives them; their logs and openbox's HOME lie
// in it.
XvfbDisplay::~XvfbDisplay() {
    // The window manager first, so that it does not complain about a vanished server.
    openbox_.reset();
    xvfb_.reset();
}

// A command ended by a signal also answers -1, since it has no exit status.
int XvfbDisplay::run(const std::string& command) const {
    PeerProcess shell({"/bin/sh", "-c", command}, {{"DISPLAY", name()}});
    const int status = shell.waitExit(60s);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Up to 100 tries with 0.1 s between them; the first one that finds the window manager's check
// window ends the loop.
bool XvfbDisplay::windowManagerReady() const {
    return display_ >= 0 && run("for i in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK | "
                                "grep -q 'window id' && exit 0; sleep 0.1; done; exit 1") == 0;
}

bool XvfbDisplay::screenshot(const std::string& pngPath) const {
    return display_ >= 0 && run("xwd -root -silent | convert xwd:- '" + pngPath + "'") == 0;
}

}  // namespace testsupport
