#include "app/Stores/TVOUbiquitousKeyValueStore.h"

#include "app/Stores/TVOStoreFiles.h"
#include "app/TVOMainBundle.h"
#include "logging/TLLog.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/values/Error.h"

using platform::Array;
using platform::Dictionary;
using platform::Error;
using platform::Value;

std::string TVOUbiquitousKeyValueStore::defaultPath() {
    return TVOApplicationSupportDirectory() + "/UbiquitousKeyValueStore.plist";
}

TVOUbiquitousKeyValueStore::TVOUbiquitousKeyValueStore(std::string path) : path_(std::move(path)) {
    bool ok = true;
    values_ = readFile(&ok);
    canSave_ = ok;
}

Dictionary TVOUbiquitousKeyValueStore::readFile(bool* ok) {
    TVOStoreFiles::ReadResult result =
        TVOStoreFiles::readPropertyList(path_, Value::Type::Dictionary);
    *ok = result.status != TVOStoreFiles::ReadStatus::Unreadable;
    return result.status == TVOStoreFiles::ReadStatus::Read ? result.value.asDictionary()
                                                            : Dictionary{};
}

Value TVOUbiquitousKeyValueStore::objectForKey(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? Value() : it->second;
}

bool TVOUbiquitousKeyValueStore::setObject(const Value& value, const std::string& key) {
    if (value.isNull()) {
        values_.erase(key);
    } else {
        if (!value.isPropertyList()) return false;
        values_[key] = value;
    }
    return save();
}

bool TVOUbiquitousKeyValueStore::save() {
    if (!canSave_) {
        TLLog("Not saving %@: the file there could not be read", path_.c_str());
        return false;
    }
    return TVOStoreFiles::writePropertyList(path_, Value(values_));
}

bool TVOUbiquitousKeyValueStore::synchronize() {
    bool ok = true;
    Dictionary onDisk = readFile(&ok);
    if (!ok) return false;
    canSave_ = true;
    Array changed;
    for (const auto& [key, value] : onDisk) {
        auto it = values_.find(key);
        if (it == values_.end() || !(it->second == value)) changed.emplace_back(key);
    }
    for (const auto& [key, value] : values_)
        if (!onDisk.contains(key)) changed.emplace_back(key);
    values_ = std::move(onDisk);
    if (!changed.empty()) {
        platform::NotificationCenter::defaultCenter().post(
            NSUbiquitousKeyValueStoreDidChangeExternallyNotification, this,
            Dictionary{{NSUbiquitousKeyValueStoreChangedKeysKey, std::move(changed)},
                       {NSUbiquitousKeyValueStoreChangeReasonKey, 0}});
    }
    return true;
}
