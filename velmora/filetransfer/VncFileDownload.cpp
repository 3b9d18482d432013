#include "velmora/filetransfer/VncFileDownload.h"

#include <vector>

#include "velmora/wire/VncLog.h"
#include "velmora/zlib/VncZlibInputStream.h"

namespace velmora {

std::shared_ptr<VncFileDownload> VncFileDownload::create(
    std::string requestedPath, uint32_t sequenceNumber,
    std::weak_ptr<VncFileDownloadDelegate> delegate) {
    auto download = std::shared_ptr<VncFileDownload>(
        new VncFileDownload(std::move(requestedPath), sequenceNumber));
    download->setDelegate(std::move(delegate));
    return download;
}

VncFileDownload::VncFileDownload(std::string requestedPath, uint32_t sequenceNumber)
    : VncFileTransfer(sequenceNumber), requestedPath_(std::move(requestedPath)) {}

VncFileDownload::~VncFileDownload() = default;

std::shared_ptr<VncFileDownloadDelegate> VncFileDownload::delegate() const {
    std::lock_guard lock(mutex_);
    return downloadDelegate_.lock();
}

void VncFileDownload::setDelegate(std::weak_ptr<VncFileDownloadDelegate> delegate) {
    std::lock_guard lock(mutex_);
    downloadDelegate_ = delegate;
    transferDelegate_ = delegate;
}

void VncFileDownload::receivedFileData(std::span<const uint8_t> data) {
    {
        std::lock_guard lock(mutex_);
        countReceivedBytesLocked(data.size(), "VncFileDownload -receivedFileData:");
    }
    if (auto d = delegate()) d->fileDownloadReceivedFileData(*this, data);
}

std::optional<uint64_t> VncFileDownload::receivedCompressedFileData(
    std::span<const uint8_t> data, uint64_t expectedDecompressedSize) {
    {
        std::lock_guard lock(mutex_);
        if (state_ != kVncFileTransferStateReceivingFileData)
            VncLog(4,
                   "VncFileDownload -receivedCompressedFileData:expectedDecompressedSize: "
                   "receiving file data in unexpected state %d (should be %d)",
                   state_, kVncFileTransferStateReceivingFileData);
    }
    std::vector<uint8_t> pending;
    uint64_t produced = 0;
    auto flush = [&] {
        if (pending.empty()) return;
        receivedFileData(pending);
        pending.clear();
    };
    if (!zlibStream_) zlibStream_ = std::make_unique<VncZlibInputStream>();
    const bool inflated = zlibStream_->inflateIntoSink(
        data,
        [&](std::span<const uint8_t> piece) {
            produced += piece.size();
            pending.insert(pending.end(), piece.begin(), piece.end());
            if (pending.size() >= kInflatedPieceSize) flush();
            return true;
        },
        expectedDecompressedSize);
    if (!inflated) {
        if (auto d = delegate()) d->fileDownloadFailedToInflateFileData(*this);
        return std::nullopt;
    }
    flush();
    return produced;
}

}  // namespace velmora
