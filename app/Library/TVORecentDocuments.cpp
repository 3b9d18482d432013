#include "app/Library/TVORecentDocuments.h"

#include <algorithm>

#include "app/Library/TVOScreenDocuments.h"
#include "app/TVOMainBundle.h"
#include "logging/TLLog.h"
#include "platform/files/FileContents.h"
#include "platform/values/Value.h"

using platform::Value;

TVORecentDocuments::TVORecentDocuments(std::string storagePath)
    : storagePath_(std::move(storagePath)) {
    const Value stored = Value::fromPlistFile(storagePath_);
    for (const Value& item : stored.asArray()) {
        if (!item.isString() || item.asString().empty()) continue;
        if (std::find(paths_.begin(), paths_.end(), item.asString()) != paths_.end()) continue;
        if (paths_.size() == kMaximumCount) break;
        paths_.push_back(item.asString());
    }
}

std::string TVORecentDocuments::defaultStoragePath() {
    return TVOApplicationSupportDirectory() + "/RecentDocuments.plist";
}

void TVORecentDocuments::noteNewRecentDocument(const std::string& path) {
    if (path.empty()) return;
    std::erase(paths_, path);
    paths_.insert(paths_.begin(), path);
    if (paths_.size() > kMaximumCount) paths_.resize(kMaximumCount);
    save();
}

void TVORecentDocuments::clearRecentDocuments(const std::string& recents) {
    const std::string folder =
        recents.empty() ? TVOScreenDocuments::recentConnectionsLocation() : recents;
    for (const std::string& path : paths_)
        TVOScreenDocuments::removeRecentDocumentFile(path, folder);
    paths_.clear();
    save();
}

void TVORecentDocuments::save() const {
    platform::Array items(paths_.begin(), paths_.end());
    const platform::Data xml = Value(std::move(items)).toXmlPlist();
    const platform::FileResult result = platform::writeFileAtomically(storagePath_, xml, 0600);
    if (!result)
        TLLog("Cannot write the recent documents list %@: %@", storagePath_.c_str(),
              result.message().c_str());
}
