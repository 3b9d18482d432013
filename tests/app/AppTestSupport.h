// Helpers shared by the application's tests: temporary folders, the manual main queue,
// a keyring decorator that counts and can refuse writes, and running helper processes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/Keychain/TVOKeyring.h"
#include "platform/dispatch/MainDispatcher.h"

namespace tevalo::test {

// A fresh folder, removed with everything in it when the object goes.
class TemporaryFolder {
  public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// The process's main queue, run by the test's thread.
std::shared_ptr<platform::ManualDispatcher> mainQueue();

// Points HOME and the XDG folders into `folder` (for the stores and paths read later).
void useHomeFolder(const std::filesystem::path& folder);

std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text);

// Starts `arguments` (the first is the program, found on PATH) with `environment` added
// to ours and its standard input and output on pipes: `input` to write, `output` to read.
// The child's process ID, or -1 (nothing left open).
int spawnWithPipes(const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment, int& input, int& output);

// Runs `arguments` (the first is the program) with `input` on standard input; answers
// the exit status (or -1) and fills `output` with standard output.
int runProcess(const std::vector<std::string>& arguments, const std::string& input,
               std::string* output, const std::vector<std::string>& environment = {});

// The Python interpreter found when the build was configured.
std::string python();

// Passes every call to the keyring beneath, counting them; can make writes fail.
class CountingKeyring : public TVOKeyring {
  public:
    explicit CountingKeyring(std::shared_ptr<TVOKeyring> inner) : inner_(std::move(inner)) {}

    Status search(ItemClass itemClass, const Attributes& match, bool all, bool withSecrets,
                  std::vector<Item>& items) override;
    Status add(ItemClass itemClass, const Attributes& attributes, const std::string& label,
               const platform::Data& secret) override;
    Status update(ItemClass itemClass, const Attributes& match, const Attributes& changes,
                  const std::optional<std::string>& label,
                  const std::optional<platform::Data>& secret) override;
    Status remove(ItemClass itemClass, const Attributes& match) override;

    int calls() const { return searches + writes(); }
    int writes() const { return adds + updates + removes; }

    std::atomic<int> searches{0};
    std::atomic<int> adds{0};
    std::atomic<int> updates{0};
    std::atomic<int> removes{0};
    // Adds and updates answer this status instead of writing.
    std::atomic<bool> failWrites{false};
    // When not negative: the searches after this many answer that no Secret Service is
    // there.
    std::atomic<int> searchesAnswered{-1};

  private:
    std::shared_ptr<TVOKeyring> inner_;
};

// Installs a CountingKeyring over the Secret Service for one test.
class CountingKeyringScope {
  public:
    CountingKeyringScope();
    ~CountingKeyringScope();
    CountingKeyring& operator*() const { return *keyring_; }
    CountingKeyring* operator->() const { return keyring_.get(); }

  private:
    std::shared_ptr<CountingKeyring> keyring_;
};

}  // namespace tevalo::test
