#include "velmora/filetransfer/VncFileUploader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/files/ExtendedAttributes.h"
#include "velmora/filetransfer/VncFileInputStream.h"
#include "velmora/wire/VncLog.h"

namespace velmora {

namespace {

platform::Error urlError(int errnum, const std::string& path) {
    platform::Error error = platform::Error::posix(errnum);
    error.setUserInfoValue("URL", platform::Value(path));
    return error;
}

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Times, mode and size from a statx result.
void fillFromStatus(const struct statx& st, VncFileTransferAttributes& attributes, uint64_t* size) {
    attributes.modificationTime = VncFileTransferTimeFromUnix(st.stx_mtime.tv_sec);
    // Without a recorded birth time the modification time is the best known creation date.
    attributes.creationTime = (st.stx_mask & STATX_BTIME)
                                  ? VncFileTransferTimeFromUnix(st.stx_btime.tv_sec)
                                  : attributes.modificationTime;
    attributes.statusChangeTime = VncFileTransferTimeFromUnix(st.stx_ctime.tv_sec);
    attributes.accessTime = VncFileTransferTimeFromUnix(st.stx_atime.tv_sec);
    attributes.mode = static_cast<uint16_t>(st.stx_mode);
    if (size) *size = st.stx_size;
}

std::optional<platform::Error> fillFinderInfo(const std::string& path,
                                              VncFileTransferAttributes& attributes) {
    attributes.finderInfo.fill(0);
    platform::XattrValue value = platform::getXattr(path, kVncFinderInfoAttribute);
    if (value.failed()) return urlError(value.error, path);
    if (value.present())
        std::memcpy(attributes.finderInfo.data(), value.bytes.data(),
                    std::min<size_t>(value.bytes.size(), attributes.finderInfo.size()));
    return std::nullopt;
}

}  // namespace

std::shared_ptr<VncFileUploader> VncFileUploader::create(
    const std::vector<std::shared_ptr<VncFileUpload>>& uploads,
    const std::vector<std::string>& sourcePaths, std::weak_ptr<VncFileUploaderDelegate> delegate) {
    PLATFORM_ASSERT(uploads.size() == sourcePaths.size(),
                    "VncFileUploader: [uploads count] == [sourceURLs count]");
    auto uploader = std::shared_ptr<VncFileUploader>(new VncFileUploader(std::move(delegate)));
    for (size_t i = 0; i < uploads.size(); ++i) {
        auto stream = std::make_shared<VncFileUploaderStream>();
        stream->localTopLevelURL = withoutTrailingSlashes(sourcePaths[i]);
        uploader->uploads_.push_back({uploads[i], stream});
        uploads[i]->setDelegate(uploader);
    }
    return uploader;
}

VncFileUploader::VncFileUploader(std::weak_ptr<VncFileUploaderDelegate> delegate)
    : uploaderDelegate_(std::move(delegate)) {}

VncFileUploader::~VncFileUploader() = default;

std::optional<platform::Error> VncFileUploader::fill_attributes_for_url(
    const std::string& path, VncFileTransferAttributes& attributes, uint64_t* size) {
    struct statx st {};
    if (statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
              &st) != 0) {
        const int followError = errno;
        // A link whose target is missing is still sent, with its own status.
        if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
                  &st) != 0 ||
            !S_ISLNK(st.stx_mode))
            return urlError(followError, path);
    }
    fillFromStatus(st, attributes, size);
    return fillFinderInfo(path, attributes);
}

VncFileUploader::Entry* VncFileUploader::entryForLocked(const VncFileUpload& upload) {
    for (auto& entry : uploads_)
        if (entry.upload.get() == &upload) return &entry;
    return nullptr;
}

void VncFileUploader::addError(const platform::Error& error, const std::string& url) {
    std::lock_guard lock(mutex_);
    errors_.insert_or_assign(url, error);
}

VncFileUploader::Kind VncFileUploader::kindOf(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        addError(urlError(errno, path), path);
        return Kind::Unreadable;
    }
    if (S_ISDIR(st.st_mode)) return Kind::Directory;
    if (S_ISLNK(st.st_mode)) return Kind::SymbolicLink;
    if (S_ISREG(st.st_mode)) return Kind::Regular;
    return Kind::Other;
}

uint16_t VncFileUploader::nestingLevelOf(const StreamPtr& stream, const std::string& path) const {
    auto slashes = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
    const long level = slashes(path) - slashes(stream->localTopLevelURL);
    return static_cast<uint16_t>(std::clamp<long>(level, 0, UINT16_MAX));
}

// Starting ------------------------------------------------------------------------------------

void VncFileUploader::beginUploads() {
    std::vector<Entry> entries;
    {
        std::lock_guard lock(mutex_);
        entries = uploads_;
    }
    for (const auto& entry : entries) beginUpload(entry);
    {
        std::lock_guard lock(mutex_);
        allUploadsStarted_ = true;
    }
    reportProgress();
}

void VncFileUploader::beginUpload(const Entry& entry) {
    VncFileUpload& upload = *entry.upload;
    const StreamPtr& stream = entry.stream;
    const std::string path = stream->localTopLevelURL;
    const Kind kind = kindOf(path);
    switch (kind) {
        case Kind::Directory: {
            uint64_t bytes = 0;
            uint32_t files = 0, directories = 1;
            VncDirectoryEnumerator counter(path);
            while (auto item = counter.next()) {
                struct stat st {};
                if (item->path == path) continue;
                if (lstat(item->path.c_str(), &st) != 0) {
                    VncLog(6, "VncFileUploader: cannot count %s", item->path.c_str());
                    continue;
                }
                if (S_ISDIR(st.st_mode)) {
                    directories += 1;
                } else if (S_ISLNK(st.st_mode)) {
                    files += 1;
                } else if (S_ISREG(st.st_mode)) {
                    files += 1;
                    bytes += static_cast<uint64_t>(st.st_size);
                }
            }
            {
                std::lock_guard lock(mutex_);
                stream->announcedBytes = bytes;
            }
            upload.setExpectedTotalFileBytes(bytes, files, directories);
            sendItem(upload, stream, path, Kind::Directory);
            if (files > 0 || directories > 1) {
                {
                    std::lock_guard lock(mutex_);
                    stream->enumerator = std::make_unique<VncDirectoryEnumerator>(path);
                }
                sendNextFileForUpload(entry.upload, stream);
            } else {
                finishUpload(upload, stream);
            }
            return;
        }
        case Kind::SymbolicLink:
            upload.setExpectedTotalFileBytes(0, 1, 0);
            sendItem(upload, stream, path, Kind::SymbolicLink);
            finishUpload(upload, stream);
            return;
        case Kind::Regular: {
            // Opened first: a file that cannot be read is not announced.
            int error = 0;
            auto input = VncFileInputStream::open(path, error);
            if (!input) {
                addError(urlError(error, path), path);
                upload.setExpectedTotalFileBytes(0, 0, 0);
                finishUpload(upload, stream);
                return;
            }
            {
                std::lock_guard lock(mutex_);
                stream->announcedBytes = input->size();
            }
            upload.setExpectedTotalFileBytes(input->size(), 1, 0);
            if (auto data = sendItem(upload, stream, path, Kind::Regular, input)) {
                {
                    std::lock_guard lock(mutex_);
                    stream->uploadingFile = path;
                }
                upload.setStreamForCurrentFile(data);
            } else {
                finishUpload(upload, stream);
            }
            return;
        }
        case Kind::Other:
        case Kind::Unreadable:
            finishUpload(upload, stream);
            return;
    }
}

// Sending -------------------------------------------------------------------------------------

std::shared_ptr<VncFileInputStream> VncFileUploader::sendItem(
    VncFileUpload& upload, const StreamPtr& stream, const std::string& path, Kind kind,
    std::shared_ptr<VncFileInputStream> input) {
    const std::string name = baseName(path);
    const uint16_t nesting = nestingLevelOf(stream, path);
    VncFileTransferAttributes attributes;
    switch (kind) {
        case Kind::Directory:
            if (auto error = fill_attributes_for_url(path, attributes)) addError(*error, path);
            upload.beginDirectoryWithName(name, nesting, attributes);
            return nullptr;
        case Kind::SymbolicLink: {
            std::vector<char> target(4096);
            ssize_t length = readlink(path.c_str(), target.data(), target.size());
            if (length <= 0 || size_t(length) >= target.size()) {
                addError(urlError(length < 0 ? errno : ENAMETOOLONG, path), path);
                return nullptr;
            }
            if (auto error = fill_attributes_for_url(path, attributes)) addError(*error, path);
            upload.processSymbolicLinkWithName(name, std::string(target.data(), size_t(length)),
                                               nesting, attributes);
            std::lock_guard lock(mutex_);
            stream->uploadedFileURLs.push_back(path);
            return nullptr;
        }
        case Kind::Regular: {
            if (!input) {
                int error = 0;
                input = VncFileInputStream::open(path, error);
                if (!input) {
                    addError(urlError(error, path), path);
                    return nullptr;
                }
            }
            // Status of the opened file: its size is what the description announces.
            struct statx st {};
            if (statx(input->descriptor(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME,
                      &st) != 0) {
                addError(urlError(errno, path), path);
                return nullptr;
            }
            fillFromStatus(st, attributes, nullptr);
            if (auto error = fillFinderInfo(path, attributes)) addError(*error, path);
            upload.beginFileWithName(name, nesting, input->size(), attributes);
            if (input->size() > 0) return input;
            std::lock_guard lock(mutex_);
            stream->uploadedFileURLs.push_back(path);
            return nullptr;
        }
        case Kind::Other:
        case Kind::Unreadable:
            return nullptr;
    }
    return nullptr;
}

void VncFileUploader::sendNextFileForUpload(const std::shared_ptr<VncFileUpload>& upload,
                                            const StreamPtr& stream) {
    std::unique_ptr<VncDirectoryEnumerator> walk;
    {
        std::lock_guard lock(mutex_);
        if (stream->finished) return;
        walk = std::move(stream->enumerator);
    }
    if (!walk) {
        finishUpload(*upload, stream);
        return;
    }
    while (auto item = walk->next()) {
        if (item->error != 0) addError(urlError(item->error, item->path), item->path);
        if (item->path == stream->localTopLevelURL) continue;
        const Kind kind = kindOf(item->path);
        if (kind == Kind::Other || kind == Kind::Unreadable) continue;
        auto data = sendItem(*upload, stream, item->path, kind);
        {
            std::lock_guard lock(mutex_);
            if (stream->finished) return;
            if (data) {
                // Back before the data starts, so the file's completion finds the walk.
                stream->enumerator = std::move(walk);
                stream->uploadingFile = item->path;
            }
        }
        if (data) {
            upload->setStreamForCurrentFile(data);
            return;
        }
    }
    finishUpload(*upload, stream);
}

void VncFileUploader::finishUpload(VncFileUpload& upload, const StreamPtr&) {
    upload.finish();
    reportProgress();
}

// Delegate of the uploads ---------------------------------------------------------------------

void VncFileUploader::fileUploadCompletedUploadingFileWithError(
    VncFileUpload& upload, const std::optional<platform::Error>& error) {
    std::shared_ptr<VncFileUpload> shared;
    StreamPtr stream;
    bool walking = false;
    {
        std::lock_guard lock(mutex_);
        Entry* entry = entryForLocked(upload);
        if (!entry) return;
        shared = entry->upload;
        stream = entry->stream;
        const std::string file = std::move(stream->uploadingFile);
        stream->uploadingFile.clear();
        if (error)
            errors_.insert_or_assign(file, *error);
        else if (!file.empty())
            stream->uploadedFileURLs.push_back(file);
        if (stream->finished) return;
        walking = stream->enumerator != nullptr;
    }
    if (walking)
        sendNextFileForUpload(shared, stream);
    else
        finishUpload(upload, stream);
}

void VncFileUploader::fileUploadPeerDidReportProgress(VncFileUpload& upload, double progress) {
    {
        std::lock_guard lock(mutex_);
        Entry* entry = entryForLocked(upload);
        if (!entry) return;
        entry->stream->progress = progress;
        if (progress == 1.0 && !entry->stream->finished) {
            entry->stream->finished = true;
            entry->stream->enumerator.reset();
            uploadsFinished_ += 1;
        }
    }
    reportProgress();
}

void VncFileUploader::fileUploadDidEndWithError(VncFileUpload& upload,
                                                const platform::Error& error) {
    {
        std::lock_guard lock(mutex_);
        Entry* entry = entryForLocked(upload);
        if (!entry || entry->stream->finished) return;
        entry->stream->finished = true;
        entry->stream->enumerator.reset();
        uploadsFinished_ += 1;
        errors_.insert_or_assign(entry->stream->localTopLevelURL, error);
    }
    reportProgress();
}

void VncFileUploader::cancelUploads() {
    std::vector<std::shared_ptr<VncFileUpload>> running;
    {
        std::lock_guard lock(mutex_);
        for (auto& entry : uploads_)
            if (!entry.stream->finished) running.push_back(entry.upload);
    }
    for (auto& upload : running) upload->cancel();
}

// Progress ------------------------------------------------------------------------------------

void VncFileUploader::reportProgress() {
    const auto now = std::chrono::steady_clock::now();
    std::chrono::nanoseconds delay{0};
    {
        std::lock_guard lock(mutex_);
        if (now < lastProgressTime_) return;  // a report is already scheduled
        if (now - lastProgressTime_ < kProgressInterval) {
            lastProgressTime_ += kProgressInterval;
            delay = lastProgressTime_ - now;
        } else {
            lastProgressTime_ = now;
        }
    }
    auto self = shared_from_this();
    if (delay.count() > 0)
        platform::DispatchQueue::main()->asyncAfter(delay, [self] { self->sendReport(); });
    else
        platform::DispatchQueue::main()->async([self] { self->sendReport(); });
}

void VncFileUploader::sendReport() {
    double weighted = 0;
    uint64_t announced = 0;
    std::map<std::string, double> current;
    std::vector<std::string> uploadedFiles, topLevelURLs;
    std::map<std::string, platform::Error> errors;
    bool complete = false;
    bool allDone;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : uploads_) {
            const auto& s = *entry.stream;
            weighted += s.progress * double(s.announcedBytes);
            announced += s.announcedBytes;
            current[s.localTopLevelURL] = s.progress;
            topLevelURLs.push_back(s.localTopLevelURL);
            uploadedFiles.insert(uploadedFiles.end(), s.uploadedFileURLs.begin(),
                                 s.uploadedFileURLs.end());
        }
        errors = errors_;
        allDone = allUploadsStarted_ && uploadsFinished_ >= uploads_.size();
        if (allDone && !completionReported_) {
            completionReported_ = true;
            complete = true;
        }
    }
    const double fraction = announced == 0 ? (allDone ? 1.0 : 0.0) : weighted / double(announced);
    auto delegate = uploaderDelegate_.lock();
    if (!delegate) return;
    delegate->fileUploaderDidProgress(*this, fraction, current, errors);
    if (complete)
        delegate->fileUploaderCompletedUploadOfFiles(*this, uploadedFiles, topLevelURLs, errors);
}

}  // namespace velmora
