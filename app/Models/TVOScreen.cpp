// The settings dictionary: construction, the fill of missing values, the merge with a
// cloud entry, copies and the derived accessors.
#include "app/Models/TVOScreen.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <cmath>

using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

// What a cloud entry may put under a key the screen knows.
enum class Plausible { Text, TextOrNumber, Scalar, Never };

// Decides which kind of value a cloud entry may supply for `key`. The map views string literals,
// so its keys stay valid for the life of the process.
Plausible plausibleKind(std::string_view key) {
    static const std::map<std::string_view, Plausible> kinds = {
        {"hostname", Plausible::Text},
        {"username", Plausible::Text},
        {"sshUsername", Plausible::Text},
        {"sshHost", Plausible::Text},
        {"lastKeyboardLocale", Plausible::Text},
        {"hotKeys", Plausible::Text},
        {"UUID", Plausible::Text},
        {"remoteHostname", Plausible::Text},
        {"name", Plausible::TextOrNumber},
        // Integers and booleans: numbers, or text that reads as one.
        {"port", Plausible::Scalar},
        {"sshPort", Plausible::Scalar},
        {"remotePort", Plausible::Scalar},
        {"serverType", Plausible::Scalar},
        {"authType", Plausible::Scalar},
        {"colorDepth", Plausible::Scalar},
        {"lastDisplayID", Plausible::Scalar},
        {"onDisconnectAction", Plausible::Scalar},
        {"use_middle_click_for_right_click", Plausible::Scalar},
        {"wantsSSHTunnel", Plausible::Scalar},
        {"captureScreenshot", Plausible::Scalar},
        {"rememberSelectedDisplay", Plausible::Scalar},
        {"showLocalCursor", Plausible::Scalar},
        {"enableSSHWhenLocal", Plausible::Scalar},
        {"startInObserveMode", Plausible::Scalar},
        {"use_remote_cursor", Plausible::Scalar},
        {"disableSSHWhenLocal", Plausible::Scalar},
        // The screen's own identity and secrets never come from the cloud.
        {"uniqueID", Plausible::Never},
        {"tempPassword", Plausible::Never},
        {"createdFromURLSchemeKey", Plausible::Never},
        {"lastMacAddress", Plausible::Never},
    };
    auto it = kinds.find(key);
    // An unlisted key gets the same kind as "name"; isPlausible tells the two apart by the key
    // itself.
    return it == kinds.end() ? Plausible::TextOrNumber : it->second;
}

// Gatekeeper for updateWithTevaloConnectInfo: an entry refused here leaves the screen's present
// value in place. Null is refused for any key, so the cloud cannot blank a setting that way.
bool isPlausible(std::string_view key, const Value& value) {
    if (value.isNull()) return false;
    switch (plausibleKind(key)) {
        case Plausible::Text:
            return value.isString();
        case Plausible::Scalar:
            return value.isNumber() || value.isString();
        case Plausible::Never:
            return false;
        case Plausible::TextOrNumber:
            // Keys the screen does not know are kept as they come (any property list).
            return key == "name" ? (value.isString() || value.isNumber()) : value.isPropertyList();
    }
    return false;
}

// Converts recursively, so nested arrays and objects keep their shape.
Value fromJson(const QJsonValue& json) {
    switch (json.type()) {
        case QJsonValue::Bool:
            return json.toBool();
        case QJsonValue::Double: {
            const double number = json.toDouble();
            // JSON has a single number type, so whole numbers are turned back into integers: 5.0
            // becomes 5 while 1.5 stays a double. The bound lies just under 2^53, up to which a
            // double holds each integer exactly.
            if (std::floor(number) == number && std::fabs(number) < 9.0e15)
                return static_cast<int64_t>(number);
            return number;
        }
        case QJsonValue::String:
            return json.toString().toStdString();
        case QJsonValue::Array: {
            Array items;
            for (const QJsonValue& item : json.toArray()) items.push_back(fromJson(item));
            return items;
        }
        case QJsonValue::Object: {
            Dictionary entries;
            const QJsonObject object = json.toObject();
            for (auto it = object.begin(); it != object.end(); ++it)
                entries[it.key().toStdString()] = fromJson(it.value());
            return entries;
        }
        default:
            // JSON null and undefined become an empty Value.
            return {};
    }
}

}  // namespace

// Construction

std::string TVOScreen::newUUID() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

// Each call makes a new uniqueID, so two screens built from separate calls do not share an
// identity. The ports are not listed; setDefaultValuesIfNeeded fills them in.
Dictionary TVOScreen::defaultSettings() {
    return Dictionary{
        {"uniqueID", newUUID()},
        {"name", ""},
        {"hostname", ""},
        {"serverType", kTVOServerTypeMacintosh},
        {"wantsSSHTunnel", false},
        {"username", ""},
        {"sshUsername", ""},
        {"sshHost", ""},
        {"authType", kTVOAuthTypeMacUser},
        {"captureScreenshot", true},
        {"colorDepth", kTVOColorDepthThousands},
        {"rememberSelectedDisplay", true},
        {"use_middle_click_for_right_click", kTVOTwoFingersTapRightClick},
        {"showLocalCursor", true},
        {"enableSSHWhenLocal", true},
        {"startInObserveMode", false},
        {"use_remote_cursor", false},
        {"disableSSHWhenLocal", false},
    };
}

std::shared_ptr<TVOScreen> TVOScreen::newScreen() {
    return initWithDictionary(defaultSettings());
}

// Settings go in before the defaults, because the fill looks at what is already there and adds or
// adjusts only what it must.
std::shared_ptr<TVOScreen> TVOScreen::initWithDictionary(const Dictionary& dictionary) {
    std::shared_ptr<TVOScreen> screen(new TVOScreen);
    screen->setSettings(dictionary);
    screen->setDefaultValuesIfNeeded();
    return screen;
}

// The cloud entry is laid over a full set of defaults. Its own uniqueID is refused by isPlausible,
// so the screen keeps the newly made one.
std::shared_ptr<TVOScreen> TVOScreen::initWithTevaloConnectInfo(const Dictionary& info) {
    std::shared_ptr<TVOScreen> screen(new TVOScreen);
    screen->setSettings(defaultSettings());
    screen->updateWithTevaloConnectInfo(info);
    return screen;
}

// Keeps the uniqueID, so the result stands for the same screen; duplicatedScreen and duplicate
// replace it afterwards.
std::shared_ptr<TVOScreen> TVOScreen::copy() const {
    std::shared_ptr<TVOScreen> screen(new TVOScreen);
    screen->setSettings(settings_);
    screen->advancedSettings_ = advancedSettings_;
    return screen;
}

// The duplicate as a user would see it, with " Copy" added to the name; duplicate() differs in
// leaving the name as it is.
std::shared_ptr<TVOScreen> TVOScreen::duplicatedScreen() const {
    std::shared_ptr<TVOScreen> screen = copy();
    screen->settings_["uniqueID"] = newUUID();
    // A screen without a name is called after its host.
    std::string base = name().value_or(value("hostname") ? (*value("hostname")).stringValue() : "");
    // A screen named "Desk" gives "Desk Copy"; with neither a name nor a host the result is just
    // "Copy".
    screen->settings_["name"] = base.empty() ? std::string("Copy") : base + " Copy";
    return screen;
}

std::shared_ptr<TVOScreen> TVOScreen::duplicate(const TVOScreen& screen) {
    std::shared_ptr<TVOScreen> copy = screen.copy();
    copy->settings_["uniqueID"] = newUUID();
    return copy;
}

// Settings

void TVOScreen::setSettings(Dictionary settings) {
    // `hasSettings_` lets the first call through even when the given dictionary equals the initial
    // one, so the migration below still gets its turn.
    if (hasSettings_ && settings == settings_) return;
    settings_ = std::move(settings);
    hasSettings_ = true;
    if (!migrated_) {
        // Set before the call, so that a setSettings reached from within the migration would not
        // start it again.
        migrated_ = true;
        migratePasswords();
    }
}

// Null when the key is absent. The pointer leads into `settings_`, so use it before the entry is
// removed or the dictionary replaced.
const Value* TVOScreen::value(std::string_view key) const {
    auto it = settings_.find(key);
    return it == settings_.end() ? nullptr : &it->second;
}

// Fills gaps in `settings_` directly, without going through setSettings. Running it again on
// filled settings changes nothing, which lets both construction and the cloud merge call it.
void TVOScreen::setDefaultValuesIfNeeded() {
    // A missing key reads as 0, so the port checks below treat "absent" and "0" alike.
    auto intOf = [&](std::string_view key) { return value(key) ? value(key)->intValue() : 0; };
    auto missing = [&](std::string_view key) { return value(key) == nullptr; };
    // Inverse of a key of earlier versions when that one is present, else YES.
    auto fromOldInverse = [&](const char* key, const char* oldKey) {
        if (!missing(key)) return;
        // An old use_remote_cursor of true gives showLocalCursor 0, and false gives 1. The old key
        // stays in the dictionary.
        if (const Value* old = value(oldKey))
            settings_[key] = old->boolValue() ? 0 : 1;
        else
            settings_[key] = true;
    };

    if (intOf("port") == 0) settings_["port"] = 5900;
    if (intOf("sshPort") == 0) settings_["sshPort"] = 22;
    if (missing("colorDepth")) settings_["colorDepth"] = kTVOColorDepthThousands;
    if (missing("use_middle_click_for_right_click"))
        settings_["use_middle_click_for_right_click"] = kTVOTwoFingersTapRightClick;
    fromOldInverse("showLocalCursor", "use_remote_cursor");
    fromOldInverse("enableSSHWhenLocal", "disableSSHWhenLocal");
    if (missing("startInObserveMode")) settings_["startInObserveMode"] = false;
    if (missing("rememberSelectedDisplay")) {
        settings_["rememberSelectedDisplay"] = true;
        // The remembered display is reset together with the flag, so a lastDisplayID left without
        // one is not taken up.
        settings_["lastDisplayID"] = 0;
    }
    // Mac user authentication is kept only for a Macintosh server type; with another type it is
    // switched to VNC. This comes out of the final serverType, so it must follow any merge.
    if (intOf("serverType") != kTVOServerTypeMacintosh && intOf("authType") == kTVOAuthTypeMacUser)
        settings_["authType"] = kTVOAuthTypeVnc;
}

// Merges a cloud entry into the settings and moves the passwords along when the identifiers they
// belong to change. The order matters: read the old identifiers and passwords, merge, fill
// defaults, then compare with the new identifiers.
void TVOScreen::updateWithTevaloConnectInfo(const Dictionary& info) {
    const auto nonEmpty = [&](const char* key) {
        return value(key) && !value(key)->stringValue().empty();
    };
    std::optional<std::string> oldVncIdentifier;
    std::optional<std::string> oldSshIdentifier;
    // Left unset when there was no host before, in which case no password is carried over.
    if (nonEmpty("hostname")) oldVncIdentifier = vncIdentifier();
    if (nonEmpty("sshHost")) oldSshIdentifier = sshIdentifier();
    // Read before the merge, while the settings still hold the old host and user values.
    const std::optional<std::string> vncPassword = password();
    const std::optional<std::string> sshPasswordRead = sshPassword();

    Dictionary entry = info;
    entry.erase("lastMacAddress");
    // A false value is dropped from the entry, so the cloud can turn the tunnel on but does not
    // turn off one set on this screen.
    if (auto it = entry.find("wantsSSHTunnel"); it != entry.end() && !it->second.boolValue())
        entry.erase(it);
    for (auto& [key, newValue] : entry)
        if (isPlausible(key, newValue)) settings_[key] = newValue;

    // Before the identifiers are compared, so that they are taken from the completed settings.
    setDefaultValuesIfNeeded();

    // Carry the passwords over to the new names, but only what was actually read: a
    // failed read must not delete what the new name may already hold.
    if (oldVncIdentifier && vncIdentifier() != *oldVncIdentifier && vncPassword)
        setPassword(vncPassword);
    // Needs an earlier SSH host, a changed identifier and a password that is not empty; otherwise
    // nothing is written under the new identifier.
    if (oldSshIdentifier && sshIdentifier() != *oldSshIdentifier && sshPasswordRead &&
        !sshPasswordRead->empty())
        setSshPassword(sshPasswordRead);
}

// Derived values

std::optional<std::string> TVOScreen::name() const {
    const Value* name = value("name");
    if (!name) return std::nullopt;
    if (name->isNumber()) return name->stringValue();
    if (name->isString() && !name->asString().empty()) return name->asString();
    return std::nullopt;
}

// Without a name the key is removed, whereas setUsername stores an empty text in the same case.
void TVOScreen::setName(const std::optional<std::string>& name) {
    if (name)
        settings_["name"] = *name;
    else
        settings_.erase("name");
}

// An empty username comes back as an empty text, not as nothing; only a missing key or a value of
// another kind gives nothing.
std::optional<std::string> TVOScreen::username() const {
    const Value* username = value("username");
    if (!username || !(username->isString() || username->isNumber())) return std::nullopt;
    return username->stringValue();
}

void TVOScreen::setUsername(const std::optional<std::string>& username) {
    settings_["username"] = username.value_or("");
}

std::optional<std::string> TVOScreen::uniqueIdentifier() const {
    const Value* identifier = value("uniqueID");
    if (!identifier || !(identifier->isString() || identifier->isNumber())) return std::nullopt;
    return identifier->stringValue();
}

bool TVOScreen::isMacintosh() const {
    const Value* type = value("serverType");
    return type && type->intValue() == kTVOServerTypeMacintosh;
}

// A missing server type is looked up as 0.
std::optional<std::string> TVOScreen::operatingSystem() const {
    const Value* type = value("serverType");
    return OSNameFromValue(type ? type->intValue() : 0);
}

// An absent or empty SSH host counts as equal, since no separate host was given. A set SSH host
// without any hostname counts as different.
bool TVOScreen::hostnamesAreEqual() const {
    const Value* sshHost = value("sshHost");
    const Value* hostname = value("hostname");
    if (!sshHost || sshHost->stringValue().empty()) return true;
    return hostname && *sshHost == *hostname;
}

// Follows the same rule as hostnamesAreEqual: no SSH username of its own means equal.
bool TVOScreen::usernamesAreEqual() const {
    const Value* sshUsername = value("sshUsername");
    const Value* username = value("username");
    if (!sshUsername || sshUsername->stringValue().empty()) return true;
    return username && *sshUsername == *username;
}

Value TVOScreen::remoteLastKeyboardLocale() const {
    const Value* locale = value("lastKeyboardLocale");
    return locale ? *locale : Value();
}

// The mapping is stored as JSON text within the settings. Anything but a text that parses gives an
// empty Value, so callers need not tell "none" from "unreadable".
Value TVOScreen::remoteHotKeysMapping() const {
    const Value* hotKeys = value("hotKeys");
    if (!hotKeys || !hotKeys->isString()) return {};
    QJsonParseError error{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromStdString(hotKeys->asString()), &error);
    if (error.error != QJsonParseError::NoError) return {};
    // A parsed document has an array or an object at its top, so these two cases cover it.
    return document.isArray() ? fromJson(document.array()) : fromJson(document.object());
}

std::string TVOScreen::description() const {
    return Value(settings_).description();
}

// Store hooks

void TVOScreen::cleanUpForDeletion() {
    setScreenshot(std::nullopt);
    setSshKey(std::nullopt);
}

// A missing captureScreenshot counts as off here, so the screenshot is cleared then too.
void TVOScreen::didSave() {
    const Value* capture = value("captureScreenshot");
    if (!capture || !capture->boolValue()) setScreenshot(std::nullopt);
}
