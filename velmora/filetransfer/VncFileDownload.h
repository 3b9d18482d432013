// A transfer from the server: what the parser reads for one requested path goes through
// here to the download's delegate (the downloader). Driven on the session queue: the data
// operations take one caller at a time.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "velmora/filetransfer/VncFileDownloadDelegate.h"
#include "velmora/filetransfer/VncFileTransfer.h"

namespace velmora {

class VncZlibInputStream;

class VncFileDownload : public VncFileTransfer {
  public:
    // The delegate becomes both the transfer delegate and the download delegate.
    static std::shared_ptr<VncFileDownload> create(std::string requestedPath,
                                                   uint32_t sequenceNumber,
                                                   std::weak_ptr<VncFileDownloadDelegate> delegate);
    ~VncFileDownload() override;

    const std::string& requestedPath() const { return requestedPath_; }
    std::shared_ptr<VncFileDownloadDelegate> delegate() const;
    void setDelegate(std::weak_ptr<VncFileDownloadDelegate> delegate);

    void receivedFileData(std::span<const uint8_t> data);
    // A piece of this download's one zlib stream (pieces of a message may come one by one):
    // inflates it with at most `expectedDecompressedSize` bytes of output and passes the
    // output on as file data. Answers the bytes produced, or nothing when the data does not
    // inflate (or would inflate to more); the delegate then hears of the failure.
    std::optional<uint64_t> receivedCompressedFileData(std::span<const uint8_t> data,
                                                       uint64_t expectedDecompressedSize);

  private:
    VncFileDownload(std::string requestedPath, uint32_t sequenceNumber);
    // Gathers inflated bytes so that the delegate gets pieces of this size, not zlib's.
    static constexpr size_t kInflatedPieceSize = 64 * 1024;

    const std::string requestedPath_;
    std::weak_ptr<VncFileDownloadDelegate> downloadDelegate_;
    std::unique_ptr<VncZlibInputStream> zlibStream_;
};

}  // namespace velmora
