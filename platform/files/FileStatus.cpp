/*
 * Reads an item's attributes through one statx call and sets its modification time through
 * utimensat. Both the path and the descriptor form of fileStatus end in statusAt, which translates
 * the kernel's record into a FileStatus or hands back errno through failure(). The two time
 * shorthands build on the path form and so describe a symbolic link itself, turning any error into
 * an absent value.
 */
#include "platform/files/FileStatus.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace platform {
namespace {

FileTime toFileTime(const struct statx_timestamp& stamp) {
    return FileTime(std::chrono::duration_cast<FileTime::duration>(
        std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
}

FileStatus::Type typeOf(mode_t mode) {
    if (S_ISREG(mode)) return FileStatus::Type::Regular;
    if (S_ISDIR(mode)) return FileStatus::Type::Directory;
    if (S_ISLNK(mode)) return FileStatus::Type::SymbolicLink;
    return FileStatus::Type::Other;
}

FileStatus failure(int error) {
    FileStatus status;
    status.error = error;
    return status;
}

FileStatus statusAt(int dirfd, const char* path, int flags) {
    struct statx sx {};
    if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return failure(errno);
    FileStatus status;
    status.type = typeOf(sx.stx_mode);
    status.size = sx.stx_size;
    status.permissions = sx.stx_mode & 07777;
    status.modificationTime = toFileTime(sx.stx_mtime);
    // The kernel clears this bit when the file system records no birth time; without the test, the
    // zeroed stamp would pass for a creation date in 1970.
    if (sx.stx_mask & STATX_BTIME) status.birthTime = toFileTime(sx.stx_btime);
    return status;
}

}  // namespace

FileStatus fileStatus(const std::string& path, bool followLinks) {
    if (path.empty()) return failure(ENOENT);
    return statusAt(AT_FDCWD, path.c_str(), followLinks ? 0 : AT_SYMLINK_NOFOLLOW);
}

FileStatus fileStatus(int fd) {
    // With AT_EMPTY_PATH and an empty path, statx describes the descriptor itself.
    return statusAt(fd, "", AT_EMPTY_PATH);
}

std::optional<FileTime> fileBirthTime(const std::string& path) {
    FileStatus status = fileStatus(path);
    if (!status.ok()) return std::nullopt;
    return status.birthTime;
}

std::optional<FileTime> fileModificationTime(const std::string& path) {
    FileStatus status = fileStatus(path);
    if (!status.ok()) return std::nullopt;
    return status.modificationTime;
}

FileResult setFileModificationTime(const std::string& path, FileTime time) {
    auto sinceEpoch = time.time_since_epoch();
    // Rounds down rather than toward zero, because tv_nsec must lie between 0 and 999999999: 1.5 s
    // before the epoch becomes -2 s plus 500000000 ns.
    auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = seconds.count();
    times[1].tv_nsec =
        std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count();
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return {errno};
    return {};
}

}  // namespace platform
