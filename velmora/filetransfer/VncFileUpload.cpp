#include "velmora/filetransfer/VncFileUpload.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "velmora/wire/VncLog.h"

namespace velmora {

namespace {

std::string queueLabel(uint32_t sequenceNumber, const void* upload) {
    char label[96];
    snprintf(label, sizeof label, "VncFileUpload %u (%p) file I/O queue", sequenceNumber, upload);
    return std::string(label).substr(0, 49);
}

platform::Error changedSizeError(const std::string& path) {
    platform::Error error = platform::Error::cocoa(
        platform::NSFileReadCorruptFileError, "The file changed size while it was being sent.");
    error.setUserInfoValue(platform::NSFilePathErrorKey, platform::Value(path));
    return error;
}

platform::Error readError(const std::string& path, int errnum) {
    platform::Error error = platform::Error::posix(errnum);
    error.setUserInfoValue(platform::NSFilePathErrorKey, platform::Value(path));
    return error;
}

}  // namespace

std::shared_ptr<VncFileUpload> VncFileUpload::create(
    uint32_t sequenceNumber, std::weak_ptr<VncFileTransferDelegate> transferDelegate,
    std::weak_ptr<VncFileUploadImplementationDelegate> implementationDelegate) {
    auto upload = std::shared_ptr<VncFileUpload>(new VncFileUpload(sequenceNumber));
    upload->setTransferDelegate(std::move(transferDelegate));
    upload->implementationDelegate_ = std::move(implementationDelegate);
    return upload;
}

VncFileUpload::VncFileUpload(uint32_t sequenceNumber)
    : VncFileTransfer(sequenceNumber),
      fileIOQueue_(platform::DispatchQueue::serial(queueLabel(sequenceNumber, this))) {}

VncFileUpload::~VncFileUpload() = default;

std::shared_ptr<VncFileUploadDelegate> VncFileUpload::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void VncFileUpload::setDelegate(std::weak_ptr<VncFileUploadDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

uint64_t VncFileUpload::sentBytes() const {
    std::lock_guard lock(mutex_);
    return receivedTotalBytes_;
}

void VncFileUpload::prepareNextFileDataChunkOfSize(uint64_t size, ChunkResponse response) {
    if (cancelled_.load()) return;
    auto self = std::static_pointer_cast<VncFileUpload>(shared_from_this());
    fileIOQueue_->async([self, size, response = std::move(response)]() mutable {
        self->dataChunkSizeRequested_ = size;
        self->dataChunkResponseBlock_ = std::move(response);
        if (self->fileInputStream_) self->readChunk();
    });
}

void VncFileUpload::setStreamForCurrentFile(std::shared_ptr<VncFileInputStream> stream) {
    if (!stream) return;
    // The size announced in the file's description, which went out before.
    const uint64_t announced = expectedCurrentFileBytes();
    auto self = std::static_pointer_cast<VncFileUpload>(shared_from_this());
    fileIOQueue_->async([self, stream = std::move(stream), announced]() mutable {
        if (self->cancelled_.load()) return;
        self->fileInputStream_ = std::move(stream);
        self->streamRemaining_ = announced;
        self->streamExhausted_ = false;
        self->readError_.reset();
        if (self->dataChunkResponseBlock_) self->readChunk();
    });
}

void VncFileUpload::readChunk() {
    ChunkResponse response = std::move(dataChunkResponseBlock_);
    dataChunkResponseBlock_ = nullptr;
    const uint64_t want = std::min(dataChunkSizeRequested_, streamRemaining_);
    const std::string& path = fileInputStream_->path();
    std::vector<uint8_t> chunk(static_cast<size_t>(want));
    bool endOfFile = false;
    int errnum = 0;
    if (want == 0) {
        // Everything announced is out; a file that still has bytes has grown.
        uint8_t probe;
        ssize_t n = streamExhausted_ ? 0 : fileInputStream_->read(&probe, 1, errnum);
        if (n > 0 && !readError_) readError_ = changedSizeError(path);
        if (n < 0 && !readError_) readError_ = readError(path, errnum);
        endOfFile = true;
    } else {
        size_t filled = 0;
        while (!streamExhausted_ && filled < chunk.size()) {
            ssize_t n =
                fileInputStream_->read(chunk.data() + filled, chunk.size() - filled, errnum);
            if (n <= 0) {
                // The rest of what was announced goes out as zeros, so the server's framing
                // holds; the file is reported as failed.
                if (!readError_)
                    readError_ = n < 0 ? readError(path, errnum) : changedSizeError(path);
                streamExhausted_ = true;
                break;
            }
            filled += static_cast<size_t>(n);
        }
        streamRemaining_ -= want;
        endOfFile = streamExhausted_ && streamRemaining_ == 0;
    }
    std::optional<platform::Error> error;
    if (endOfFile) {
        error = readError_;
        fileInputStream_.reset();
    }
    {
        std::lock_guard lock(mutex_);
        receivedTotalBytes_ += want;
        receivedCurrentFileBytes_ += want;
    }
    auto self = std::static_pointer_cast<VncFileUpload>(shared_from_this());
    platform::DispatchQueue::main()->async([self, response = std::move(response),
                                            chunk = std::move(chunk), endOfFile,
                                            error = std::move(error)]() mutable {
        if (self->cancelled_.load()) return;
        response(std::move(chunk), std::nullopt, endOfFile,
                 [self, endOfFile, error] { self->chunkSent(endOfFile, error); });
    });
}

void VncFileUpload::chunkSent(bool endOfFile, std::optional<platform::Error> error) {
    if (!endOfFile || cancelled_.load()) return;
    {
        std::lock_guard lock(mutex_);
        stateAfterItemLocked();
    }
    if (auto d = delegate()) d->fileUploadCompletedUploadingFileWithError(*this, error);
}

void VncFileUpload::peerReportedProgress(double progress) {
    if (auto d = delegate()) d->fileUploadPeerDidReportProgress(*this, progress);
}

void VncFileUpload::peerReportedCompletion() {
    // Completed by the peer: the end of the session cannot fail it any more.
    markEnded();
    peerReportedProgress(1.0);
}

void VncFileUpload::cancel() {
    stopAndTell(platform::Error::posix(ECANCELED), true);
}

void VncFileUpload::abortWithError(const platform::Error& error) {
    stopAndTell(error, true);
}

void VncFileUpload::endWithError(const platform::Error& error) {
    stopAndTell(error, false);
}

void VncFileUpload::stopAndTell(const platform::Error& error, bool tellServer) {
    if (cancelled_.exchange(true)) return;
    auto self = std::static_pointer_cast<VncFileUpload>(shared_from_this());
    fileIOQueue_->async([self] {
        self->fileInputStream_.reset();
        self->dataChunkResponseBlock_ = nullptr;
    });
    if (tellServer) {
        std::shared_ptr<VncFileUploadImplementationDelegate> implementation;
        {
            std::lock_guard lock(mutex_);
            implementation = implementationDelegate_.lock();
        }
        if (implementation) implementation->fileUploadIsAborting(*this);
    }
    if (!markEnded()) return;
    if (auto d = delegate()) d->fileUploadDidEndWithError(*this, error);
}

}  // namespace velmora
