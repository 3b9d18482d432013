/*
 * Carries an item's metadata between the local file system and the Attributes form used in
 * messages. Reading and writing mirror each other: 32 zero bytes stand for no Finder information
 * both ways, and times are shifted between the 1904 and 1970 epochs. Links are handled as
 * themselves throughout. Reading throws when the item cannot be examined, while writing goes on
 * after a failure and returns text about the first one.
 */
#include "tests/support/filetransfer/LocalAttributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport::filetransfer {

Attributes readAttributes(const std::filesystem::path& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
                &sx) != 0)
        throw std::runtime_error("readAttributes " + path.string() + ": " + std::strerror(errno));
    Attributes a;
    // statx reports in stx_mask which fields it filled, so the birth time is used only when that
    // bit is set.
    a.creation = (sx.stx_mask & STATX_BTIME) ? secondsSince1904(sx.stx_btime.tv_sec) : 0;
    a.modification = secondsSince1904(sx.stx_mtime.tv_sec);
    a.statusChange = secondsSince1904(sx.stx_ctime.tv_sec);
    a.access = secondsSince1904(sx.stx_atime.tv_sec);
    a.mode = sx.stx_mode;
    a.finderInfo = readFinderInfo(path);
    return a;
}

std::array<uint8_t, 32> readFinderInfo(const std::filesystem::path& path) {
    std::array<uint8_t, 32> info{};
    uint8_t buffer[64];
    // A missing attribute, an error or a value over 64 bytes gives -1 and leaves the zeros. A
    // shorter value is padded with zeros, and one of 33 to 64 bytes is cut to 32.
    ssize_t n = ::lgetxattr(path.c_str(), kFinderInfoAttribute, buffer, sizeof buffer);
    if (n > 0) std::memcpy(info.data(), buffer, std::min<size_t>(static_cast<size_t>(n), 32));
    return info;
}

std::string writeFinderInfo(const std::filesystem::path& path,
                            const std::array<uint8_t, 32>& finderInfo) {
    bool empty = std::all_of(finderInfo.begin(), finderInfo.end(), [](uint8_t b) { return !b; });
    int result = empty ? ::lremovexattr(path.c_str(), kFinderInfoAttribute)
                       : ::lsetxattr(path.c_str(), kFinderInfoAttribute, finderInfo.data(),
                                     finderInfo.size(), 0);
    // ENODATA on removal means there was nothing to remove, which is the state asked for.
    if (result == 0 || (empty && errno == ENODATA)) return {};
    return "Finder information of " + path.string() + ": " + std::strerror(errno);
}

std::string applyAttributes(const std::filesystem::path& path, const Attributes& a, bool isLink) {
    std::string failure;
    if (!isLink) {
        // Finder information goes before the mode: setting a user attribute needs write
        // permission, which a mode such as 0444 would take away from an ordinary user.
        failure = writeFinderInfo(path, a.finderInfo);
        // chmod follows links, hence the isLink branch. The call stands before the failure test so
        // that it runs even after an earlier error.
        if (::chmod(path.c_str(), a.mode & 07777) != 0 && failure.empty())
            failure = "mode of " + path.string() + ": " + std::strerror(errno);
    } else if (std::any_of(a.finderInfo.begin(), a.finderInfo.end(), [](uint8_t b) { return b; })) {
        writeFinderInfo(path, a.finderInfo);  // Linux keeps no user attributes on links
    }
    // utimensat wants access first, then modification. Widening to time_t before subtracting lets
    // a date before 1970 come out negative.
    timespec times[2] = {{static_cast<time_t>(a.access) - kSecondsFrom1904To1970, 0},
                         {static_cast<time_t>(a.modification) - kSecondsFrom1904To1970, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0 && failure.empty())
        failure = "times of " + path.string() + ": " + std::strerror(errno);
    return failure;
}

}  // namespace testsupport::filetransfer
