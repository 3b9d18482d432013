// The account, the computer list and shared links; the HTTP side is in
// TQTevaloConnectServiceRequests.cpp.
#include "app/Cloud/TQTevaloConnectService.h"

#include <QNetworkAccessManager>

#include "app/Keychain/TVOKeychainStore.h"
#include "app/Models/TVOScreen.h"
#include "app/Models/TVOScreenTypes.h"
#include "app/Utilities/TVOApplicationNotifications.h"
#include "logging/TLLog.h"
#include "platform/defaults/UserDefaults.h"

using platform::Array;
using platform::Dictionary;
using platform::Error;
using platform::NotificationCenter;
using platform::UserDefaults;
using platform::Value;

namespace {

constexpr char kTevaloIDKey[] = "tevaloID";
constexpr char kErrorCodeKey[] = "errorCode";
constexpr char kStatusCodeKey[] = "StatusCode";

std::shared_ptr<TVOKeychainStore> accountKeychain() {
    return TVOKeychainStore::keyChainStoreWithService(
        std::string(TQTevaloConnectService::kKeychainService));
}

// "StatusCode" read the way Foundation reads a number; a value of another type reads as
// absent (0).
int64_t statusCode(const Dictionary& reply) {
    auto it = reply.find(kStatusCodeKey);
    if (it == reply.end()) return 0;
    return it->second.isNumber() || it->second.isString() ? it->second.integerValue() : 0;
}

std::string textOf(const Value* value) {
    return value && value->isString() ? value->asString() : std::string();
}

}  // namespace

std::shared_ptr<TQTevaloConnectService> TQTevaloConnectService::sharedService() {
    // Never destroyed: its network access must not outlive the Qt application at exit.
    static auto* const shared = [] {
        auto* service = new std::shared_ptr<TQTevaloConnectService>(new TQTevaloConnectService);
        (*service)->start();
        return service;
    }();
    return *shared;
}

TQTevaloConnectService::TQTevaloConnectService() = default;

void TQTevaloConnectService::start() {
    if (!signedIn()) return;
    fetchAvailableRemoteConnections();
    std::weak_ptr<TQTevaloConnectService> weak = weak_from_this();
    activationObserver_ = NotificationCenter::defaultCenter().addObserver(
        NSApplicationWillBecomeActiveNotification, nullptr, [weak](const platform::Notification&) {
            if (auto self = weak.lock()) self->fetchAvailableRemoteConnections();
        });
}

// Account

bool TQTevaloConnectService::signedIn() {
    return signedInPassword().has_value();
}

std::optional<std::string> TQTevaloConnectService::signedInPassword() {
    std::optional<std::string> stored;
    const std::optional<std::string> account = username();
    if (account && !account->empty()) {
        stored = accountKeychain()->stringForKey(*account);
        if (stored && stored->empty()) stored.reset();
    }
    isSignedIn_ = stored.has_value();
    if (stored) cachedUsername_ = account;
    return stored;
}

std::optional<std::string> TQTevaloConnectService::username() const {
    const Value value = UserDefaults::standard().object(kTevaloConnectAccountKey);
    if (!value.isString()) return std::nullopt;
    return value.asString();
}

std::optional<std::string> TQTevaloConnectService::password() const {
    const std::optional<std::string> account = username();
    if (!account || account->empty()) return std::nullopt;
    return accountKeychain()->stringForKey(*account);
}

bool TQTevaloConnectService::setPassword(const std::string& password, const std::string& user,
                                         Error* error) {
    return accountKeychain()->setString(password, user, {}, error);
}

void TQTevaloConnectService::postSignedIn(const std::string& tevaloID) const {
    NotificationCenter::defaultCenter().post(
        TQServiceSignedInNotification, nullptr,
        Value(Dictionary{{kTevaloIDKey, tevaloID}, {kErrorCodeKey, kStatusSignedIn}}));
}

void TQTevaloConnectService::postSignInFailed(const std::string& tevaloID,
                                              int64_t errorCode) const {
    NotificationCenter::defaultCenter().post(
        TQServiceSignInFailedNotification, nullptr,
        Value(Dictionary{{kTevaloIDKey, tevaloID}, {kErrorCodeKey, errorCode}}));
}

void TQTevaloConnectService::signIn(const std::string& tevaloID, const std::string& password) {
    if (signedIn()) {
        postSignedIn(tevaloID);
        fetchAvailableRemoteConnections();
        return;
    }
    TLLog("Tevalo Connect: signing in");
    std::weak_ptr<TQTevaloConnectService> weak = weak_from_this();
    sendRequest({"POST", "/user/authenticate.php", {{"email", tevaloID}, {"password", password}}},
                [weak, tevaloID, password](const std::optional<Dictionary>& reply,
                                           const std::optional<Error>& error) {
                    if (auto self = weak.lock()) self->didSignIn(tevaloID, password, reply, error);
                });
}

void TQTevaloConnectService::didSignIn(const std::string& tevaloID, const std::string& password,
                                       const std::optional<Dictionary>& reply,
                                       const std::optional<Error>& error) {
    if (!reply || reply->empty()) {
        TLLog("Tevalo Connect: sign-in failed without a usable reply");
        postSignInFailed(tevaloID, error ? error->code() : 0);
        return;
    }
    const int64_t status = statusCode(*reply);
    if (status != kStatusSignedIn) {
        TLLog("Tevalo Connect: sign-in refused, status %lld", static_cast<long long>(status));
        postSignInFailed(tevaloID, status);
        return;
    }
    // The password goes first: an account whose password the keyring will not keep is not
    // signed in, and saying so is better than a success that is gone at the next look.
    Error keychainError;
    if (!setPassword(password, tevaloID, &keychainError)) {
        TLLog("Tevalo Connect: signed in, but the keyring did not store the password: %@",
              keychainError.localizedDescription().c_str());
        postSignInFailed(tevaloID, keychainError.code() != 0 ? keychainError.code() : -1);
        return;
    }
    UserDefaults::standard().setObject(kTevaloConnectAccountKey, tevaloID);
    cachedUsername_ = tevaloID;
    isSignedIn_ = true;
    TLLog("Tevalo Connect: signed in");
    fetchAvailableRemoteConnections();
    postSignedIn(tevaloID);
}

void TQTevaloConnectService::signOut() {
    const std::optional<std::string> account = username();
    Value userInfo;
    if (account && !account->empty()) {
        accountKeychain()->removeItemForKey(*account);
        userInfo = Value(Dictionary{{kTevaloIDKey, *account}});
    }
    isSignedIn_ = false;
    TLLog("Tevalo Connect: signed out");
    NotificationCenter::defaultCenter().post(TQServiceSignedOutNotification, nullptr, userInfo);
}

// Computer list

void TQTevaloConnectService::fetchAvailableRemoteConnections(FetchCompletion completion) {
    // The password that makes this signed in is the one sent: reading the keyring again
    // could fail and send none, and the refusal that earns would clear the list.
    const std::optional<std::string> secret = signedInPassword();
    if (!secret) return;
    const std::string account = cachedUsername_.value_or("");
    std::weak_ptr<TQTevaloConnectService> weak = weak_from_this();
    sendRequest(
        {"GET", "/computer/get_info.php", {{"TevaloID", account}, {"Password", secret}}},
        [weak, completion](const std::optional<Dictionary>& reply,
                           const std::optional<Error>& error) {
            auto self = weak.lock();
            if (!self) return;
            if (!reply) {
                // No property-list dictionary came back: a failure, whatever the cause.
                const Error failure = error.value_or(Error(
                    TQErrorDomain, 0,
                    Value(Dictionary{{platform::NSLocalizedDescriptionKey,
                                      "The server's reply is not a property-list dictionary"}})));
                TLLog("Tevalo Connect: fetching the computer list failed (%@ %lld)",
                      failure.domain().c_str(), static_cast<long long>(failure.code()));
                if (completion) completion(false, failure);
                return;
            }
            if (!reply->empty()) {
                UserDefaults& defaults = UserDefaults::standard();
                Value list;
                auto computers = reply->find("computers");
                if (computers != reply->end() && computers->second.isArray()) {
                    Array entries;
                    for (const Value& entry : computers->second.asArray())
                        if (entry.isDictionary()) entries.push_back(entry);
                    list = Value(std::move(entries));
                    defaults.setObject(kAvailableRemoteConnectionsKey, list);
                } else {
                    defaults.removeObject(kAvailableRemoteConnectionsKey);
                }
                TLLog("Tevalo Connect: %zu computers", list.count());
                NotificationCenter::defaultCenter().post(
                    TQServiceConnectionsUpdatedNotification, nullptr,
                    Value(Dictionary{{kTevaloIDKey, self->cachedUsername_.value_or("")}}));
            }
            if (completion) completion(true, Error());
        });
}

std::optional<Array> TQTevaloConnectService::availableRemoteConnections() {
    if (!signedIn()) return std::nullopt;
    const Value list = UserDefaults::standard().object(kAvailableRemoteConnectionsKey);
    if (!list.isArray()) return std::nullopt;
    return list.asArray();
}

std::optional<Dictionary> TQTevaloConnectService::firstCachedEntry(const std::string& key,
                                                                   const Value& value) const {
    const Value list = UserDefaults::standard().object(kAvailableRemoteConnectionsKey);
    for (const Value& entry : list.asArray()) {
        const Value* found = entry.find(key);
        // Only a value of the same kind can be equal: "5" never matches the number 5.
        if (found && found->type() == value.type() && *found == value) return entry.asDictionary();
    }
    return std::nullopt;
}

std::optional<Dictionary> TQTevaloConnectService::remoteInfoForUUID(const std::string& uuid) const {
    if (uuid.empty()) return std::nullopt;
    return firstCachedEntry("UUID", Value(uuid));
}

std::optional<Dictionary> TQTevaloConnectService::remoteInfoForMacAddress(
    const platform::Data& mac) const {
    if (mac.empty()) return std::nullopt;
    return firstCachedEntry("lastMacAddress", Value(mac));
}

std::optional<Dictionary> TQTevaloConnectService::remoteInfoForHostname(
    const std::string& hostname) const {
    if (hostname.empty()) return std::nullopt;
    return firstCachedEntry("hostname", Value(hostname));
}

std::optional<Dictionary> TQTevaloConnectService::remoteInfoForScreen(
    const TVOScreen& screen) const {
    const Dictionary& settings = screen.settings();
    const auto setting = [&](const char* key) -> const Value* {
        auto it = settings.find(key);
        return it == settings.end() ? nullptr : &it->second;
    };
    if (!textOf(setting("createdFromURLSchemeKey")).empty()) return std::nullopt;
    const Value* serverType = setting("serverType");
    const int64_t type = serverType ? serverType->integerValue() : 0;
    if (type == kTVOServerTypeLinux) return std::nullopt;

    std::optional<Dictionary> entry = remoteInfoForUUID(textOf(setting("UUID")));
    if (!entry) {
        const Value* mac = setting("lastMacAddress");
        if (mac && mac->isData()) entry = remoteInfoForMacAddress(mac->asData());
    }
    if (!entry) entry = remoteInfoForHostname(textOf(setting("hostname")));
    if (!entry) return std::nullopt;
    auto entryType = entry->find("serverType");
    if ((entryType == entry->end() ? 0 : entryType->second.integerValue()) != type)
        return std::nullopt;
    return entry;
}

// Shared links

void TQTevaloConnectService::sharedRemoteConnection(const std::string& link,
                                                    SharedConnectionCompletion completion) {
    sendRequest(
        {"POST", "/sharing/get.php", {{"link", link}}},
        [completion](const std::optional<Dictionary>& reply, const std::optional<Error>& error) {
            if (!completion) return;
            const int64_t status = reply ? statusCode(*reply) : 0;
            if (!reply || status != 0) {
                Error failure(TQErrorDomain, status, Value(reply.value_or(Dictionary{})));
                if (error) failure.setUnderlyingError(std::make_shared<Error>(*error));
                completion(std::nullopt, failure);
                return;
            }
            auto computer = reply->find("computer");
            completion(computer != reply->end() && computer->second.isDictionary()
                           ? computer->second.asDictionary()
                           : Dictionary{},
                       std::nullopt);
        });
}
