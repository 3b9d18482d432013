// Every hostile-server scenario in a process of its own: the session must end as the
// scenario says (a clean error and state 11, or the hostile part skipped and the session
// going on), within the reader's time-out, and the client must never hold 200 MiB.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>

#include "tests/velmora/hostile/HostileScenario.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMemoryLimit = 200ull << 20;
constexpr double kReadTimeout = 10.0;

struct ChildRun {
    int status = -1;
    std::string output;
};

// Runs velmora_hostile_scenario NAME; kills it after `limit`.
ChildRun runScenarioProcess(const std::string& name, std::chrono::seconds limit) {
    ChildRun run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string path = TEVALO_HOSTILE_SCENARIO_PATH;
    char* argv[] = {path.data(), const_cast<char*>(name.c_str()), nullptr};
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            kill(pid, SIGKILL);
            break;
        }
        pollfd fd{out[0], POLLIN, 0};
        if (poll(&fd, 1, int(left.count())) <= 0) continue;
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        run.output.append(buffer, size_t(n));
    }
    ::close(out[0]);
    waitpid(pid, &run.status, 0);
    return run;
}

std::map<std::string, std::string> fields(const std::string& output) {
    std::map<std::string, std::string> result;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line) && line != "--") {
        const auto space = line.find(' ');
        result[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return result;
}

std::vector<int64_t> numbers(const std::string& text) {
    std::vector<int64_t> result;
    std::istringstream in(text);
    int64_t value;
    while (in >> value) result.push_back(value);
    return result;
}

class HostileServer : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(HostileServer, EndsCleanlyWithinTheTimeOutAndTheMemoryLimit) {
    const hostile::HostileScenario* scenario = hostile::findHostileScenario(GetParam());
    ASSERT_NE(scenario, nullptr);
    const ChildRun run = runScenarioProcess(scenario->name, 120s);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        << "the scenario's process did not exit cleanly (status " << run.status << ")\n"
        << run.output;
    auto f = fields(run.output);
    ASSERT_EQ(f["ended"], "1") << run.output;
    const std::vector<int64_t> errors = numbers(f["errors"]);
    if (scenario->errors.empty()) {
        EXPECT_TRUE(errors.empty()) << run.output;
        EXPECT_EQ(f["bell"], "1") << "the session did not go on past the hostile part\n"
                                  << run.output;
        EXPECT_EQ(f["state"], "10") << run.output;
    } else {
        ASSERT_FALSE(errors.empty()) << run.output;
        EXPECT_NE(std::find(scenario->errors.begin(), scenario->errors.end(), errors.front()),
                  scenario->errors.end())
            << "first error " << errors.front() << "\n"
            << run.output;
        EXPECT_EQ(f["state"], "11") << run.output;
    }
    const double seconds = std::stod(f["seconds"]);
    if (scenario->waitsForTimeout) {
        EXPECT_GE(seconds, kReadTimeout - 0.5) << run.output;
        EXPECT_LT(seconds, kReadTimeout + 3) << run.output;
    } else {
        EXPECT_LT(seconds, kReadTimeout - 1) << "waited as if for a time-out\n" << run.output;
    }
    EXPECT_LT(std::stoull(f["peak-bytes"]), kMemoryLimit) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, HostileServer, [] {
    std::vector<std::string> names;
    for (const auto& scenario : hostile::hostileScenarios()) names.push_back(scenario.name);
    return ::testing::ValuesIn(names);
}(), [](const auto& info) { return info.param; });
