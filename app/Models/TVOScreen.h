// One remote computer the user can connect to: a saved entry, a computer found on the
// network or in the cloud account, or one named in a URL. Its whole persisted state is one
// settings dictionary of property-list values under fixed keys ("hostname", "port", …);
// everything else is derived from it or kept outside it: passwords and the SSH key in the
// keyring, the screenshot as a PNG file, the connected flag in memory.
//
// Values are read by Foundation's rules: "port" may be the text "5901" and reads as 5901,
// a value of the wrong type reads as 0 or nothing, never as a crash.
//
// Main thread only. Screens are shared (std::shared_ptr); two screen objects stand for the
// same saved screen when their "uniqueID" values are equal.
#pragma once

#include <QImage>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Models/TVONetService.h"
#include "app/Models/TVOScreenTypes.h"
#include "platform/notifications/Observable.h"
#include "platform/values/Error.h"
#include "platform/values/Value.h"

class TVOScreen;
using TVOScreenList = std::vector<std::shared_ptr<TVOScreen>>;

class TVOScreen {
  public:
    // Construction (each returns a new screen).

    // initWithDictionary: with defaultSettings().
    static std::shared_ptr<TVOScreen> newScreen();
    // The settings of a new screen (18 entries) with a fresh "uniqueID".
    static platform::Dictionary defaultSettings();
    // A new random UUID, upper-case, 36 characters.
    static std::string newUUID();
    // A copy of `dictionary` with the missing values filled in.
    static std::shared_ptr<TVOScreen> initWithDictionary(const platform::Dictionary& dictionary);
    static std::shared_ptr<TVOScreen> screenWithInfo(const platform::Dictionary& info) {
        return initWithDictionary(info);
    }
    // A computer found on the local network.
    static std::shared_ptr<TVOScreen> initWithService(const TVONetService& service);
    // A "vnc://[user@]host[:port][?key=value&…]" or "ssh://…" URL; nothing for another
    // scheme or a text that does not split that way. Percent escapes are not decoded.
    static std::shared_ptr<TVOScreen> screenFromURL(std::string_view url);
    // The default settings merged with a cloud entry (updateWithTevaloConnectInfo).
    static std::shared_ptr<TVOScreen> initWithTevaloConnectInfo(const platform::Dictionary& info);

    // Both copy the settings and the advanced settings; not the screenshot cache nor the
    // connected flag; no fill.
    std::shared_ptr<TVOScreen> copy() const;
    std::shared_ptr<TVOScreen> mutableCopy() const { return copy(); }
    // A copy with a new "uniqueID", named "<name> Copy".
    std::shared_ptr<TVOScreen> duplicatedScreen() const;
    // A copy of `screen` with a new "uniqueID" and the same name.
    static std::shared_ptr<TVOScreen> duplicate(const TVOScreen& screen);

    TVOScreen(const TVOScreen&) = delete;
    TVOScreen& operator=(const TVOScreen&) = delete;

    // Settings. Other code may change the dictionary in place; nothing is saved until the
    // store commits.
    platform::Dictionary& settings() { return settings_; }
    const platform::Dictionary& settings() const { return settings_; }
    // Nothing happens when `settings` equals the current dictionary; otherwise it replaces
    // it, and the first replacement in the screen's life moves keyring items of earlier
    // versions (migratePasswords).
    void setSettings(platform::Dictionary settings);
    // Kept in memory only; copies carry it.
    platform::Dictionary& advancedSettings() { return advancedSettings_; }
    const platform::Dictionary& advancedSettings() const { return advancedSettings_; }
    void setAdvancedSettings(platform::Dictionary settings) {
        advancedSettings_ = std::move(settings);
    }

    // Fills missing values ("port" 5900, "sshPort" 22, …) and corrects "authType" 1 on a
    // server that is not a Mac.
    void setDefaultValuesIfNeeded();
    // Merges a cloud entry. "lastMacAddress", a false "wantsSSHTunnel", the screen's own
    // identity ("uniqueID", "tempPassword", "createdFromURLSchemeKey") and values of a type
    // the key never holds are not taken. When the keyring names change, the passwords read
    // before are stored under the new names.
    void updateWithTevaloConnectInfo(const platform::Dictionary& info);

    // Derived values.
    // "name" as text: a number's decimal text, a non-empty string; else nothing.
    std::optional<std::string> name() const;
    // Stores the text unchanged; nothing removes the key.
    void setName(const std::optional<std::string>& name);
    std::optional<std::string> username() const;
    // Nothing or empty stores "".
    void setUsername(const std::optional<std::string>& username);
    std::optional<std::string> uniqueIdentifier() const;
    bool isMacintosh() const;
    std::optional<std::string> operatingSystem() const;
    // "sshHost" is empty or equals "hostname".
    bool hostnamesAreEqual() const;
    // "sshUsername" is empty or equals "username".
    bool usernamesAreEqual() const;
    // "lastKeyboardLocale" as stored (null when absent).
    platform::Value remoteLastKeyboardLocale() const;
    // "hotKeys" parsed as a JSON object or array; null when absent or not JSON.
    platform::Value remoteHotKeysMapping() const;

    bool isConnected() const { return connected_.get(); }
    void setConnected(bool connected) { connected_.set(connected); }
    // Observers hear every change of the connected flag.
    platform::Observable<bool>& connectedProperty() { return connected_; }

    // The settings dictionary's description.
    std::string description() const;

    // Store hooks. Before the screen leaves the store: deletes its screenshot and its SSH
    // key (the passwords stay).
    void cleanUpForDeletion();
    // After each write of the list: deletes the screenshot unless "captureScreenshot" is set.
    void didSave();

    // Credentials in the keyring. Items are generic passwords named by the identifiers
    // below; a missing "username"/"sshUsername"/"uniqueID" means no keyring access at all.

    // The VNC password, or nothing (a read failure is logged).
    std::optional<std::string> password() const;
    // Nothing deletes the item; any text, the empty one too, is stored.
    void setPassword(const std::optional<std::string>& password);
    std::optional<std::string> sshPassword() const;
    // Nothing or empty deletes the item.
    void setSshPassword(const std::optional<std::string>& password);
    std::optional<std::string> sshKey() const;
    // Nothing or empty deletes the item.
    void setSshKey(const std::optional<std::string>& key);

    // "<username>@<hostname>.vnc:<port>".
    std::string vncIdentifier() const;
    // "<sshUsername>@<hostname>.ssh:<sshPort>" (the VNC host, not "sshHost").
    std::string sshIdentifier() const;
    // "<username>@<hostname>.ssh:<port>", the SSH item name of earlier versions.
    std::string legacySshIdentifier() const;
    // "sshKeyMac".
    std::string sshKeyIdentifier() const;
    // Moves keyring items of earlier versions to the current names (once per screen).
    void migratePasswords();

    // Nothing (without touching the keyring) when service or account is missing; no
    // item gives nothing and no error; a keyring failure gives nothing and the error.
    static std::optional<std::string> passwordForService(const std::optional<std::string>& service,
                                                         const std::optional<std::string>& account,
                                                         platform::Error* error = nullptr);
    // True when the item is gone or never was.
    static bool deletePasswordForService(const std::optional<std::string>& service,
                                         const std::optional<std::string>& account,
                                         platform::Error* error = nullptr);
    // Stores `password` in place (nothing deletes it); false when nothing was written (the
    // text was already stored) or the keyring failed.
    static bool setPassword(const std::optional<std::string>& password,
                            const std::optional<std::string>& service,
                            const std::optional<std::string>& account,
                            platform::Error* error = nullptr);

    // Screenshots: "<uniqueID><suffix>.png" in the screenshot folder.

    // $XDG_CACHE_HOME/com.brevant.tevalo/Screenshots, worked out (and created) once per
    // process.
    static std::string screenshotDirectory();
    // Nothing when "uniqueID" is not a plain file name (empty, "/", NUL, "." or "..").
    std::optional<std::string> screenshotFilePathWithSuffix(const std::string& suffix) const;
    std::optional<std::string> screenshotFilePath() const {
        return screenshotFilePathWithSuffix("");
    }
    // The cached or stored image, else a newly drawn placeholder; never null.
    QImage screenshot();
    // Writes the PNG file (nothing: removes it) and caches the image.
    void setScreenshot(const std::optional<QImage>& image);
    bool hasScreenshot() const { return screenshot_.has_value(); }
    // 500 × 312: a blue gradient with the server kind's image ("default-osx",
    // "default-linux", "default-windows"); other kinds get the gradient alone.
    static QImage defaultScreenshotForOSType(int64_t serverType);

    // Label tables (localised texts).
    static std::optional<std::string> OSNameFromValue(int64_t value);
    static std::optional<std::string> authTypeFromValue(int64_t value);
    static std::optional<std::string> onDisconnectActionNameFromValue(int64_t value);
    static std::string colorDepthFromValue(int64_t value);
    static std::string twoFingersTapFromValue(int64_t value);
    // Choices {"name": label, "value": integer}: a Mac offers its user login only, other
    // servers the VNC password and none.
    static platform::Array authenticationTypesForOperatingSystem(int64_t serverType);
    static platform::Array authenticationTypes();

  private:
    TVOScreen() = default;

    const platform::Value* value(std::string_view key) const;
    // A settings value as keyring account text: strings and numbers; else nothing.
    std::optional<std::string> accountText(std::string_view key) const;

    platform::Dictionary settings_;
    bool hasSettings_ = false;  // no dictionary yet: the first one always replaces it
    bool migrated_ = false;
    platform::Dictionary advancedSettings_;
    std::optional<QImage> screenshot_;
    platform::Observable<bool> connected_{false};
};
