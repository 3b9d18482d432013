// One transfer named by a sequence number: its announced and received counts, the directories
// that enclose its current item, and its state. The parser (downloads) or the uploader
// (uploads) drives it; it tells its transfer delegate what arrives.
//
// A state that does not fit an event is logged and the transfer goes on: every count still
// moves. Thread-safe; delegate calls are made without any lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/values/Error.h"
#include "velmora/filetransfer/VncFileTransferAttributes.h"
#include "velmora/filetransfer/VncFileTransferDelegate.h"

namespace velmora {

enum VncFileTransferState : int32_t {
    kVncFileTransferStateAwaitingSummary = 1,
    kVncFileTransferStateAwaitingItem = 2,
    kVncFileTransferStateReceivingFileData = 3,
    kVncFileTransferStateAwaitingCompletion = 4,
    kVncFileTransferStateFinished = 5,
};

class VncFileTransfer : public std::enable_shared_from_this<VncFileTransfer> {
  public:
    virtual ~VncFileTransfer();
    VncFileTransfer(const VncFileTransfer&) = delete;
    VncFileTransfer& operator=(const VncFileTransfer&) = delete;

    uint32_t sequenceNumber() const { return sequenceNumber_; }
    int32_t state() const;
    uint64_t expectedTotalFileBytes() const;
    uint32_t expectedTotalNumberOfFiles() const;
    uint32_t expectedTotalNumberOfDirectories() const;
    uint64_t expectedCurrentFileBytes() const;
    uint64_t receivedTotalBytes() const;
    uint64_t receivedCurrentFileBytes() const;
    uint32_t receivedFiles() const;
    uint32_t receivedDirectories() const;
    uint32_t receivedSymlinks() const;
    std::vector<std::string> pathElements() const;
    // True once ended with an error (or, for an upload, completed by the peer).
    bool hasEnded() const;

    std::shared_ptr<VncFileTransferDelegate> transferDelegate() const;
    void setTransferDelegate(std::weak_ptr<VncFileTransferDelegate> delegate);

    void setExpectedTotalFileBytes(uint64_t totalBytes, uint32_t totalFiles,
                                   uint32_t totalDirectories);
    void adjustNestingLevelTo(uint16_t nestingLevel);
    void beginFileWithName(const std::string& name, uint16_t nestingLevel, uint64_t expectedSize,
                           const VncFileTransferAttributes& attributes);
    void beginDirectoryWithName(const std::string& name, uint16_t nestingLevel,
                                const VncFileTransferAttributes& attributes);
    void processSymbolicLinkWithName(const std::string& name, const std::string& destinationPath,
                                     uint16_t nestingLevel,
                                     const VncFileTransferAttributes& attributes);
    // Does nothing once the transfer has ended with an error.
    void finish();
    // Ends a transfer that will not complete (cancelled, or cut off by the end of the
    // session): the delegate hears it once. Does nothing once the transfer has ended.
    virtual void endWithError(const platform::Error& error);

  protected:
    explicit VncFileTransfer(uint32_t sequenceNumber);

    // Under mutex_: the state that follows an item, or the end of a file's data.
    void stateAfterItemLocked();
    void adjustNestingLevelLocked(uint16_t nestingLevel);
    // Adds received data; answers whether the state allowed it.
    void countReceivedBytesLocked(uint64_t length, const char* caller);
    // Marks the transfer ended; false when it already was.
    bool markEnded();

    mutable std::mutex mutex_;
    int32_t state_ = kVncFileTransferStateAwaitingSummary;
    const uint32_t sequenceNumber_;
    uint64_t expectedTotalBytes_ = 0;
    uint32_t expectedFiles_ = 0;
    uint32_t expectedDirectories_ = 0;
    uint64_t expectedCurrentFileBytes_ = 0;
    std::vector<std::string> pathElements_;
    uint64_t receivedTotalBytes_ = 0;
    uint32_t receivedFiles_ = 0;
    uint32_t receivedDirectories_ = 0;
    uint64_t receivedCurrentFileBytes_ = 0;
    uint32_t receivedSymlinks_ = 0;
    bool ended_ = false;
    std::weak_ptr<VncFileTransferDelegate> transferDelegate_;
};

}  // namespace velmora
