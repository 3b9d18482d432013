// The local back end ("vederir.plist") and the iCloud stand-in.
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "app/Stores/TVOSavedConnectionsController.h"
#include "app/Stores/TVOStoreFiles.h"
#include "app/Stores/TVOUbiquitousKeyValueStore.h"
#include "app/TVOMainBundle.h"
#include "logging/TLLog.h"

using platform::Value;

namespace {

// "2024-06-01 09:30:00 +0200", as a date describes itself.
std::string dateText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // For a four-digit year the text takes 25 characters plus the terminator, well within the
    // buffer.
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
    return text;
}

}  // namespace

std::string TVOSavedConnectionsController::localStoragePath() {
    const std::string folder = TVOApplicationSupportDirectory();
    TVOStoreFiles::createFolder(folder);
    return folder + "/" + kLocalFileName;
}

// A list of earlier versions directly in the Library folder moves in, unless one is there.
void TVOSavedConnectionsController::migrateOldLocalFile() {
    const std::string oldPath = TVOLibraryDirectory() + "/" + kLocalFileName;
    if (::access(oldPath.c_str(), F_OK) != 0) return;
    // This also creates the folder, without which link() would fail. Linking first and unlinking
    // afterwards means the list has at least one name at every moment. If a new file exists, both
    // stay; rename() is the fallback for other link failures, and only while no new file is there,
    // because it would replace one.
    const std::string newPath = localStoragePath();
    // link() never replaces an existing file.
    if (::link(oldPath.c_str(), newPath.c_str()) == 0) {
        ::unlink(oldPath.c_str());
    } else if (errno != EEXIST && ::access(newPath.c_str(), F_OK) != 0) {
        ::rename(oldPath.c_str(), newPath.c_str());
    }
}

void TVOSavedConnectionsController::loadLocal() {
    const TVOStoreFiles::ReadResult result =
        TVOStoreFiles::readPropertyList(localStoragePath(), Value::Type::Array);
    // Set again on each load, so a file that has become readable lifts the block. A result other
    // than Read installs an empty list, and without the block the next commit would write that
    // empty list over the file that could not be read.
    localSavesBlocked_ = result.status == TVOStoreFiles::ReadStatus::Unreadable;
    setMutableVederir(result.status == TVOStoreFiles::ReadStatus::Read
                          ? vederirFromArray(result.value)
                          : nullptr);
}

void TVOSavedConnectionsController::saveLocal() {
    const std::string path = localStoragePath();
    if (localSavesBlocked_) {
        TLLog("Not saving the saved vederir: %@ exists but could not be read", path.c_str());
        return;
    }
    TVOStoreFiles::writePropertyList(path, archiveArray());
}

// Stopping first keeps a second start from leaving two observers. The store object is made once
// and reused by later starts, and the list is loaded before changes are observed.
void TVOSavedConnectionsController::startICloud() {
    stopICloud();
    if (!cloudStore_)
        cloudStore_ =
            std::make_unique<TVOUbiquitousKeyValueStore>(TVOUbiquitousKeyValueStore::defaultPath());
    loadFromICloud();
    std::weak_ptr<TVOSavedConnectionsController> weakSelf = weak_from_this();
    cloudObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
        NSUbiquitousKeyValueStoreDidChangeExternallyNotification, cloudStore_.get(),
        [weakSelf](const platform::Notification& notification) {
            if (auto self = weakSelf.lock()) self->iCloudChangedExternally(notification);
        });
    // The flag in the user defaults makes the dated marker a one-time write; the same key names
    // both entries.
    if (!defaults_.boolean(kFirstSyncMarkerKey)) {
        defaults_.setObject(kFirstSyncMarkerKey, true);
        defaults_.synchronize();
        cloudStore_->setObject(dateText(), kFirstSyncMarkerKey);
    }
    cloudStore_->synchronize();
}

// Resetting the token to 0, its initial value, lets this run again without a registration, as it
// does at the start of startICloud() and in the destructor.
void TVOSavedConnectionsController::stopICloud() {
    platform::NotificationCenter::defaultCenter().removeObserver(cloudObserver_);
    cloudObserver_ = 0;
}

void TVOSavedConnectionsController::loadFromICloud() {
    const Value stored = cloudStore_->objectForKey(kCloudKey);
    setMutableVederir(stored.isArray() && stored.count() > 0 ? vederirFromArray(stored) : nullptr);
}

void TVOSavedConnectionsController::iCloudChangedExternally(
    const platform::Notification& notification) {
    // Only a change to the list's own key matters, and the loop ends at the first one. A missing
    // value leaves the current list alone, unlike the first load, where it gives an empty list; an
    // empty array does replace the list.
    for (const Value& key :
         notification.userInfo[NSUbiquitousKeyValueStoreChangedKeysKey].asArray()) {
        if (!key.isString() || key.asString() != kCloudKey) continue;
        const Value stored = cloudStore_->objectForKey(kCloudKey);
        if (stored.isArray())
            setMutableVederir(vederirFromArray(stored));
        else if (!stored.isNull())
            TLLog("Ignoring the iCloud saved vederir: not a list");
        return;
    }
}

void TVOSavedConnectionsController::saveToICloud() {
    if (cloudStore_) cloudStore_->setObject(archiveArray(), kCloudKey);
}
