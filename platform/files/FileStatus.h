// Stands in for the file manager's item attributes: type, size, permissions, modification
// date and creation date. The creation date is the birth time that statx reports; Linux
// cannot set it, and some file systems do not record it (then it is absent).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/files/FileResult.h"

namespace platform {

using FileTime = std::chrono::system_clock::time_point;

struct FileStatus {
    enum class Type { Regular, Directory, SymbolicLink, Other };

    int error = 0;  // errno; the other fields are meaningful only when 0
    Type type = Type::Other;
    uint64_t size = 0;
    mode_t permissions = 0;  // the permission bits (07777)
    FileTime modificationTime;
    std::optional<FileTime> birthTime;

    bool ok() const { return error == 0; }
};

// The item's status; a symbolic link is described itself unless `followLinks`.
FileStatus fileStatus(const std::string& path, bool followLinks = false);
FileStatus fileStatus(int fd);

// Shorthands for fileStatus(path): absent when the item cannot be read (or, for the birth
// time, when its file system does not record one).
std::optional<FileTime> fileBirthTime(const std::string& path);
std::optional<FileTime> fileModificationTime(const std::string& path);

// Sets the modification time of the item itself (not a link's target); the access time
// stays.
FileResult setFileModificationTime(const std::string& path, FileTime time);

}  // namespace platform
