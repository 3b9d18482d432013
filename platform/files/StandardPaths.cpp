/*
 * Works out the standard folders by trying sources in a fixed order and taking the first that is
 * usable. The XDG folders fall back to the home folder, which falls back to the password database
 * and then to the temporary folder, whose own last resort is a constant, so the chain always ends.
 * The environment is read anew on each call, while the executable's folder is kept after the
 * first. The resource folder is looked for relative to that executable.
 */
#include "platform/files/StandardPaths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#ifndef TEVALO_SOURCE_RESOURCE_DIR
#define TEVALO_SOURCE_RESOURCE_DIR ""
#endif

namespace platform {
namespace {

// An environment variable counts only when it holds an absolute path (the XDG rule).
std::string absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return {};
    // Trailing slashes go so that callers can append "/name": "/run/user/1000//" becomes
    // "/run/user/1000", while "/" alone stays.
    std::string path = value;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string homeFromPasswordDatabase() {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it has no suggested size, hence the fallback.
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry is not an error to getpwuid_r: it returns 0 and leaves `found` null,
    // so both are tested.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return {};
    if (found->pw_dir == nullptr || found->pw_dir[0] != '/') return {};
    // pw_dir points into `buffer`, so the text is copied into the returned string before the
    // buffer goes.
    return found->pw_dir;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string xdgFolder(const char* variable, const char* defaultBelowHome) {
    std::string path = absoluteFromEnvironment(variable);
    if (!path.empty()) return path;
    return homeDirectory() + "/" + defaultBelowHome;
}

}  // namespace

std::string temporaryDirectory() {
    std::string path = absoluteFromEnvironment("TMPDIR");
    return path.empty() ? "/tmp" : path;
}

std::string homeDirectory() {
    std::string path = absoluteFromEnvironment("HOME");
    if (path.empty()) path = homeFromPasswordDatabase();
    if (path.empty()) path = temporaryDirectory();
    return path;
}

std::string configHome() {
    return xdgFolder("XDG_CONFIG_HOME", ".config");
}
std::string dataHome() {
    return xdgFolder("XDG_DATA_HOME", ".local/share");
}
std::string stateHome() {
    return xdgFolder("XDG_STATE_HOME", ".local/state");
}
std::string cacheHome() {
    return xdgFolder("XDG_CACHE_HOME", ".cache");
}

std::string runtimeDir() {
    std::string path = absoluteFromEnvironment("XDG_RUNTIME_DIR");
    return path.empty() ? temporaryDirectory() : path;
}

std::string executableDirectory() {
    // Read once: where the process started from does not change (and a session asks for
    // each new client).
    static const std::string folder = [] {
        std::error_code error;
        std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
        // A failed read is kept as an empty string, which makes resourceDirectory skip the
        // installed location.
        return error ? std::string() : executable.parent_path().string();
    }();
    return folder;
}

std::string resourceDirectory() {
    if (const char* forced = std::getenv("TEVALO_RESOURCES"); forced && forced[0] != '\0')
        return forced;
    std::string executableFolder = executableDirectory();
    if (!executableFolder.empty()) {
        // An executable in "/opt/app/bin" leads to "/opt/app/share/tevalo".
        std::filesystem::path installed =
            std::filesystem::path(executableFolder).parent_path() / "share" / "tevalo";
        if (isDirectory(installed.string())) return installed.string();
    }
    return TEVALO_SOURCE_RESOURCE_DIR;
}

}  // namespace platform
