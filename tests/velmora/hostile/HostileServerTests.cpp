// Every hostile-server scenario in a process of its own (a fork of one started once): the
// session must end as the scenario says (a clean error and state 11, or the hostile part
// skipped and the session going on), within the reader's time-out, the client must never
// hold 200 MiB, and it must close its connection.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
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

// Runs every named scenario through one velmora_hostile_scenario --each, which forks a
// child per scenario, `parallel` at a time, and kills one still running after `limit`. Each
// child measures its own memory and time; running a few side by side keeps the suite short,
// as most of them wait on sockets. A scenario missing from what it printed keeps status -1.
std::map<std::string, ChildRun> runScenarioProcesses(const std::vector<std::string>& names,
                                                     size_t parallel, std::chrono::seconds limit) {
    std::map<std::string, ChildRun> runs;
    for (const auto& name : names) runs[name];
    if (names.empty()) return runs;
    std::string path = TEVALO_HOSTILE_SCENARIO_PATH;
    std::string each = "--each", count = std::to_string(parallel),
                seconds = std::to_string(limit.count());
    std::vector<char*> argv{path.data(), each.data(), count.data(), seconds.data()};
    for (const auto& name : names) argv.push_back(const_cast<char*>(name.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return runs;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string output;
    if (spawned == 0) {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) output.append(buffer, size_t(n));
        int status = 0;
        waitpid(pid, &status, 0);
    }
    ::close(out[0]);
    // "scenario NAME STATUS LENGTH\n" and LENGTH bytes, for each.
    size_t at = 0;
    while (at < output.size()) {
        const size_t end = output.find('\n', at);
        if (end == std::string::npos) break;
        std::istringstream head(output.substr(at, end - at));
        std::string word, name;
        int status = -1;
        size_t length = 0;
        if (!(head >> word >> name >> status >> length) || word != "scenario" ||
            end + 1 + length > output.size())
            break;
        if (runs.count(name)) runs[name] = {status, output.substr(end + 1, length)};
        at = end + 1 + length;
    }
    return runs;
}

// The runs of every scenario whose test is selected, made on the first call.
const ChildRun& runOf(const std::string& name) {
    static const std::map<std::string, ChildRun> runs = [] {
        std::vector<std::string> selected;
        const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
        for (int i = 0; i < unit.total_test_suite_count(); ++i) {
            const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
            for (int j = 0; j < suite.total_test_count(); ++j) {
                const ::testing::TestInfo& test = *suite.GetTestInfo(j);
                const std::string full = test.name();
                if (!test.should_run()) continue;
                // "EndsCleanly…/NAME"
                const auto slash = full.rfind('/');
                if (slash != std::string::npos) selected.push_back(full.substr(slash + 1));
            }
        }
        return runScenarioProcesses(selected, 4, 90s);
    }();
    static const ChildRun missing;
    const auto it = runs.find(name);
    return it == runs.end() ? missing : it->second;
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
    const ChildRun& run = runOf(scenario->name);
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
    // The server's script ran to its end: the client answered as it should up to the
    // hostile part, and then closed its connection instead of leaving it half open.
    EXPECT_EQ(f["server-failure"], "") << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, HostileServer,
    [] {
        std::vector<std::string> names;
        for (const auto& scenario : hostile::hostileScenarios()) names.push_back(scenario.name);
        return ::testing::ValuesIn(names);
    }(),
    [](const auto& info) { return info.param; });
