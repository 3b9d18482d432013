// What a download tells its delegate besides the items: the data of the current file.
// Called on the session queue.
#pragma once

#include <cstdint>
#include <span>

#include "velmora/filetransfer/VncFileTransferDelegate.h"

namespace velmora {

class VncFileDownload;

class VncFileDownloadDelegate : public VncFileTransferDelegate {
  public:
    virtual void fileDownloadReceivedFileData(VncFileDownload& download,
                                              std::span<const uint8_t> data) {
        (void)download, (void)data;
    }
    // Compressed data of the current file did not inflate (its bytes are lost, and so is
    // the rest of the download's zlib stream).
    virtual void fileDownloadFailedToInflateFileData(VncFileDownload& download) { (void)download; }
};

}  // namespace velmora
