// The local side of one batch of downloads: the delegate of each VncFileDownload. Writes the
// received tree into a container folder ("<name>.tvodownload") inside the destination folder,
// applies the received attributes, marks the container with its progress in an extended
// attribute, moves each finished top-level item into place and reports progress and
// completion to its own delegate.
//
// Everything is made relative to folder descriptors, one checked name at a time, never
// following a link and never replacing an item (see VncDownloadDirectory): a name the
// server sends that cannot be used is an error for that item, and what it holds is skipped.
// A file whose byte count differs from its announced size, or whose data does not inflate, is
// an error on that file; one that did not arrive whole (bytes missing, data that did not
// inflate, a failed write) is removed, so that it never takes its final name, and its error
// says so. An existing item at the destination is replaced only when the
// delegate allows it. A cancelled download, or one cut off by the end of the session, ends
// with an error and leaves nothing behind.
//
// Queues: the transfers call in on the session queue, where items are created; file writes,
// closes and attributes run on the serial "VncFileDownloader file I/O" queue; counting, the
// final move, progress reports and every delegate call run on the main queue. State is
// under one lock, never held while a delegate is called. Writes waiting for the disk hold
// at most kMaxPendingWriteBytes; beyond that the session queue waits.
//
// Create with create(); hand the downloads to setDownloads() right after requesting them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/values/Error.h"
#include "platform/values/Value.h"
#include "velmora/filetransfer/VncFileDownload.h"
#include "velmora/filetransfer/VncFileDownloaderDelegate.h"
#include "velmora/filetransfer/VncFileDownloaderStream.h"
#include "velmora/filetransfer/VncFileURL.h"

namespace velmora {

class VncClient;

// Asks the session to stop sending a download the destination cannot take (defined with the
// session, so that file transfer needs none of the session's headers).
void VncClientCancelDownload(VncClient& client, const std::shared_ptr<VncFileDownload>& download);

class VncFileDownloader : public VncFileDownloadDelegate,
                          public std::enable_shared_from_this<VncFileDownloader> {
  public:
    static constexpr char kContainerExtension[] = "tvodownload";
    static constexpr char kProgressAttribute[] = "com.apple.progress.fractionCompleted";
    static constexpr char kFileIOQueueLabel[] = "VncFileDownloader file I/O";
    static constexpr std::chrono::nanoseconds kProgressInterval{16666666};
    // Tries of a container name, and of the final move (asking the delegate each time).
    static constexpr int kMaxContainerAttempts = 64;
    static constexpr int kMaxMoveAttempts = 8;
    static constexpr uint64_t kMaxPendingWriteBytes = 8 * 1024 * 1024;

    static std::shared_ptr<VncFileDownloader> create(
        std::string destinationPath, std::weak_ptr<VncFileDownloaderDelegate> delegate,
        std::weak_ptr<VncClient> client);
    static std::shared_ptr<VncFileDownloader> create(
        const VncFileURL& destinationURL, std::weak_ptr<VncFileDownloaderDelegate> delegate,
        std::weak_ptr<VncClient> client);
    ~VncFileDownloader() override;

    const std::string& destinationPath() const { return destinationPath_; }
    // Starts tracking the batch: a stream for each download. No other download may come.
    void setDownloads(const std::vector<std::shared_ptr<VncFileDownload>>& downloads);
    // True when a running download was cancelled.
    bool cancelDownload(const std::shared_ptr<VncFileDownload>& download);
    bool cancelDownloadWithToplevelURL(const std::string& temporaryTopLevelPath);
    void cancelDownloads();
    // The shortest time between two progress reports (kProgressInterval); zero reports each
    // change at once, for runs that must not wait on the clock (fuzzing).
    void setProgressInterval(std::chrono::nanoseconds interval);
    // The temporary top-level items of the downloads now running.
    std::set<std::string> activeDownloadLocalToplevelURLs() const;

    // File-manager style attributes: creation and modification date, POSIX permissions.
    static platform::Dictionary attributeDictionaryForAttributes(
        const VncFileTransferAttributes& attributes);
    // On the item itself, never a link's target; nothing or a POSIX error with {"path"}.
    static std::optional<platform::Error> writeFinderInfo(std::span<const uint8_t, 32> finderInfo,
                                                          const std::string& path);
    static std::optional<platform::Error> applyAttributes(
        const VncFileTransferAttributes& attributes, const std::string& path);
    static std::string build_file_path(const std::string& base,
                                       const std::vector<std::string>& names,
                                       const std::string& name);

    // VncFileDownloadDelegate, called by the downloads on the session queue.
    void fileTransferDidObtainSummary(VncFileTransfer& transfer) override;
    void fileTransferBeginFileWithName(VncFileTransfer& transfer, const std::string& name,
                                       const std::vector<std::string>& intermediatePathElements,
                                       uint64_t expectedSize,
                                       const VncFileTransferAttributes& attributes) override;
    void fileTransferBeginDirectoryWithName(
        VncFileTransfer& transfer, const std::string& name,
        const std::vector<std::string>& intermediatePathElements,
        const VncFileTransferAttributes& attributes) override;
    void fileTransferProcessedSymbolicLinkWithName(
        VncFileTransfer& transfer, const std::string& name,
        const std::vector<std::string>& intermediatePathElements,
        const std::string& destinationPath, const VncFileTransferAttributes& attributes) override;
    void fileTransferDidFinish(VncFileTransfer& transfer) override;
    void fileTransferDidEndWithError(VncFileTransfer& transfer,
                                     const platform::Error& error) override;
    void fileDownloadReceivedFileData(VncFileDownload& download,
                                      std::span<const uint8_t> data) override;
    void fileDownloadFailedToInflateFileData(VncFileDownload& download) override;

  private:
    using StreamPtr = std::shared_ptr<VncFileDownloaderStream>;
    enum class ItemKind { File, Directory, SymbolicLink };
    struct Item {
        ItemKind kind;
        std::string name;
        std::vector<std::string> elements;
        VncFileTransferAttributes attributes;
        uint64_t size = 0;
        std::string target;
    };
    struct Entry {
        std::shared_ptr<VncFileDownload> download;
        StreamPtr stream;
    };

    VncFileDownloader(std::string destinationPath,
                      std::weak_ptr<VncFileDownloaderDelegate> delegate,
                      std::weak_ptr<VncClient> client);

    StreamPtr streamForLocked(VncFileDownload& download);
    void beginItem(VncFileDownload& download, const Item& item);
    void placeItemLocked(VncFileDownloaderStream& stream, const StreamPtr& shared,
                         const Item& item);
    bool makeContainerLocked(VncFileDownloaderStream& stream, const std::string& topLevelName);
    void endCurrentFileLocked(const StreamPtr& stream);
    // Records that `file`, which did not arrive whole, was removed (or could not be).
    void reportRemovedLocked(VncFileDownloaderStream& stream, const VncFileDownloaderOpenFile& file,
                             int removeError);
    void closeDirectoriesLocked(const StreamPtr& stream, size_t depth);
    // Marks the stream ended with `error`, closes what it has open and removes its container.
    bool abandonLocked(const StreamPtr& stream, const std::optional<platform::Error>& error,
                       const std::string& requestedPath);
    bool endStream(VncFileDownload& download, const platform::Error& error, bool tellClient);
    void finishOnMain(const StreamPtr& stream);
    double fractionLocked(const VncFileDownloaderStream& stream) const;

    void waitForWriteRoom(uint64_t bytes);
    void writeDone(uint64_t bytes);

    void progressCheck();
    void reportProgress();
    void sendReport();

    const std::string destinationPath_;
    std::weak_ptr<VncFileDownloaderDelegate> delegate_;
    std::weak_ptr<VncClient> vncClient_;
    std::shared_ptr<platform::DispatchQueue> fileIOQueue_;

    mutable std::mutex mutex_;
    std::map<const VncFileDownload*, Entry> downloadStreams_;
    bool trackingAllStreams_ = false;
    uint32_t summariesReceived_ = 0;
    std::chrono::steady_clock::time_point lastProgress_{};
    std::chrono::nanoseconds progressInterval_ = kProgressInterval;
    std::set<std::string> activeDownloadLocalToplevelURLs_;
    bool completionReported_ = false;

    std::mutex pendingMutex_;
    std::condition_variable pendingChanged_;
    uint64_t pendingWriteBytes_ = 0;
};

}  // namespace velmora
