// A private data folder for the whole test program: $XDG_DATA_HOME points to it before any
// test (and any thread) starts, so the per-user keyboard overrides of the tests never touch
// the real ones.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/values/Value.h"

namespace inputtest {

class DataHomeEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        char pattern[] = "/tmp/velmora-input-XXXXXX";
        folder_ = mkdtemp(pattern);
        setenv("XDG_DATA_HOME", folder_.c_str(), 1);
        setenv("TMPDIR", folder_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    static std::string overrideFolder() {
        return std::string(getenv("XDG_DATA_HOME")) + "/VncKeyboards";
    }

  private:
    std::string folder_;
};

// Writes `tables` (name → table) into `folder`, made as needed.
inline void writeTables(const std::string& folder,
                        const std::map<std::string, platform::Dictionary>& tables) {
    std::filesystem::create_directories(folder);
    for (const auto& [name, table] : tables)
        ASSERT_TRUE(platform::Value(table).writePlistFile(folder + "/" + name + ".plist",
                                                          platform::PlistFormat::Xml));
}

}  // namespace inputtest

// Named after the counter, so that sources compiled together in one unity batch each keep
// their own, as when they are compiled apart.
#define INPUT_TEST_ENVIRONMENT_NAME2(n) inputTestEnvironment##n
#define INPUT_TEST_ENVIRONMENT_NAME(n) INPUT_TEST_ENVIRONMENT_NAME2(n)
#define INPUT_TEST_ENVIRONMENT                                                    \
    static ::testing::Environment* const INPUT_TEST_ENVIRONMENT_NAME(__COUNTER__) \
        [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(new inputtest::DataHomeEnvironment)
