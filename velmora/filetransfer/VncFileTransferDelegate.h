// What a transfer reports as its items arrive (downloads) or are announced (uploads). Names:
// the first selector keyword joined with the second (fileTransfer:beginFileWithName:… is
// fileTransferBeginFileWithName). Every method has an empty default; delegates are held
// weakly. Downloads call their delegate on the session queue.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/values/Error.h"
#include "velmora/filetransfer/VncFileTransferAttributes.h"

namespace velmora {

class VncFileTransfer;

class VncFileTransferDelegate {
  public:
    virtual ~VncFileTransferDelegate() = default;

    virtual void fileTransferDidObtainSummary(VncFileTransfer& transfer) { (void)transfer; }
    // `intermediatePathElements`: the names of the directories between the transfer's root
    // and the item, root first.
    virtual void fileTransferBeginFileWithName(
        VncFileTransfer& transfer, const std::string& name,
        const std::vector<std::string>& intermediatePathElements, uint64_t expectedSize,
        const VncFileTransferAttributes& attributes) {
        (void)transfer, (void)name, (void)intermediatePathElements, (void)expectedSize,
            (void)attributes;
    }
    virtual void fileTransferBeginDirectoryWithName(
        VncFileTransfer& transfer, const std::string& name,
        const std::vector<std::string>& intermediatePathElements,
        const VncFileTransferAttributes& attributes) {
        (void)transfer, (void)name, (void)intermediatePathElements, (void)attributes;
    }
    virtual void fileTransferProcessedSymbolicLinkWithName(
        VncFileTransfer& transfer, const std::string& name,
        const std::vector<std::string>& intermediatePathElements,
        const std::string& destinationPath, const VncFileTransferAttributes& attributes) {
        (void)transfer, (void)name, (void)intermediatePathElements, (void)destinationPath,
            (void)attributes;
    }
    virtual void fileTransferDidFinish(VncFileTransfer& transfer) { (void)transfer; }
    // The transfer ended without its completion: it was cancelled, or the session ended
    // first. Called once; nothing follows it.
    virtual void fileTransferDidEndWithError(VncFileTransfer& transfer,
                                             const platform::Error& error) {
        (void)transfer, (void)error;
    }
};

}  // namespace velmora
