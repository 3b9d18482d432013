#include "app/Stores/TVOStoreFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "logging/TLLog.h"
#include "platform/files/FileContents.h"
#include "platform/files/FileResult.h"
#include "platform/values/Error.h"

using platform::Error;
using platform::Value;

namespace {

constexpr int kMaxCopies = 100;

std::string copyName(const std::string& path, int copy) {
    return path + ".corrupt" + (copy > 1 ? "." + std::to_string(copy) : std::string());
}

}  // namespace

bool TVOStoreFiles::createFolder(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    return std::filesystem::is_directory(path, error);
}

TVOStoreFiles::ReadResult TVOStoreFiles::readPropertyList(const std::string& path,
                                                          Value::Type rootType) {
    removeLeftovers(path);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) return {ReadStatus::Missing, {}};
    Error error;
    Value contents = Value::fromPlistFile(path, &error);
    if (contents.type() == rootType) return {ReadStatus::Read, std::move(contents)};
    if (contents.isNull() && error.code() == platform::NSFileReadNoSuchFileError)
        return {ReadStatus::Missing, {}};
    const bool corrupt = !contents.isNull() ||
                         error.code() == platform::NSPropertyListReadCorruptError ||
                         error.code() == platform::NSFileReadTooLargeError;
    if (!corrupt) {
        TLLog("Cannot read %@: %@", path.c_str(), error.description().c_str());
        return {ReadStatus::Unreadable, {}};
    }
    TLLog("%@ is not a readable list (%@)", path.c_str(),
          contents.isNull() ? error.localizedDescription().c_str() : "wrong kind of property list");
    return {moveAside(path) ? ReadStatus::MovedAside : ReadStatus::Unreadable, {}};
}

bool TVOStoreFiles::writePropertyList(const std::string& path, const Value& value) {
    createFolder(std::filesystem::path(path).parent_path().string());
    removeLeftovers(path);
    Error error;
    if (value.writePlistFile(path, platform::PlistFormat::Xml, &error)) return true;
    TLLog("Cannot save %@: %@", path.c_str(), error.description().c_str());
    return false;
}

void TVOStoreFiles::removeLeftovers(const std::string& path) {
    if (const size_t removed = platform::removeStaleTemporaryFiles(path))
        TLLog("Removed %@ unfinished temporary file(s) of %@ left by an earlier save",
              std::to_string(removed).c_str(), path.c_str());
}

bool TVOStoreFiles::moveAside(const std::string& path) {
    for (int copy = 1; copy <= kMaxCopies; ++copy) {
        const std::string target = copyName(path, copy);
        // link() refuses a taken name, so an older copy is never replaced.
        if (::link(path.c_str(), target.c_str()) == 0) {
            ::unlink(path.c_str());
            TLLog("Kept it as %@", target.c_str());
            return true;
        }
        if (errno == EEXIST) continue;
        struct stat info {};
        if (::stat(target.c_str(), &info) == 0) continue;
        if (::rename(path.c_str(), target.c_str()) == 0) {  // file systems without links
            TLLog("Kept it as %@", target.c_str());
            return true;
        }
        break;
    }
    TLLog("Could not move %@ aside", path.c_str());
    return false;
}

bool TVOStoreFiles::keepCopy(const std::string& path, std::span<const uint8_t> bytes) {
    for (int copy = 1; copy <= kMaxCopies; ++copy) {
        const std::string target = copyName(path, copy);
        // The same contents seen again (at the next start, say) are kept once.
        const platform::FileBytes existing = platform::readFile(target, bytes.size());
        if (existing.ok() &&
            std::equal(existing.bytes.begin(), existing.bytes.end(), bytes.begin(), bytes.end()))
            return true;
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            break;
        }
        size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
        const bool ok = written == bytes.size() && ::fsync(fd) == 0;
        ::close(fd);
        if (ok) {
            TLLog("Kept a copy as %@", target.c_str());
            return true;
        }
        ::unlink(target.c_str());
        break;
    }
    TLLog("Could not keep a copy of %@", path.c_str());
    return false;
}
