/*
 * Reads, writes and watches one file in a synced folder. Each successful read of new contents and
 * each write leaves current_ equal to the bytes on that side, and readIfNewer() compares against
 * it, so the object's own writes do not come back as news. The watch reports only that the folder
 * changed; readIfNewer() tells whether this file did. One mutex guards the remembered contents,
 * the write count and the watch.
 */
#include "app/Stores/TVODropboxFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/FileContents.h"

using platform::Data;
using platform::Error;

namespace {

bool fail(Error* error, int errnum) {
    if (error) *error = Error::posix(errnum);
    return false;
}

}  // namespace

TVODropboxFile::TVODropboxFile(std::string folder, std::string path)
    : folder_(std::move(folder)),
      path_(std::move(path)),
      queue_(platform::DispatchQueue::serial("com.brevant.tevalo.syncedFile")) {}

TVODropboxFile::~TVODropboxFile() {
    close();
}

std::shared_ptr<TVODropboxFile> TVODropboxFile::openOrCreate(const std::string& folder,
                                                             const std::string& name,
                                                             Error* error) {
    const std::string path = folder + "/" + name;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // O_EXCL leaves alone a file that appears between the stat and this call: EEXIST then
        // counts as success and the contents stay as they are.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) {
            fail(error, errno);
            return nullptr;
        }
        if (fd >= 0) ::close(fd);
    } else if (!S_ISREG(info.st_mode)) {
        // Whatever is not a regular file, a pipe or socket included, is reported as EISDIR.
        fail(error, EISDIR);
        return nullptr;
    }
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<TVODropboxFile>(new TVODropboxFile(folder, path));
}

bool TVODropboxFile::isCached() const {
    struct stat info {};
    return ::stat(path_.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<TVODropboxFile::Version> TVODropboxFile::readData(Error* error) {
    std::lock_guard lock(mutex_);
    platform::removeStaleTemporaryFiles(path_);
    platform::FileBytes file = platform::readFile(path_, kMaxFileSize);
    if (!file.ok()) {
        fail(error, file.error);
        return std::nullopt;
    }
    // One copy is remembered and the other is moved to the caller. A failed read returns earlier
    // and leaves current_ as it was.
    current_ = file.bytes;
    return Version{std::move(file.bytes), writeGeneration_};
}

std::optional<TVODropboxFile::Version> TVODropboxFile::readIfNewer(Error* error) {
    std::lock_guard lock(mutex_);
    platform::FileBytes file = platform::readFile(path_, kMaxFileSize);
    if (!file.ok()) {
        fail(error, file.error);
        return std::nullopt;
    }
    // Nothing is also the answer for unchanged contents, but then `error` is left untouched.
    // Before the first read or write there is no current version, so even an empty file counts as
    // new.
    if (current_ && *current_ == file.bytes) return std::nullopt;
    current_ = file.bytes;
    return Version{std::move(file.bytes), writeGeneration_};
}

bool TVODropboxFile::writeData(const Data& bytes, Error* error) {
    std::lock_guard lock(mutex_);
    platform::removeStaleTemporaryFiles(path_);
    const platform::FileResult written = platform::writeFileAtomically(path_, bytes);
    // A failed write changes neither the current version nor the generation.
    if (!written) return fail(error, written.error);
    current_ = bytes;
    ++writeGeneration_;
    return true;
}

uint64_t TVODropboxFile::writeGeneration() const {
    std::lock_guard lock(mutex_);
    return writeGeneration_;
}

void TVODropboxFile::setObserver(std::function<void()> observer) {
    // Must come before the lock below: close() takes the same mutex, which is not recursive.
    close();
    auto watch = platform::FileWatchSource::watchPath(
        folder_, platform::FileWatchSource::Write, queue_,
        [observer = std::move(observer)](unsigned) { observer(); });
    std::lock_guard lock(mutex_);
    watch_ = std::move(watch);
}

void TVODropboxFile::close() {
    std::shared_ptr<platform::FileWatchSource> watch;
    {
        std::lock_guard lock(mutex_);
        watch = std::move(watch_);
    }
    // Cancelled after the mutex is released, so an observer that is busy reading is not held up by
    // it. The moved-from watch_ is null, which makes a second close() do nothing.
    if (watch) watch->cancel();
}
