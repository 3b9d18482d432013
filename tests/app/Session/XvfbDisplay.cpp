#include "tests/app/Session/XvfbDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

using namespace testsupport;
using namespace std::chrono_literals;

XvfbDisplay::XvfbDisplay(const std::string& screen) {
    int displayPipe[2];
    if (::pipe2(displayPipe, O_CLOEXEC) != 0) return;
    xvfb_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", screen,
                                 "-nolisten", "tcp"},
        std::map<std::string, std::string>{}, folder_.path() + "/xvfb.log",
        std::map<int, int>{{3, displayPipe[1]}});
    ::close(displayPipe[1]);
    std::string number;
    pollfd p{displayPipe[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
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

bool XvfbDisplay::waitForWindowManager() const {
    return display_ >= 0 &&
           runOnDisplay(display_,
                        "for i in $(seq 600); do xprop -root _NET_SUPPORTING_WM_CHECK | "
                        "grep -q 'window id' && exit 0; sleep 0.1; done; exit 1",
                        70) == 0;
}

int runOnDisplay(int display, const std::string& command, int seconds) {
    PeerProcess shell({"/bin/sh", "-c", command}, {{"DISPLAY", ":" + std::to_string(display)}});
    const int status = shell.waitExit(std::chrono::seconds(seconds));
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string outputOnDisplay(int display, const std::string& command, int seconds) {
    PeerProcess shell({"/bin/sh", "-c", command}, {{"DISPLAY", ":" + std::to_string(display)}},
                      "/dev/null");
    if (!shell.waitForOutputEnd(std::chrono::seconds(seconds))) return {};
    std::string text;
    for (const std::string& line : shell.lines()) text += line + "\n";
    return text;
}
