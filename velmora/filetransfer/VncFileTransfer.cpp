#include "velmora/filetransfer/VncFileTransfer.h"

#include "velmora/wire/VncLog.h"

namespace velmora {

VncFileTransfer::VncFileTransfer(uint32_t sequenceNumber) : sequenceNumber_(sequenceNumber) {}

VncFileTransfer::~VncFileTransfer() = default;

int32_t VncFileTransfer::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

uint64_t VncFileTransfer::expectedTotalFileBytes() const {
    std::lock_guard lock(mutex_);
    return expectedTotalBytes_;
}

uint32_t VncFileTransfer::expectedTotalNumberOfFiles() const {
    std::lock_guard lock(mutex_);
    return expectedFiles_;
}

uint32_t VncFileTransfer::expectedTotalNumberOfDirectories() const {
    std::lock_guard lock(mutex_);
    return expectedDirectories_;
}

uint64_t VncFileTransfer::expectedCurrentFileBytes() const {
    std::lock_guard lock(mutex_);
    return expectedCurrentFileBytes_;
}

uint64_t VncFileTransfer::receivedTotalBytes() const {
    std::lock_guard lock(mutex_);
    return receivedTotalBytes_;
}

uint64_t VncFileTransfer::receivedCurrentFileBytes() const {
    std::lock_guard lock(mutex_);
    return receivedCurrentFileBytes_;
}

uint32_t VncFileTransfer::receivedFiles() const {
    std::lock_guard lock(mutex_);
    return receivedFiles_;
}

uint32_t VncFileTransfer::receivedDirectories() const {
    std::lock_guard lock(mutex_);
    return receivedDirectories_;
}

uint32_t VncFileTransfer::receivedSymlinks() const {
    std::lock_guard lock(mutex_);
    return receivedSymlinks_;
}

std::vector<std::string> VncFileTransfer::pathElements() const {
    std::lock_guard lock(mutex_);
    return pathElements_;
}

bool VncFileTransfer::hasEnded() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

std::shared_ptr<VncFileTransferDelegate> VncFileTransfer::transferDelegate() const {
    std::lock_guard lock(mutex_);
    return transferDelegate_.lock();
}

void VncFileTransfer::setTransferDelegate(std::weak_ptr<VncFileTransferDelegate> delegate) {
    std::lock_guard lock(mutex_);
    transferDelegate_ = std::move(delegate);
}

void VncFileTransfer::stateAfterItemLocked() {
    const bool countsReached =
        receivedFiles_ == expectedFiles_ && receivedDirectories_ == expectedDirectories_;
    state_ =
        countsReached ? kVncFileTransferStateAwaitingCompletion : kVncFileTransferStateAwaitingItem;
}

void VncFileTransfer::adjustNestingLevelLocked(uint16_t nestingLevel) {
    size_t level = nestingLevel;
    if (level > pathElements_.size()) {
        VncLog(4,
               "VncFileTransfer: beginning file with nesting level %u, with only %zu directories "
               "on the stack",
               nestingLevel, pathElements_.size());
        level = pathElements_.size();
    }
    pathElements_.resize(level);
}

void VncFileTransfer::adjustNestingLevelTo(uint16_t nestingLevel) {
    std::lock_guard lock(mutex_);
    adjustNestingLevelLocked(nestingLevel);
}

void VncFileTransfer::setExpectedTotalFileBytes(uint64_t totalBytes, uint32_t totalFiles,
                                                uint32_t totalDirectories) {
    {
        std::lock_guard lock(mutex_);
        if (state_ != kVncFileTransferStateAwaitingSummary)
            VncLog(4, "VncFileTransfer: setting summary in unexpected state %d (should be %d)",
                   state_, kVncFileTransferStateAwaitingSummary);
        expectedTotalBytes_ = totalBytes;
        expectedFiles_ = totalFiles;
        expectedDirectories_ = totalDirectories;
        state_ = totalFiles > 0 || totalDirectories > 0 ? kVncFileTransferStateAwaitingItem
                                                        : kVncFileTransferStateAwaitingCompletion;
    }
    if (auto delegate = transferDelegate()) delegate->fileTransferDidObtainSummary(*this);
}

void VncFileTransfer::beginFileWithName(const std::string& name, uint16_t nestingLevel,
                                        uint64_t expectedSize,
                                        const VncFileTransferAttributes& attributes) {
    std::vector<std::string> elements;
    {
        std::lock_guard lock(mutex_);
        if (state_ != kVncFileTransferStateAwaitingItem)
            VncLog(4, "VncFileTransfer: beginning file in unexpected state %d (should be %d)",
                   state_, kVncFileTransferStateAwaitingItem);
        adjustNestingLevelLocked(nestingLevel);
        expectedCurrentFileBytes_ = expectedSize;
        receivedCurrentFileBytes_ = 0;
        receivedFiles_ += 1;
        if (expectedSize > 0)
            state_ = kVncFileTransferStateReceivingFileData;
        else
            stateAfterItemLocked();
        elements = pathElements_;
    }
    if (auto delegate = transferDelegate())
        delegate->fileTransferBeginFileWithName(*this, name, elements, expectedSize, attributes);
}

void VncFileTransfer::beginDirectoryWithName(const std::string& name, uint16_t nestingLevel,
                                             const VncFileTransferAttributes& attributes) {
    std::vector<std::string> parent;
    {
        std::lock_guard lock(mutex_);
        if (state_ != kVncFileTransferStateAwaitingItem)
            VncLog(4, "VncFileTransfer: beginning directory in unexpected state %d (should be %d)",
                   state_, kVncFileTransferStateAwaitingItem);
        adjustNestingLevelLocked(nestingLevel);
        parent = pathElements_;
        pathElements_.push_back(name);
        receivedDirectories_ += 1;
        stateAfterItemLocked();
    }
    if (auto delegate = transferDelegate())
        delegate->fileTransferBeginDirectoryWithName(*this, name, parent, attributes);
}

void VncFileTransfer::processSymbolicLinkWithName(const std::string& name,
                                                  const std::string& destinationPath,
                                                  uint16_t nestingLevel,
                                                  const VncFileTransferAttributes& attributes) {
    std::vector<std::string> elements;
    {
        std::lock_guard lock(mutex_);
        if (state_ != kVncFileTransferStateAwaitingItem)
            VncLog(4,
                   "VncFileTransfer: processing symbolic link in unexpected state %d (should "
                   "be %d)",
                   state_, kVncFileTransferStateAwaitingItem);
        adjustNestingLevelLocked(nestingLevel);
        receivedFiles_ += 1;
        receivedSymlinks_ += 1;
        stateAfterItemLocked();
        elements = pathElements_;
    }
    if (auto delegate = transferDelegate())
        delegate->fileTransferProcessedSymbolicLinkWithName(*this, name, elements, destinationPath,
                                                            attributes);
}

void VncFileTransfer::countReceivedBytesLocked(uint64_t length, const char* caller) {
    if (state_ != kVncFileTransferStateReceivingFileData)
        VncLog(4, "%s: receiving file data in unexpected state %d (should be %d)", caller, state_,
               kVncFileTransferStateReceivingFileData);
    receivedTotalBytes_ += length;
    receivedCurrentFileBytes_ += length;
    if (state_ == kVncFileTransferStateReceivingFileData &&
        receivedCurrentFileBytes_ >= expectedCurrentFileBytes_)
        stateAfterItemLocked();
}

bool VncFileTransfer::markEnded() {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    ended_ = true;
    return true;
}

void VncFileTransfer::finish() {
    {
        std::lock_guard lock(mutex_);
        // A transfer that ended with an error does not finish after all.
        if (ended_) return;
        if (state_ != kVncFileTransferStateAwaitingCompletion)
            VncLog(4, "VncFileTransfer: received completion in unexpected state %d (should be %d)",
                   state_, kVncFileTransferStateAwaitingCompletion);
        state_ = kVncFileTransferStateFinished;
    }
    if (auto delegate = transferDelegate()) delegate->fileTransferDidFinish(*this);
}

void VncFileTransfer::endWithError(const platform::Error& error) {
    if (!markEnded()) return;
    if (auto delegate = transferDelegate()) delegate->fileTransferDidEndWithError(*this, error);
}

}  // namespace velmora
