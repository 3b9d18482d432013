// A small object over the keyring's items (TVOKeyring): the generic passwords of one
// service, or the internet passwords of one server. Within a store an item is addressed by
// a key (its account) and holds bytes or UTF-8 text.
//
// Failures answer nothing/false with an error in the domain "com.brevant.keychainstore":
// code 1 (argument), -67594 (text conversion), -99999 (unexpected), or the keyring's status
// (-25291 no Secret Service, -25308 keyring locked, …). A missing item is no failure for
// reads and removes. Every error made is also logged. Synchronous on the calling thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/Keychain/TVOKeyring.h"
#include "platform/values/Error.h"
#include "platform/values/Value.h"

enum TVOKeychainStoreItemClass {
    TVOKeychainStoreItemClassGenericPassword = 1,
    TVOKeychainStoreItemClassInternetPassword = 2,
};

// 1 … 29 in the keychain's order (FTP, FTPAccount, HTTP, … POP3S); others: none.
using TVOKeychainStoreProtocolType = int;
// 1 … 8: NTLM, MSN, DPA, RPA, HTTPBasic, HTTPDigest, HTMLForm, Default; others: none.
using TVOKeychainStoreAuthenticationType = int;

enum TVOKeychainStoreAccessibility {
    TVOKeychainStoreAccessibilityWhenUnlocked = 1,
    TVOKeychainStoreAccessibilityAfterFirstUnlock = 2,
    TVOKeychainStoreAccessibilityAlways = 3,
    TVOKeychainStoreAccessibilityWhenPasscodeSetThisDeviceOnly = 4,
    TVOKeychainStoreAccessibilityWhenUnlockedThisDeviceOnly = 5,
    TVOKeychainStoreAccessibilityAfterFirstUnlockThisDeviceOnly = 6,
    TVOKeychainStoreAccessibilityAlwaysThisDeviceOnly = 7,
};

inline constexpr char TVOKeychainStoreErrorDomain[] = "com.brevant.keychainstore";

enum TVOKeychainStoreErrorCode : int64_t {
    TVOKeychainStoreErrorInvalidArguments = 1,
    TVOKeychainStoreErrorConversion = -67594,
    TVOKeychainStoreErrorUnexpected = -99999,
};

class TVOKeychainStore {
  public:
    // Optional parts of a write.
    struct WriteAttributes {
        std::optional<platform::Data> genericAttribute;
        std::optional<std::string> label;
        std::optional<std::string> comment;
    };

    // Generic-password stores; no service means the default service.
    static std::shared_ptr<TVOKeychainStore> keyChainStore();
    static std::shared_ptr<TVOKeychainStore> keyChainStoreWithService(
        const std::optional<std::string>& service,
        const std::optional<std::string>& accessGroup = std::nullopt);
    // Internet-password stores for a server URL ("https://host:443/").
    static std::shared_ptr<TVOKeychainStore> keyChainStoreWithServer(
        const std::string& server, TVOKeychainStoreProtocolType protocolType,
        TVOKeychainStoreAuthenticationType authenticationType = 8);

    // The main bundle's identifier ("com.brevant.tevalo") until replaced.
    static std::string defaultService();
    static void setDefaultService(std::string service);

    TVOKeychainStoreItemClass itemClass() const { return itemClass_; }
    const std::string& service() const { return service_; }
    const std::optional<std::string>& accessGroup() const { return accessGroup_; }
    const std::string& server() const { return server_; }
    TVOKeychainStoreProtocolType protocolType() const { return protocolType_; }
    TVOKeychainStoreAuthenticationType authenticationType() const { return authenticationType_; }

    bool synchronizable() const { return synchronizable_; }
    void setSynchronizable(bool synchronizable);
    int accessibility() const { return accessibility_; }
    void setAccessibility(int accessibility) { accessibility_ = accessibility; }
    // This keyring cannot tie an item to an authentication policy: writes then fail.
    void setAccessibility(int accessibility, int authenticationPolicy);
    int authenticationPolicy() const { return authenticationPolicy_; }
    const std::string& authenticationPrompt() const { return authenticationPrompt_; }
    void setAuthenticationPrompt(std::string prompt) { authenticationPrompt_ = std::move(prompt); }

    // Reads: nothing and no error when there is no item.
    std::optional<std::string> stringForKey(const std::string& key,
                                            platform::Error* error = nullptr) const;
    std::optional<std::string> objectForKeyedSubscript(const std::string& key) const {
        return stringForKey(key);
    }
    std::optional<platform::Data> dataForKey(const std::string& key,
                                             platform::Error* error = nullptr) const;

    // Writes replace the item in place, or add it; nothing removes the item.
    bool setString(const std::optional<std::string>& value, const std::string& key,
                   const WriteAttributes& attributes = {}, platform::Error* error = nullptr);
    bool setData(const std::optional<platform::Data>& value, const std::string& key,
                 const WriteAttributes& attributes = {}, platform::Error* error = nullptr);
    // Text stores it, nothing removes the item.
    void setObject(const std::optional<std::string>& value, const std::string& key);

    bool removeItemForKey(const std::string& key, platform::Error* error = nullptr);
    bool removeAllItems(platform::Error* error = nullptr);
    bool contains(const std::string& key) const;

    // The items' attribute dictionaries (no secrets): empty when there are none, nothing on
    // a failure.
    std::optional<platform::Array> items() const;
    // The items formatted by prettify(), with their values.
    platform::Array allItems() const;
    std::vector<std::string> allKeys() const;

    void synchronize() {}
    bool synchronizeWithError(platform::Error*) { return true; }

    // The items, their secrets masked.
    std::string description() const;
    std::string debugDescription() const;

    // Class forms: a generic store for the service (none: the default service).
    static std::optional<std::string> stringForKey(const std::string& key,
                                                   const std::optional<std::string>& service,
                                                   const std::optional<std::string>& accessGroup,
                                                   platform::Error* error = nullptr);
    static std::optional<platform::Data> dataForKey(const std::string& key,
                                                    const std::optional<std::string>& service,
                                                    const std::optional<std::string>& accessGroup,
                                                    platform::Error* error = nullptr);
    static bool setString(const std::optional<std::string>& value, const std::string& key,
                          const std::optional<std::string>& service,
                          const std::optional<std::string>& accessGroup,
                          const std::optional<platform::Data>& genericAttribute = std::nullopt,
                          platform::Error* error = nullptr);
    static bool setData(const std::optional<platform::Data>& value, const std::string& key,
                        const std::optional<std::string>& service,
                        const std::optional<std::string>& accessGroup,
                        const std::optional<platform::Data>& genericAttribute = std::nullopt,
                        platform::Error* error = nullptr);
    static bool removeItemForKey(const std::string& key, const std::optional<std::string>& service,
                                 const std::optional<std::string>& accessGroup,
                                 platform::Error* error = nullptr);
    static bool removeAllItemsForService(
        const std::optional<std::string>& service,
        const std::optional<std::string>& accessGroup = std::nullopt,
        platform::Error* error = nullptr);
    // Every item of a class in the keyring, across services.
    static platform::Array allItemsWithItemClass(TVOKeychainStoreItemClass itemClass);
    static platform::Array allKeysWithItemClass(TVOKeychainStoreItemClass itemClass);
    static platform::Array prettify(TVOKeychainStoreItemClass itemClass,
                                    const platform::Array& items);

  private:
    TVOKeychainStore() = default;

    TVOKeyring::ItemClass keyringClass() const;
    TVOKeyring::Attributes query() const;
    TVOKeyring::Attributes queryForKey(const std::string& key) const;
    // Attributes a write sets besides the query; false with `error` when none can be made.
    bool writeAttributes(const WriteAttributes& extra, TVOKeyring::Attributes& attributes,
                         platform::Error* error) const;
    std::optional<platform::Array> search(bool withSecrets, platform::Error* error) const;

    TVOKeychainStoreItemClass itemClass_ = TVOKeychainStoreItemClassGenericPassword;
    std::string service_;
    std::optional<std::string> accessGroup_;
    std::string server_;
    TVOKeychainStoreProtocolType protocolType_ = 0;
    TVOKeychainStoreAuthenticationType authenticationType_ = 0;
    bool synchronizable_ = false;
    int accessibility_ = TVOKeychainStoreAccessibilityAfterFirstUnlock;
    int authenticationPolicy_ = 0;
    std::string authenticationPrompt_;
    std::shared_ptr<TVOKeyring> keyring_;
};
