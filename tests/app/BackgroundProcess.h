// A helper process that runs beside a test: its standard input and output are pipes the
// test writes and reads line by line; it is stopped (SIGTERM, then waited for) when the
// object goes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tevalo::test {

class BackgroundProcess {
  public:
    explicit BackgroundProcess(const std::vector<std::string>& arguments);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    bool started() const { return pid_ > 0; }
    bool writeLine(const std::string& line);
    // The next line without its newline; nothing at the end of the output or after
    // `timeout`.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Sends `signal` and waits; answers the exit status (-1 when killed by a signal).
    int stop(int signal);

  private:
    int pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
};

}  // namespace tevalo::test
