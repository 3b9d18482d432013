/*
 * Stores secrets in the desktop keyring behind a keychain-style interface. A factory sets a store
 * up for generic items (service, access group) or internet items (server, protocol,
 * authentication); query() turns that setup into the attributes its items must match, and
 * queryForKey() narrows them to one account. Reads, writes and removals pass these to the keyring,
 * and their failures become logged Errors handed out through an optional pointer, while an absent
 * item is no error. Listings fetch raw attributes, which prettify() renames for callers. The
 * static forms set up a store for a single call.
 */
#include "app/Keychain/TVOKeychainStore.h"

#include <QByteArray>
#include <QUrl>

#include "app/Localization/TVOLocalizationBundle.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/TVOMainBundle.h"
#include "logging/TLLog.h"

using platform::Array;
using platform::Data;
using platform::Dictionary;
using platform::Error;
using platform::Value;

namespace {

// Fixed in length, so it does not reveal how long the secret is.
constexpr char kDescriptionMask[] = "********";

// The keychain's protocol and authentication codes, stored as the attribute text.
constexpr const char* kProtocolCodes[] = {
    "ftp",  "ftpa", "http", "irc",  "nntp", "pop3", "smtp", "sox",  "imap", "ldap",
    "atlk", "afp",  "teln", "ssh",  "ftps", "htps", "htpx", "htsx", "ftpx", "smb",
    "rtsp", "rtsx", "daap", "eppc", "ntps", "ldps", "tels", "ircs", "pops"};
// The position carries the meaning, here as in the other two tables: the first entry belongs to
// value 1. Reordering or removing entries would change what later writes store and what queries
// match.
constexpr const char* kAuthenticationCodes[] = {"ntlm", "msna", "dpaa", "rpaa",
                                                "http", "httd", "form", "dflt"};
constexpr const char* kAccessibilityNames[] = {"WhenUnlocked",
                                               "AfterFirstUnlock",
                                               "Always",
                                               "WhenPasscodeSetThisDeviceOnly",
                                               "WhenUnlockedThisDeviceOnly",
                                               "AfterFirstUnlockThisDeviceOnly",
                                               "AlwaysThisDeviceOnly"};

// Reads a table counted from 1: value 3 in kProtocolCodes gives "http". Zero, a negative value or
// one past the end gives null, and callers then leave the attribute out. The test against 1 comes
// first so that a negative value is not cast to a huge size_t.
template <size_t N>
const char* codeFor(const char* const (&codes)[N], int value) {
    return value >= 1 && static_cast<size_t>(value) <= N ? codes[value - 1] : nullptr;
}

std::mutex defaultServiceMutex;
// Empty until the first read or set, which keeps "not chosen yet" apart from a name set to the
// empty text. Guarded by defaultServiceMutex.
std::optional<std::string> defaultServiceValue;

// Builds the error and logs it in one step, so an error is in the log even when the caller passes
// no pointer for it. `security` only selects the wording of the log line.
Error makeError(int64_t code, const std::string& description, bool security) {
    Error error(TVOKeychainStoreErrorDomain, code,
                Dictionary{{"NSLocalizedDescription", description}});
    // Without a Secret Service every screen made fails the same few reads: one line says it.
    static std::mutex mutex;
    // On the heap and not freed, so it can still be used while statics are destroyed at exit.
    static std::string* lastLine = new std::string;
    const std::string line = std::to_string(code) + " " + description;
    {
        std::lock_guard lock(mutex);
        // Drops only an immediate repeat: the errors A, A, B, A log A, B, A. The caller gets its
        // error in either case.
        if (line == *lastLine) return error;
        *lastLine = line;
    }
    // Runs after the lock is released, so logging does not hold up other threads that make errors.
    TLLog(security ? "OSStatus error: [%@] %@" : "error: [%@] %@", std::to_string(code).c_str(),
          description.c_str());
    return error;
}

Error localizedError(int64_t code, const char* text) {
    return makeError(code, TVOMainBundle().localizedString(text), false);
}

// Keeps the keyring's own code; the fixed text steps in only when the keyring gives no message.
Error securityError(const TVOKeyring::Status& status) {
    return makeError(status.code,
                     status.message.empty() ? "Security error has occurred." : status.message,
                     true);
}

void report(Error* out, Error error) {
    if (out) *out = std::move(error);
}

// Gives nullopt for invalid UTF-8 instead of replacing the bad bytes, so callers can tell text
// from binary data. Empty data is valid and gives the empty text.
std::optional<std::string> utf8Text(const Data& data) {
    QByteArray bytes(reinterpret_cast<const char*>(data.data()),
                     static_cast<qsizetype>(data.size()));
    if (!QUtf8StringView(bytes).isValidUtf8()) return std::nullopt;
    return std::string(data.begin(), data.end());
}

Value attributesValue(const TVOKeyring::Item& item, TVOKeychainStoreItemClass itemClass) {
    Dictionary attributes;
    for (const auto& [name, value] : item.attributes) attributes[name] = value;
    // Written after the item's own attributes, so "class", "label" and "data" win over stored
    // attributes of the same name. "data" is present only when the search returned the secret.
    attributes["class"] = itemClass == TVOKeychainStoreItemClassGenericPassword ? "genp" : "inet";
    attributes["label"] = item.label;
    if (item.secret) attributes["data"] = *item.secret;
    return attributes;
}

}  // namespace

// Creation

std::shared_ptr<TVOKeychainStore> TVOKeychainStore::keyChainStore() {
    return keyChainStoreWithService(std::nullopt);
}

std::shared_ptr<TVOKeychainStore> TVOKeychainStore::keyChainStoreWithService(
    const std::optional<std::string>& service, const std::optional<std::string>& accessGroup) {
    std::shared_ptr<TVOKeychainStore> store(new TVOKeychainStore);
    store->itemClass_ = TVOKeychainStoreItemClassGenericPassword;
    // Only a missing service falls back to the default; an empty one is used as given. The name is
    // copied, so a later setDefaultService() does not affect this store.
    store->service_ = service ? *service : defaultService();
    store->accessGroup_ = accessGroup;
    store->keyring_ = TVOKeyring::shared();
    return store;
}

std::shared_ptr<TVOKeychainStore> TVOKeychainStore::keyChainStoreWithServer(
    const std::string& server, TVOKeychainStoreProtocolType protocolType,
    TVOKeychainStoreAuthenticationType authenticationType) {
    std::shared_ptr<TVOKeychainStore> store(new TVOKeychainStore);
    store->itemClass_ = TVOKeychainStoreItemClassInternetPassword;
    // Kept whole: query() splits it as a URL, and setData() uses the full text as the label of a
    // new item.
    store->server_ = server;
    store->protocolType_ = protocolType;
    store->authenticationType_ = authenticationType;
    store->keyring_ = TVOKeyring::shared();
    return store;
}

std::string TVOKeychainStore::defaultService() {
    std::lock_guard lock(defaultServiceMutex);
    // The bundle identifier becomes the default only if setDefaultService() has not been called
    // before the first read.
    if (!defaultServiceValue) defaultServiceValue = kTVOBundleIdentifier;
    return *defaultServiceValue;
}

void TVOKeychainStore::setDefaultService(std::string service) {
    std::lock_guard lock(defaultServiceMutex);
    defaultServiceValue = std::move(service);
}

// Takes the value even when it clashes with a policy; the clash is just logged. setAccessibility()
// makes the same check, so it is noticed whichever setter runs second. What stops a write is the
// policy test in writeAttributes().
void TVOKeychainStore::setSynchronizable(bool synchronizable) {
    synchronizable_ = synchronizable;
    if (authenticationPolicy_ != 0)
        TLLog("%@", "Cannot specify both an authenticationPolicy and a synchronizable");
}

void TVOKeychainStore::setAccessibility(int accessibility, int authenticationPolicy) {
    accessibility_ = accessibility;
    authenticationPolicy_ = authenticationPolicy;
    if (synchronizable_)
        TLLog("%@", "Cannot specify both an authenticationPolicy and a synchronizable");
}

// Queries

TVOKeyring::ItemClass TVOKeychainStore::keyringClass() const {
    return itemClass_ == TVOKeychainStoreItemClassGenericPassword
               ? TVOKeyring::ItemClass::GenericPassword
               : TVOKeyring::ItemClass::InternetPassword;
}

// Matches synchronizable and local items alike: the flag is no part of the query.
TVOKeyring::Attributes TVOKeychainStore::query() const {
    TVOKeyring::Attributes attributes;
    if (itemClass_ == TVOKeychainStoreItemClassGenericPassword) {
        attributes["service"] = service_;
        if (accessGroup_) attributes["accessGroup"] = *accessGroup_;
        return attributes;
    }
    // server_ has to be a URL with a scheme, since QUrl finds no host in a bare name. port() is -1
    // when the URL gives no port, and the attribute is then left out; port 8443 is stored as the
    // text "8443".
    const QUrl url(QString::fromStdString(server_));
    if (!url.host().isEmpty()) attributes["server"] = url.host().toStdString();
    if (url.port() >= 0) attributes["port"] = std::to_string(url.port());
    // A protocol or authentication type outside its table adds no attribute and so does not narrow
    // the match.
    if (const char* code = codeFor(kProtocolCodes, protocolType_)) attributes["protocol"] = code;
    if (const char* code = codeFor(kAuthenticationCodes, authenticationType_))
        attributes["authenticationType"] = code;
    return attributes;
}

// The caller's key is stored as the "account" attribute; prettify() turns it back into "key".
TVOKeyring::Attributes TVOKeychainStore::queryForKey(const std::string& key) const {
    TVOKeyring::Attributes attributes = query();
    attributes["account"] = key;
    return attributes;
}

// Fills in attributes that describe an item but are not part of query(). A write with another
// accessibility or comment therefore still finds the existing item and updates it. False means
// that nothing may be written.
bool TVOKeychainStore::writeAttributes(const WriteAttributes& extra,
                                       TVOKeyring::Attributes& attributes, Error* error) const {
    if (authenticationPolicy_ != 0) {
        // No Secret Service ties an item to an authentication policy; storing the secret
        // without the protection asked for would be worse than not storing it.
        report(error,
               localizedError(TVOKeychainStoreErrorUnexpected, "Unexpected error has occurred."));
        return false;
    }
    if (const char* name = codeFor(kAccessibilityNames, accessibility_))
        attributes["accessibility"] = name;
    // Attributes are text, so the flag is stored as a word, which prettify() turns back into a
    // boolean.
    attributes["synchronizable"] = synchronizable_ ? "true" : "false";
    if (extra.genericAttribute) {
        const auto& bytes = *extra.genericAttribute;
        // The bytes may be anything while an attribute holds text, hence Base64: the bytes 01 02
        // 03 are stored as "AQID".
        attributes["generic"] = QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<qsizetype>(bytes.size()))
                                    .toBase64()
                                    .toStdString();
    }
    if (extra.comment) attributes["comment"] = *extra.comment;
    return true;
}

// Reading

std::optional<Data> TVOKeychainStore::dataForKey(const std::string& key, Error* error) const {
    std::vector<TVOKeyring::Item> found;
    const TVOKeyring::Status status =
        keyring_->search(keyringClass(), queryForKey(key), false, true, found);
    // An absent item returns nullopt and leaves *error untouched; that is how a caller tells it
    // from a failure.
    if (status.code == kTVOKeyringItemNotFound) return std::nullopt;
    if (!status.ok()) {
        report(error, securityError(status));
        return std::nullopt;
    }
    // A search that succeeds without delivering a secret is a failure too, not an absent item.
    if (found.empty() || !found.front().secret) {
        report(error,
               localizedError(TVOKeychainStoreErrorUnexpected, "Unexpected error has occurred."));
        return std::nullopt;
    }
    return found.front().secret;
}

std::optional<std::string> TVOKeychainStore::stringForKey(const std::string& key,
                                                          Error* error) const {
    // A separate error lets this method tell an absent key from a failed read even when the caller
    // passed no pointer.
    Error readError;
    std::optional<Data> data = dataForKey(key, &readError);
    if (!data) {
        if (!readError.isEmpty()) report(error, readError);
        return std::nullopt;
    }
    if (auto text = utf8Text(*data)) return text;
    // The item exists but is not UTF-8; dataForKey() can still read it.
    report(error,
           localizedError(TVOKeychainStoreErrorConversion, "failed to convert data to string"));
    return std::nullopt;
}

// Asks for no secret. Every failure reads as false, not only an absent item, and none is logged
// here.
bool TVOKeychainStore::contains(const std::string& key) const {
    std::vector<TVOKeyring::Item> found;
    return keyring_->search(keyringClass(), queryForKey(key), false, false, found).ok();
}

// Writing

bool TVOKeychainStore::setData(const std::optional<Data>& value, const std::string& key,
                               const WriteAttributes& extra, Error* error) {
    // No value means removal. Empty data is a value and is stored.
    if (!value) return removeItemForKey(key, error);
    std::vector<TVOKeyring::Item> found;
    const TVOKeyring::Attributes match = queryForKey(key);
    const TVOKeyring::Status lookup = keyring_->search(keyringClass(), match, false, false, found);
    // With any other failure it is unknown whether the item exists, so neither an update nor an
    // add would be right.
    if (!lookup.ok() && lookup.code != kTVOKeyringItemNotFound) {
        report(error, securityError(lookup));
        return false;
    }
    TVOKeyring::Attributes attributes;
    // Comes before the first change to the keyring, so a refused write leaves an existing item as
    // it was.
    if (!writeAttributes(extra, attributes, error)) return false;
    TVOKeyring::Status status;
    if (lookup.ok()) {
        // In place: the old secret stays until the new one is written.
        status = keyring_->update(keyringClass(), match, attributes, extra.label, value);
    } else {
        // A new item must carry the attributes it is looked up by, or queryForKey() would not find
        // it again. On an update the match is passed separately.
        for (const auto& [name, text] : match) attributes[name] = text;
        // Without a label of its own, a new item is shown under its service or its full server
        // text.
        const std::string label =
            extra.label
                ? *extra.label
                : (itemClass_ == TVOKeychainStoreItemClassGenericPassword ? service_ : server_);
        status = keyring_->add(keyringClass(), attributes, label, *value);
    }
    if (!status.ok()) {
        report(error, securityError(status));
        return false;
    }
    return true;
}

bool TVOKeychainStore::setString(const std::optional<std::string>& value, const std::string& key,
                                 const WriteAttributes& extra, Error* error) {
    if (!value) return removeItemForKey(key, error);
    // std::string holds any bytes; only UTF-8 text is text.
    Data bytes(value->begin(), value->end());
    // Checked before anything is written, so that what setString() stores can be read back by
    // stringForKey().
    if (!utf8Text(bytes)) {
        report(error,
               localizedError(TVOKeychainStoreErrorConversion, "failed to convert string to data"));
        return false;
    }
    return setData(bytes, key, extra, error);
}

// Drops the result of the write or removal; a failure shows only in the log.
void TVOKeychainStore::setObject(const std::optional<std::string>& value, const std::string& key) {
    if (value)
        setString(value, key);
    else
        removeItemForKey(key);
}

bool TVOKeychainStore::removeItemForKey(const std::string& key, Error* error) {
    const TVOKeyring::Status status = keyring_->remove(keyringClass(), queryForKey(key));
    // Removing an absent item counts as success, so the call can be repeated and needs no
    // contains() before it.
    if (status.ok() || status.code == kTVOKeyringItemNotFound) return true;
    report(error, securityError(status));
    return false;
}

bool TVOKeychainStore::removeAllItems(Error* error) {
    // query() names no account, so items under every key of this store match.
    const TVOKeyring::Status status = keyring_->remove(keyringClass(), query());
    if (status.ok() || status.code == kTVOKeyringItemNotFound) return true;
    report(error, securityError(status));
    return false;
}

// Listing

std::optional<Array> TVOKeychainStore::search(bool withSecrets, Error* error) const {
    std::vector<TVOKeyring::Item> found;
    const TVOKeyring::Status status =
        keyring_->search(keyringClass(), query(), true, withSecrets, found);
    // An empty array means that nothing matched, nullopt that the search failed.
    if (status.code == kTVOKeyringItemNotFound) return Array{};
    if (!status.ok()) {
        report(error, securityError(status));
        return std::nullopt;
    }
    Array items;
    for (const TVOKeyring::Item& item : found) items.push_back(attributesValue(item, itemClass_));
    return items;
}

// Raw attributes without secrets, under the stored names. Nullopt on failure, which allItems()
// does not tell apart from an empty store.
std::optional<Array> TVOKeychainStore::items() const {
    return search(false, nullptr);
}

// The result holds the secrets in clear text; description() masks them before they are printed.
Array TVOKeychainStore::allItems() const {
    std::optional<Array> found = search(true, nullptr);
    return found ? prettify(itemClass_, *found) : Array{};
}

std::vector<std::string> TVOKeychainStore::allKeys() const {
    std::vector<std::string> keys;
    // The keys come from allItems(), so the secrets are read along the way although they are not
    // returned.
    for (const Value& item : allItems()) keys.push_back(item["key"].asString());
    return keys;
}

// Translates stored names into public ones: class "genp", service "s", account "a" and the data of
// "pw" become class "GenericPassword", service "s", key "a" and value "pw". Attributes not named
// here, such as label, comment and generic, are dropped.
Array TVOKeychainStore::prettify(TVOKeychainStoreItemClass itemClass, const Array& items) {
    Array pretty;
    for (const Value& attributes : items) {
        Dictionary item;
        // Copies only what is present, so a missing attribute stays missing in the result instead
        // of turning into a null entry.
        auto copy = [&](const char* from, const char* to) {
            if (const Value* value = attributes.find(from)) item[to] = *value;
        };
        if (itemClass == TVOKeychainStoreItemClassGenericPassword) {
            item["class"] = "GenericPassword";
            copy("service", "service");
            copy("accessGroup", "accessGroup");
        } else {
            item["class"] = "InternetPassword";
            copy("server", "server");
            copy("protocol", "protocol");
            copy("authenticationType", "authenticationType");
        }
        copy("account", "key");
        if (const Value* data = attributes.find("data")) {
            // The value is text when the bytes are valid UTF-8 and stays raw data otherwise, so
            // callers have to check its type.
            std::optional<std::string> text = utf8Text(data->asData());
            item["value"] = text ? Value(*text) : *data;
        }
        copy("accessibility", "accessibility");
        if (const Value* flag = attributes.find("synchronizable"))
            item["synchronizable"] = flag->asString() == "true";
        pretty.push_back(std::move(item));
    }
    return pretty;
}

std::string TVOKeychainStore::description() const {
    Array items = allItems();
    // Also the result when the search fails, since allItems() returns an empty array then.
    if (items.empty()) return "()";
    std::string text = "(\n";
    for (size_t i = 0; i < items.size(); ++i) {
        // A copy, masked before it is turned into text, so no secret reaches the output. An item
        // without a value gets no mask.
        Value masked = items[i];
        if (masked.find("value")) masked.set("value", kDescriptionMask);
        text += "    " + masked.description() + (i + 1 < items.size() ? ",\n" : "\n");
    }
    return text + ")";
}

std::string TVOKeychainStore::debugDescription() const {
    // items() fetches no secrets, so nothing needs masking here. "(null)" stands for a failed
    // search, whereas an empty store prints as an empty array.
    std::optional<Array> attributes = items();
    return attributes ? Value(*attributes).description() : "(null)";
}

// Class forms

std::optional<std::string> TVOKeychainStore::stringForKey(
    const std::string& key, const std::optional<std::string>& service,
    const std::optional<std::string>& accessGroup, Error* error) {
    // A missing service means the default one, here and in the other static forms, because the
    // factory decides it.
    return keyChainStoreWithService(service, accessGroup)->stringForKey(key, error);
}

std::optional<Data> TVOKeychainStore::dataForKey(const std::string& key,
                                                 const std::optional<std::string>& service,
                                                 const std::optional<std::string>& accessGroup,
                                                 Error* error) {
    return keyChainStoreWithService(service, accessGroup)->dataForKey(key, error);
}

bool TVOKeychainStore::setString(const std::optional<std::string>& value, const std::string& key,
                                 const std::optional<std::string>& service,
                                 const std::optional<std::string>& accessGroup,
                                 const std::optional<Data>& genericAttribute, Error* error) {
    // Label and comment cannot be given in this form, so a new item takes its service as label.
    return keyChainStoreWithService(service, accessGroup)
        ->setString(value, key, WriteAttributes{genericAttribute, std::nullopt, std::nullopt},
                    error);
}

bool TVOKeychainStore::setData(const std::optional<Data>& value, const std::string& key,
                               const std::optional<std::string>& service,
                               const std::optional<std::string>& accessGroup,
                               const std::optional<Data>& genericAttribute, Error* error) {
    return keyChainStoreWithService(service, accessGroup)
        ->setData(value, key, WriteAttributes{genericAttribute, std::nullopt, std::nullopt}, error);
}

bool TVOKeychainStore::removeItemForKey(const std::string& key,
                                        const std::optional<std::string>& service,
                                        const std::optional<std::string>& accessGroup,
                                        Error* error) {
    return keyChainStoreWithService(service, accessGroup)->removeItemForKey(key, error);
}

bool TVOKeychainStore::removeAllItemsForService(const std::optional<std::string>& service,
                                                const std::optional<std::string>& accessGroup,
                                                Error* error) {
    // Covers every key of the service, as the store's query names no account.
    return keyChainStoreWithService(service, accessGroup)->removeAllItems(error);
}

Array TVOKeychainStore::allItemsWithItemClass(TVOKeychainStoreItemClass itemClass) {
    std::vector<TVOKeyring::Item> found;
    const auto keyringClass = itemClass == TVOKeychainStoreItemClassGenericPassword
                                  ? TVOKeyring::ItemClass::GenericPassword
                                  : TVOKeyring::ItemClass::InternetPassword;
    // No attributes are given to match, so the search is not tied to one service or server. A
    // failure gives an empty array and, unlike in search(), makes no Error and no log line.
    if (!TVOKeyring::shared()->search(keyringClass, {}, true, true, found).ok()) return {};
    Array items;
    for (const TVOKeyring::Item& item : found) items.push_back(attributesValue(item, itemClass));
    return prettify(itemClass, items);
}

Array TVOKeychainStore::allKeysWithItemClass(TVOKeychainStoreItemClass itemClass) {
    Array keys;
    for (const Value& item : allItemsWithItemClass(itemClass)) {
        // Reads the attribute as text whatever its stored type, so both fields of an entry are
        // strings.
        auto text = [&](const char* name) { return Value(item[name].stringValue()); };
        // The same key may exist under several services or servers, so each entry names the one it
        // belongs to.
        if (itemClass == TVOKeychainStoreItemClassGenericPassword)
            keys.push_back(Dictionary{{"service", text("service")}, {"key", text("key")}});
        else
            keys.push_back(Dictionary{{"server", text("server")}, {"key", text("key")}});
    }
    return keys;
}
