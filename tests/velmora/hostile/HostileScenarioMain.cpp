// velmora_hostile_scenario NAME: runs one hostile-server scenario in this process and
// prints how the session ended, one "key value" line each, then the session's transcript.
//
// velmora_hostile_scenario --each PARALLEL LIMIT NAME…: runs every named scenario in a child
// forked from this process, PARALLEL at a time, killing one still running after LIMIT
// seconds; for each, once it has ended, prints "scenario NAME STATUS LENGTH" (STATUS as
// waitpid gives it) and the LENGTH bytes the child printed. A fork has its own memory and
// sockets as a new process would, without a new process's start-up: ninety of those were
// most of the suite's time. This process starts no thread, so each child starts from a
// clean one-threaded copy.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/velmora/hostile/HostileScenario.h"
#include "velmora/auth/VncOpenSSL.h"

namespace {

int runOne(const hostile::HostileScenario& scenario) {
    const hostile::HostileOutcome outcome = hostile::runHostileScenario(scenario, 60.0);
    std::printf("ended %d\nstate %llu\nbell %d\nseconds %.3f\npeak-bytes %llu\n",
                outcome.ended ? 1 : 0, (unsigned long long)outcome.state, outcome.bell ? 1 : 0,
                outcome.seconds, (unsigned long long)outcome.peakBytes);
    std::printf("errors");
    for (int64_t error : outcome.errors) std::printf(" %lld", (long long)error);
    std::printf("\nserver-failure %s\n--\n%s", outcome.serverFailure.c_str(),
                outcome.transcript.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

struct Child {
    std::string name;
    pid_t pid;
    int fd;
    std::chrono::steady_clock::time_point deadline;
    std::string output;
    bool killed = false;
};

void report(const Child& child, int status) {
    std::printf("scenario %s %d %zu\n", child.name.c_str(), status, child.output.size());
    std::fwrite(child.output.data(), 1, child.output.size(), stdout);
    std::fflush(stdout);
}

int runEach(size_t parallel, std::chrono::seconds limit, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        if (!hostile::findHostileScenario(name)) {
            std::fprintf(stderr, "velmora_hostile_scenario: no scenario %s\n", name.c_str());
            return 2;
        }
    }
    std::vector<Child> running;
    size_t next = 0;
    while (next < names.size() || !running.empty()) {
        while (running.size() < parallel && next < names.size()) {
            const std::string& name = names[next++];
            int out[2];
            if (pipe2(out, O_CLOEXEC) != 0) return 1;
            std::fflush(stdout);
            const pid_t pid = fork();
            if (pid < 0) return 1;
            if (pid == 0) {
                // Of the pipes, only its own.
                for (const Child& other : running)
                    if (other.fd >= 0) ::close(other.fd);
                ::close(out[0]);
                if (dup2(out[1], STDOUT_FILENO) < 0) _exit(1);
                ::close(out[1]);
                // exit(), not _exit(): the sanitizers' checks at exit run in the child.
                std::exit(runOne(*hostile::findHostileScenario(name)));
            }
            ::close(out[1]);
            running.push_back({name, pid, out[0], std::chrono::steady_clock::now() + limit, {}});
        }
        // A child whose output has ended (fd -1) is still waited for within its limit: its
        // checks at exit may take a while, or hang.
        std::vector<pollfd> fds;
        for (const Child& child : running) fds.push_back({child.fd, POLLIN, 0});
        poll(fds.data(), fds.size(), 50);
        for (size_t i = running.size(); i-- > 0;) {
            Child& child = running[i];
            if (!child.killed && std::chrono::steady_clock::now() > child.deadline) {
                // It is then reported with the status of the kill.
                kill(child.pid, SIGKILL);
                child.killed = true;
            }
            if (child.fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[4096];
                const ssize_t n = ::read(child.fd, buffer, sizeof buffer);
                if (n > 0) {
                    child.output.append(buffer, size_t(n));
                    continue;
                }
                ::close(child.fd);
                child.fd = -1;
            }
            if (child.fd >= 0) continue;
            int status = -1;
            if (waitpid(child.pid, &status, WNOHANG) != child.pid) continue;
            report(child, status);
            running.erase(running.begin() + std::ptrdiff_t(i));
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Before the fake TLS server touches OpenSSL: its first initialisation would otherwise
    // register OpenSSL's clean-up at exit, under a session queue still closing its stream.
    velmora::VncOpenSSLInitialise();
    if (argc >= 4 && std::string(argv[1]) == "--each") {
        const int parallel = std::atoi(argv[2]);
        const int limit = std::atoi(argv[3]);
        if (parallel > 0 && limit > 0)
            return runEach(size_t(parallel), std::chrono::seconds(limit),
                           std::vector<std::string>(argv + 4, argv + argc));
    }
    const hostile::HostileScenario* scenario =
        argc == 2 ? hostile::findHostileScenario(argv[1]) : nullptr;
    if (!scenario) {
        std::fprintf(stderr,
                     "usage: velmora_hostile_scenario NAME | --each PARALLEL LIMIT NAME…\n");
        return 2;
    }
    return runOne(*scenario);
}
