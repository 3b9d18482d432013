// The process's own threads by the name they gave themselves, for tests that check which
// threads a piece of code starts or how often one of them sleeps.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace testsupport {

// The /proc/self/task folders of the threads now named `name`.
inline std::vector<std::filesystem::path> threadsNamed(const std::string& name) {
    std::vector<std::filesystem::path> found;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == name) found.push_back(task.path());
    }
    return found;
}

}  // namespace testsupport
