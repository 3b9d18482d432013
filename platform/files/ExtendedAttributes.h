// Stands in for the BSD extended-attribute calls (getxattr, setxattr, removexattr,
// listxattr with XATTR_NOFOLLOW).
//
// Names: a name without a namespace prefix goes into the "user." namespace, so
// "com.brevant.log.archived" is stored as "user.com.brevant.log.archived"; a name that
// already starts with "user.", "trusted.", "security." or "system." is used as given.
//
// Path calls act on the item itself, never on a symbolic link's target. Linux keeps user
// attributes only on regular files and folders: reading one from a link answers Absent,
// and setting or removing one on a link (or another special file) answers Skipped instead
// of failing with EPERM.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct XattrValue {
    enum class State { Present, Absent, Failed };
    State state = State::Absent;
    std::vector<uint8_t> bytes;  // the value when Present
    int error = 0;               // errno when Failed

    bool present() const { return state == State::Present; }
    bool absent() const { return state == State::Absent; }
    bool failed() const { return state == State::Failed; }
};

struct XattrChange {
    // Done also covers removing an attribute that is not there.
    enum class State { Done, Skipped, Failed };
    State state = State::Done;
    int error = 0;  // errno when Failed

    bool failed() const { return state == State::Failed; }
};

struct XattrNames {
    std::vector<std::string> names;  // user attributes without their "user." prefix
    int error = 0;                   // errno when the list could not be read

    bool failed() const { return error != 0; }
};

// The name as the kernel stores it ("user." added when the name has no namespace).
std::string xattrSystemName(std::string_view name);

XattrValue getXattr(const std::string& path, std::string_view name);
XattrChange setXattr(const std::string& path, std::string_view name,
                     std::span<const uint8_t> value);
XattrChange setXattr(const std::string& path, std::string_view name, std::string_view value);
XattrChange removeXattr(const std::string& path, std::string_view name);
XattrNames listXattrs(const std::string& path);

// The same on an open descriptor.
XattrValue getXattr(int fd, std::string_view name);
XattrChange setXattr(int fd, std::string_view name, std::span<const uint8_t> value);
XattrChange setXattr(int fd, std::string_view name, std::string_view value);
XattrChange removeXattr(int fd, std::string_view name);
XattrNames listXattrs(int fd);

}  // namespace platform
