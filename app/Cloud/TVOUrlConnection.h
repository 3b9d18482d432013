// Credentials the user gave for a screen opened from a URL. Such screens are never saved,
// so their user names live in the user defaults ("lastUrlConnectionUsernamesKey", URL text
// -> name) and their passwords in the keyring (service = URL text, account = name).
//
// The URL text is used without the password it may carry ("vnc://ann:secret@host" is kept
// as "vnc://ann@host", a "password=" query item is dropped): a secret never becomes a
// defaults key or a keyring service name. Callers pass the URL text, or the host name for a
// screen that has none. Keyring failures are logged and otherwise ignored: a password that
// cannot be read reads as none. Main thread only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class TVOUrlConnection {
  public:
    static constexpr char kLastUrlConnectionUsernamesKey[] = "lastUrlConnectionUsernamesKey";

    TVOUrlConnection() = delete;

    // The stored name, or the empty text.
    static std::string usernameForUrl(const std::optional<std::string>& url);
    // Nothing without a URL; a non-empty name is stored, an empty or missing one removes
    // the URL's entry.
    static void setUsername(const std::optional<std::string>& name,
                            const std::optional<std::string>& url);
    static std::optional<std::string> passwordForUrl(const std::optional<std::string>& url,
                                                     const std::optional<std::string>& username);
    // Nothing without a URL; a non-empty password is stored, an empty or missing one
    // deletes the item.
    static void setPassword(const std::optional<std::string>& password,
                            const std::optional<std::string>& url,
                            const std::optional<std::string>& username);
    // Entries of the stored dictionary.
    static size_t count();
    // Deletes every entry's keyring item, then the dictionary.
    static void reset();

    // `url` without a password in its user part or its query, for keys and titles. The
    // URL is split the way TVOScreen::screenFromURL splits it; no escapes are decoded.
    static std::string urlWithoutPassword(std::string_view url);
};
