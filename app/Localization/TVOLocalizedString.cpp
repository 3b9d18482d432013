#include "app/Localization/TVOLocalizedString.h"

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>

#include "app/Localization/TVOLocalizationBundle.h"
#include "platform/files/StandardPaths.h"

namespace {

struct LookupState {
    std::mutex mutex;
    std::optional<std::string> bundlePath;  // empty text: no resource bundle
    std::shared_ptr<TVOLocalizationBundle> resourceBundle;
    std::shared_ptr<TVOLocalizationBundle> mainBundle;
};

LookupState& state() {
    static LookupState* shared = new LookupState;  // never destroyed: used until exit
    return *shared;
}

std::shared_ptr<TVOLocalizationBundle> mainBundleLocked(LookupState& s) {
    if (!s.mainBundle)
        s.mainBundle = std::make_shared<TVOLocalizationBundle>(platform::resourceDirectory());
    return s.mainBundle;
}

}  // namespace

const TVOLocalizationBundle& TVOMainBundle() {
    LookupState& s = state();
    std::lock_guard lock(s.mutex);
    return *mainBundleLocked(s);
}

std::string TVOLocalizedString(const std::string& key, const char* /*comment*/) {
    LookupState& s = state();
    std::shared_ptr<TVOLocalizationBundle> resources;
    std::shared_ptr<TVOLocalizationBundle> main;
    {
        std::lock_guard lock(s.mutex);
        if (!s.bundlePath) {
            std::string path = platform::resourceDirectory() + "/TVOLocalizable.bundle";
            struct stat info {};
            s.bundlePath = ::stat(path.c_str(), &info) == 0 ? path : std::string();
        }
        if (!s.resourceBundle && !s.bundlePath->empty())
            s.resourceBundle = std::make_shared<TVOLocalizationBundle>(*s.bundlePath);
        resources = s.resourceBundle;
        main = mainBundleLocked(s);
    }
    if (resources) {
        std::string text = resources->localizedString(key);
        if (text != key) return text;
    }
    return main->localizedString(key);
}

void TVOLocalizedStringResetForTesting() {
    LookupState& s = state();
    std::lock_guard lock(s.mutex);
    s.bundlePath.reset();
    s.resourceBundle.reset();
    s.mainBundle.reset();
}
