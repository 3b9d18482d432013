#include "velmora/filetransfer/VncDirectoryEnumerator.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {

namespace {

constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

DIR* openDirectory(int parent, const char* name, int& error) {
    int fd = openat(parent, name, kFlags);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    DIR* dir = fdopendir(fd);
    if (!dir) {
        error = errno;
        ::close(fd);
    }
    return dir;
}

std::string childPath(const std::string& parent, const char* name) {
    return parent.empty() || parent.back() != '/' ? parent + "/" + name : parent + name;
}

}  // namespace

VncDirectoryEnumerator::VncDirectoryEnumerator(std::string root) : root_(std::move(root)) {}

VncDirectoryEnumerator::~VncDirectoryEnumerator() {
    for (auto& level : stack_) closedir(level.dir);
}

std::optional<VncDirectoryEnumerator::Item> VncDirectoryEnumerator::next() {
    if (!started_) {
        started_ = true;
        int error = 0;
        DIR* dir = openDirectory(AT_FDCWD, root_.c_str(), error);
        if (!dir) return Item{root_, error};
        stack_.push_back({dir, root_});
    }
    while (!stack_.empty()) {
        Level& top = stack_.back();
        errno = 0;
        struct dirent* entry = readdir(top.dir);
        if (!entry) {
            closedir(top.dir);
            stack_.pop_back();
            continue;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        Item item{childPath(top.path, entry->d_name)};
        struct stat st {};
        if (fstatat(dirfd(top.dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode)) {
            int error = 0;
            DIR* child = openDirectory(dirfd(top.dir), entry->d_name, error);
            if (child)
                stack_.push_back({child, item.path});
            else
                item.error = error;
        }
        return item;
    }
    return std::nullopt;
}

}  // namespace velmora
