// Real peers for tests: a child process with its standard output read line by line, and
// fixtures that start a TigerVNC Xvnc, an Xvfb (with openbox when windows are managed) or the
// tiny LibVNCServer server (tsrv) on a free loopback port or display. Every process is killed
// and reaped by its owner's destructor, and sent SIGTERM by the kernel when the test process
// dies first (killed at a time-out, interrupted, aborted).
//
// Every peer is waited for by its own sign of readiness (a listening socket, the display
// written to -displayfd, the window manager's announcement, a line it prints) within one
// limit, kPeerReadyLimit, generous because a loaded two-core machine starts many at once;
// a peer that misses it fails the test with its log attached.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/PeerReadyLimit.h"

namespace testsupport {

using namespace std::chrono_literals;

class PeerProcess;

// X clients run with DISPLAY=:`display`, each waited for within kPeerReadyLimit.
// Runs `argv`; answers its exit status, -1 when it did not end in time or was killed.
int runOnDisplay(int display, const std::vector<std::string>& argv);
// The same for a shell command line (pipes, several xdotool calls).
int runShellOnDisplay(int display, const std::string& command);
// The standard output of `command` run under sh, one "\n" after each line; empty when it
// did not finish in time.
std::string outputOnDisplay(int display, const std::string& command);
// Writes the whole screen, or only `window` (an X window id), as the image file `path`
// (PNG or PPM, the kind from its ending); true on success (ScreenCapture.cpp).
bool screenshotOfDisplay(int display, const std::string& path, const std::string& window = {});

// A window of an X display as xdotool and xwininfo see it (DesktopWindows.cpp).
struct XWindow {
    unsigned long id = 0;
    std::string title;      // _NET_WM_NAME, else WM_NAME
    std::string instance;   // WM_CLASS: the instance name ("tevalo")
    std::string className;  // WM_CLASS: the class ("Tevalo")
    bool viewable = false;  // mapped, and its parents too (xdotool's --onlyvisible)
};
// Every window below `top` (the root window when 0), at any depth, in no particular order;
// empty when the display cannot be reached.
std::vector<XWindow> windowsOfDisplay(int display, unsigned long top = 0);
// The viewable windows whose title is exactly `title`.
std::vector<XWindow> visibleWindowsTitled(int display, const std::string& title);
// Whether a window manager has announced itself on the display: the root window names its
// check window (_NET_SUPPORTING_WM_CHECK).
bool windowManagerAnnounced(int display);

// Checks `done` every `interval` until it holds (true) or `limit` passes (false); checks
// once when `limit` is 0.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kPeerReadyLimit,
               std::chrono::milliseconds interval = 50ms);
// A port on 127.0.0.1 that was free a moment ago (bind to :0, read it, close).
uint16_t freeLoopbackPort();
// Waits until something accepts connections on 127.0.0.1:`port` (looks once with 0ms).
bool waitForListener(uint16_t port, std::chrono::milliseconds timeout = kPeerReadyLimit);
// The same on `address` (a numeric IPv4 or IPv6 address, ::1 say).
bool waitForListener(const std::string& address, uint16_t port,
                     std::chrono::milliseconds timeout = kPeerReadyLimit);
// Polls `ready` until it holds (answers ""), `peer` ends, or kPeerReadyLimit passes; then
// answers why `name` is not ready, with the last lines of `logPath` and of what the peer
// printed attached.
std::string waitForPeer(const std::string& name, PeerProcess* peer,
                        const std::function<bool()>& ready, const std::string& logPath = {});
// The last `lines` lines of a log file, for failure messages.
std::string peerLog(const std::string& path, size_t lines = 40);
// The display number an X server writes to the pipe end `fd` given it as -displayfd (closes
// `fd`); -1 when `server` ends first or kPeerReadyLimit passes.
int readDisplayNumber(int fd, PeerProcess& server);
// A socket listening on 127.0.0.1 at a free port that never accepts: connections wait in
// its queue of `backlog`. Closed, with the connections made by fillQueue(), by the destructor.
class SilentListener {
  public:
    explicit SilentListener(int backlog = 4);
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    // 0 when the socket could not be made.
    uint16_t port() const { return port_; }
    // Makes `connections` connections that stay queued, so that one more connect stalls
    // once the queue is full.
    void fillQueue(int connections);

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> queued_;
};

// A fresh private folder (mode 700), removed with its contents by the destructor.
class TemporaryFolder {
  public:
    TemporaryFolder();
    ~TemporaryFolder();
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

class PeerProcess {
  public:
    // Starts `argv` with `environment` added; stdout is captured, stderr goes to
    // `stderrPath` (or is inherited when empty). Descriptors in `extraFds` (child fd →
    // parent fd) are handed over.
    PeerProcess(std::vector<std::string> argv, std::map<std::string, std::string> environment = {},
                std::string stderrPath = {}, std::map<int, int> extraFds = {});
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    // Waits for a stdout line that starts with `prefix`; answers the line or empty.
    std::string waitForLine(const std::string& prefix, std::chrono::milliseconds timeout);
    std::vector<std::string> lines() const;
    // Whether the process has not ended yet (reaps it when it has).
    bool running();
    // Waits until the process has closed its standard output (all lines are in lines()).
    bool waitForOutputEnd(std::chrono::milliseconds timeout);
    // Sends `signal` and reaps the process, killing it when it has not ended within `grace`;
    // answers its wait status.
    int stop(int signal = 15, std::chrono::milliseconds grace = std::chrono::seconds(5));
    // Waits for the process to end by itself; -1 on time-out.
    int waitExit(std::chrono::milliseconds timeout);

  private:
    void readOutput(int fd);
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool outputEnded_ = false;
};

// TigerVNC's Xvnc on a free loopback port and display, with the given security types
// ("None", "VncAuth", …) and, for VncAuth, the password.
class XvncPeer {
  public:
    // `address`: the loopback address it listens on, 127.0.0.1 or ::1 (then only there).
    XvncPeer(std::string securityTypes, std::string password = {}, std::string geometry = "800x600",
             std::string address = "127.0.0.1");
    ~XvncPeer();
    uint16_t port() const { return port_; }
    int display() const { return display_; }
    // Empty when the server runs, else why it does not.
    const std::string& problem() const { return problem_; }
    // Runs an X client against the display (for example xkbbell); answers its exit status.
    int runOnDisplay(const std::vector<std::string>& argv);
    void kill();

  private:
    TemporaryFolder folder_;
    std::unique_ptr<PeerProcess> process_;
    uint16_t port_ = 0;
    int display_ = -1;
    std::string problem_;
};

// Xvfb on a free display; with a window manager, openbox too, ready once it has announced
// itself (_NET_SUPPORTING_WM_CHECK), so windows mapped after that are managed (activate,
// full screen, close with Alt+F4).
class XvfbPeer {
  public:
    struct Options {
        std::string screen = "1280x800x24";
        bool windowManager = true;
    };
    XvfbPeer() : XvfbPeer(Options{}) {}
    explicit XvfbPeer(Options options);
    ~XvfbPeer();
    int display() const { return display_; }
    // ":N", for DISPLAY.
    std::string name() const { return ":" + std::to_string(display_); }
    // A private folder for the test's files (HOME of the window manager), removed at the end.
    const std::string& folder() const { return folder_.path(); }
    // Empty when the display (and window manager) are ready, else why not, with the log.
    const std::string& problem() const { return problem_; }
    // Runs an X client against the display; answers its exit status, -1 when it did not end
    // within kPeerReadyLimit.
    int runOnDisplay(const std::vector<std::string>& argv);
    // The same for a shell command line (pipes, several xdotool calls).
    int run(const std::string& command) const { return runShellOnDisplay(display_, command); }
    // What a shell command line prints on the display.
    std::string output(const std::string& command) const {
        return outputOnDisplay(display_, command);
    }
    // The screen, or one window of it, as an image file.
    bool screenshot(const std::string& path, const std::string& window = {}) const {
        return screenshotOfDisplay(display_, path, window);
    }
    // Its windows (see windowsOfDisplay).
    std::vector<XWindow> windows(unsigned long top = 0) const {
        return windowsOfDisplay(display_, top);
    }
    std::vector<XWindow> visibleWindowsTitled(const std::string& title) const {
        return testsupport::visibleWindowsTitled(display_, title);
    }

  private:
    TemporaryFolder folder_;
    std::unique_ptr<PeerProcess> xvfb_;
    std::unique_ptr<PeerProcess> windowManager_;
    int display_ = -1;
    std::string problem_;
};

// tests/support/tsrv: announces RFB 3.`minor`, logs input lines ("ptr …", "key …").
class TinyServerPeer {
  public:
    TinyServerPeer(int minor, int seconds = 60, std::string password = {});
    uint16_t port() const { return port_; }
    const std::string& problem() const { return problem_; }
    PeerProcess& process() { return *process_; }

  private:
    std::unique_ptr<PeerProcess> process_;
    uint16_t port_ = 0;
    std::string problem_;
};

// Paths of the helper programs in the build tree.
std::string tsrvPath();
std::string probePath();

}  // namespace testsupport
