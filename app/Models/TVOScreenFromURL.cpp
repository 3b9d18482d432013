// Screens made from a "vnc"/"ssh" URL and from a computer found on the local network.
#include <algorithm>
#include <cctype>

#include "app/Models/TVOScreen.h"
#include "app/Utilities/TVOStringCase.h"

using platform::Dictionary;
using platform::Value;

namespace {

// Makes screens by laying what a URL or a found computer tells over the default settings.
// screenFromURL cuts the text up with split and parseAddress, then writes the address, the query
// items and the ssh rearrangement in that order, so a later step overrides an earlier one.
// initWithService writes the service's values and leaves the gaps to the final fill.
std::vector<std::string> split(std::string_view text, std::string_view separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t found = text.find(separator, start);
        if (found == std::string_view::npos) {
            // The rest is added even when empty, so the result has at least one piece and front()
            // and back() are valid. "a::b" split at ":" gives "a", "" and "b".
            pieces.emplace_back(text.substr(start));
            return pieces;
        }
        pieces.emplace_back(text.substr(start, found - start));
        start = found + separator.size();
    }
}

// An absent user or password differs from an empty one: only a present value is written over the
// defaults.
struct Address {
    std::string host;
    Value port;  // text as written, or the integer 5900 when the URL names none
    std::optional<std::string> user;
    std::optional<std::string> password;
};

// "[user@]host[:port]" by plain splits: the port is the last ":" piece and the user-and-
// host piece the one before it; a user-and-host piece with other than one "@" is all host.
// Two forms the splits would garble are read as meant: "user:password@host…" and an IPv6
// address in brackets.
std::optional<Address> parseAddress(std::string address) {
    Address result;
    // Applies when a ":" stands before the first "@" and no "[" does. "ann:pw@mini:5901" gives
    // user "ann" and password "pw", and leaves "mini:5901" for the steps below.
    if (const size_t at = address.find('@');
        at != std::string::npos && address.find(':') < at && address.find('[') > at) {
        const std::string userInfo = address.substr(0, at);
        // Cut at the first colon, so a password may itself contain colons.
        const size_t colon = userInfo.find(':');
        result.user = userInfo.substr(0, colon);
        result.password = userInfo.substr(colon + 1);
        address.erase(0, at + 1);
        if (address.find('@') != std::string::npos) return std::nullopt;
    }
    // Must come before the split at ":", which would break the address apart. "ann@[fe80::1]:5901"
    // gives user "ann", host "fe80::1" and port text "5901".
    if (const size_t open = address.find('['); open != std::string::npos) {
        const size_t close = address.find(']', open);
        if (close == std::string::npos) return std::nullopt;
        const std::string before = address.substr(0, open);
        const std::string after = address.substr(close + 1);
        if (!before.empty()) {
            // Text before the bracket has to be a user ending in "@", and is refused if a user was
            // already taken above.
            if (before.back() != '@' || result.user) return std::nullopt;
            const std::string user = before.substr(0, before.size() - 1);
            if (user.empty() || user.find('@') != std::string::npos) return std::nullopt;
            result.user = user;
        }
        result.host = address.substr(open + 1, close - open - 1);
        if (after.empty())
            result.port = 5900;
        else if (after.front() == ':')
            result.port = after.substr(1);
        else
            return std::nullopt;
        return result;
    }
    const std::vector<std::string> pieces = split(address, ":");
    std::string userAndHost;
    if (pieces.size() >= 2) {
        result.port = pieces.back();
        userAndHost = pieces[pieces.size() - 2];
    } else {
        result.port = 5900;
        userAndHost = pieces.front();
    }
    const std::vector<std::string> parts = split(userAndHost, "@");
    if (parts.size() == 2 && !result.user) {
        result.user = parts[0];
        result.host = parts[1];
    } else {
        result.host = parts[0];
    }
    return result;
}

}  // namespace

std::shared_ptr<TVOScreen> TVOScreen::screenFromURL(std::string_view url) {
    const std::vector<std::string> halves = split(url, "://");
    if (halves.size() != 2) return nullptr;
    const std::string scheme = TVOASCIILowercased(halves[0]);
    if (scheme != "vnc" && scheme != "ssh") return nullptr;

    // A second "?" gives three parts; the address is still used but the query is dropped.
    const std::vector<std::string> parts = split(halves[1], "?");
    std::vector<std::string> queryItems;
    if (parts.size() == 2) queryItems = split(parts[1], "&");
    const std::optional<Address> address = parseAddress(parts[0]);
    if (!address) return nullptr;

    std::shared_ptr<TVOScreen> screen = newScreen();
    Dictionary& settings = screen->settings();
    settings["name"] = address->host;
    settings["hostname"] = address->host;
    settings["port"] = address->port;
    if (address->user) settings["username"] = *address->user;
    if (address->password) settings["tempPassword"] = *address->password;
    // A written port is text and the assumed 5900 an integer, so the type tells whether the URL
    // named one.
    bool namesPort = address->port.isString();

    for (const std::string& item : queryItems) {
        const std::vector<std::string> pair = split(item, "=");
        if (pair.size() != 2) continue;
        const std::string key = TVOASCIILowercased(pair[0]);
        if (key == "port") namesPort = true;
        settings[key == "password" ? "tempPassword" : key] = pair[1];
    }
    settings["createdFromURLSchemeKey"] = std::string(url);

    if (scheme == "ssh") {
        settings["wantsSSHTunnel"] = true;
        settings["sshHost"] = settings["hostname"];
        // A URL that names no port means the SSH default, not the VNC one.
        settings["sshPort"] = namesPort ? settings["port"] : Value(22);
        settings["port"] = 5900;
    }
    return screen;
}

std::shared_ptr<TVOScreen> TVOScreen::initWithService(const TVONetService& service) {
    std::shared_ptr<TVOScreen> screen(new TVOScreen);
    screen->setSettings(defaultSettings());
    Dictionary& settings = screen->settings_;
    settings["name"] = service.name;
    if (service.hostName)
        settings["hostname"] = *service.hostName;
    else
        settings.erase("hostname");
    // An unresolved port is no port: the fill makes it 5900.
    settings["port"] = service.port > 0 && service.port <= 65535 ? service.port : 0;
    // A found computer counts as a Mac with user login unless its record says exactly "windows".
    // No record, no "platform" entry or another spelling leaves it so.
    settings["serverType"] = kTVOServerTypeMacintosh;
    settings["authType"] = kTVOAuthTypeMacUser;
    if (auto record = TVONetService::dictionaryFromTXTRecordData(service.txtRecordData)) {
        if (auto platform = record->find("platform"); platform != record->end()) {
            const std::string text(platform->second.begin(), platform->second.end());
            if (text == "windows") {
                settings["serverType"] = kTVOServerTypeWindows;
                settings["authType"] = kTVOAuthTypeVnc;
            }
        }
    }
    // Comes last because it has to see the 0 stored above: a service port of 70000 becomes 0 and
    // then 5900.
    screen->setDefaultValuesIfNeeded();
    return screen;
}
