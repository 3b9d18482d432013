#include "platform/files/ExtendedAttributes.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <array>
#include <functional>

namespace platform {
namespace {

constexpr std::string_view kUserPrefix = "user.";
constexpr std::array<std::string_view, 4> kNamespaces = {"user.", "trusted.", "security.",
                                                         "system."};

bool hasNamespace(std::string_view name) {
    for (std::string_view prefix : kNamespaces)
        if (name.starts_with(prefix)) return true;
    return false;
}

// The calls below are made either on a path (l*xattr: the link itself) or on a descriptor
// (f*xattr); Target hides which.
struct Target {
    std::function<ssize_t(const char*, void*, size_t)> get;
    std::function<int(const char*, const void*, size_t)> set;
    std::function<int(const char*)> remove;
    std::function<ssize_t(char*, size_t)> list;
    std::function<int(struct stat*)> status;
};

Target pathTarget(const std::string& path) {
    const char* p = path.c_str();
    return {
        [p](const char* n, void* v, size_t s) { return lgetxattr(p, n, v, s); },
        [p](const char* n, const void* v, size_t s) { return lsetxattr(p, n, v, s, 0); },
        [p](const char* n) { return lremovexattr(p, n); },
        [p](char* l, size_t s) { return llistxattr(p, l, s); },
        [p](struct stat* st) { return lstat(p, st); },
    };
}

Target fdTarget(int fd) {
    return {
        [fd](const char* n, void* v, size_t s) { return fgetxattr(fd, n, v, s); },
        [fd](const char* n, const void* v, size_t s) { return fsetxattr(fd, n, v, s, 0); },
        [fd](const char* n) { return fremovexattr(fd, n); },
        [fd](char* l, size_t s) { return flistxattr(fd, l, s); },
        [fd](struct stat* st) { return fstat(fd, st); },
    };
}

// EPERM for a user attribute on anything but a regular file or folder is the kernel's way
// of saying such items carry none; a real permission failure on a file stays an error.
bool cannotCarryUserAttributes(const Target& target, const std::string& systemName) {
    if (!systemName.starts_with(kUserPrefix)) return false;
    struct stat st {};
    if (target.status(&st) != 0) return false;
    return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

XattrValue getFrom(const Target& target, std::string_view name) {
    const std::string systemName = xattrSystemName(name);
    // The value may change between asking its size and reading it: retry on ERANGE.
    for (;;) {
        ssize_t size = target.get(systemName.c_str(), nullptr, 0);
        if (size < 0) {
            if (errno == ENODATA) return {};
            return {XattrValue::State::Failed, {}, errno};
        }
        // A zero-size read would answer the size again instead of ERANGE.
        if (size == 0) return {XattrValue::State::Present, {}, 0};
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        ssize_t read = target.get(systemName.c_str(), bytes.data(), bytes.size());
        if (read < 0) {
            if (errno == ERANGE) continue;
            if (errno == ENODATA) return {};
            return {XattrValue::State::Failed, {}, errno};
        }
        bytes.resize(static_cast<size_t>(read));
        return {XattrValue::State::Present, std::move(bytes), 0};
    }
}

XattrChange setOn(const Target& target, std::string_view name, std::span<const uint8_t> value) {
    const std::string systemName = xattrSystemName(name);
    if (target.set(systemName.c_str(), value.data(), value.size()) == 0) return {};
    int error = errno;
    if (error == EPERM && cannotCarryUserAttributes(target, systemName))
        return {XattrChange::State::Skipped, 0};
    return {XattrChange::State::Failed, error};
}

XattrChange removeFrom(const Target& target, std::string_view name) {
    const std::string systemName = xattrSystemName(name);
    if (target.remove(systemName.c_str()) == 0) return {};
    int error = errno;
    if (error == ENODATA) return {};
    if (error == EPERM && cannotCarryUserAttributes(target, systemName))
        return {XattrChange::State::Skipped, 0};
    return {XattrChange::State::Failed, error};
}

XattrNames listFrom(const Target& target) {
    std::vector<char> buffer;
    for (;;) {
        ssize_t size = target.list(nullptr, 0);
        if (size < 0) return {{}, errno};
        if (size == 0) return {};
        buffer.resize(static_cast<size_t>(size));
        ssize_t read = target.list(buffer.data(), buffer.size());
        if (read < 0) {
            if (errno == ERANGE) continue;
            return {{}, errno};
        }
        buffer.resize(static_cast<size_t>(read));
        break;
    }
    XattrNames result;
    // The kernel's list is NUL-terminated names, one after the other.
    for (size_t start = 0; start < buffer.size();) {
        size_t end = start;
        while (end < buffer.size() && buffer[end] != '\0') ++end;
        std::string_view name(buffer.data() + start, end - start);
        start = end + 1;
        if (!name.starts_with(kUserPrefix)) continue;
        std::string_view shortName = name.substr(kUserPrefix.size());
        // Keep the prefix where dropping it would make the name read as another namespace.
        result.names.emplace_back(hasNamespace(shortName) ? name : shortName);
    }
    return result;
}

std::span<const uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string xattrSystemName(std::string_view name) {
    if (hasNamespace(name)) return std::string(name);
    return std::string(kUserPrefix) + std::string(name);
}

XattrValue getXattr(const std::string& path, std::string_view name) {
    return getFrom(pathTarget(path), name);
}
XattrChange setXattr(const std::string& path, std::string_view name,
                     std::span<const uint8_t> value) {
    return setOn(pathTarget(path), name, value);
}
XattrChange setXattr(const std::string& path, std::string_view name, std::string_view value) {
    return setOn(pathTarget(path), name, bytesOf(value));
}
XattrChange removeXattr(const std::string& path, std::string_view name) {
    return removeFrom(pathTarget(path), name);
}
XattrNames listXattrs(const std::string& path) {
    return listFrom(pathTarget(path));
}

XattrValue getXattr(int fd, std::string_view name) {
    return getFrom(fdTarget(fd), name);
}
XattrChange setXattr(int fd, std::string_view name, std::span<const uint8_t> value) {
    return setOn(fdTarget(fd), name, value);
}
XattrChange setXattr(int fd, std::string_view name, std::string_view value) {
    return setOn(fdTarget(fd), name, bytesOf(value));
}
XattrChange removeXattr(int fd, std::string_view name) {
    return removeFrom(fdTarget(fd), name);
}
XattrNames listXattrs(int fd) {
    return listFrom(fdTarget(fd));
}

}  // namespace platform
