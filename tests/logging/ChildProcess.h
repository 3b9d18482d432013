// Runs a function in a forked child whose standard error goes into a pipe. Fork only
// from a parent with a single thread (one that has not started the facade).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "logging/TLLog.h"

namespace logging::testing {

struct ChildRun {
    int status = -1;
    std::string err;  // what the child wrote to its standard error
};

// Runs `body` in a child with the environment changed as given (none: unset); the child's
// exit status is what `body` returns.
inline ChildRun runInChild(const std::map<std::string, std::optional<std::string>>& environment,
                           const std::function<int()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        ::close(fds[0]);
        for (const auto& [name, value] : environment) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        dup2(fds[1], STDERR_FILENO);
        ::close(fds[1]);
        int status = body();
        TLLog::flushLog();
        _exit(status);
    }
    ::close(fds[1]);
    ChildRun run;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) run.err.append(buffer, n);
    ::close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace logging::testing
