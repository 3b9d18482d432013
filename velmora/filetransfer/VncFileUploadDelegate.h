// What an upload tells the uploader (VncFileUploadDelegate) and the session that turns it
// into messages (VncFileUploadImplementationDelegate). Empty defaults; held weakly.
#pragma once

#include <optional>

#include "platform/values/Error.h"

namespace velmora {

class VncFileUpload;

class VncFileUploadDelegate {
  public:
    virtual ~VncFileUploadDelegate() = default;
    // The current file's data is out (on the main queue); `error` is what reading it met.
    virtual void fileUploadCompletedUploadingFileWithError(
        VncFileUpload& upload, const std::optional<platform::Error>& error) {
        (void)upload, (void)error;
    }
    // 0.0 to 1.0; the peer's completion reports 1.0. On the session queue.
    virtual void fileUploadPeerDidReportProgress(VncFileUpload& upload, double progress) {
        (void)upload, (void)progress;
    }
    // The upload stopped before the peer completed it: cancelled, a write failed, or the
    // session ended. Called once; nothing follows it.
    virtual void fileUploadDidEndWithError(VncFileUpload& upload, const platform::Error& error) {
        (void)upload, (void)error;
    }
};

class VncFileUploadImplementationDelegate {
  public:
    virtual ~VncFileUploadImplementationDelegate() = default;
    // The upload is being cancelled: tell the server and forget the upload.
    virtual void fileUploadIsAborting(VncFileUpload& upload) { (void)upload; }
};

}  // namespace velmora
