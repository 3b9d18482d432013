#include "app/TVOMainBundle.h"

#include "platform/files/StandardPaths.h"

std::string TVOLibraryDirectory() {
    return platform::dataHome();
}

std::string TVOApplicationSupportDirectory() {
    return platform::dataHome() + "/" + kTVOBundleExecutable;
}

std::string TVOCachesDirectory() {
    return platform::cacheHome() + "/" + kTVOBundleIdentifier;
}
