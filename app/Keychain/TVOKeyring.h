// Stands in for the keychain's item functions (SecItemCopyMatching, SecItemAdd,
// SecItemUpdate, SecItemDelete): items of two kinds (generic and internet passwords), each
// a set of text attributes, a label and a secret. The process uses one keyring, the Secret
// Service (TVOSecretServiceKeyring) unless another is installed.
//
// A keyring that cannot answer says so: "no Secret Service" and "locked" are errors of
// their own, never "not found".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/values/Data.h"

// Keychain status codes (OSStatus) reported by keyrings.
enum TVOKeyringStatus : int32_t {
    kTVOKeyringSuccess = 0,
    kTVOKeyringParameterError = -50,            // errSecParam
    kTVOKeyringNotAvailable = -25291,           // errSecNotAvailable: no service
    kTVOKeyringDuplicateItem = -25299,          // errSecDuplicateItem
    kTVOKeyringItemNotFound = -25300,           // errSecItemNotFound
    kTVOKeyringNoDefaultKeychain = -25307,      // errSecNoDefaultKeychain
    kTVOKeyringInteractionNotAllowed = -25308,  // errSecInteractionNotAllowed: locked
    kTVOKeyringInternalError = -26276,          // errSecInternal
};

class TVOKeyring {
  public:
    enum class ItemClass { GenericPassword = 1, InternetPassword = 2 };
    using Attributes = std::map<std::string, std::string, std::less<>>;

    struct Item {
        Attributes attributes;
        std::string label;
        std::optional<platform::Data> secret;  // when asked for
    };

    struct Status {
        int32_t code = kTVOKeyringSuccess;
        std::string message;  // the keyring's own words for a failure
        bool ok() const { return code == kTVOKeyringSuccess; }
        static Status success() { return {}; }
    };

    virtual ~TVOKeyring() = default;

    // The items of `itemClass` whose attributes include every entry of `match`; at most
    // one unless `all`. No item: kTVOKeyringItemNotFound.
    virtual Status search(ItemClass itemClass, const Attributes& match, bool all, bool withSecrets,
                          std::vector<Item>& items) = 0;
    // A new item in the default collection.
    virtual Status add(ItemClass itemClass, const Attributes& attributes, const std::string& label,
                       const platform::Data& secret) = 0;
    // Changes the matching items in place: the attributes in `changes` (others kept), the
    // label and the secret when given. No item: kTVOKeyringItemNotFound.
    virtual Status update(ItemClass itemClass, const Attributes& match, const Attributes& changes,
                          const std::optional<std::string>& label,
                          const std::optional<platform::Data>& secret) = 0;
    // Deletes every matching item. No item: kTVOKeyringItemNotFound.
    virtual Status remove(ItemClass itemClass, const Attributes& match) = 0;

    // The keyring of the process: the Secret Service unless another was installed.
    static std::shared_ptr<TVOKeyring> shared();
    // Installs `keyring` as the process's keyring (nullptr: back to the Secret Service).
    static void setShared(std::shared_ptr<TVOKeyring> keyring);
};
