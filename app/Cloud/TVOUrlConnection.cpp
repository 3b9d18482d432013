#include "app/Cloud/TVOUrlConnection.h"

#include <algorithm>
#include <cctype>

#include "app/Keychain/TVOKeychainStore.h"
#include "platform/defaults/UserDefaults.h"

using platform::Dictionary;
using platform::UserDefaults;
using platform::Value;

namespace {

bool isPasswordItem(std::string_view item) {
    const std::string_view key = item.substr(0, item.find('='));
    static constexpr std::string_view kPassword = "password";
    return key.size() == kPassword.size() &&
           std::equal(key.begin(), key.end(), kPassword.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

std::string withoutPasswordItems(std::string_view query) {
    std::string kept;
    size_t start = 0;
    for (;;) {
        const size_t end = query.find('&', start);
        const std::string_view item = query.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!isPasswordItem(item)) {
            if (!kept.empty()) kept.push_back('&');
            kept += item;
        }
        if (end == std::string_view::npos) return kept;
        start = end + 1;
    }
}

Dictionary storedNames() {
    return UserDefaults::standard().dictionary(TVOUrlConnection::kLastUrlConnectionUsernamesKey);
}

}  // namespace

std::string TVOUrlConnection::urlWithoutPassword(std::string_view url) {
    const size_t schemeEnd = url.find("://");
    const size_t authorityStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
    const size_t queryStart = url.find('?', authorityStart);
    std::string_view authority = url.substr(authorityStart, queryStart == std::string_view::npos
                                                                ? std::string_view::npos
                                                                : queryStart - authorityStart);
    std::string result(url.substr(0, authorityStart));
    // "user:password@host": the form TVOScreen::screenFromURL reads as a user and a password.
    const size_t at = authority.find('@');
    const size_t colon = authority.find(':');
    const size_t bracket = authority.find('[');
    if (at != std::string_view::npos && colon < at && bracket > at) {
        result += authority.substr(0, colon);
        result += authority.substr(at);
    } else {
        result += authority;
    }
    if (queryStart != std::string_view::npos) {
        const std::string query = withoutPasswordItems(url.substr(queryStart + 1));
        if (!query.empty()) result += "?" + query;
    }
    return result;
}

std::string TVOUrlConnection::usernameForUrl(const std::optional<std::string>& url) {
    if (!url) return {};
    const Dictionary names = storedNames();
    auto it = names.find(urlWithoutPassword(*url));
    if (it == names.end() || !it->second.isString()) return {};
    return it->second.asString();
}

void TVOUrlConnection::setUsername(const std::optional<std::string>& name,
                                   const std::optional<std::string>& url) {
    if (!url) return;
    Dictionary names = storedNames();
    const std::string key = urlWithoutPassword(*url);
    if (name && !name->empty())
        names[key] = *name;
    else
        names.erase(key);
    UserDefaults::standard().setObject(kLastUrlConnectionUsernamesKey, Value(std::move(names)));
}

std::optional<std::string> TVOUrlConnection::passwordForUrl(
    const std::optional<std::string>& url, const std::optional<std::string>& username) {
    if (!url || !username) return std::nullopt;
    return TVOKeychainStore::stringForKey(*username, urlWithoutPassword(*url), std::nullopt);
}

void TVOUrlConnection::setPassword(const std::optional<std::string>& password,
                                   const std::optional<std::string>& url,
                                   const std::optional<std::string>& username) {
    if (!url) return;
    const std::string service = urlWithoutPassword(*url);
    const std::string account = username.value_or("");
    if (password && !password->empty())
        TVOKeychainStore::setString(*password, account, service, std::nullopt);
    else
        TVOKeychainStore::removeItemForKey(account, service, std::nullopt);
}

size_t TVOUrlConnection::count() {
    return storedNames().size();
}

void TVOUrlConnection::reset() {
    for (const auto& [url, name] : storedNames())
        TVOKeychainStore::removeItemForKey(name.stringValue(), url, std::nullopt);
    UserDefaults::standard().removeObject(kLastUrlConnectionUsernamesKey);
}
