// What the uploader reports to its owner, on the main queue. Local items are named by their
// absolute paths.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/values/Error.h"

namespace velmora {

class VncFileUploader;

class VncFileUploaderDelegate {
  public:
    virtual ~VncFileUploaderDelegate() = default;

    // `fraction`: the peer's progress weighted by the bytes each upload announced (0 while
    // nothing is announced, 1 once all are done); `currentUploads`: each top-level local
    // item to its upload's progress.
    virtual void fileUploaderDidProgress(
        VncFileUploader& uploader, double fraction,
        const std::map<std::string, double>& currentUploads,
        const std::map<std::string, platform::Error>& errorsSoFar) {
        (void)uploader, (void)fraction, (void)currentUploads, (void)errorsSoFar;
    }
    // Once, when every upload has been completed by the peer, cancelled or cut off.
    // `uploadedFiles`: the files and links that went out whole.
    virtual void fileUploaderCompletedUploadOfFiles(
        VncFileUploader& uploader, const std::vector<std::string>& uploadedFiles,
        const std::vector<std::string>& topLevelURLs,
        const std::map<std::string, platform::Error>& errors) {
        (void)uploader, (void)uploadedFiles, (void)topLevelURLs, (void)errors;
    }
};

}  // namespace velmora
