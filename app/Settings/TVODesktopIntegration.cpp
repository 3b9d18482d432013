#include "app/Settings/TVODesktopIntegration.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

#include "platform/files/FileContents.h"
#include "platform/files/StandardPaths.h"

namespace {

constexpr size_t kMaxListSize = 1u << 20;
constexpr char kDefaultSection[] = "[Default Applications]";

std::string readText(const std::string& path) {
    auto file = platform::readFile(path, kMaxListSize);
    if (!file.ok()) return {};
    return std::string(file.bytes.begin(), file.bytes.end());
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The first desktop id of `key` in `section` of a mimeapps.list text; nothing when the key
// is absent; an empty string when present and empty (which stops the search).
std::optional<std::string> entryInList(const std::string& text, const std::string& section,
                                       const std::string& key) {
    bool inSection = false;
    for (const auto& raw : splitLines(text)) {
        const std::string line = trimmed(raw);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            inSection = line == section;
            continue;
        }
        if (!inSection) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos || trimmed(line.substr(0, equals)) != key) continue;
        std::string value = trimmed(line.substr(equals + 1));
        return value.substr(0, value.find(';'));
    }
    return std::nullopt;
}

std::vector<std::string> splitPaths(const char* value, const char* fallback) {
    std::vector<std::string> paths;
    std::string text = value && *value ? value : fallback;
    std::istringstream stream(text);
    for (std::string path; std::getline(stream, path, ':');)
        if (!path.empty()) paths.push_back(path);
    return paths;
}

// Every mimeapps.list the desktop reads, most important first.
std::vector<std::string> mimeappsLists() {
    std::vector<std::string> lists;
    const char* desktops = getenv("XDG_CURRENT_DESKTOP");
    std::vector<std::string> configDirs{platform::configHome()};
    for (auto& dir : splitPaths(getenv("XDG_CONFIG_DIRS"), "/etc/xdg")) configDirs.push_back(dir);
    std::vector<std::string> dataDirs{platform::dataHome()};
    for (auto& dir : splitPaths(getenv("XDG_DATA_DIRS"), "/usr/local/share:/usr/share"))
        dataDirs.push_back(dir);
    auto addAll = [&](const std::vector<std::string>& dirs, const std::string& sub) {
        for (const auto& dir : dirs) {
            for (auto& desktop : splitPaths(desktops, "")) {
                std::string lower;
                for (char c : desktop) lower += static_cast<char>(std::tolower(c));
                lists.push_back(dir + sub + "/" + lower + "-mimeapps.list");
            }
            lists.push_back(dir + sub + "/mimeapps.list");
        }
    };
    addAll(configDirs, "");
    addAll(dataDirs, "/applications");
    return lists;
}

std::string currentExecutable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

// A program path for an Exec line, quoted only when it must be: xdg-open's own launcher
// (used where no desktop environment runs) takes the first word as it stands, quotes and
// all, so a quoted plain path would not start.
std::string execQuoted(const std::string& path) {
    const bool plain =
        !path.empty() && path.find_first_of(" \t\n\"'\\><~|&;$*?#()`=%") == std::string::npos;
    if (plain) return path;
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
        if (c == '%') quoted += '%';
    }
    return quoted + "\"";
}

bool writeText(const std::string& path, const std::string& text, std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    auto result = platform::writeFileAtomically(path, text);
    if (!result.ok() && error) *error = path + ": " + result.message();
    return result.ok();
}

}  // namespace

const std::vector<std::string>& TVODesktopIntegration::schemes() {
    static const std::vector<std::string> kSchemes{"vnc", "tevalo", "quendal", "ssh"};
    return kSchemes;
}

TVODesktopIntegration::TVODesktopIntegration(std::string executable)
    : executable_(executable.empty() ? currentExecutable() : std::move(executable)) {}

std::string TVODesktopIntegration::desktopFilePath() {
    return platform::dataHome() + "/applications/" + kDesktopFileName;
}

std::string TVODesktopIntegration::mimeappsListPath() {
    return platform::configHome() + "/mimeapps.list";
}

std::string TVODesktopIntegration::autostartFilePath() {
    return platform::configHome() + "/autostart/" + kAutostartFileName;
}

std::string TVODesktopIntegration::desktopEntry(bool autostart) const {
    std::string entry =
        "[Desktop Entry]\nType=Application\nName=Tevalo\n"
        "Comment=Remote desktop client\nIcon=com.brevant.tevalo\n";
    entry += "Exec=" + execQuoted(executable_) + (autostart ? "\n" : " %U\n");
    if (autostart) {
        entry += "X-GNOME-Autostart-enabled=true\nNoDisplay=true\n";
    } else {
        entry += "Terminal=false\nCategories=Network;RemoteAccess;\nMimeType=";
        for (const auto& scheme : schemes()) entry += "x-scheme-handler/" + scheme + ";";
        entry += "\n";
    }
    return entry;
}

bool TVODesktopIntegration::installDesktopFile(std::string* error) const {
    const std::string entry = desktopEntry(false);
    if (readText(desktopFilePath()) == entry) return true;
    return writeText(desktopFilePath(), entry, error);
}

std::string TVODesktopIntegration::defaultHandlerForScheme(const std::string& scheme) {
    const std::string key = "x-scheme-handler/" + scheme;
    for (const auto& list : mimeappsLists()) {
        const std::string text = readText(list);
        if (text.empty()) continue;
        if (auto id = entryInList(text, kDefaultSection, key)) {
            if (!id->empty()) return *id;
        }
    }
    return {};
}

bool TVODesktopIntegration::setDefaultHandlerForScheme(const std::string& scheme,
                                                       const std::string& desktopId,
                                                       std::string* error) {
    const std::string key = "x-scheme-handler/" + scheme;
    const std::string path = mimeappsListPath();
    auto lines = splitLines(readText(path));

    // Drop the old entry of the default section, then add the new one at its start.
    std::vector<std::string> out;
    bool inDefault = false;
    bool sawDefault = false;
    for (const auto& raw : lines) {
        const std::string line = trimmed(raw);
        if (!line.empty() && line[0] == '[') {
            inDefault = line == kDefaultSection;
            out.push_back(raw);
            if (inDefault) {
                sawDefault = true;
                if (!desktopId.empty()) out.push_back(key + "=" + desktopId + ";");
            }
            continue;
        }
        if (inDefault) {
            const auto equals = line.find('=');
            if (equals != std::string::npos && trimmed(line.substr(0, equals)) == key) continue;
        }
        out.push_back(raw);
    }
    if (!sawDefault && !desktopId.empty()) {
        if (!out.empty() && !trimmed(out.back()).empty()) out.push_back("");
        out.push_back(kDefaultSection);
        out.push_back(key + "=" + desktopId + ";");
    }
    std::string text;
    for (const auto& line : out) text += line + "\n";
    return writeText(path, text, error);
}

bool TVODesktopIntegration::launchesAtStartup() {
    const std::string text = readText(autostartFilePath());
    if (text.empty()) return false;
    for (const auto& raw : splitLines(text)) {
        const std::string line = trimmed(raw);
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    return true;
}

bool TVODesktopIntegration::setLaunchAtStartup(bool launch, std::string* error) const {
    const std::string path = autostartFilePath();
    if (launch) return writeText(path, desktopEntry(true), error);
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    if (error) *error = path + ": " + platform::errorText(errno);
    return false;
}
