/*
 * Finds the key sequence for a character by merging property-list tables for a locale and
 * platform, and fills the override folder from a remote catalogue when no shipped path is given. A
 * lookup goes through the cache to the layered merge, which reads each table from the override
 * folder first and the shipped one second. The download path runs on a background queue:
 * catalogue, then a check of each entry against the local files, then the single table. One mutex
 * guards both the cache and the stored catalogue.
 */
#include "velmora/input/VncKeyboardMapping.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/files/FileContents.h"
#include "platform/files/FileStatus.h"
#include "platform/files/StandardPaths.h"
#include "velmora/input/VncHttpFetch.h"
#include "velmora/wire/VncLog.h"

namespace velmora {

namespace {

constexpr size_t kMaxTableNameLength = 64;
constexpr char kTableExtension[] = ".plist";

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Table names come from locale identifiers, which come from the host's settings: only plain
// names may become file names.
bool isSafeTableName(const std::string& name) {
    // The character check below also shuts out '/' and '.', so a name cannot lead out of the
    // tables' folder.
    if (name.empty() || name.size() > kMaxTableNameLength) return false;
    for (char c : name)
        if (!isNameCharacter(c)) return false;
    return true;
}

// "de_DE.UTF-8" and "de-DE" both name the tables of "de_DE".
std::string tableIdentifier(const std::string& locale) {
    std::string identifier = locale.substr(0, locale.find_first_of(".@"));
    for (char& c : identifier)
        if (c == '-') c = '_';
    return identifier;
}

std::string trimmedOfSlashes(std::string address) {
    while (!address.empty() && address.back() == '/') address.pop_back();
    return address;
}

bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Anything other than a dictionary comes back as an empty table, which _loadPlist takes as the
// sign to fall back from an override.
platform::Dictionary readTable(const std::string& path) {
    platform::Value table = platform::Value::fromPlistFile(path);
    return table.isDictionary() ? table.asDictionary() : platform::Dictionary{};
}

bool makeFolders(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    return !error && std::filesystem::is_directory(path, error);
}

}  // namespace

VncKeyboardMapping::VncKeyboardMapping(std::optional<std::string> plistPath)
    : plistPath_(std::move(plistPath)) {}

std::shared_ptr<VncKeyboardMapping> VncKeyboardMapping::create(
    std::optional<std::string> plistPath) {
    std::shared_ptr<VncKeyboardMapping> mapping(new VncKeyboardMapping(std::move(plistPath)));
    // The fetch calls shared_from_this(), so it can start only once a shared_ptr owns the object,
    // not in the constructor.
    if (!mapping->plistPath_) mapping->fetchRemotePlistCatalogOnServer();
    return mapping;
}

std::optional<std::string> VncKeyboardMapping::shippedPlistPath() {
    std::string folder = platform::resourceDirectory() + "/" + kBundleName;
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return std::nullopt;
    return folder;
}

platform::Value VncKeyboardMapping::infoDictionary() {
    platform::Value info =
        platform::Value::fromPlistFile(platform::resourceDirectory() + "/Info.plist");
    return info.isDictionary() ? info : platform::Value(platform::Dictionary{});
}

std::string VncKeyboardMapping::plistLibraryPath() const {
    std::string folder = kBundleName;
    if (plistPath_) {
        // A trailing slash would leave filename() empty. "/opt/Tables/" gives the folder "Tables"
        // under the data home, and a bare "/" keeps the default name.
        std::filesystem::path shipped(trimmedOfSlashes(*plistPath_));
        if (!shipped.filename().empty()) folder = shipped.filename().string();
    }
    return platform::dataHome() + "/" + folder;
}

// Lookups -----------------------------------------------------------------------------------

platform::Array VncKeyboardMapping::keySequenceForCharacter(const std::string& character,
                                                            const std::string& locale,
                                                            const std::string& platform) {
    // Holding the shared table lets the search run after the lock is released. A string value is
    // handed back as it is; looking it up again is left to the caller.
    auto table = _dictForLocale(locale, platform);
    auto entry = table->find(character);
    if (entry == table->end()) return {};
    if (entry->second.isArray()) return entry->second.asArray();
    return {entry->second};
}

std::shared_ptr<const platform::Dictionary> VncKeyboardMapping::_dictForLocale(
    const std::string& locale, const std::string& platform) {
    const std::string key = locale + "-" + platform;
    // The lock stays held while the tables are read, so threads asking for the same pair load it
    // once. Entries are not replaced: a pair keeps the tables found at its first lookup. The
    // locale is not normalised for the key, so "de-DE" and "de_DE" get an entry each.
    std::lock_guard lock(mutex_);
    if (auto cached = cachedMappings_.find(key); cached != cachedMappings_.end())
        return cached->second;
    auto table = std::make_shared<const platform::Dictionary>(_loadLocaleDict(locale, platform));
    cachedMappings_.emplace(key, table);
    return table;
}

platform::Dictionary VncKeyboardMapping::_loadLocaleDict(const std::string& locale,
                                                         const std::string& platform) const {
    // For "de_DE.UTF-8" on "mac", identifier is "de_DE" and language "de", so the layers over
    // en_US are shared, numpad, base_mac, de, de_DE and de_DE_mac. Without a '_' both are equal,
    // and merging the same table twice changes nothing.
    const std::string identifier = tableIdentifier(locale).substr(0, 5);
    const std::string language = identifier.substr(0, identifier.find('_'));
    platform::Dictionary merged = _loadPlist("en_US");
    for (const std::string& name :
         {std::string("shared"), std::string("numpad"), "base_" + platform, language, identifier,
          identifier + "_" + platform}) {
        // A later layer overwrites character by character; what it lacks keeps its earlier value.
        // For the locale en_US, that table comes round again here and so wins over shared and
        // numpad.
        for (auto& [character, value] : _loadPlist(name)) merged[character] = std::move(value);
    }
    return merged;
}

platform::Dictionary VncKeyboardMapping::_loadPlist(const std::string& name) const {
    // A refused name counts as an empty layer, so an odd locale or platform loses only the tables
    // named after it.
    if (!isSafeTableName(name)) return {};
    const std::string file = name + kTableExtension;
    const std::string override = plistLibraryPath() + "/" + file;
    if (isFile(override)) {
        platform::Dictionary table = readTable(override);
        if (!table.empty()) return table;
        // A damaged override must not take the shipped table away.
    }
    if (!plistPath_) return {};
    return readTable(*plistPath_ + "/" + file);
}

// Remote tables -----------------------------------------------------------------------------

bool VncKeyboardMapping::isAcceptableTableFileName(const std::string& name) {
    // sizeof counts the terminating zero, hence 6 for ".plist". A bare ".plist" is refused, and
    // the longest name accepted has 64 + 6 = 70 characters.
    const size_t extension = sizeof kTableExtension - 1;
    if (name.size() <= extension || name.size() > kMaxTableNameLength + extension) return false;
    if (name.compare(name.size() - extension, extension, kTableExtension) != 0) return false;
    if (name.front() == '.') return false;
    for (char c : name)
        if (!isNameCharacter(c) && c != '-' && c != '.') return false;
    return true;
}

std::optional<std::string> VncKeyboardMapping::remoteRepositoryURL() const {
    const platform::Value info = infoDictionary();
    const platform::Value& address = info[kVelmoraKeyboardBundleRemoteRepositoryURL];
    if (!address.isString()) return std::nullopt;
    // The address is used both as base + ".php" and as base + "/" + name; a slash left at the end
    // would spoil the first and be doubled in the second.
    std::string base = trimmedOfSlashes(address.asString());
    if (base.empty()) return std::nullopt;
    return base;
}

platform::Array VncKeyboardMapping::remotePlistCatalogOnServer() const {
    std::lock_guard lock(mutex_);
    return remotePlistCatalogOnServer_;
}

void VncKeyboardMapping::fetchRemotePlistCatalogOnServer() {
    auto base = remoteRepositoryURL();
    if (!base) return;
    // The captured shared_ptr keeps the mapping alive until the background work is done.
    platform::DispatchQueue::global()->async([self = shared_from_this(), base = *base] {
        auto bytes = VncHttpGet(base + ".php", kMaxDownloadSize);
        if (!bytes) {
            VncLog(6, "Keyboard catalogue %s.php could not be fetched", base.c_str());
            return;
        }
        platform::Value catalog = platform::Value::fromPlistData(*bytes);
        if (!catalog.isArray()) {
            VncLog(4, "Keyboard catalogue %s.php is not a list", base.c_str());
            return;
        }
        {
            // The catalogue must be stored before the downloads start, since fetchPlistOnServer
            // accepts only listed names. The lock must be released by then: that method takes it
            // again through remotePlistCatalogOnServer(), and the mutex is not recursive.
            std::lock_guard lock(self->mutex_);
            self->remotePlistCatalogOnServer_ = catalog.asArray();
        }
        if (!catalog.asArray().empty()) self->fetchUpdatedPlistOnServer(catalog.asArray());
    });
}

void VncKeyboardMapping::fetchUpdatedPlistOnServer(const platform::Array& catalog) {
    for (const platform::Value& entry : catalog) {
        const platform::Value& name = entry["plist"];
        if (!name.isString()) continue;
        if (!isAcceptableTableFileName(name.asString())) {
            VncLog(4, "Keyboard catalogue entry refused: %s", name.asString().c_str());
            continue;
        }
        std::string local = plistLibraryPath() + "/" + name.asString();
        // The override's date counts first, as it is the copy that _loadPlist prefers.
        if (!isFile(local) && plistPath_) local = *plistPath_ + "/" + name.asString();
        if (!isFile(local)) {
            fetchPlistOnServer(name.asString());
            continue;
        }
        const platform::Value& modified = entry["modified"];
        auto localDate = platform::fileModificationTime(local);
        // Only a strictly older local file is fetched again; if either date is missing, the file
        // stays.
        if (modified.isDate() && localDate &&
            platform::Date::fromSystemClock(*localDate) < modified.asDate())
            fetchPlistOnServer(name.asString());
    }
}

void VncKeyboardMapping::fetchPlistOnServer(const std::string& name) {
    if (!isAcceptableTableFileName(name)) return;
    auto base = remoteRepositoryURL();
    if (!base) return;
    bool listed = false;
    for (const platform::Value& entry : remotePlistCatalogOnServer()) {
        const platform::Value& plist = entry["plist"];
        if (plist.isString() && plist.asString() == name) listed = true;
    }
    if (!listed) return;
    const std::string folder = plistLibraryPath();
    const std::string destination = folder + "/" + name;
    auto bytes = VncHttpGet(*base + "/" + name, kMaxDownloadSize);
    if (!bytes) return;
    // A broken download must not replace a table that works.
    if (!platform::Value::fromPlistData(*bytes).isDictionary()) {
        VncLog(4, "Keyboard table %s from the catalogue is not a table", name.c_str());
        return;
    }
    // The folder is made only once a valid table has arrived, and a failure to make it skips the
    // write.
    if (!makeFolders(folder) || !platform::writeFileAtomically(destination, *bytes).ok())
        VncLog(4, "Could not update %s", destination.c_str());
}

}  // namespace velmora
