// Stands in for NSUserDefaults: the application's settings as a persistent domain (a
// property-list file, rewritten on every change) over a registration domain of factory
// values (not saved), with Foundation's typed readers, per-key observers and
// "NSUserDefaultsDidChangeNotification".
//
// The standard instance keeps its file at $XDG_CONFIG_HOME/Tevalo/<domain>.plist (XDG
// fall-back ~/.config). Every change is saved before the call returns: an XML plist written
// atomically, so a crash leaves the old or the new file. A failed save is logged to stderr;
// the values stay in memory and the next change or synchronize() tries again. A file that
// exists but is not a readable dictionary is moved aside to "<file>.corrupt" (kept, never
// overwritten); a file that cannot be read at all (permissions, I/O) is left alone and
// nothing is saved over it.
//
// Thread-safe. Observers run synchronously on the thread that made the change, after the
// save, outside every lock; the notification goes through the default NotificationCenter
// (on the main queue).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/values/Value.h"

namespace platform {

inline constexpr char NSUserDefaultsDidChangeNotification[] = "NSUserDefaultsDidChangeNotification";

class UserDefaults {
  public:
    static constexpr char kDefaultDomain[] = "com.brevant.tevalo";

    // Never 0 for a registered observer; removing 0 does nothing.
    using Token = uint64_t;
    // Old and new value as object(key) answers them (null when absent).
    using Observer = std::function<void(const Value& oldValue, const Value& newValue)>;

    // The process-wide instance, created on first use; never destroyed.
    static UserDefaults& standard();
    // Chooses the standard instance's file (tests). Answers false, changing nothing, once
    // standard() has been created.
    static bool setStandardPath(std::string path);
    // $XDG_CONFIG_HOME/Tevalo/<domain>.plist, with ~/.config when XDG_CONFIG_HOME is unset
    // or not absolute.
    static std::string defaultPath(const std::string& domain = kDefaultDomain);

    // Defaults kept in the file at `path` (read now; its folder is created on saving).
    explicit UserDefaults(std::string path);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    const std::string& path() const { return path_; }

    // Merges `defaults` into the registration domain, consulted for keys the persistent
    // domain lacks.
    void registerDefaults(const Dictionary& defaults);

    // The persistent value, else the registered one, else null.
    Value object(std::string_view key) const;
    // Stores and saves `value`; a null value removes the key. Answers false, changing
    // nothing, for a value that is not a property list (holds a null, nests too deeply).
    bool setObject(const std::string& key, Value value);
    void removeObject(const std::string& key);

    // Foundation's typed readers over object(key).
    int64_t integer(std::string_view key) const;     // integerValue of numbers and strings
    bool boolean(std::string_view key) const;        // boolValue of numbers and strings
    double doubleValue(std::string_view key) const;  // doubleValue of numbers and strings
    std::string string(std::string_view key) const;  // strings, and numbers' stringValue
    platform::Data data(std::string_view key) const;
    platform::Array array(std::string_view key) const;
    platform::Dictionary dictionary(std::string_view key) const;

    // Saves what a failed save left unsaved; answers whether the file holds every value.
    bool synchronize();

    Token addObserver(std::string key, Observer observer);
    void removeObserver(Token token);

  private:
    struct KeyObserver;

    void load();
    bool moveCorruptFileAside();
    void save();
    Value effectiveValue(std::string_view key) const;  // mutex_ held
    void changed(const std::vector<std::pair<std::string, std::pair<Value, Value>>>& changes);

    const std::string path_;
    mutable std::mutex mutex_;
    Dictionary persistent_;
    Dictionary registration_;
    uint64_t generation_ = 0;       // bumped on every change of persistent_
    uint64_t savedGeneration_ = 0;  // the generation the file holds
    bool canSave_ = true;           // false when an unreadable file must not be replaced
    std::vector<std::shared_ptr<KeyObserver>> observers_;
    Token nextToken_ = 1;
    std::mutex saveMutex_;  // orders saves; taken before mutex_
};

}  // namespace platform
