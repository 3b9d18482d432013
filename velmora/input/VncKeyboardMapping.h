// Which keysyms to press, in which order, to type a character on a remote computer with a
// given keyboard locale, for a server of a given platform. The answers come from
// property-list tables, layered from general to specific and merged once per locale and
// platform:
//   en_US, shared, numpad, base_<platform>, <language>, <ll_CC>, <ll_CC>_<platform>
// A table maps a character (or a key name) to a keysym (number), to a character that is
// looked up again (string), or to a key sequence (array of those, nested arrays allowed).
//
// The tables are read from the per-user override folder ($XDG_DATA_HOME/VncKeyboards) when
// a file of that name is there, else from the shipped folder. Only when no shipped folder
// exists, and the library's information dictionary names a repository address, are tables
// fetched from that address's catalogue in the background.
//
// Thread-safe: lookups may come from several threads at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/values/Value.h"

namespace velmora {

inline constexpr char kVncKeyboardMappingPlatformMac[] = "mac";
inline constexpr char kVncKeyboardMappingPlatformWindows[] = "win";
// The information-dictionary key of the remote repository's address.
inline constexpr char kVelmoraKeyboardBundleRemoteRepositoryURL[] =
    "VelmoraKeyboardBundleRemoteRepositoryURL";

class VncKeyboardMapping : public std::enable_shared_from_this<VncKeyboardMapping> {
  public:
    static constexpr char kBundleName[] = "VncKeyboards";
    // Largest table or catalogue downloaded.
    static constexpr size_t kMaxDownloadSize = 4 << 20;

    // The shipped tables in `plistPath`; with none, starts fetching the remote catalogue.
    static std::shared_ptr<VncKeyboardMapping> create(std::optional<std::string> plistPath);
    // "VncKeyboards" in the resource folder, when that folder exists.
    static std::optional<std::string> shippedPlistPath();
    // The library's information dictionary ("Info.plist" in the resource folder).
    static platform::Value infoDictionary();

    // The table value for `character`: an array as it is, any other value as a one-element
    // array, an empty array when no table has the character. `locale` is an identifier
    // such as "de_DE" (a POSIX suffix like ".UTF-8" is ignored); `platform` is "mac" or
    // "win".
    platform::Array keySequenceForCharacter(const std::string& character, const std::string& locale,
                                            const std::string& platform);

    const std::optional<std::string>& plistPath() const { return plistPath_; }
    // The per-user override folder.
    std::string plistLibraryPath() const;

    // Remote tables (used only without shipped tables).
    void fetchRemotePlistCatalogOnServer();
    void fetchUpdatedPlistOnServer(const platform::Array& catalog);
    void fetchPlistOnServer(const std::string& name);
    platform::Array remotePlistCatalogOnServer() const;
    // Whether a catalogue entry's "plist" is a plain table file name ("de.plist"): no
    // folder, no leading dot, nothing but letters, digits, '_', '-' and '.'.
    static bool isAcceptableTableFileName(const std::string& name);

  private:
    explicit VncKeyboardMapping(std::optional<std::string> plistPath);

    std::shared_ptr<const platform::Dictionary> _dictForLocale(const std::string& locale,
                                                               const std::string& platform);
    platform::Dictionary _loadLocaleDict(const std::string& locale,
                                         const std::string& platform) const;
    platform::Dictionary _loadPlist(const std::string& name) const;
    std::optional<std::string> remoteRepositoryURL() const;

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const platform::Dictionary>> cachedMappings_;
    const std::optional<std::string> plistPath_;
    platform::Array remotePlistCatalogOnServer_;
};

}  // namespace velmora
