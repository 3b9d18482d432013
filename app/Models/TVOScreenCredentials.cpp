// A screen's secrets as keyring items: the VNC password, the SSH password and the SSH
// private key, and the move of items that earlier versions wrote under other names.
#include "app/Keychain/TVOKeychainStore.h"
#include "app/Models/TVOScreen.h"
#include "logging/TLLog.h"

using platform::Error;
using platform::Value;

namespace {

// Builds keyring item names from a screen's settings and reads, writes and deletes the secrets
// stored under them. Each accessor pairs a service name from one of the identifier methods with an
// account from accountText and hands both to the static functions, which open a store for that
// service. Names are worked out from the settings at each call, so a changed host, user or port
// makes the accessors look at other items. migratePasswords goes through the same functions to
// bring older items under the current names.
constexpr char kOldService[] = "com.brevant.tevalo";
constexpr char kSshKeyIdentifier[] = "sshKeyMac";

// How "%@" shows a settings value inside an item name.
std::string formatObject(const Value* value) {
    // A missing setting still yields a name: without a username, host "mini" and port 5900 give
    // "(null)@mini.vnc:5900".
    if (!value) return "(null)";
    if (value->isString() || value->isNumber()) return value->stringValue();
    return value->description();
}

// Synchronizing is switched off before the store is handed out, so reads, writes and deletions
// here all run with the same setting.
std::shared_ptr<TVOKeychainStore> storeFor(const std::string& service) {
    std::shared_ptr<TVOKeychainStore> store = TVOKeychainStore::keyChainStoreWithService(service);
    store->setSynchronizable(false);
    return store;
}

void logReadFailure(const char* format, const Error& error) {
    // An empty error means that there simply is no item, which is normal and not logged.
    if (!error.isEmpty()) TLLog(format, error.description().c_str());
}

}  // namespace

// Nothing here is what keeps a screen without the setting away from the keyring, since the static
// functions return early without an account. An empty string still counts as an account.
std::optional<std::string> TVOScreen::accountText(std::string_view key) const {
    const Value* account = value(key);
    if (!account || !(account->isString() || account->isNumber())) return std::nullopt;
    return account->stringValue();
}

// Item names

std::string TVOScreen::vncIdentifier() const {
    const Value* port = value("port");
    return formatObject(value("username")) + "@" + formatObject(value("hostname")) +
           ".vnc:" + std::to_string(port ? port->intValue() : 0);
}

std::string TVOScreen::sshIdentifier() const {
    const Value* port = value("sshPort");
    return formatObject(value("sshUsername")) + "@" + formatObject(value("hostname")) +
           ".ssh:" + std::to_string(port ? port->intValue() : 0);
}

std::string TVOScreen::legacySshIdentifier() const {
    const Value* port = value("port");
    return formatObject(value("username")) + "@" + formatObject(value("hostname")) +
           ".ssh:" + std::to_string(port ? port->intValue() : 0);
}

// The same service name serves all screens and the account, "uniqueID", tells their keys apart. A
// new host name or port therefore leaves the key reachable.
std::string TVOScreen::sshKeyIdentifier() const {
    return kSshKeyIdentifier;
}

// Keyring access

std::optional<std::string> TVOScreen::passwordForService(const std::optional<std::string>& service,
                                                         const std::optional<std::string>& account,
                                                         Error* error) {
    if (!service || !account) return std::nullopt;
    return storeFor(*service)->stringForKey(*account, error);
}

bool TVOScreen::deletePasswordForService(const std::optional<std::string>& service,
                                         const std::optional<std::string>& account, Error* error) {
    if (!service || !account) return false;
    return storeFor(*service)->removeItemForKey(*account, error);
}

bool TVOScreen::setPassword(const std::optional<std::string>& password,
                            const std::optional<std::string>& service,
                            const std::optional<std::string>& account, Error* error) {
    if (!service || !account) return false;
    std::shared_ptr<TVOKeychainStore> store = storeFor(*service);
    // Read without an error argument: a failed read looks like a missing item, and the write is
    // still tried.
    const std::optional<std::string> current = store->stringForKey(*account);
    if (password && current == password) return false;
    // Replaced in place: deleting first would lose the stored password whenever the
    // write then fails.
    if (password)
        store->setString(password, *account, {}, error);
    else
        store->removeItemForKey(*account, error);
    // The result comes from reading the item back, not from what the write call returned.
    const std::optional<std::string> stored = store->stringForKey(*account);
    return password && stored == password;
}

std::optional<std::string> TVOScreen::password() const {
    Error error;
    std::optional<std::string> text =
        passwordForService(vncIdentifier(), accountText("username"), &error);
    if (!text) logReadFailure("password password error: %@", error);
    return text;
}

void TVOScreen::setPassword(const std::optional<std::string>& password) {
    if (password)
        setPassword(password, vncIdentifier(), accountText("username"));
    else
        deletePasswordForService(vncIdentifier(), accountText("username"));
}

std::optional<std::string> TVOScreen::sshPassword() const {
    Error error;
    std::optional<std::string> text =
        passwordForService(sshIdentifier(), accountText("sshUsername"), &error);
    if (!text) logReadFailure("sshPassword password error: %@", error);
    return text;
}

void TVOScreen::setSshPassword(const std::optional<std::string>& password) {
    if (password && !password->empty())
        setPassword(password, sshIdentifier(), accountText("sshUsername"));
    else
        deletePasswordForService(sshIdentifier(), accountText("sshUsername"));
}

std::optional<std::string> TVOScreen::sshKey() const {
    Error error;
    std::optional<std::string> text =
        passwordForService(sshKeyIdentifier(), accountText("uniqueID"), &error);
    if (!text) logReadFailure("sshKey password error: %@", error);
    return text;
}

void TVOScreen::setSshKey(const std::optional<std::string>& key) {
    if (key && !key->empty())
        setPassword(key, sshKeyIdentifier(), accountText("uniqueID"));
    else
        deletePasswordForService(sshKeyIdentifier(), accountText("uniqueID"));
}

// Migration. An old item is deleted only once its text is readable under the new name:
// a failed write, or old and new names that are the same item, must not lose the only copy.
void TVOScreen::migratePasswords() {
    const std::optional<std::string> sshUsername = accountText("sshUsername");
    const std::string sshName = sshIdentifier();
    const std::string legacyName = legacySshIdentifier();
    // With equal users and equal ports both names mean one item, and there is nothing to move.
    if (legacyName != sshName) {
        if (auto legacy = passwordForService(legacyName, sshUsername)) {
            // Replaces a different text already stored under the current name, unlike the two
            // moves below, which need that name to be vacant.
            setPassword(legacy, sshName, sshUsername);
            // The return value of setPassword could not decide this, as it is also false when the
            // same text was already there.
            if (passwordForService(sshName, sshUsername) == legacy)
                deletePasswordForService(legacyName, sshUsername);
        }
    }

    const std::string vncName = vncIdentifier();
    const std::optional<std::string> username = accountText("username");
    Error ignored;
    const std::optional<std::string> vncPassword = passwordForService(vncName, username, &ignored);
    const std::optional<std::string> oldVnc = passwordForService(kOldService, vncName, &ignored);
    if (!vncPassword && oldVnc) {
        setPassword(oldVnc);
        // Without a username setPassword stores nothing and this read gives nothing, so the old
        // item stays.
        if (passwordForService(vncName, username) == oldVnc)
            deletePasswordForService(kOldService, vncName);
    }

    // Read only after the legacy step above, so a password moved there takes precedence over the
    // older item.
    const std::optional<std::string> sshPasswordNow =
        passwordForService(sshName, sshUsername, &ignored);
    const std::optional<std::string> oldSsh = passwordForService(kOldService, sshName, &ignored);
    if (!sshPasswordNow && oldSsh) {
        // An empty old text is not stored by setSshPassword, so the comparison below fails and the
        // old item is kept.
        setSshPassword(oldSsh);
        if (passwordForService(sshName, sshUsername) == oldSsh)
            deletePasswordForService(kOldService, sshName);
    }
}
