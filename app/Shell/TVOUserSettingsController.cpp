#include "app/Shell/TVOUserSettingsController.h"

#include <mutex>
#include <optional>

#include "platform/defaults/UserDefaults.h"
#include "platform/files/StandardPaths.h"

namespace {

std::mutex keptMutex;
std::optional<platform::Dictionary> kept;

std::string factoryDefaultsPath() {
    return platform::resourceDirectory() + "/UserDefaults.plist";
}

std::optional<platform::Dictionary> readFactoryDefaults() {
    const platform::Value file = platform::Value::fromPlistFile(factoryDefaultsPath());
    if (!file.isDictionary()) return std::nullopt;
    return file.asDictionary();
}

}  // namespace

void TVOUserSettingsController::loadUserDefaults() {
    if (std::optional<platform::Dictionary> defaults = readFactoryDefaults())
        platform::UserDefaults::standard().registerDefaults(*defaults);
}

platform::Value TVOUserSettingsController::defaultObjectForKey(const std::string& key) {
    std::lock_guard lock(keptMutex);
    if (!kept) kept = readFactoryDefaults();
    if (!kept) return platform::Value();
    auto found = kept->find(key);
    return found == kept->end() ? platform::Value() : found->second;
}

void TVOUserSettingsController::resetForTesting() {
    std::lock_guard lock(keptMutex);
    kept.reset();
}
