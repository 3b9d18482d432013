#include "app/TVOMainBundle.h"

#include <QUrl>

#include "logging/TLLogFileManagerDefault.h"
#include "platform/files/StandardPaths.h"

platform::Value TVOInfoDictionary() {
    platform::Value info =
        platform::Value::fromPlistFile(platform::resourceDirectory() + "/Info.plist");
    return info.isDictionary() ? info : platform::Value(platform::Dictionary{});
}

std::string TVOInfoString(const std::string& key) {
    const platform::Value info = TVOInfoDictionary();
    const platform::Value* value = info.find(key);
    return value && value->isString() ? value->asString() : std::string();
}

std::string TVOLibraryDirectory() {
    return platform::dataHome();
}

std::string TVOApplicationSupportDirectory() {
    return platform::dataHome() + "/" + kTVOBundleExecutable;
}

std::string TVOCachesDirectory() {
    return platform::cacheHome() + "/" + kTVOBundleIdentifier;
}

std::string TVOLogsDirectory() {
    // The logging library cannot see the application, so the mapping lives there.
    return logging::TLLogFileManagerDefault::defaultLogsDirectory();
}

std::string TVOHelpRootURL() {
    const std::string root = TVOInfoString("BVHelpRootURL");
    if (root.empty()) return {};
    if (root.find("://") != std::string::npos || root.rfind("file:", 0) == 0) return root;
    std::string url =
        QUrl::fromLocalFile(QString::fromStdString(platform::resourceDirectory() + "/" + root))
            .toString(QUrl::FullyEncoded)
            .toStdString();
    if (url.back() != '/') url += '/';
    return url;
}

std::string userGuideURLWithStartPage(const std::optional<std::string>& page) {
    return TVOInfoString("UserGuideIndexURL") + page.value_or("");
}
