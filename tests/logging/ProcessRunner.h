// Runs a program to its end and collects its exit status and output.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program; startProcess() reads the parent's environment
// through it.
extern char** environ;

namespace logging::testing {

struct ProcessResult {
    // It stays -1 when the pipe, the start or the wait failed, so a check for 0 catches those too.
    int status = -1;  // the exit status; 128 + signal when killed
    int pid = 0;
    std::string output;  // stdout and stderr together
};

// Starts `arguments` with the environment plus `extraEnvironment` ("NAME=value").
inline int startProcess(const std::vector<std::string>& arguments,
                        const std::vector<std::string>& extraEnvironment, int outputFd) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        // The names are compared with their '=': an extra "TZ=Asia/Kathmandu" replaces an
        // inherited "TZ=UTC" but leaves "TZDIR=/x" alone.
        for (const auto& extra : extraEnvironment)
            if (entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1))
                replaced = true;
        if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    // Both arrays only borrow the characters of `arguments` and `environment`, so neither vector
    // may change before the spawn has returned.
    std::vector<char*> argv, envp;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // One descriptor serves both streams, which keeps their output in one sequence. The copies
    // made by dup2 survive the exec, while the O_CLOEXEC pipe ends of the callers do not. A
    // negative outputFd leaves the streams as inherited.
    if (outputFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, outputFd, STDERR_FILENO);
    }
    pid_t pid = -1;
    // The program is looked up in PATH, so bare names such as "locale" work. The error comes back
    // as the result, not in errno.
    int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// Takes over outputFd and closes it. It reads to the end before waitpid(), because a child facing
// a full pipe would never exit. The end comes only once every write end is closed, so the callers
// close their own copy first.
inline ProcessResult waitForProcess(int pid, int outputFd) {
    ProcessResult result;
    result.pid = pid;
    if (outputFd >= 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(outputFd, buffer, sizeof buffer)) > 0)
            result.output.append(buffer, static_cast<size_t>(n));
        ::close(outputFd);
    }
    int status = 0;
    // waitpid() with -1 would wait for any child, so a failed start is kept out. A process killed
    // by signal 9 gives 137.
    if (pid > 0 && waitpid(pid, &status, 0) == pid)
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

inline ProcessResult runProcess(const std::vector<std::string>& arguments,
                                const std::vector<std::string>& extraEnvironment = {}) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    int pid = startProcess(arguments, extraEnvironment, pipeFds[1]);
    ::close(pipeFds[1]);
    return waitForProcess(pid, pipeFds[0]);
}

// A run in the background: start() now, finish() collects it.
class BackgroundProcess {
  public:
    BackgroundProcess(const std::vector<std::string>& arguments,
                      const std::vector<std::string>& extraEnvironment = {}) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
        pid_ = startProcess(arguments, extraEnvironment, pipeFds[1]);
        ::close(pipeFds[1]);
        readFd_ = pipeFds[0];
    }
    ~BackgroundProcess() {
        // An uncollected run is waited for here, so the destructor can block until the program
        // ends.
        if (!finished_) finish();
    }
    ProcessResult finish() {
        finished_ = true;
        // Until this call the output stays in the pipe, and a program that fills it pauses until
        // it is read.
        return waitForProcess(pid_, readFd_);
    }

  private:
    int pid_ = -1;
    int readFd_ = -1;
    bool finished_ = false;
};

}  // namespace logging::testing
