/*
 * Makes a uniquely named folder and deletes it when the object goes out of scope. Deletion works
 * depth first and ignores the errors of single removals, so one stubborn entry does not keep the
 * others from being tried.
 */
#include "tests/support/filetransfer/TemporaryFolder.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace testsupport::filetransfer {

TemporaryFolder::TemporaryFolder(std::string_view prefix) {
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
    // mkdtemp replaces the six X's in place, so `pattern` holds the real path afterwards.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("TemporaryFolder: " + std::string(std::strerror(errno)));
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    removeTree(path_);
}

void removeTree(const std::filesystem::path& path) {
    std::error_code error;
    // Looks at a link itself, so a link to a folder is removed without emptying its target.
    auto status = std::filesystem::symlink_status(path, error);
    if (error) return;
    // Listing and deleting entries needs permissions on the directory, not on the files in it, so
    // only directories are changed.
    if (std::filesystem::is_directory(status)) {
        ::chmod(path.c_str(), 0700);
        for (const auto& entry : std::filesystem::directory_iterator(path, error))
            removeTree(entry.path());
    }
    std::filesystem::remove(path, error);
}

}  // namespace testsupport::filetransfer
