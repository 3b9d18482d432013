// The keyring over the freedesktop Secret Service (gnome-keyring, KWallet) through
// libsecret. Items carry the schema "com.brevant.keychainstore.GenericPassword" or
// "…InternetPassword" with their attributes as plain text, so `secret-tool` finds them.
//
// libsecret answers a lookup in a locked collection exactly like one that finds nothing,
// so every "nothing found" is checked against the default collection's locked state.
// Calls are synchronous on the calling thread.
#pragma once

#include "app/Keychain/TVOKeyring.h"

class TVOSecretServiceKeyring : public TVOKeyring {
  public:
    Status search(ItemClass itemClass, const Attributes& match, bool all, bool withSecrets,
                  std::vector<Item>& items) override;
    Status add(ItemClass itemClass, const Attributes& attributes, const std::string& label,
               const platform::Data& secret) override;
    Status update(ItemClass itemClass, const Attributes& match, const Attributes& changes,
                  const std::optional<std::string>& label,
                  const std::optional<platform::Data>& secret) override;
    Status remove(ItemClass itemClass, const Attributes& match) override;

    static constexpr char kGenericSchema[] = "com.brevant.keychainstore.GenericPassword";
    static constexpr char kInternetSchema[] = "com.brevant.keychainstore.InternetPassword";
};
