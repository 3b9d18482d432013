// Stands in for NSUbiquitousKeyValueStore, which Linux lacks: keys and property-list values
// kept in a file, written atomically on every change so that nothing set is ever lost.
// synchronize() reads the file again; keys that another process changed there are
// announced as external changes.
//
// Main thread only.
#pragma once

#include <string>
#include <string_view>

#include "platform/values/Value.h"

inline constexpr char NSUbiquitousKeyValueStoreDidChangeExternallyNotification[] =
    "NSUbiquitousKeyValueStoreDidChangeExternallyNotification";
// userInfo keys of the notification: the changed keys (array of text) and the reason (0,
// a change on the server).
inline constexpr char NSUbiquitousKeyValueStoreChangedKeysKey[] =
    "NSUbiquitousKeyValueStoreChangedKeysKey";
inline constexpr char NSUbiquitousKeyValueStoreChangeReasonKey[] =
    "NSUbiquitousKeyValueStoreChangeReasonKey";

class TVOUbiquitousKeyValueStore {
  public:
    // "UbiquitousKeyValueStore.plist" in the Application Support folder.
    static std::string defaultPath();

    // The values in the file at `path` (read now; a broken file is moved aside and kept).
    explicit TVOUbiquitousKeyValueStore(std::string path);

    const std::string& path() const { return path_; }

    platform::Value objectForKey(std::string_view key) const;
    // Stores and saves; a null value removes the key. False when the value is no property
    // list or the file could not be written (the value is kept in memory all the same).
    bool setObject(const platform::Value& value, const std::string& key);
    void removeObjectForKey(const std::string& key) { setObject({}, key); }

    // Reads the file again and posts the external-change notification (sender: this
    // store) naming the keys that differ. Answers whether the file could be read.
    bool synchronize();

  private:
    bool save();
    platform::Dictionary readFile(bool* ok);

    std::string path_;
    platform::Dictionary values_;
    bool canSave_ = true;
};
