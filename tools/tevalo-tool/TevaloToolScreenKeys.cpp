// The keys "screens add" takes: what each means, and how its value is read and checked.
#include <regex>
#include <string>
#include <vector>

#include "tools/tevalo-tool/TevaloTool.h"

using platform::Value;

namespace {

enum class Kind { Text, Integer, Port, Boolean, Choice, MacAddress };

struct ScreenKey {
    const char* name;
    Kind kind;
    std::vector<int64_t> choices;  // for Choice
    const char* meaning;
};

const std::vector<ScreenKey>& screenKeys() {
    static const std::vector<ScreenKey> keys = {
        {"name", Kind::Text, {}, "the name shown for the screen"},
        {"hostname", Kind::Text, {}, "host name or address of the VNC server"},
        {"port", Kind::Port, {}, "VNC port (5900 when not given)"},
        {"username", Kind::Text, {}, "user name of a Mac login; the account of the VNC\npassword"},
        {"serverType", Kind::Choice, {1, 3, 4}, "1 Mac, 3 Linux, 4 Windows"},
        {"authType",
         Kind::Choice,
         {1, 2, 3, 4},
         "1 Mac user name and password, 2 VNC password,\n3 none, 4 ask to share the screen"},
        {"wantsSSHTunnel", Kind::Boolean, {}, "connect through an SSH tunnel"},
        {"sshHost", Kind::Text, {}, "SSH host (empty: the same as hostname)"},
        {"sshPort", Kind::Port, {}, "SSH port (22 when not given)"},
        {"sshUsername", Kind::Text, {}, "SSH login (empty: the same as username)"},
        {"enableSSHWhenLocal", Kind::Boolean, {}, "keep the SSH tunnel on the local network"},
        {"lastMacAddress", Kind::MacAddress, {}, "MAC address for Wake-on-LAN, aa:bb:cc:dd:ee:ff"},
        {"colorDepth", Kind::Choice, {1, 2}, "1 thousands of colours, 2 millions"},
        {"captureScreenshot", Kind::Boolean, {}, "keep a screenshot of the last session"},
        {"rememberSelectedDisplay", Kind::Boolean, {}, "reopen the last chosen remote display"},
        {"lastDisplayID", Kind::Integer, {}, "the last chosen remote display"},
        {"lastKeyboardLocale", Kind::Text, {}, "keyboard locale of the remote computer (de_DE)"},
        {"hotKeys", Kind::Text, {}, "hot-key mapping of the remote computer, a JSON object"},
        {"onDisconnectAction",
         Kind::Choice,
         {0, 1, 2, 3, 4, 5, 6},
         "sent when the session closes: 0 nothing, 1-4 a\nhot corner (top left, top right, bottom "
         "left,\n"
         "bottom right), 5 log out, 6 Ctrl-Alt-Del"},
        {"use_middle_click_for_right_click",
         Kind::Choice,
         {1, 2},
         "a two-finger tap sends 1 a right click,\n2 a middle click"},
        {"showLocalCursor", Kind::Boolean, {}, "draw the local cursor"},
        {"startInObserveMode", Kind::Boolean, {}, "start the session in observe mode"},
        {"UUID", Kind::Text, {}, "identifier of the computer in the Tevalo Connect\naccount"},
        {"remoteHostname", Kind::Text, {}, "relay host of the Tevalo Connect entry"},
        {"remotePort", Kind::Integer, {}, "relay port; above 0 connects through the relay"},
        {"uniqueID", Kind::Text, {}, "identity of the saved screen (a new UUID when\nnot given)"},
        {"use_remote_cursor", Kind::Boolean, {}, "earlier versions' inverse of showLocalCursor"},
        {"disableSSHWhenLocal",
         Kind::Boolean,
         {},
         "earlier versions' inverse of enableSSHWhenLocal"},
    };
    return keys;
}

const ScreenKey* findKey(const std::string& name) {
    for (const ScreenKey& key : screenKeys())
        if (name == key.name) return &key;
    return nullptr;
}

std::optional<int64_t> integerOf(const std::string& text) {
    static const std::regex integer("-?[0-9]{1,18}");
    if (!std::regex_match(text, integer)) return std::nullopt;
    return std::stoll(text);
}

std::string choicesText(const std::vector<int64_t>& choices) {
    std::string text;
    for (size_t i = 0; i < choices.size(); ++i)
        text += (i == 0                    ? ""
                 : i + 1 == choices.size() ? " or "
                                           : ", ") +
                std::to_string(choices[i]);
    return text;
}

}  // namespace

std::string screenKeysHelp() {
    std::string text;
    for (const ScreenKey& key : screenKeys()) {
        std::string meaning = key.meaning;
        for (size_t at = meaning.find('\n'); at != std::string::npos; at = meaning.find('\n', at))
            meaning.replace(at, 1, "\n" + std::string(36, ' ')), at += 37;
        std::string name = std::string("  ") + key.name;
        name.resize(std::max<size_t>(name.size() + 1, 36), ' ');
        text += name + meaning + "\n";
    }
    return text;
}

std::optional<Value> screenValue(const std::string& key, const std::string& text,
                                 std::string& problem) {
    const ScreenKey* known = findKey(key);
    if (!known) {
        if (key == "tempPassword")
            problem = "tempPassword is never saved; store a password with \"password set\"";
        else if (key == "createdFromURLSchemeKey")
            problem =
                "createdFromURLSchemeKey marks a screen made from a URL; see \"screens "
                "from-url\"";
        else
            problem =
                "unknown key \"" + key + "\" (tevalo-tool --help lists the keys of screens add)";
        return std::nullopt;
    }
    switch (known->kind) {
        case Kind::Text:
            return Value(text);
        case Kind::Boolean:
            if (text == "YES" || text == "true" || text == "1") return Value(true);
            if (text == "NO" || text == "false" || text == "0") return Value(false);
            problem = key + " is YES or NO, not \"" + text + "\"";
            return std::nullopt;
        case Kind::Integer:
            if (auto number = integerOf(text)) return Value(*number);
            problem = key + " is a whole number, not \"" + text + "\"";
            return std::nullopt;
        case Kind::Port:
            if (auto number = integerOf(text); number && *number >= 1 && *number <= 65535)
                return Value(*number);
            problem = key + " is a port of 1-65535, not \"" + text + "\"";
            return std::nullopt;
        case Kind::Choice:
            if (auto number = integerOf(text);
                number && std::find(known->choices.begin(), known->choices.end(), *number) !=
                              known->choices.end())
                return Value(*number);
            problem = key + " is " + choicesText(known->choices) + " (" + known->meaning +
                      "), not \"" + text + "\"";
            for (size_t at = problem.find('\n'); at != std::string::npos; at = problem.find('\n'))
                problem[at] = ' ';
            return std::nullopt;
        case Kind::MacAddress: {
            static const std::regex mac("([0-9a-fA-F]{2})(:[0-9a-fA-F]{2}){5}");
            if (!std::regex_match(text, mac)) {
                problem = "not a MAC address (aa:bb:cc:dd:ee:ff): " + key + "=" + text;
                return std::nullopt;
            }
            platform::Data bytes;
            for (size_t i = 0; i < text.size(); i += 3)
                bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
            return Value(bytes);
        }
    }
    return std::nullopt;
}
