// Property-list files: a bounded read, and an atomic write (temporary file in the same
// folder, fsync, rename, fsync of the folder) so a crash leaves the old or the new file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include "platform/values/Error.h"
#include "platform/values/Value.h"

namespace platform {
namespace {

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Closes now and answers close()'s errno (0 when fine).
    int close() {
        int result = ::close(fd_);
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }

  private:
    int fd_;
};

Error withPath(Error error, const std::string& path) {
    error.setUserInfoValue(NSFilePathErrorKey, path);
    return error;
}

Error readError(int errnum, const std::string& path) {
    int64_t code = errnum == ENOENT                      ? NSFileReadNoSuchFileError
                   : errnum == EACCES || errnum == EPERM ? NSFileReadNoPermissionError
                                                         : NSFileReadUnknownError;
    const char* text = code == NSFileReadNoSuchFileError ? "The file doesn\u2019t exist."
                       : code == NSFileReadNoPermissionError
                           ? "You don\u2019t have permission to read the file."
                           : "The file couldn\u2019t be opened.";
    return withPath(Error::cocoa(code, text, errnum), path);
}

Error writeError(int errnum, const std::string& path) {
    int64_t code = errnum == ENOSPC || errnum == EDQUOT ? NSFileWriteOutOfSpaceError
                   : errnum == EACCES || errnum == EPERM || errnum == EROFS
                       ? NSFileWriteNoPermissionError
                       : NSFileWriteUnknownError;
    const char* text =
        code == NSFileWriteOutOfSpaceError
            ? "The file couldn\u2019t be saved because there isn\u2019t enough space."
        : code == NSFileWriteNoPermissionError ? "You don\u2019t have permission to save the file."
                                               : "The file couldn\u2019t be saved.";
    return withPath(Error::cocoa(code, text, errnum), path);
}

void report(Error* out, Error error) {
    if (out) *out = std::move(error);
}

std::string folderOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string fileNameOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates a fresh file beside `path`; answers its descriptor and fills `tempPath`.
int createTemporaryBeside(const std::string& path, std::string& tempPath) {
    static std::atomic<uint64_t> counter{0};
    thread_local std::mt19937_64 random{std::random_device{}()};
    const std::string prefix = folderOf(path) + "/." + fileNameOf(path) + ".tmp.";
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempPath = prefix + std::to_string(::getpid()) + "." + std::to_string(counter++) + "." +
                   std::to_string(random() % 1000000);
        int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

int writeAll(int fd, const Data& bytes) {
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

// Answers 0 or the errno of the step that failed.
int writeAtomically(const std::string& path, const Data& bytes) {
    std::string tempPath;
    FileDescriptor file(createTemporaryBeside(path, tempPath));
    if (file.get() < 0) return errno;
    int failure = 0;
    // Keep the permissions of the file being replaced.
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        ::fchmod(file.get(), existing.st_mode & 07777);
    failure = writeAll(file.get(), bytes);
    if (failure == 0 && ::fsync(file.get()) != 0) failure = errno;
    int closeFailure = file.close();
    if (failure == 0) failure = closeFailure;
    if (failure == 0 && ::rename(tempPath.c_str(), path.c_str()) != 0) failure = errno;
    if (failure != 0) {
        ::unlink(tempPath.c_str());
        return failure;
    }
    // The rename is durable only once the folder is flushed.
    FileDescriptor folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) ::fsync(folder.get());
    return 0;
}

}  // namespace

Value Value::fromPlistFile(const std::string& path, Error* error) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        report(error, readError(errno, path));
        return {};
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        report(error, readError(errno, path));
        return {};
    }
    if (!S_ISREG(info.st_mode)) {
        report(error, readError(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, path));
        return {};
    }
    // Read to the end rather than trusting the size, but never past the limit.
    Data bytes;
    bytes.reserve(std::min<size_t>(static_cast<size_t>(info.st_size), kMaxPlistFileSize) + 1);
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = ::read(file.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            report(error, readError(errno, path));
            return {};
        }
        if (n == 0) break;
        if (bytes.size() + static_cast<size_t>(n) > kMaxPlistFileSize) {
            report(error, withPath(Error::cocoa(NSFileReadTooLargeError,
                                                "The file is too large to be read."),
                                   path));
            return {};
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    Error parseError;
    Value value = fromPlistData(bytes, &parseError);
    if (value.isNull()) report(error, withPath(std::move(parseError), path));
    return value;
}

bool Value::writePlistFile(const std::string& path, PlistFormat format, Error* error) const {
    Data bytes = toPlist(format, error);
    if (bytes.empty()) {
        if (error) *error = withPath(*error, path);
        return false;
    }
    if (int failure = writeAtomically(path, bytes); failure != 0) {
        report(error, writeError(failure, path));
        return false;
    }
    return true;
}

}  // namespace platform
