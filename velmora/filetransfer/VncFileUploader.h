// The local side of one batch of uploads: pairs each VncFileUpload with a local file, folder
// or link, counts what it will send, walks the tree one file at a time (the next file once
// the last one's data is out), collects errors and reports progress and completion.
//
// A file is opened before its description goes out; one that cannot be opened is recorded
// as an error and not announced. Links are sent as links, never followed. A cancelled upload,
// one whose data could not be written, and one cut off by the end of the session end with an
// error, so the batch always completes.
//
// Threads: beginUploads() walks on its caller's thread until the first file with data; the
// walk goes on on the main queue as files complete. The peer's progress arrives on the
// session queue. State is under one lock, never held while an upload or delegate is called.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmora/filetransfer/VncFileTransferAttributes.h"
#include "velmora/filetransfer/VncFileUpload.h"
#include "velmora/filetransfer/VncFileUploadDelegate.h"
#include "velmora/filetransfer/VncFileUploaderDelegate.h"
#include "velmora/filetransfer/VncFileUploaderStream.h"

namespace velmora {

class VncFileUploader : public VncFileUploadDelegate,
                        public std::enable_shared_from_this<VncFileUploader> {
  public:
    static constexpr std::chrono::nanoseconds kProgressInterval{16666666};

    // Uploads and local paths paired by index; each upload gets the uploader as its delegate.
    static std::shared_ptr<VncFileUploader> create(
        const std::vector<std::shared_ptr<VncFileUpload>>& uploads,
        const std::vector<std::string>& sourcePaths,
        std::weak_ptr<VncFileUploaderDelegate> delegate);
    ~VncFileUploader() override;

    void beginUploads();
    void cancelUploads();

    // The attributes of a local item (following a link for its status, but reading the
    // Finder information of the item itself); `size` gets its size when given. Nothing, or
    // a POSIX error with {"URL": path}.
    static std::optional<platform::Error> fill_attributes_for_url(
        const std::string& path, VncFileTransferAttributes& attributes, uint64_t* size = nullptr);

    // VncFileUploadDelegate.
    void fileUploadCompletedUploadingFileWithError(
        VncFileUpload& upload, const std::optional<platform::Error>& error) override;
    void fileUploadPeerDidReportProgress(VncFileUpload& upload, double progress) override;
    void fileUploadDidEndWithError(VncFileUpload& upload, const platform::Error& error) override;

  private:
    using StreamPtr = std::shared_ptr<VncFileUploaderStream>;
    struct Entry {
        std::shared_ptr<VncFileUpload> upload;
        StreamPtr stream;
    };
    enum class Kind { Directory, SymbolicLink, Regular, Other, Unreadable };

    explicit VncFileUploader(std::weak_ptr<VncFileUploaderDelegate> delegate);

    void beginUpload(const Entry& entry);
    // Sends one item's description (a file's after opening it, or with `input` already
    // open); answers the file's stream when its data is to go out.
    std::shared_ptr<VncFileInputStream> sendItem(
        VncFileUpload& upload, const StreamPtr& stream, const std::string& path, Kind kind,
        std::shared_ptr<VncFileInputStream> input = nullptr);
    void sendNextFileForUpload(const std::shared_ptr<VncFileUpload>& upload,
                               const StreamPtr& stream);
    void finishUpload(VncFileUpload& upload, const StreamPtr& stream);
    Kind kindOf(const std::string& path);
    uint16_t nestingLevelOf(const StreamPtr& stream, const std::string& path) const;
    void addError(const platform::Error& error, const std::string& url);
    Entry* entryForLocked(const VncFileUpload& upload);

    void reportProgress();
    void sendReport();

    std::weak_ptr<VncFileUploaderDelegate> uploaderDelegate_;
    mutable std::mutex mutex_;
    std::vector<Entry> uploads_;
    std::map<std::string, platform::Error> errors_;
    uint32_t uploadsFinished_ = 0;
    bool allUploadsStarted_ = false;
    bool completionReported_ = false;
    std::chrono::steady_clock::time_point lastProgressTime_{};
};

}  // namespace velmora
