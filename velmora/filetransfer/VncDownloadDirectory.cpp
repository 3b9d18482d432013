#include "velmora/filetransfer/VncDownloadDirectory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/files/ExtendedAttributes.h"

namespace velmora {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string joined(const std::string& base, const std::string& name) {
    if (base.empty() || base.back() == '/') return base + name;
    return base + "/" + name;
}

// Removes what `parent` holds under `name`; folders are emptied first, and made writable so
// that a read-only folder from the server can be emptied.
int removeRecursively(int parent, const std::string& name, int depth) {
    if (unlinkat(parent, name.c_str(), 0) == 0) return 0;
    if (errno != EISDIR && errno != EPERM) return errno == ENOENT ? 0 : errno;
    struct stat st {};
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) return EPERM;
    if (depth > 4096) return ELOOP;
    int fd = openat(parent, name.c_str(), kDirectoryFlags);
    if (fd < 0) return errno;
    fchmod(fd, 0700);
    int dupFd = dup(fd);
    DIR* dir = dupFd >= 0 ? fdopendir(dupFd) : nullptr;
    int first = 0;
    if (!dir) {
        first = errno;
        if (dupFd >= 0) ::close(dupFd);
    } else {
        std::vector<std::string> names;
        while (struct dirent* entry = readdir(dir)) {
            std::string child = entry->d_name;
            if (child != "." && child != "..") names.push_back(std::move(child));
        }
        closedir(dir);
        for (const auto& child : names) {
            int result = removeRecursively(fd, child, depth + 1);
            if (result != 0 && first == 0) first = result;
        }
    }
    ::close(fd);
    if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && first == 0) first = errno;
    return first;
}

}  // namespace

std::shared_ptr<VncDownloadDirectory> VncDownloadDirectory::open(const std::string& path,
                                                                 int& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    return std::shared_ptr<VncDownloadDirectory>(new VncDownloadDirectory(fd, path));
}

VncDownloadDirectory::VncDownloadDirectory(int fd, std::string path)
    : fd_(fd), path_(std::move(path)) {}

VncDownloadDirectory::~VncDownloadDirectory() {
    ::close(fd_);
}

bool VncDownloadDirectory::isAcceptableName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.size() <= kMaxNameLength &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::shared_ptr<VncDownloadDirectory> VncDownloadDirectory::makeDirectory(const std::string& name,
                                                                          int& error) {
    if (!isAcceptableName(name)) {
        error = EINVAL;
        return nullptr;
    }
    if (mkdirat(fd_, name.c_str(), 0700) != 0) {
        error = errno;
        return nullptr;
    }
    int fd = openat(fd_, name.c_str(), kDirectoryFlags);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    return std::shared_ptr<VncDownloadDirectory>(new VncDownloadDirectory(fd, joined(path_, name)));
}

int VncDownloadDirectory::createFile(const std::string& name, int& error) {
    if (!isAcceptableName(name)) {
        error = EINVAL;
        return -1;
    }
    int fd = openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) error = errno;
    return fd;
}

int VncDownloadDirectory::makeSymbolicLink(const std::string& name, const std::string& target) {
    if (!isAcceptableName(name) || target.find('\0') != std::string::npos) return EINVAL;
    return symlinkat(target.c_str(), fd_, name.c_str()) == 0 ? 0 : errno;
}

int VncDownloadDirectory::moveItem(const std::string& name, VncDownloadDirectory& to,
                                   const std::string& toName, bool replace) {
    if (!isAcceptableName(name) || !isAcceptableName(toName)) return EINVAL;
    if (replace) {
        if (renameat2(fd_, name.c_str(), to.fd_, toName.c_str(), RENAME_EXCHANGE) == 0) return 0;
        if (errno != ENOENT) return errno;
    }
    return renameat2(fd_, name.c_str(), to.fd_, toName.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int VncDownloadDirectory::removeItem(const std::string& name) {
    if (!isAcceptableName(name)) return EINVAL;
    return removeRecursively(fd_, name, 0);
}

int VncDownloadDirectory::setLinkModificationTime(const std::string& name, uint32_t since1904) {
    struct timespec times[2] = {
        {0, UTIME_OMIT}, {static_cast<time_t>(VncUnixTimeFromFileTransferTime(since1904)), 0}};
    return utimensat(fd_, name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

uint32_t VncDownloadDirectory::safeMode(uint16_t mode) {
    return mode & 07777 & ~uint32_t(S_ISUID | S_ISGID);
}

int VncDownloadDirectory::writeFinderInfo(int fd, std::span<const uint8_t, 32> finderInfo) {
    const bool empty =
        std::all_of(finderInfo.begin(), finderInfo.end(), [](uint8_t b) { return b == 0; });
    platform::XattrChange change = empty ? platform::removeXattr(fd, kVncFinderInfoAttribute)
                                         : platform::setXattr(fd, kVncFinderInfoAttribute,
                                                              std::span<const uint8_t>(finderInfo));
    return change.failed() ? change.error : 0;
}

int VncDownloadDirectory::applyAttributes(int fd, const VncFileTransferAttributes& attributes) {
    const int finderInfoError = writeFinderInfo(fd, attributes.finderInfo);
    int error = 0;
    struct timespec times[2] = {
        {0, UTIME_OMIT},
        {static_cast<time_t>(VncUnixTimeFromFileTransferTime(attributes.modificationTime)), 0}};
    if (futimens(fd, times) != 0) error = errno;
    if (fchmod(fd, safeMode(attributes.mode)) != 0 && error == 0) error = errno;
    return error != 0 ? error : finderInfoError;
}

}  // namespace velmora
