// Real peers for tests: a child process with its standard output read line by line, and
// fixtures that start a TigerVNC Xvnc or the tiny LibVNCServer server (tsrv) on a free
// loopback port. Every process is killed and reaped by its owner's destructor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// A port on 127.0.0.1 that was free a moment ago (bind to :0, read it, close).
uint16_t freeLoopbackPort();
// Waits until something accepts connections on 127.0.0.1:`port`.
bool waitForListener(uint16_t port, std::chrono::milliseconds timeout);
// The same on `address` (a numeric IPv4 or IPv6 address, ::1 say).
bool waitForListener(const std::string& address, uint16_t port, std::chrono::milliseconds timeout);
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
    // Waits until the process has closed its standard output (all lines are in lines()).
    bool waitForOutputEnd(std::chrono::milliseconds timeout);
    // Sends `signal` and reaps the process; answers its wait status.
    int stop(int signal = 15);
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
