// A test helper program started once that forks a child for every run a test asks for: each
// run is still a process of its own, killed and waited for, without the cost of starting the
// (sanitized, dynamically linked) program again, which was most of what such tests spent.
//
// The test side: ForkingHelper helper(program, args); then per run
//   int output; pid_t pid = helper.fork(output);   // the child's stdout is `output`
//   ::kill(pid, SIGKILL); int status = helper.wait(pid);
// The helper side, in main(): if (argv[1] == kForkingHelperServe) return serveForks(run);
// where `run` does what one run does and does not return.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr const char* kForkingHelperServe = "--serve-forks";

namespace forking_helper_detail {

// One byte with room for one descriptor beside it.
struct FdMessage {
    char byte = 'r';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    FdMessage() {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    FdMessage(const FdMessage&) = delete;
    FdMessage& operator=(const FdMessage&) = delete;
};

inline bool sendFd(int socket, int fd) {
    FdMessage m;
    cmsghdr* header = CMSG_FIRSTHDR(&m.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return ::sendmsg(socket, &m.message, MSG_NOSIGNAL) == 1;
}

// The descriptor of the next request, or -1 when the test has closed its end.
inline int receiveFd(int socket) {
    FdMessage m;
    if (::recvmsg(socket, &m.message, MSG_CMSG_CLOEXEC) != 1) return -1;
    cmsghdr* header = CMSG_FIRSTHDR(&m.message);
    if (!header || header->cmsg_type != SCM_RIGHTS) return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

inline bool sendInt(int socket, int value) {
    return ::send(socket, &value, sizeof value, MSG_NOSIGNAL) == sizeof value;
}

inline bool receiveInt(int socket, int& value) {
    return ::recv(socket, &value, sizeof value, MSG_WAITALL) == sizeof value;
}

}  // namespace forking_helper_detail

// Helper side: serves requests on stdin (a socket) until the test closes it. For each, a
// child whose stdout is the descriptor sent runs `run`; the reply is the child's pid, then,
// once it has ended, its wait status.
inline int serveForks(const std::function<void()>& run) {
    using namespace forking_helper_detail;
    const int socket = STDIN_FILENO;
    for (;;) {
        const int output = receiveFd(socket);
        if (output < 0) return 0;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // no run outlives the helper
            ::dup2(output, STDOUT_FILENO);
            ::close(output);
            const int devNull = ::open("/dev/null", O_RDONLY);
            ::dup2(devNull, STDIN_FILENO);  // the child never reads requests
            ::close(devNull);
            run();
            ::_exit(0);
        }
        ::close(output);
        if (!sendInt(socket, pid)) return 1;
        if (pid < 0) continue;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!sendInt(socket, status)) return 1;
    }
}

// A helper program's main(): `program kForkingHelperServe FILE` serves runs of run(FILE).
inline int serveForksMain(int argc, char** argv, void (*run)(const char* file)) {
    if (argc != 3 || std::strcmp(argv[1], kForkingHelperServe) != 0) {
        std::fprintf(stderr, "usage: %s %s <file>\n", argv[0], kForkingHelperServe);
        return 2;
    }
    return serveForks([&] { run(argv[2]); });
}

// Test side: starts `program kForkingHelperServe args…` once; it ends when this is destroyed.
class ForkingHelper {
  public:
    ForkingHelper(const std::string& program, const std::vector<std::string>& args) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
        std::vector<std::string> words{program, kForkingHelperServe};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // nor the helper the test
            ::dup2(ends[1], STDIN_FILENO);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(ends[1]);
        socket_ = ends[0];
    }
    // Also after a failed check that left a run going: the helper's end takes it along.
    ~ForkingHelper() {
        if (socket_ >= 0) ::close(socket_);
        int status = 0;
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    ForkingHelper(const ForkingHelper&) = delete;
    ForkingHelper& operator=(const ForkingHelper&) = delete;

    // Starts a run; `output` is the read end of the child's stdout. -1 on failure.
    pid_t fork(int& output) {
        using namespace forking_helper_detail;
        int ends[2];
        if (socket_ < 0 || ::pipe2(ends, O_CLOEXEC) != 0) return -1;
        const bool sent = sendFd(socket_, ends[1]);
        ::close(ends[1]);  // the child holds the only write end: its death ends the output
        int pid = -1;
        if (!sent || !receiveInt(socket_, pid) || pid <= 0) {
            ::close(ends[0]);
            return -1;
        }
        output = ends[0];
        return pid;
    }
    // The wait status of the run `pid` once it has ended; -1 if the helper could not say.
    int wait(pid_t pid) {
        int status = -1;
        if (pid <= 0 || !forking_helper_detail::receiveInt(socket_, status)) return -1;
        return status;
    }

  private:
    pid_t pid_ = -1;
    int socket_ = -1;
};

}  // namespace testsupport
