#include "platform/files/FileContents.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

namespace platform {
namespace {

constexpr int kTemporaryNameAttempts = 100;
// Leaves room for the temporary name's dot, suffix and extension within NAME_MAX (255).
constexpr size_t kTemporaryBaseLength = 200;

std::string parentFolder(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

constexpr size_t kSuffixLength = 16;

std::string temporaryBaseOf(const std::string& path) {
    return path.substr(path.rfind('/') + 1).substr(0, kTemporaryBaseLength);
}

std::string randomSuffix() {
    uint64_t value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) != sizeof value)
        value = static_cast<uint64_t>(getpid()) ^ reinterpret_cast<uintptr_t>(&value);
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

int writeAll(int fd, std::span<const uint8_t> bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        written += static_cast<size_t>(n);
    }
    return 0;
}

int syncFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    // Some file systems cannot sync a folder; the rename itself has happened.
    return error == EINVAL ? 0 : error;
}

// ".<base>.<16 hexadecimal digits>.tmp", as writeFileAtomically names its files.
bool isTemporaryName(const std::string& name, const std::string& prefix) {
    constexpr std::string_view extension = ".tmp";
    if (name.size() != prefix.size() + kSuffixLength + extension.size()) return false;
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    if (name.compare(name.size() - extension.size(), extension.size(), extension) != 0)
        return false;
    for (size_t i = prefix.size(); i < prefix.size() + kSuffixLength; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(name[i]))
            return false;
    return true;
}

// Locks a new temporary file for as long as it is written, so that removeStaleTemporaryFiles
// can tell it from one whose writer died. False when a cleaner took the file first (then
// another name is tried); file systems without locks write unlocked.
bool holdWhileWriting(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

}  // namespace

FileResult writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes,
                               mode_t mode) {
    if (path.empty() || path.back() == '/') return {EISDIR};
    const std::string folder = parentFolder(path);
    const std::string base = temporaryBaseOf(path);

    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < kTemporaryNameAttempts && fd < 0; ++attempt) {
        temporary = folder + "/." + base + "." + randomSuffix() + ".tmp";
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) return {errno};
        if (fd >= 0 && !holdWhileWriting(fd)) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) return {EEXIST};

    // Renamed before it is closed, so the lock covers the file until it has its name.
    int error = writeAll(fd, bytes);
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) ::unlink(temporary.c_str());
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return {error};
    return {syncFolder(folder)};
}

size_t removeStaleTemporaryFiles(const std::string& path) {
    if (path.empty() || path.back() == '/') return 0;
    std::string prefix = ".";  // built in steps: GCC 12 warns wrongly about "." + name
    prefix += temporaryBaseOf(path);
    prefix += '.';
    DIR* folder = ::opendir(parentFolder(path).c_str());
    if (!folder) return 0;
    const int folderFd = ::dirfd(folder);
    size_t removed = 0;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (!isTemporaryName(name, prefix)) continue;
        const int fd = ::openat(folderFd, name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;
        // A writer still at work holds the lock; one that died released it.
        struct stat held {
        }, named{};
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
            S_ISREG(held.st_mode) &&
            ::fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
            ::unlinkat(folderFd, name.c_str(), 0) == 0)
            ++removed;
        ::close(fd);
    }
    ::closedir(folder);
    return removed;
}

FileResult writeFileAtomically(const std::string& path, std::string_view text, mode_t mode) {
    return writeFileAtomically(
        path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
        mode);
}

FileBytes readFile(const std::string& path, size_t maxBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return {{}, errno};
    FileBytes result;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (static_cast<uint64_t>(st.st_size) > maxBytes) {
            ::close(fd);
            return {{}, EFBIG};
        }
        result.bytes.reserve(static_cast<size_t>(st.st_size));
    }
    // Read to the end rather than trusting the size: the file may grow, or be a pipe.
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = {{}, errno};
            break;
        }
        if (n == 0) break;
        if (result.bytes.size() + static_cast<size_t>(n) > maxBytes) {
            result = {{}, EFBIG};
            break;
        }
        result.bytes.insert(result.bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return result;
}

}  // namespace platform
