/*
 * Saves downloads under a destination path. Each download has a stream record: its first item
 * names a temporary container folder, items are created there through directory handles, and a
 * finished download's top-level item is moved to the destination. Callbacks change the records
 * under mutex_, while writes, attributes, closes and removals of files run on one serial queue,
 * whose order the code relies on. Finishing and reporting to the delegate run on the main queue.
 * Methods ending in Locked need mutex_ held by the caller. Once setDownloads has named the batch,
 * progress is reported, and completion follows when every stream is finished.
 */
#include "velmora/filetransfer/VncFileDownloader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/files/ExtendedAttributes.h"
#include "platform/files/FileResult.h"
#include "platform/values/Date.h"
#include "velmora/wire/VncLog.h"
#include "velmora/wire/VncText.h"

namespace velmora {

namespace {

// Room for "-xxxxxx.tvodownload" after a name's stem within 255 bytes.
constexpr size_t kMaxContainerStem = VncDownloadDirectory::kMaxNameLength - 19;

// The path goes into the user info because finishOnMain later rewrites it under that key when the
// item has moved. An empty reason adds no entry.
platform::Error fileError(int errnum, const std::string& path, const std::string& reason = {}) {
    platform::Error error = platform::Error::posix(errnum);
    error.setUserInfoValue(platform::NSFilePathErrorKey, platform::Value(path));
    if (!reason.empty())
        error.setUserInfoValue(platform::NSLocalizedFailureReasonKey, platform::Value(reason));
    return error;
}

// For content that is wrong although no system call failed, such as too few bytes, too many bytes
// or data that does not inflate.
platform::Error corruptFileError(const std::string& path, const std::string& description) {
    platform::Error error =
        platform::Error::cocoa(platform::NSFileReadCorruptFileError, description);
    error.setUserInfoValue(platform::NSFilePathErrorKey, platform::Value(path));
    return error;
}

// A refused name never reaches the file system, so EINVAL stands in for the errno that a call
// would have given.
platform::Error refusedNameError(const std::string& path, const std::string& why) {
    return fileError(EINVAL, path, why);
}

// Cuts at the last dot only: "a.tar.gz" gives "a.tar". A leading dot is no extension, so
// ".profile" comes back whole.
std::string stemOf(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// A path without a slash is its own last component; one that ends in a slash gives an empty
// string.
std::string lastComponent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".", so the result can always be opened
// as a folder path.
std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string join(const std::string& base, const std::string& name) {
    return VncFileDownloader::build_file_path(base, {}, name);
}

// A path with its prefix `from` (a whole component) replaced by `to`.
std::string rebased(const std::string& path, const std::string& from, const std::string& to) {
    // With from "/d/tmp/Foo" and to "/d/Foo 2", "/d/tmp/Foo/a" becomes "/d/Foo 2/a".
    // "/d/tmp/Foobar" stays as it is, because the character after the prefix is not a slash.
    if (path == from) return to;
    if (path.size() > from.size() && path.compare(0, from.size(), from) == 0 &&
        path[from.size()] == '/')
        return to + path.substr(from.size());
    return path;
}

// One write may take only part of the data, so the loop goes on from where it stopped. An
// interrupted call is repeated; any other failure leaves errno in `error`, with the earlier part
// already in the file.
bool writeAll(int fd, const uint8_t* data, size_t length, int& error) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// "%f" gives six decimals, so a quarter becomes "0.250000".
std::string fractionText(double fraction) {
    char text[32];
    snprintf(text, sizeof text, "%f", fraction);
    return text;
}

}  // namespace

// Closes a descriptor that the queued work did not get to. That work sets fd to -1 after its own
// close, so the same number is not closed twice.
VncFileDownloaderOpenFile::~VncFileDownloaderOpenFile() {
    if (fd >= 0) ::close(fd);
}

// Creation ------------------------------------------------------------------------------------

std::shared_ptr<VncFileDownloader> VncFileDownloader::create(
    std::string destinationPath, std::weak_ptr<VncFileDownloaderDelegate> delegate,
    std::weak_ptr<VncClient> client) {
    return std::shared_ptr<VncFileDownloader>(
        new VncFileDownloader(std::move(destinationPath), std::move(delegate), std::move(client)));
}

std::shared_ptr<VncFileDownloader> VncFileDownloader::create(
    const VncFileURL& destinationURL, std::weak_ptr<VncFileDownloaderDelegate> delegate,
    std::weak_ptr<VncClient> client) {
    return create(destinationURL.path(), std::move(delegate), std::move(client));
}

// The queue must be serial: a file's writes, its attributes, its close and the removal of its
// container rely on running in the order they were queued.
VncFileDownloader::VncFileDownloader(std::string destinationPath,
                                     std::weak_ptr<VncFileDownloaderDelegate> delegate,
                                     std::weak_ptr<VncClient> client)
    : destinationPath_(std::move(destinationPath)),
      delegate_(std::move(delegate)),
      vncClient_(std::move(client)),
      fileIOQueue_(platform::DispatchQueue::serial(kFileIOQueueLabel)) {}

VncFileDownloader::~VncFileDownloader() = default;

// Streams are registered before trackingAllStreams_ is set, because streamForLocked makes no new
// ones afterwards. Downloads whose callbacks came earlier keep the stream they have. An empty list
// counts as finished at once, so the next report also brings the completion.
void VncFileDownloader::setDownloads(
    const std::vector<std::shared_ptr<VncFileDownload>>& downloads) {
    {
        std::lock_guard lock(mutex_);
        for (const auto& download : downloads)
            if (download) streamForLocked(*download);
        trackingAllStreams_ = true;
    }
    progressCheck();
}

// Finds a download's stream or makes one, and answers null for a stranger once the batch is fixed,
// so callers must check. The map is keyed by address; the entry also holds the download itself, so
// the address cannot be reused by another download while the entry exists.
VncFileDownloader::StreamPtr VncFileDownloader::streamForLocked(VncFileDownload& download) {
    auto found = downloadStreams_.find(&download);
    if (found != downloadStreams_.end()) return found->second.stream;
    if (trackingAllStreams_) {
        VncLog(4, "VncFileDownloader: ignoring download %u, which is not part of this batch",
               download.sequenceNumber());
        return nullptr;
    }
    auto stream = std::make_shared<VncFileDownloaderStream>();
    auto self = std::static_pointer_cast<VncFileDownload>(download.shared_from_this());
    downloadStreams_[&download] = Entry{self, stream};
    return stream;
}

// Answers a copy, so the caller can walk it without the lock while downloads go on changing the
// set.
std::set<std::string> VncFileDownloader::activeDownloadLocalToplevelURLs() const {
    std::lock_guard lock(mutex_);
    return activeDownloadLocalToplevelURLs_;
}

// Class operations ----------------------------------------------------------------------------

platform::Dictionary VncFileDownloader::attributeDictionaryForAttributes(
    const VncFileTransferAttributes& attributes) {
    // The wire's seconds are converted to Unix time first, since the date is built from an
    // interval since 1970.
    auto date = [](uint32_t since1904) {
        return platform::Value(platform::Date::fromTimeIntervalSince1970(
            static_cast<double>(VncUnixTimeFromFileTransferTime(since1904))));
    };
    return {{"NSFileCreationDate", date(attributes.creationTime)},
            {"NSFileModificationDate", date(attributes.modificationTime)},
            {"NSFilePosixPermissions",
             platform::Value(int64_t(VncDownloadDirectory::safeMode(attributes.mode)))}};
}

// Adds a slash only where the path so far lacks one: "/d" with {"a", "b"} and "c" gives
// "/d/a/b/c", and a base of "/" gives "/a/b/c". The names are not checked here.
std::string VncFileDownloader::build_file_path(const std::string& base,
                                               const std::vector<std::string>& names,
                                               const std::string& name) {
    std::string path = base;
    auto append = [&path](const std::string& component) {
        if (path.empty() || path.back() != '/') path += '/';
        path += component;
    };
    for (const auto& n : names) append(n);
    append(name);
    return path;
}

std::optional<platform::Error> VncFileDownloader::writeFinderInfo(
    std::span<const uint8_t, 32> finderInfo, const std::string& path) {
    // O_NOFOLLOW makes a link as last component fail with ELOOP instead of changing its target.
    // O_NONBLOCK keeps the open from waiting if the path is a FIFO.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A link carries no user attributes on Linux: nothing to write.
        if (errno == ELOOP) return std::nullopt;
        platform::Error error = platform::Error::posix(errno);
        error.setUserInfoValue("path", platform::Value(path));
        return error;
    }
    int result = VncDownloadDirectory::writeFinderInfo(fd, finderInfo);
    ::close(fd);
    if (result == 0) return std::nullopt;
    platform::Error error = platform::Error::posix(result);
    error.setUserInfoValue("path", platform::Value(path));
    return error;
}

// Works on a descriptor where it can, so that every attribute goes to the same object even if the
// path is renamed meanwhile. A link cannot be opened this way and takes the ELOOP branch.
std::optional<platform::Error> VncFileDownloader::applyAttributes(
    const VncFileTransferAttributes& attributes, const std::string& path) {
    int result;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        result = VncDownloadDirectory::applyAttributes(fd, attributes);
        ::close(fd);
    } else if (errno == ELOOP) {
        // A link: only its own modification time can be set here.
        int dirError = 0;
        // The link is reached by name through its parent's handle. If the parent does not open,
        // dirError becomes the result.
        auto parent = VncDownloadDirectory::open(parentOf(path), dirError);
        result = parent ? parent->setLinkModificationTime(lastComponent(path),
                                                          attributes.modificationTime)
                        : dirError;
    } else {
        result = errno;
    }
    if (result == 0) return std::nullopt;
    platform::Error error = platform::Error::posix(result);
    error.setUserInfoValue("path", platform::Value(path));
    return error;
}

// Items ---------------------------------------------------------------------------------------

void VncFileDownloader::fileTransferDidObtainSummary(VncFileTransfer& transfer) {
    {
        std::lock_guard lock(mutex_);
        auto& download = static_cast<VncFileDownload&>(transfer);
        auto stream = streamForLocked(download);
        if (!stream) return;
        // Only the first summary of a stream is counted; a repeated one still replaces the
        // announced totals.
        if (!stream->hasReceivedSummary) ++summariesReceived_;
        stream->hasReceivedSummary = true;
        stream->announcedBytes = transfer.expectedTotalFileBytes();
        stream->announcedFiles = transfer.expectedTotalNumberOfFiles();
    }
    progressCheck();
}

// The three item callbacks differ only in what they put into the Item, so that ending the previous
// file, making the container and skipping are decided in one place, beginItem.
void VncFileDownloader::fileTransferBeginFileWithName(VncFileTransfer& transfer,
                                                      const std::string& name,
                                                      const std::vector<std::string>& elements,
                                                      uint64_t expectedSize,
                                                      const VncFileTransferAttributes& attributes) {
    beginItem(static_cast<VncFileDownload&>(transfer),
              {ItemKind::File, name, elements, attributes, expectedSize, {}});
}

void VncFileDownloader::fileTransferBeginDirectoryWithName(
    VncFileTransfer& transfer, const std::string& name, const std::vector<std::string>& elements,
    const VncFileTransferAttributes& attributes) {
    beginItem(static_cast<VncFileDownload&>(transfer),
              {ItemKind::Directory, name, elements, attributes, 0, {}});
}

void VncFileDownloader::fileTransferProcessedSymbolicLinkWithName(
    VncFileTransfer& transfer, const std::string& name, const std::vector<std::string>& elements,
    const std::string& target, const VncFileTransferAttributes& attributes) {
    beginItem(static_cast<VncFileDownload&>(transfer),
              {ItemKind::SymbolicLink, name, elements, attributes, 0, target});
}

// Takes an item in three steps: end the file before it, make the container if this is the first
// item, then place the item. The client is called and progress checked only after mutex_ is
// released.
void VncFileDownloader::beginItem(VncFileDownload& download, const Item& item) {
    bool abandoned = false;
    {
        std::lock_guard lock(mutex_);
        auto stream = streamForLocked(download);
        if (!stream || stream->finished || stream->cancelled) return;
        // A file has no end callback of its own: the next item, the finish or a cancellation ends
        // it. This must come before placeItemLocked, which resets the per-file counters that the
        // check for missing bytes reads.
        endCurrentFileLocked(stream);
        if (!stream->skipEverything && !stream->container) {
            // The first item is the download's top-level item: it names the container.
            if (!VncDownloadDirectory::isAcceptableName(item.name)) {
                // Without a usable top-level name there is neither a container nor a final name,
                // so the rest of the download is skipped. The stream is not cancelled: it still
                // runs to its finish and reports this error.
                stream->addError(refusedNameError(join(destinationPath_, item.name),
                                                  "The server sent a name that cannot be used."),
                                 join(destinationPath_, item.name));
                stream->skipEverything = true;
            } else if (!makeContainerLocked(*stream, item.name)) {
                // makeContainerLocked has already recorded why it failed, so no second error is
                // passed.
                abandoned = abandonLocked(stream, std::nullopt, download.requestedPath());
            }
        }
        // Skipped files and links still count as handled, so the file count can reach the
        // announced one. Folders are not counted.
        if (stream->skipEverything) {
            if (item.kind != ItemKind::Directory) stream->downloadedFiles += 1;
        } else if (!abandoned) {
            placeItemLocked(*stream, stream, item);
        }
    }
    // The stream is already marked cancelled and mutex_ is free, so a callback from the client can
    // take the lock and finds nothing left to end.
    if (abandoned) {
        // The destination cannot take the download: the server need not send the rest.
        if (auto client = vncClient_.lock())
            VncClientCancelDownload(
                *client, std::static_pointer_cast<VncFileDownload>(download.shared_from_this()));
    }
    progressCheck();
}

// Tries the plain stem first and adds a random suffix only when the name is taken. For
// "photos.zip" the stem is "photos", and a later try might be "photos-03fa2c" before the
// extension. Making the folder is itself the test for a free name, so two downloads cannot share a
// container.
bool VncFileDownloader::makeContainerLocked(VncFileDownloaderStream& stream,
                                            const std::string& topLevelName) {
    // Opened once per stream and kept: the final move and the removal of the container go through
    // this same handle.
    if (!stream.destination) {
        int error = 0;
        stream.destination = VncDownloadDirectory::open(destinationPath_, error);
        if (!stream.destination) {
            stream.addError(fileError(error, destinationPath_), destinationPath_);
            return false;
        }
    }
    const std::string stem = VncUtf8Prefix(stemOf(topLevelName), kMaxContainerStem);
    std::string candidate = stem + "." + kContainerExtension;
    for (int attempt = 0; attempt < kMaxContainerAttempts; ++attempt) {
        int error = 0;
        auto container = stream.destination->makeDirectory(candidate, error);
        if (container) {
            stream.container = container;
            stream.downloadContainerFolderURL = container->path();
            // The progress attribute exists from the start, and finishOnMain takes it off before
            // the top-level item is moved.
            platform::setXattr(container->descriptor(), kProgressAttribute, fractionText(0));
            return true;
        }
        // Only a taken name is worth another try; a full disk or a missing permission would fail
        // for each name.
        if (error != EEXIST) {
            stream.addError(fileError(error, join(destinationPath_, candidate)),
                            join(destinationPath_, candidate));
            return false;
        }
        // The mask keeps 24 bits, which is at most six hex digits, so the suffix is seven
        // characters long and fits the buffer.
        char suffix[16];
        snprintf(suffix, sizeof suffix, "-%06lx", random() & 0xFFFFFF);
        candidate = stem + suffix + "." + kContainerExtension;
    }
    stream.addError(fileError(EEXIST, join(destinationPath_, candidate)),
                    join(destinationPath_, candidate));
    return false;
}

// `stream` and `shared` are the same object: the reference is for direct use, the pointer for work
// queued on the file I/O queue, which may outlive this call.
void VncFileDownloader::placeItemLocked(VncFileDownloaderStream& stream, const StreamPtr& shared,
                                        const Item& item) {
    // The number of path elements says how deep the item lies. With folders A, B and C open, an
    // item with one element closes C and then B and goes into A.
    closeDirectoriesLocked(shared, item.elements.size());
    const size_t depth = item.elements.size();
    const bool isDirectory = item.kind == ItemKind::Directory;
    // A folder that is not made still takes its place on the stack: what it holds is skipped.
    auto skip = [&] {
        if (isDirectory) {
            stream.directoryStack.push_back(item.name);
            stream.directoryAttributeStack.push_back(item.attributes);
            stream.directoryHandles.push_back(nullptr);
        } else {
            stream.downloadedFiles += 1;
        }
    };
    // The item lies deeper than the folders now open, so there is no parent to put it in.
    if (depth > stream.directoryStack.size()) {
        skip();
        return;
    }
    std::vector<std::string> parents(stream.directoryStack.begin(),
                                     stream.directoryStack.begin() + depth);
    // The path serves reports and records only. The item is created by name through the parent's
    // handle, and the parent names come from the stack, not from the elements sent with the item.
    const std::string path = build_file_path(stream.container->path(), parents, item.name);
    std::shared_ptr<VncDownloadDirectory> parent =
        depth == 0 ? stream.container : stream.directoryHandles[depth - 1];
    // The parent was itself skipped. Its contents go without errors of their own, since the
    // parent's error already covers them.
    if (!parent) {
        skip();
        return;
    }
    if (!VncDownloadDirectory::isAcceptableName(item.name)) {
        stream.addError(refusedNameError(path, "The server sent a name that cannot be used."),
                        path);
        skip();
        return;
    }
    const bool topLevel = depth == 0;
    // finishOnMain moves one item by one name, so a second item at this level would be left in the
    // container and lost with it.
    if (topLevel && stream.sawTopLevelItem) {
        stream.addError(refusedNameError(path, "The server sent a second top-level item."), path);
        skip();
        return;
    }
    // Set before the item is created, so a first item that fails still uses up the place and a
    // later one does not become the top-level item.
    if (topLevel) stream.sawTopLevelItem = true;

    bool created = false;
    switch (item.kind) {
        case ItemKind::Directory: {
            int error = 0;
            auto directory = parent->makeDirectory(item.name, error);
            if (!directory) {
                stream.addError(fileError(error, path), path);
                skip();
                return;
            }
            stream.directoryStack.push_back(item.name);
            stream.directoryAttributeStack.push_back(item.attributes);
            stream.directoryHandles.push_back(directory);
            stream.completedFileURLs.push_back(path);
            // The handle is kept beyond the stack, because this folder's attributes are applied in
            // finishOnMain after the move.
            if (topLevel) {
                stream.topLevelDirectory = directory;
                stream.topLevelAttributes = item.attributes;
            }
            created = true;
            break;
        }
        case ItemKind::File: {
            int error = 0;
            int fd = parent->createFile(item.name, error);
            // No file is open after this, so the data that follows is counted for progress but not
            // written.
            if (fd < 0) {
                stream.addError(fileError(error, path), path);
                stream.downloadedFiles += 1;
                stream.completedFileURLs.push_back(path);
                return;
            }
            auto file = std::make_shared<VncFileDownloaderOpenFile>();
            file->fd = fd;
            file->path = path;
            file->parent = parent;
            file->name = item.name;
            file->topLevel = topLevel;
            file->expectedBytes = item.size;
            file->attributes = item.attributes;
            // From here on received data goes to this file. The counters start again with it,
            // since the checks for too many and too few bytes are made per file.
            stream.currentFileHandle = file;
            stream.currentFileURL = path;
            stream.currentFileAttributes = item.attributes;
            stream.currentFileDownloadedBytes = 0;
            stream.currentFileOverran = false;
            stream.currentFileInflateFailed = false;
            created = true;
            break;
        }
        case ItemKind::SymbolicLink: {
            // A link has no data callbacks, so the length of its target is counted as its bytes
            // and the link is complete at once.
            stream.downloadedBytes += item.target.size();
            stream.downloadedFiles += 1;
            stream.completedFileURLs.push_back(path);
            if (int error = parent->makeSymbolicLink(item.name, item.target)) {
                stream.addError(fileError(error, path), path);
                return;
            }
            // Linux keeps no user attributes on a link: its Finder information has no place.
            if (int error =
                    parent->setLinkModificationTime(item.name, item.attributes.modificationTime))
                stream.addError(fileError(error, path), path);
            // Reached even when only the modification time could not be set: the link exists and
            // has to be moved like any other item.
            created = true;
            break;
        }
    }
    // Recorded only if something was made. Otherwise topLevelItemTempURL stays empty, and
    // finishOnMain moves nothing and just removes the container.
    if (topLevel && created) {
        stream.topLevelName = item.name;
        stream.topLevelItemTempURL = path;
        activeDownloadLocalToplevelURLs_.insert(path);
    }
}

// Closes the innermost folders first, down to `depth`. Callers end the current file before this,
// so a file's queued removal runs before its folder's attributes: a read-only mode would block the
// removal, and the removal would change the folder's modification time.
void VncFileDownloader::closeDirectoriesLocked(const StreamPtr& stream, size_t depth) {
    while (stream->directoryStack.size() > depth) {
        // This copy keeps the folder open until the queued work has run, although the stack entry
        // goes now.
        auto handle = stream->directoryHandles.back();
        auto attributes = stream->directoryAttributeStack.back();
        stream->directoryStack.pop_back();
        stream->directoryAttributeStack.pop_back();
        stream->directoryHandles.pop_back();
        // The top-level folder gets its attributes once moved: a read-only folder would not
        // move.
        if (!handle || handle == stream->topLevelDirectory) continue;
        auto self = shared_from_this();
        fileIOQueue_->async([self, stream, handle, attributes] {
            int error = VncDownloadDirectory::applyAttributes(handle->descriptor(), attributes);
            if (error == 0) return;
            std::lock_guard lock(self->mutex_);
            stream->addError(fileError(error, handle->path()), handle->path());
        });
    }
}

void VncFileDownloader::endCurrentFileLocked(const StreamPtr& stream) {
    // Taking the handle out makes a second call harmless: it finds no file and returns.
    auto file = std::move(stream->currentFileHandle);
    stream->currentFileHandle.reset();
    stream->currentFileURL.clear();
    if (!file) return;
    // With 1000 bytes announced and 600 received, the file is marked incomplete and removed below.
    // An empty file passes, as 0 is not less than 0. After a cancellation missing bytes are
    // expected and no error is added.
    if (stream->currentFileDownloadedBytes < file->expectedBytes && !stream->cancelled) {
        char text[128];
        snprintf(text, sizeof text, "Received %llu of the %llu bytes the server announced.",
                 (unsigned long long)stream->currentFileDownloadedBytes,
                 (unsigned long long)file->expectedBytes);
        stream->addError(corruptFileError(file->path, text), file->path);
        file->incomplete = true;
    }
    // On a cancelled stream the queued work only closes the file, because abandonLocked removes
    // the whole container after it.
    const bool apply = !stream->cancelled;
    auto self = shared_from_this();
    // Queued behind all writes of this file, so `failed` has its last value here and no write
    // finds the descriptor closed.
    fileIOQueue_->async([self, stream, file, apply] {
        // A file that did not arrive whole never looks like one that did: it goes.
        const bool remove = apply && (file->incomplete || file->failed);
        // Attributes go on after the last write, which would otherwise change the modification
        // time again, and before the close, since they need the descriptor.
        int error = apply && !remove
                        ? VncDownloadDirectory::applyAttributes(file->fd, file->attributes)
                        : 0;
        ::close(file->fd);
        file->fd = -1;
        if (!apply) return;
        const int removeError = remove ? file->parent->removeItem(file->name) : 0;
        {
            std::lock_guard lock(self->mutex_);
            if (error != 0) stream->addError(fileError(error, file->path), file->path);
            if (remove) self->reportRemovedLocked(*stream, *file, removeError);
        }
        // fileTransferDidFinish takes the same two steps, I/O queue and then main queue, so these
        // counts are in place before finishOnMain runs for the stream.
        platform::DispatchQueue::main()->async([self, stream, path = file->path, remove] {
            std::lock_guard lock(self->mutex_);
            stream->downloadedFiles += 1;
            if (!remove) stream->completedFileURLs.push_back(path);
        });
    });
}

// Turns what is known about a damaged file into one error that also says what became of it. An
// error already recorded under the path keeps its code and gives the cause; only its description
// is replaced.
void VncFileDownloader::reportRemovedLocked(VncFileDownloaderStream& stream,
                                            const VncFileDownloaderOpenFile& file,
                                            int removeError) {
    auto found = stream.errors.find(file.path);
    platform::Error error = found != stream.errors.end()
                                ? found->second
                                : corruptFileError(file.path, "The file did not arrive whole.");
    std::string cause = error.localizedDescription();
    if (removeError == 0) {
        error.setUserInfoValue(
            platform::NSLocalizedDescriptionKey,
            platform::Value("\"" + file.name +
                            "\" did not arrive whole and was removed: " + cause));
        // finishOnMain then has nothing to move and reports the errors under the path the file
        // would have had.
        if (file.topLevel) stream.topLevelRemoved = true;
    } else {
        error.setUserInfoValue(
            platform::NSLocalizedDescriptionKey,
            platform::Value("\"" + file.name + "\" did not arrive whole: " + cause +
                            " It could not be removed (" + platform::errorText(removeError) +
                            ") and stays in " + stream.downloadContainerFolderURL + "."));
        // Stops finishOnMain from moving the item, which would put a damaged file at the
        // destination, and from removing the container that the message points to.
        stream.keepInContainer = true;
    }
    stream.addError(error, file.path);
}

// File data -----------------------------------------------------------------------------------

double VncFileDownloader::fractionLocked(const VncFileDownloaderStream& stream) const {
    // Avoids a division by zero when nothing was announced. The cap below is needed because extra
    // data is counted too: 1500 of 1000 bytes still gives 1.0, and 250 gives 0.25.
    if (stream.announcedBytes == 0) return stream.finished ? 1.0 : 0.0;
    return std::min(1.0, double(stream.downloadedBytes) / double(stream.announcedBytes));
}

// Counts the piece under the lock, waits for room without it, then queues a copy for writing. The
// fraction is taken here, so the container's attribute follows the data in the order it was
// written.
void VncFileDownloader::fileDownloadReceivedFileData(VncFileDownload& download,
                                                     std::span<const uint8_t> data) {
    StreamPtr stream;
    std::shared_ptr<VncFileDownloaderOpenFile> file;
    uint64_t writeLength = 0;
    double fraction;
    {
        std::lock_guard lock(mutex_);
        stream = streamForLocked(download);
        if (!stream || stream->finished || stream->cancelled) return;
        // The count before this piece is what decides how much of the piece still fits into the
        // file.
        const uint64_t before = stream->currentFileDownloadedBytes;
        stream->downloadedBytes += data.size();
        stream->currentFileDownloadedBytes += data.size();
        fraction = fractionLocked(*stream);
        file = stream->currentFileHandle;
        if (!file) {
            VncLog(7,
                   "VncFileDownloader -fileDownload:receivedFileData: receiving file data with no "
                   "output handle open");
        } else {
            // Never more than announced: the rest is an error on the file, not written.
            const uint64_t room = file->expectedBytes > before ? file->expectedBytes - before : 0;
            // With 1000 bytes announced and 900 already there, a piece of 300 has room for 100:
            // those are written and the overrun is recorded once for the file. Later pieces have
            // room 0. An overrun alone does not mark the file incomplete, so it does not cause a
            // removal.
            writeLength = std::min<uint64_t>(room, data.size());
            if (writeLength < data.size() && !stream->currentFileOverran) {
                stream->currentFileOverran = true;
                stream->addError(
                    corruptFileError(file->path, "Received more bytes than the server announced."),
                    file->path);
            }
        }
    }
    // Data of a skipped or failed file has already been counted, so progress goes on without a
    // write.
    if (!file) {
        progressCheck();
        return;
    }
    // mutex_ must be free here: queued writes take it before they finish, and waiting for them
    // with the lock held could block both sides for good.
    waitForWriteRoom(writeLength);
    // The span does not own its bytes and the write runs after this call has returned, so they are
    // copied.
    auto bytes = std::make_shared<std::vector<uint8_t>>(data.begin(), data.begin() + writeLength);
    auto self = shared_from_this();
    fileIOQueue_->async([self, stream, file, bytes, fraction] {
        int error = 0;
        // After a failed write the file's later pieces are dropped, since writing them would leave
        // a gap. The file is removed when it ends.
        if (!file->failed && file->fd >= 0 &&
            !writeAll(file->fd, bytes->data(), bytes->size(), error)) {
            file->failed = true;
            auto failure = fileError(error, file->path);
            VncLog(4, "VncFileTransfer: Failed to write to output stream: %s",
                   failure.description().c_str());
            std::lock_guard lock(self->mutex_);
            stream->addError(failure, file->path);
        }
        // Must run for dropped pieces as well, with the same size that waitForWriteRoom added, or
        // the room would never be given back.
        self->writeDone(bytes->size());
        std::shared_ptr<VncDownloadDirectory> container;
        {
            std::lock_guard lock(self->mutex_);
            // The container is picked up under the lock but its attribute is written outside it.
            // An unchanged fraction costs no system call, and an ended stream is left alone.
            if (fraction != stream->lastReportedFraction && !stream->finished &&
                !stream->cancelled) {
                container = stream->container;
                stream->lastReportedFraction = fraction;
            }
        }
        if (container)
            platform::setXattr(container->descriptor(), kProgressAttribute, fractionText(fraction));
        platform::DispatchQueue::main()->async([self] { self->progressCheck(); });
    });
}

// Only the first failure of a file is recorded; the flag is reset when the next file opens.
// Marking the open file incomplete makes endCurrentFileLocked remove it even if its byte count
// looks right.
void VncFileDownloader::fileDownloadFailedToInflateFileData(VncFileDownload& download) {
    std::lock_guard lock(mutex_);
    auto stream = streamForLocked(download);
    if (!stream || stream->finished || stream->cancelled || stream->currentFileInflateFailed)
        return;
    stream->currentFileInflateFailed = true;
    if (stream->currentFileHandle) stream->currentFileHandle->incomplete = true;
    const std::string path =
        stream->currentFileHandle ? stream->currentFileHandle->path : stream->topLevelItemTempURL;
    // With no file open the error belongs to the top-level item; before there is one, no path
    // exists to record it under.
    if (path.empty()) return;
    stream->addError(corruptFileError(path, "The file's compressed data could not be inflated."),
                     path);
}

// Holds the caller back when the server sends faster than the disk writes, so queued copies stay
// bounded. It must not be called on the file I/O queue, which is what frees the room.
void VncFileDownloader::waitForWriteRoom(uint64_t bytes) {
    std::unique_lock lock(pendingMutex_);
    // A single piece larger than the limit is let through once nothing is pending; otherwise it
    // would wait for ever.
    pendingChanged_.wait(lock, [&] {
        return pendingWriteBytes_ == 0 || pendingWriteBytes_ + bytes <= kMaxPendingWriteBytes;
    });
    pendingWriteBytes_ += bytes;
}

void VncFileDownloader::writeDone(uint64_t bytes) {
    {
        std::lock_guard lock(pendingMutex_);
        // The count is unsigned, so giving back more than was added would wrap it to a huge value
        // and stop later writes.
        pendingWriteBytes_ -= bytes;
    }
    pendingChanged_.notify_all();
}

// Finish and cancel ---------------------------------------------------------------------------

void VncFileDownloader::fileTransferDidFinish(VncFileTransfer& transfer) {
    StreamPtr stream;
    {
        std::lock_guard lock(mutex_);
        stream = streamForLocked(static_cast<VncFileDownload&>(transfer));
        if (!stream || stream->finished || stream->cancelled) return;
        // The last file is ended before the folders close, so its queued work comes before their
        // attributes.
        endCurrentFileLocked(stream);
        closeDirectoriesLocked(stream, 0);
    }
    // Through the file I/O queue, so that every write and attribute is done.
    auto self = shared_from_this();
    fileIOQueue_->async([self, stream] {
        platform::DispatchQueue::main()->async([self, stream] { self->finishOnMain(stream); });
    });
}

// Works in three parts: copy the stream's state under the lock, do the file work and ask the
// delegate without it, then write the results back under it. Running on the main queue, like
// sendReport, it lets no queued report in between.
void VncFileDownloader::finishOnMain(const StreamPtr& stream) {
    std::shared_ptr<VncDownloadDirectory> container, destination, topLevelDirectory;
    std::string name, temporary;
    VncFileTransferAttributes topLevelAttributes;
    bool topLevelRemoved = false, keepInContainer = false;
    {
        std::lock_guard lock(mutex_);
        if (stream->finished || stream->cancelled) return;
        // Set first, so that a cancellation arriving during the move finds the stream ended and
        // does not remove the container under it.
        stream->finished = true;
        topLevelRemoved = stream->topLevelRemoved;
        keepInContainer = stream->keepInContainer;
        container = stream->container;
        destination = stream->destination;
        name = stream->topLevelName;
        temporary = stream->topLevelItemTempURL;
        topLevelDirectory = stream->topLevelDirectory;
        topLevelAttributes = stream->topLevelAttributes;
        activeDownloadLocalToplevelURLs_.erase(temporary);
    }
    // No item arrived, or the top-level name was refused: there is nothing to move or clean up.
    if (!container) {
        progressCheck();
        return;
    }
    platform::removeXattr(container->descriptor(), kProgressAttribute);
    std::optional<platform::Error> moveError;
    std::string finalPath;
    // Where the errors of a removed top-level file point: the name it would have had.
    const std::string reportedPath = topLevelRemoved ? join(destinationPath_, name) : "";
    // An empty temporary path means that no top-level item was created.
    if (!temporary.empty() && !topLevelRemoved && !keepInContainer) {
        // Never replaces silently: what is at the target stays unless the delegate allows it,
        // and the delegate is asked a bounded number of times.
        std::shared_ptr<VncDownloadDirectory> targetFolder = destination;
        std::string targetFolderPath = destinationPath_;
        std::string targetName = name;
        bool overwrite = false;
        int openError = 0;
        // Each round tries one target. A folder that could not be opened uses up a round too, with
        // its open error as the reason, so the delegate can name another one.
        for (int attempt = 1;; ++attempt) {
            int error = targetFolder
                            ? container->moveItem(name, *targetFolder, targetName, overwrite)
                            : openError;
            const std::string target = join(targetFolderPath, targetName);
            if (error == 0) {
                finalPath = target;
                break;
            }
            platform::Error failure = fileError(error, target);
            auto delegate = delegate_.lock();
            // Without a delegate or further tries the item stays in its container, which is then
            // kept, and the error names the target that failed.
            if (attempt >= kMaxMoveAttempts || !delegate) {
                moveError = failure;
                break;
            }
            // Starts as false each round, so leave to overwrite one target does not carry over to
            // the next.
            bool allowOverwrite = false;
            auto alternative =
                delegate->fileDownloaderRequestsAlternativeURLForDownloadWithDestination(
                    *this, target, failure, allowOverwrite);
            if (!alternative || alternative->empty()) {
                moveError = failure;
                break;
            }
            // The delegate may choose another folder as well as another name. An answer without a
            // slash means the current folder.
            targetFolderPath = parentOf(*alternative);
            targetName = lastComponent(*alternative);
            overwrite = allowOverwrite;
            targetFolder = VncDownloadDirectory::open(targetFolderPath, openError);
        }
    }
    std::optional<platform::Error> attributesError;
    // The handle still refers to the folder after its rename, so no new path is needed. This runs
    // after a failed move too, and any error then names the place in the container.
    if (topLevelDirectory) {
        if (int error = VncDownloadDirectory::applyAttributes(topLevelDirectory->descriptor(),
                                                              topLevelAttributes))
            attributesError = fileError(error, finalPath.empty() ? temporary : finalPath);
    }
    std::optional<platform::Error> removeError;
    const std::string containerPath = container->path();
    // After a failed move, or with a damaged file kept, the container still holds the only copy
    // and must stay.
    if (!moveError && !keepInContainer) {
        // Also takes what an allowed overwrite left in the container.
        if (int error = destination->removeItem(lastComponent(containerPath)))
            removeError = fileError(error, containerPath);
    }
    {
        std::lock_guard lock(mutex_);
        if (!finalPath.empty() || !reportedPath.empty()) {
            // Errors and completed files are reported where the items now are (or would be).
            const std::string now = finalPath.empty() ? reportedPath : finalPath;
            std::map<std::string, platform::Error> errors;
            // With the item moved from "/d/tmp/Foo" to "/d/Foo 2", an error for "/d/tmp/Foo/a" is
            // filed under "/d/Foo 2/a", and its own path entry is changed to match. Errors for
            // paths outside the item keep their key.
            for (auto& [url, error] : stream->errors) {
                platform::Error moved = error;
                if (moved.userInfo().find(platform::NSFilePathErrorKey))
                    moved.setUserInfoValue(platform::NSFilePathErrorKey,
                                           platform::Value(rebased(url, temporary, now)));
                errors.insert_or_assign(rebased(url, temporary, now), moved);
            }
            stream->errors = std::move(errors);
            for (auto& url : stream->completedFileURLs) url = rebased(url, temporary, now);
            if (!finalPath.empty()) stream->topLevelItemFinalURL = finalPath;
        }
        if (keepInContainer)
            VncLog(4, "VncFileDownloader: %s stays in %s: a file in it did not arrive whole",
                   name.c_str(), containerPath.c_str());
        // The errors from this method are added after the rewriting above, because they already
        // carry the paths they should be reported under.
        if (moveError) {
            stream->addError(*moveError,
                             moveError->userInfo()[platform::NSFilePathErrorKey].asString());
            VncLog(4, "VncFileDownloader: %s stays in %s: %s", name.c_str(), containerPath.c_str(),
                   moveError->description().c_str());
        }
        if (attributesError)
            stream->addError(*attributesError,
                             attributesError->userInfo()[platform::NSFilePathErrorKey].asString());
        if (removeError) stream->addError(*removeError, containerPath);
        // With this path empty, sendReport no longer lists the download among those under way.
        stream->topLevelItemTempURL.clear();
        stream->container.reset();
        stream->topLevelDirectory.reset();
    }
    progressCheck();
}

// Ends a stream early and answers whether this call did it, so that callers do the follow-up once.
// Later callbacks see `cancelled` and return, while `finished` waits for the clean-up.
bool VncFileDownloader::abandonLocked(const StreamPtr& stream,
                                      const std::optional<platform::Error>& error,
                                      const std::string& requestedPath) {
    if (stream->finished || stream->cancelled) return false;
    if (error) {
        // Without an item yet, the error goes where it would have landed: a request for
        // "/home/u/a.txt" is filed under "a.txt" in the destination.
        const std::string url = !stream->topLevelItemTempURL.empty()
                                    ? stream->topLevelItemTempURL
                                    : join(destinationPath_, lastComponent(requestedPath));
        stream->addError(*error, url);
    }
    // Finished only once its container is gone, so the completion never comes before that.
    stream->cancelled = true;
    activeDownloadLocalToplevelURLs_.erase(stream->topLevelItemTempURL);
    // Must come after `cancelled` is set, so that the open file is only closed and not reported as
    // short.
    endCurrentFileLocked(stream);
    stream->directoryStack.clear();
    stream->directoryAttributeStack.clear();
    stream->directoryHandles.clear();
    stream->topLevelDirectory.reset();
    auto container = std::move(stream->container);
    stream->container.reset();
    auto destination = stream->destination;
    auto self = shared_from_this();
    // Queued behind the remaining writes and the close, so that nothing is still writing in the
    // container when it is removed. Both handles are null-checked because a stream can end before
    // it has either.
    fileIOQueue_->async([self, stream, container, destination] {
        if (container && destination) destination->removeItem(lastComponent(container->path()));
        platform::DispatchQueue::main()->async([self, stream] {
            {
                std::lock_guard lock(self->mutex_);
                stream->finished = true;
            }
            self->progressCheck();
        });
    });
    return true;
}

// Looks the download up directly instead of through streamForLocked, so that cancelling an unknown
// one does not register it. Answers true only if this call ended the stream.
bool VncFileDownloader::endStream(VncFileDownload& download, const platform::Error& error,
                                  bool tellClient) {
    {
        std::lock_guard lock(mutex_);
        auto found = downloadStreams_.find(&download);
        if (found == downloadStreams_.end()) return false;
        if (!abandonLocked(found->second.stream, error, download.requestedPath())) return false;
    }
    // Not needed when the end was reported through the transfer callback. The client is held
    // weakly and may be gone; the local clean-up goes on without it.
    if (tellClient) {
        if (auto client = vncClient_.lock())
            VncClientCancelDownload(
                *client, std::static_pointer_cast<VncFileDownload>(download.shared_from_this()));
    }
    // Lets the delegate see the error soon. The completion comes from a later check, after the
    // container is removed.
    progressCheck();
    return true;
}

void VncFileDownloader::fileTransferDidEndWithError(VncFileTransfer& transfer,
                                                    const platform::Error& error) {
    endStream(static_cast<VncFileDownload&>(transfer), error, false);
}

// Answers false for null, for a download this object does not know and for one that has already
// ended.
bool VncFileDownloader::cancelDownload(const std::shared_ptr<VncFileDownload>& download) {
    return download && endStream(*download, platform::Error::posix(ECANCELED), true);
}

// Works only while the item is in its container, since finishOnMain clears the path. The lock is
// released before cancelDownload, which takes it again; no match leaves a null download and the
// answer false.
bool VncFileDownloader::cancelDownloadWithToplevelURL(const std::string& temporaryTopLevelPath) {
    std::shared_ptr<VncFileDownload> download;
    {
        std::lock_guard lock(mutex_);
        for (auto& [key, entry] : downloadStreams_)
            if (entry.stream->topLevelItemTempURL == temporaryTopLevelPath)
                download = entry.download;
    }
    return cancelDownload(download);
}

void VncFileDownloader::cancelDownloads() {
    // Copied first, because cancelDownload takes mutex_ itself and the map must not be walked
    // without it.
    std::vector<std::shared_ptr<VncFileDownload>> downloads;
    {
        std::lock_guard lock(mutex_);
        for (auto& [key, entry] : downloadStreams_) downloads.push_back(entry.download);
    }
    for (auto& download : downloads) cancelDownload(download);
}

// Progress ------------------------------------------------------------------------------------

void VncFileDownloader::progressCheck() {
    {
        std::lock_guard lock(mutex_);
        // Until the batch and all its summaries are known, the announced total would still grow
        // and the fraction could jump back.
        if (!trackingAllStreams_) return;
        // A download that ended before its summary does not hold the reports back.
        for (auto& [key, entry] : downloadStreams_)
            if (!entry.stream->hasReceivedSummary && !entry.stream->finished) return;
    }
    reportProgress();
}

// Applies from the next request on; a report that is already scheduled keeps its time.
void VncFileDownloader::setProgressInterval(std::chrono::nanoseconds interval) {
    std::lock_guard lock(mutex_);
    progressInterval_ = interval;
}

// Joins many requests into few reports. lastProgress_ is the time of the latest report, or of the
// next one if that lies ahead. With an interval of 100 ms and a report at 0, a request at 30
// schedules one for 100 and a request at 50 is dropped. Nothing is lost by that, because
// sendReport reads the state when it runs.
void VncFileDownloader::reportProgress() {
    const auto now = std::chrono::steady_clock::now();
    std::chrono::nanoseconds delay{0};
    {
        std::lock_guard lock(mutex_);
        if (now < lastProgress_) return;  // a report is already scheduled
        if (now - lastProgress_ < progressInterval_) {
            lastProgress_ += progressInterval_;
            delay = lastProgress_ - now;
        } else {
            lastProgress_ = now;
        }
    }
    auto self = shared_from_this();
    if (delay.count() > 0)
        platform::DispatchQueue::main()->asyncAfter(delay, [self] { self->sendReport(); });
    else
        platform::DispatchQueue::main()->async([self] { self->sendReport(); });
}

// Adds up all streams under the lock and calls the delegate after releasing it, so the delegate
// may call back into this object, for example to cancel.
void VncFileDownloader::sendReport() {
    uint64_t announcedBytes = 0, downloadedBytes = 0;
    uint32_t announcedFiles = 0, downloadedFiles = 0;
    VncFileTransferErrors errors;
    std::map<std::string, platform::Dictionary> entries;
    std::vector<std::string> finalURLs;
    bool allFinished = true;
    bool complete = false;
    {
        std::lock_guard lock(mutex_);
        for (auto& [key, entry] : downloadStreams_) {
            const auto& s = *entry.stream;
            announcedBytes += s.announcedBytes;
            announcedFiles += s.announcedFiles;
            // Capped per stream, so that extra bytes in one do not hide missing ones in another:
            // 150 of 100 and 0 of 100 give 100 of 200, not 150.
            downloadedBytes += std::min(s.downloadedBytes, s.announcedBytes);
            downloadedFiles += s.downloadedFiles;
            for (const auto& [url, error] : s.errors) errors.insert_or_assign(url, error);
            // Only downloads with an item in a container are listed, by its temporary path, the
            // key that cancelDownloadWithToplevelURL takes.
            if (!s.topLevelItemTempURL.empty())
                entries[s.topLevelItemTempURL] = {
                    {kVncFileTransferSequenceNumberKey,
                     platform::Value(int64_t(entry.download->sequenceNumber()))},
                    {kVncFileTransferProgressKey, platform::Value(fractionLocked(s))}};
            if (!s.topLevelItemFinalURL.empty()) finalURLs.push_back(s.topLevelItemFinalURL);
            allFinished = allFinished && s.finished;
        }
        // The flag keeps the completion to a single report, although later requests may still send
        // progress.
        if (allFinished && trackingAllStreams_ && !completionReported_) {
            completionReported_ = true;
            complete = true;
        }
    }
    double fraction;
    // A batch of empty files announces no bytes, so its fraction goes from 0 to 1 when all streams
    // are finished.
    if (announcedBytes == 0)
        fraction = allFinished ? 1.0 : 0.0;
    else
        fraction = double(downloadedBytes) / double(announcedBytes);
    auto delegate = delegate_.lock();
    if (!delegate) return;
    // The last progress comes before the completion, and both carry the same set of errors.
    delegate->fileDownloaderDidProgress(*this, fraction, entries, downloadedFiles, announcedFiles,
                                        errors);
    if (complete)
        delegate->fileDownloaderCompletedDownloadsWithTopLevelURLs(*this, finalURLs, errors);
}

}  // namespace velmora
