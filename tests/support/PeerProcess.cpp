#include "tests/support/PeerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace testsupport {

namespace {
using Clock = std::chrono::steady_clock;
}

uint16_t freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

namespace {

std::string inSeconds(std::chrono::milliseconds limit) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
}

}  // namespace

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds interval) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(interval);
    }
}

namespace {

// One connection attempt to a numeric IPv4 or IPv6 address.
bool acceptsOn(const std::string& address, uint16_t port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        return false;
    }
    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
    ::close(fd);
    return up;
}

}  // namespace

bool waitForListener(uint16_t port, std::chrono::milliseconds timeout) {
    return waitForListener("127.0.0.1", port, timeout);
}

bool waitForListener(const std::string& address, uint16_t port, std::chrono::milliseconds timeout) {
    return waitUntil([&] { return acceptsOn(address, port); }, timeout);
}

SilentListener::SilentListener(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd_, backlog) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() {
    for (int fd : queued_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
}

void SilentListener::fillQueue(int connections) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < connections; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        queued_.push_back(fd);
    }
}

std::string peerLog(const std::string& path, size_t lines) {
    std::ifstream file(path);
    if (!file) return "(no log at " + path + ")\n";
    std::deque<std::string> last;
    for (std::string line; std::getline(file, line);) {
        last.push_back(line);
        if (last.size() > lines) last.pop_front();
    }
    std::string text;
    for (const auto& line : last) text += "  | " + line + "\n";
    return text.empty() ? "(" + path + " is empty)\n" : text;
}

namespace {

// Why `name` is not ready: it could not start, it ended (how), or it still runs after the
// limit; with the last lines of its log and of what it printed.
std::string peerProblem(const std::string& name, PeerProcess* peer, const std::string& logPath) {
    std::string why;
    if (peer && !peer->started()) {
        why = name + " could not be started";
    } else if (peer && !peer->running()) {
        int status = peer->waitExit(0ms);
        why = name +
              (WIFSIGNALED(status) ? " was killed by signal " + std::to_string(WTERMSIG(status))
                                   : " exited with status " + std::to_string(WEXITSTATUS(status))) +
              " before it was ready";
    } else {
        why = name + " was not ready within " + inSeconds(kPeerReadyLimit);
    }
    if (!logPath.empty()) why += "\n" + logPath + ":\n" + peerLog(logPath);
    if (peer) {
        // A peer that ended may still have output in the pipe that the reader has not taken;
        // a little while only, as a child of it may hold the pipe open.
        if (peer->started() && !peer->running()) peer->waitForOutputEnd(1s);
        auto printed = peer->lines();
        if (!printed.empty()) {
            why += "its output:\n";
            size_t from = printed.size() > 40 ? printed.size() - 40 : 0;
            for (size_t i = from; i < printed.size(); ++i) why += "  | " + printed[i] + "\n";
        }
    }
    return why;
}

}  // namespace

std::string waitForPeer(const std::string& name, PeerProcess* peer,
                        const std::function<bool()>& ready, const std::string& logPath) {
    const auto deadline = Clock::now() + kPeerReadyLimit;
    for (;;) {
        if (ready()) return {};
        if (peer && (!peer->started() || !peer->running())) {
            // It may have become ready just before it ended (a command that forks away).
            if (ready()) return {};
            break;
        }
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(50ms);
    }
    return peerProblem(name, peer, logPath);
}

int readDisplayNumber(int fd, PeerProcess& server) {
    std::string number;
    pollfd p{fd, POLLIN, 0};
    const auto deadline = Clock::now() + kPeerReadyLimit;
    while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
        if (::poll(&p, 1, 100) <= 0) {
            if (!server.running()) break;
            continue;
        }
        char c;
        if (::read(fd, &c, 1) != 1) break;  // the server ended without naming a display
        number.push_back(c);
    }
    ::close(fd);
    return number.find('\n') == std::string::npos ? -1 : std::atoi(number.c_str());
}

int runOnDisplay(int display, const std::vector<std::string>& argv) {
    PeerProcess client(argv, {{"DISPLAY", ":" + std::to_string(display)}});
    int status = client.waitExit(kPeerReadyLimit);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int runShellOnDisplay(int display, const std::string& command) {
    return runOnDisplay(display, {"/bin/sh", "-c", command});
}

std::string outputOnDisplay(int display, const std::string& command) {
    PeerProcess shell({"/bin/sh", "-c", command}, {{"DISPLAY", ":" + std::to_string(display)}});
    if (!shell.waitForOutputEnd(kPeerReadyLimit)) return {};
    std::string text;
    for (const std::string& line : shell.lines()) text += line + "\n";
    return text;
}

namespace {

// Forks every peer on one thread that lasts as long as the test process. A peer asks the
// kernel to end it when the thread that forked it ends (PR_SET_PDEATHSIG), so that a test
// process that dies however it dies (a time-out's signal, Ctrl-C, a sanitizer's abort)
// takes its X servers and window managers with it; a test's own thread may end before
// the peers it started are done with.
class PeerForker {
  public:
    // Never destroyed: its thread runs until the process ends.
    static PeerForker& instance() {
        static PeerForker* forker = new PeerForker;
        return *forker;
    }
    // Forks; `inChild` runs in the child, given the test process's id, and does not return:
    // it only makes system calls and ends in execve or _exit.
    pid_t fork(const std::function<void(pid_t)>& inChild) {
        std::lock_guard turn(turn_);
        std::unique_lock lock(mutex_);
        request_ = &inChild;
        done_ = false;
        changed_.notify_all();
        changed_.wait(lock, [this] { return done_; });
        return pid_;
    }

  private:
    PeerForker() {
        std::thread([this] { run(); }).detach();
    }
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return request_ != nullptr; });
            const pid_t parent = ::getpid();
            // The child shares the test process's memory until it execs (it only makes system
            // calls): a fork would copy the page tables of a large sanitized process and
            // leave it copy-on-write faults to take, for every peer and command started.
            const pid_t pid = ::vfork();
            if (pid == 0) (*request_)(parent);
            pid_ = pid;
            request_ = nullptr;
            done_ = true;
            changed_.notify_all();
        }
    }

    std::mutex turn_;
    std::mutex mutex_;
    std::condition_variable changed_;
    const std::function<void(pid_t)>* request_ = nullptr;
    bool done_ = false;
    pid_t pid_ = -1;
};

}  // namespace

TemporaryFolder::TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tevalo-peer-XXXXXX").string();
    if (char* made = ::mkdtemp(pattern.data())) path_ = made;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

PeerProcess::PeerProcess(std::vector<std::string> argv,
                         std::map<std::string, std::string> environment, std::string stderrPath,
                         std::map<int, int> extraFds) {
    // Everything the child needs is prepared before fork: only exec-safe calls after it.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (auto& [k, v] : environment) merged[k] = v;
    std::vector<std::string> envStrings;
    for (auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    int errFd = stderrPath.empty()
                    ? -1
                    : ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = PeerForker::instance().fork([&](pid_t testProcess) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != testProcess) ::_exit(127);  // it died before that
        ::dup2(out[1], 1);
        if (errFd >= 0) ::dup2(errFd, 2);
        for (auto [child, parent] : extraFds) ::dup2(parent, child);  // dup2 clears CLOEXEC
        ::setpgid(0, 0);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    });
    ::close(out[1]);
    if (errFd >= 0) ::close(errFd);
    if (pid_ < 0) {
        ::close(out[0]);
        return;
    }
    reader_ = std::thread([this, fd = out[0]] { readOutput(fd); });
}

PeerProcess::~PeerProcess() {
    stop();
    if (reader_.joinable()) reader_.join();
}

void PeerProcess::readOutput(int fd) {
    std::string partial;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        partial.append(buffer, static_cast<size_t>(n));
        size_t newline;
        while ((newline = partial.find('\n')) != std::string::npos) {
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(partial.substr(0, newline));
            }
            cv_.notify_all();
            partial.erase(0, newline + 1);
        }
    }
    ::close(fd);
    {
        std::lock_guard lock(mutex_);
        if (!partial.empty()) lines_.push_back(partial);
        outputEnded_ = true;
    }
    cv_.notify_all();
}

bool PeerProcess::waitForOutputEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return outputEnded_; });
}

std::string PeerProcess::waitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::string found;
    cv_.wait_for(lock, timeout, [&] {
        for (const auto& line : lines_)
            if (line.rfind(prefix, 0) == 0) {
                found = line;
                return true;
            }
        return false;
    });
    return found;
}

std::vector<std::string> PeerProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool PeerProcess::running() {
    return pid_ > 0 && waitExit(0ms) == -1;
}

int PeerProcess::stop(int signal, std::chrono::milliseconds grace) {
    if (pid_ <= 0 || reaped_) return status_;
    ::kill(pid_, signal);
    if (waitExit(grace) == -1) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        reaped_ = true;
    }
    return status_;
}

int PeerProcess::waitExit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    if (reaped_) return status_;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        pid_t done = ::waitpid(pid_, &status_, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            return status_;
        }
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(10ms);
    }
}

// Xvnc ---------------------------------------------------------------------------------------

XvncPeer::XvncPeer(std::string securityTypes, std::string password, std::string geometry,
                   std::string address) {
    const std::string& dir = folder_.path();
    if (dir.empty()) {
        problem_ = "no temporary folder";
        return;
    }
    std::vector<std::string> passwordArgs;
    if (!password.empty()) {
        std::string command = "printf '%s\n' '" + password + "' | vncpasswd -f > " + dir + "/pw";
        if (std::system(command.c_str()) != 0) {
            problem_ = "vncpasswd failed (is tigervnc-tools installed?)";
            return;
        }
        passwordArgs = {"-PasswordFile", dir + "/pw"};
    }
    const std::string log = dir + "/xvnc.log";
    for (int attempt = 0; attempt < 2 && display_ < 0; ++attempt) {
        process_.reset();
        port_ = freeLoopbackPort();
        int displayPipe[2];
        if (::pipe2(displayPipe, O_CLOEXEC) != 0) break;
        // No auto-repeat (-r): a key whose release a loaded machine delays must not type twice.
        // No reset when the last X client leaves (-noreset), see XvfbPeer.
        std::vector<std::string> argv = {"/usr/bin/Xvnc",
                                         "-r",
                                         "-noreset",
                                         "-displayfd",
                                         "3",
                                         "-rfbport",
                                         std::to_string(port_),
                                         "-interface",
                                         address,
                                         "-nolisten",
                                         "tcp",
                                         "-SecurityTypes",
                                         securityTypes,
                                         "-UseBlacklist=0",
                                         "-geometry",
                                         geometry,
                                         "-depth",
                                         "24"};
        argv.insert(argv.end(), passwordArgs.begin(), passwordArgs.end());
        // -localhost listens on both loopback addresses; another address alone is used alone.
        if (address == "127.0.0.1") argv.push_back("-localhost");
        process_ =
            std::make_unique<PeerProcess>(argv, std::map<std::string, std::string>{{"HOME", dir}},
                                          log, std::map<int, int>{{3, displayPipe[1]}});
        ::close(displayPipe[1]);
        const int display = readDisplayNumber(displayPipe[0], *process_);
        if (display < 0) {
            problem_ =
                peerProblem("Xvnc (is tigervnc-standalone-server installed?)", process_.get(), log);
            continue;  // the port may have been taken meanwhile
        }
        // The display comes first; the RFB port may open a moment later.
        problem_ = waitForPeer(
            "Xvnc's port " + std::to_string(port_), process_.get(),
            [this, &address] { return waitForListener(address, port_, 0ms); }, log);
        if (problem_.empty()) display_ = display;
    }
}

XvncPeer::~XvncPeer() {
    kill();
}

void XvncPeer::kill() {
    if (process_) process_->stop();
}

int XvncPeer::runOnDisplay(const std::vector<std::string>& argv) {
    return testsupport::runOnDisplay(display_, argv);
}

// Xvfb ---------------------------------------------------------------------------------------

XvfbPeer::XvfbPeer(Options options) {
    const std::string& dir = folder_.path();
    if (dir.empty()) {
        problem_ = "no temporary folder";
        return;
    }
    int displayPipe[2];
    if (::pipe2(displayPipe, O_CLOEXEC) != 0) {
        problem_ = "no pipe for Xvfb's display";
        return;
    }
    const std::string xvfbLog = dir + "/xvfb.log";
    // No auto-repeat (-r): a key that xdotool releases late on a loaded machine must not type
    // twice. No reset when the last X client leaves (-noreset): the readiness checks' short
    // connections would otherwise set off a reset just as openbox or the test's own
    // clients connect, and a connection that meets a reset is refused.
    xvfb_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-r", "-noreset", "-displayfd", "3", "-screen",
                                 "0", options.screen, "-nolisten", "tcp"},
        std::map<std::string, std::string>{{"HOME", dir}}, xvfbLog,
        std::map<int, int>{{3, displayPipe[1]}});
    ::close(displayPipe[1]);
    display_ = readDisplayNumber(displayPipe[0], *xvfb_);
    if (display_ < 0) {
        problem_ = peerProblem("Xvfb (is xvfb installed?)", xvfb_.get(), xvfbLog);
        return;
    }
    if (!options.windowManager) return;

    const std::string openboxLog = dir + "/openbox.log";
    windowManager_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/openbox"},
        std::map<std::string, std::string>{{"DISPLAY", name()}, {"HOME", dir}}, openboxLog);
    // Windows mapped before openbox has taken over the screen may stay unmanaged.
    problem_ = waitForPeer(
        "openbox on " + name(), windowManager_.get(),
        [this] { return windowManagerAnnounced(display_); }, openboxLog);
    if (!problem_.empty()) problem_ += "Xvfb's log:\n" + peerLog(xvfbLog);
}

XvfbPeer::~XvfbPeer() {
    // The window manager first: it would only complain about its display going away.
    windowManager_.reset();
    xvfb_.reset();
}

int XvfbPeer::runOnDisplay(const std::vector<std::string>& argv) {
    return testsupport::runOnDisplay(display_, argv);
}

// tsrv ---------------------------------------------------------------------------------------

TinyServerPeer::TinyServerPeer(int minor, int seconds, std::string password) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        port_ = freeLoopbackPort();
        std::vector<std::string> argv = {tsrvPath(), std::to_string(port_), std::to_string(minor),
                                         std::to_string(seconds)};
        if (!password.empty()) argv.push_back(password);
        process_ =
            std::make_unique<PeerProcess>(argv, std::map<std::string, std::string>{}, "/dev/null");
        problem_ = waitForPeer("tsrv (" + tsrvPath() + ")", process_.get(),
                               [this] { return !process_->waitForLine("listening", 0ms).empty(); });
        if (problem_.empty()) return;
    }
}

std::string tsrvPath() {
    return TEVALO_TSRV_PATH;
}

std::string probePath() {
    return TEVALO_PROBE_PATH;
}

}  // namespace testsupport
