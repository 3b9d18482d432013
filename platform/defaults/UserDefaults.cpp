/*
 * Keeps settings in two in-memory layers, saved values over registered ones, and mirrors the saved
 * layer to a property-list file. A change updates the layer and bumps a generation counter under
 * the data mutex, then writes the file, then tells observers, with the data mutex released for the
 * last two steps. Comparing the counter with the generation last written shows whether a save is
 * still owed. Loading happens once, in the constructor, and decides whether the file may be
 * replaced later.
 */
#include "platform/defaults/UserDefaults.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/notifications/NotificationCenter.h"
#include "platform/values/Error.h"

namespace platform {
namespace {

constexpr char kApplicationFolder[] = "Tevalo";
constexpr char kCorruptSuffix[] = ".corrupt";
constexpr int kMaxCorruptCopies = 100;

// Allocated and never freed, so the mutex stays usable for code that runs during static
// destruction at exit.
std::mutex& standardMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::string& standardPathOverride() {
    static auto* path = new std::string;
    return *path;
}
UserDefaults*& standardInstance() {
    static UserDefaults* instance = nullptr;
    return instance;
}

std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    struct passwd entry {};
    struct passwd* result = nullptr;
    char buffer[4096];
    // The entry's strings point into the local buffer, so the folder must be copied into the
    // returned string before this function ends.
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &result) == 0 && result)
        return result->pw_dir;
    return "/";
}

// mkdir -p, private to the user as the settings folder should be.
void createFolders(const std::string& path) {
    // Starting at position 1 skips a leading slash: "/a/b" makes "/a", then "/a/b" once no slash
    // is left. Results of mkdir are ignored because existing folders fail too; a folder that is
    // really missing shows up when the file is written.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        if (!prefix.empty()) ::mkdir(prefix.c_str(), 0700);
        if (slash == std::string::npos) break;
    }
}

std::string folderOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void logProblem(const std::string& message) {
    std::fprintf(stderr, "UserDefaults: %s\n", message.c_str());
}

}  // namespace

// Shared ownership keeps an entry alive while a delivery still holds it after removal. The flag is
// atomic because deliveries read it without the mutex.
struct UserDefaults::KeyObserver {
    Token token = 0;
    std::string key;
    Observer observer;
    std::atomic<bool> removed{false};
};

UserDefaults& UserDefaults::standard() {
    std::lock_guard lock(standardMutex());
    auto*& instance = standardInstance();
    if (!instance) {
        const std::string& path = standardPathOverride();
        instance = new UserDefaults(path.empty() ? defaultPath() : path);
    }
    return *instance;
}

bool UserDefaults::setStandardPath(std::string path) {
    std::lock_guard lock(standardMutex());
    if (standardInstance()) return false;
    standardPathOverride() = std::move(path);
    return true;
}

std::string UserDefaults::defaultPath(const std::string& domain) {
    std::string config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        config = xdg;
    else
        config = homeFolder() + "/.config";
    return config + "/" + kApplicationFolder + "/" + domain + ".plist";
}

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {
    load();
}

UserDefaults::~UserDefaults() = default;

void UserDefaults::load() {
    struct stat info {};
    // A missing file is the normal first run and is not logged. Other stat failures go on to the
    // read, whose error decides what happens.
    if (::stat(path_.c_str(), &info) != 0 && errno == ENOENT) return;
    Error error;
    Value contents = Value::fromPlistFile(path_, &error);
    if (contents.isDictionary()) {
        persistent_ = contents.asDictionary();
        return;
    }
    if (contents.isNull() && error.code() == NSFileReadNoSuchFileError) return;
    // Only corrupt or oversized content, or a plist that is not a dictionary, counts as a bad file
    // to move aside. Any other read error leaves the file in place and turns saving off.
    const bool unreadable = contents.isNull() && error.code() != NSPropertyListReadCorruptError &&
                            error.code() != NSFileReadTooLargeError;
    if (unreadable) {
        // Maybe a passing problem; replacing the file could lose every setting in it.
        logProblem("cannot read " + path_ + " (" + error.description() +
                   "); changes will not be saved");
        canSave_ = false;
        return;
    }
    logProblem(path_ + " is not a readable settings file (" +
               (contents.isNull() ? error.localizedFailureReason() : "not a dictionary") + ")");
    // After a successful move saving stays on: the settings start empty and the next change writes
    // a new file.
    if (!moveCorruptFileAside()) canSave_ = false;
}

// Keeps the unreadable file as "<file>.corrupt" (or ".corrupt.2" ... when taken).
bool UserDefaults::moveCorruptFileAside() {
    for (int copy = 1; copy <= kMaxCorruptCopies; ++copy) {
        std::string target = path_ + kCorruptSuffix;
        if (copy > 1) target += "." + std::to_string(copy);
        // link() fails when the name is taken, so an older copy is never replaced.
        if (::link(path_.c_str(), target.c_str()) == 0) {
            ::unlink(path_.c_str());
            logProblem("moved it aside to " + target);
            return true;
        }
        // A taken name leads to the next number, up to ".corrupt.100"; when all are taken the file
        // stays put and saving is turned off.
        if (errno == EEXIST) continue;
        // File systems without hard links: check, then rename.
        struct stat info {};
        if (::stat(target.c_str(), &info) == 0) continue;
        if (::rename(path_.c_str(), target.c_str()) == 0) {
            logProblem("moved it aside to " + target);
            return true;
        }
        break;
    }
    logProblem("could not move " + path_ + " aside; changes will not be saved");
    return false;
}

void UserDefaults::save() {
    // Saves run one at a time, so an older snapshot cannot overwrite a newer one. If two threads
    // make changes 1 and 2 and the first save already captures 2, the second finds the generations
    // equal and returns without writing. Callers must not hold mutex_, which is locked again
    // below.
    std::lock_guard saveLock(saveMutex_);
    Dictionary snapshot;
    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (!canSave_ || savedGeneration_ == generation_) return;
        snapshot = persistent_;
        generation = generation_;
    }
    createFolders(folderOf(path_));
    Error error;
    bool saved = Value(std::move(snapshot)).writePlistFile(path_, PlistFormat::Xml, &error);
    // The file is written from the snapshot without mutex_, so readers need not wait for the disk.
    // On failure savedGeneration_ stays behind, which makes the next save() try again.
    if (!saved) {
        logProblem("could not save " + path_ + ": " + error.description());
        return;
    }
    std::lock_guard lock(mutex_);
    // Records the generation of the snapshot, not the current one: a change made during the write
    // must still count as unsaved.
    savedGeneration_ = std::max(savedGeneration_, generation);
}

bool UserDefaults::synchronize() {
    save();
    std::lock_guard lock(mutex_);
    // Also false when another thread has made a change since save() returned and has not yet
    // written it.
    return canSave_ && savedGeneration_ == generation_;
}

Value UserDefaults::effectiveValue(std::string_view key) const {
    if (auto it = persistent_.find(key); it != persistent_.end()) return it->second;
    if (auto it = registration_.find(key); it != registration_.end()) return it->second;
    return {};
}

void UserDefaults::registerDefaults(const Dictionary& defaults) {
    std::vector<std::pair<std::string, std::pair<Value, Value>>> changes;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, value] : defaults) {
            if (value.isNull()) continue;
            // Read before the registration is overwritten, since it may be the old registered
            // value. A key with a saved value is registered but not reported, because what
            // object() answers for it stays the same.
            Value old = effectiveValue(key);
            registration_[key] = value;
            if (!persistent_.contains(key) && !(old == value))
                changes.push_back({key, {std::move(old), value}});
        }
    }
    changed(changes);
}

Value UserDefaults::object(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return effectiveValue(key);
}

bool UserDefaults::setObject(const std::string& key, Value value) {
    if (value.isNull()) {
        removeObject(key);
        return true;
    }
    if (!value.isPropertyList()) {
        logProblem("not a property-list value for key \"" + key + "\"; ignored");
        return false;
    }
    Value old;
    {
        std::lock_guard lock(mutex_);
        // The old value may come from the registration layer. It is not compared with the new one,
        // so storing an equal value still saves and notifies.
        old = effectiveValue(key);
        persistent_[key] = value;
        ++generation_;
    }
    save();
    changed({{key, {std::move(old), std::move(value)}}});
    return true;
}

void UserDefaults::removeObject(const std::string& key) {
    Value old, now;
    {
        std::lock_guard lock(mutex_);
        auto it = persistent_.find(key);
        if (it == persistent_.end()) return;
        old = std::move(it->second);
        persistent_.erase(it);
        ++generation_;
        // Looked up after the erase, so the registered value shows through: with 7 saved and 3
        // registered, observers get 7 and then 3.
        now = effectiveValue(key);
    }
    save();
    changed({{key, {std::move(old), std::move(now)}}});
}

void UserDefaults::changed(
    const std::vector<std::pair<std::string, std::pair<Value, Value>>>& changes) {
    if (changes.empty()) return;
    std::vector<std::shared_ptr<KeyObserver>> observers;
    {
        std::lock_guard lock(mutex_);
        // Delivery works on a copy of the list, so observers may change settings or add and remove
        // observers without deadlock. One added meanwhile misses this change; one removed before
        // its turn is skipped by its flag.
        observers = observers_;
    }
    for (const auto& [key, values] : changes) {
        for (const auto& entry : observers) {
            if (entry->key != key || entry->removed.load()) continue;
            entry->observer(values.first, values.second);
        }
    }
    // Posted once per batch, after the key observers, however many keys changed.
    NotificationCenter::defaultCenter().post(NSUserDefaultsDidChangeNotification, this);
}

int64_t UserDefaults::integer(std::string_view key) const {
    // The typed readers convert a copy that object() took under the lock, so two calls in a row
    // may see different states.
    return object(key).integerValue();
}

bool UserDefaults::boolean(std::string_view key) const {
    return object(key).boolValue();
}

double UserDefaults::doubleValue(std::string_view key) const {
    return object(key).doubleValue();
}

std::string UserDefaults::string(std::string_view key) const {
    return object(key).stringValue();
}

Data UserDefaults::data(std::string_view key) const {
    return object(key).asData();
}

Array UserDefaults::array(std::string_view key) const {
    return object(key).asArray();
}

Dictionary UserDefaults::dictionary(std::string_view key) const {
    return object(key).asDictionary();
}

UserDefaults::Token UserDefaults::addObserver(std::string key, Observer observer) {
    auto entry = std::make_shared<KeyObserver>();
    entry->key = std::move(key);
    entry->observer = std::move(observer);
    std::lock_guard lock(mutex_);
    entry->token = nextToken_++;
    observers_.push_back(entry);
    return entry->token;
}

void UserDefaults::removeObserver(Token token) {
    // Declared before the lock guard and so destroyed after it: destroying the callback may run
    // code that calls back into this object, which would deadlock under mutex_.
    std::shared_ptr<KeyObserver> removed;  // released after the lock
    std::lock_guard lock(mutex_);
    for (auto it = observers_.begin(); it != observers_.end(); ++it) {
        if ((*it)->token == token) {
            (*it)->removed.store(true);
            removed = std::move(*it);
            observers_.erase(it);
            return;
        }
    }
}

}  // namespace platform
