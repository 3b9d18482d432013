// A transfer to the server. The uploader announces its items through the transfer interface
// (the session's messenger turns them into messages) and hands it each file's stream; the
// messenger pulls the file's data in chunks.
//
// Chunks are read on the upload's own serial file I/O queue, which alone touches the pending
// request and the stream; the chunk callback and its completion run on the main queue. A
// file sends exactly the size announced when it was opened: a file that shrinks while it is
// read is padded with zeros, one that grows is cut, and either is recorded as the file's
// error.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "velmora/filetransfer/VncFileInputStream.h"
#include "velmora/filetransfer/VncFileTransfer.h"
#include "velmora/filetransfer/VncFileUploadDelegate.h"

namespace velmora {

class VncFileUpload : public VncFileTransfer {
  public:
    using ChunkCompletion = std::function<void()>;
    // The chunk, an error (always none), whether the file has ended, and what to call once
    // the chunk has been sent.
    using ChunkResponse =
        std::function<void(std::vector<uint8_t> chunk, std::optional<platform::Error> error,
                           bool endOfFile, ChunkCompletion completion)>;

    static std::shared_ptr<VncFileUpload> create(
        uint32_t sequenceNumber, std::weak_ptr<VncFileTransferDelegate> transferDelegate,
        std::weak_ptr<VncFileUploadImplementationDelegate> implementationDelegate);
    ~VncFileUpload() override;

    std::shared_ptr<VncFileUploadDelegate> delegate() const;
    void setDelegate(std::weak_ptr<VncFileUploadDelegate> delegate);
    const std::shared_ptr<platform::DispatchQueue>& fileIOQueue() const { return fileIOQueue_; }
    bool isCancelled() const { return cancelled_.load(); }

    // Asks for the next chunk of at most `size` bytes of the current file; nothing happens
    // once the upload is cancelled.
    void prepareNextFileDataChunkOfSize(uint64_t size, ChunkResponse response);
    // The opened current file (after its description went out); none is ignored.
    void setStreamForCurrentFile(std::shared_ptr<VncFileInputStream> stream);

    void peerReportedProgress(double progress);
    void peerReportedCompletion();
    // Stops the upload: the server is told (through the implementation delegate), the
    // delegate hears the cancellation as the upload's error.
    void cancel();
    // The same after a failure of the upload's own (a write that failed).
    void abortWithError(const platform::Error& error);
    // The session ended first: no message goes out; the delegate hears `error`.
    void endWithError(const platform::Error& error) override;

    // Bytes of file data handed out in chunks so far.
    uint64_t sentBytes() const;

  private:
    explicit VncFileUpload(uint32_t sequenceNumber);
    // On the file I/O queue.
    void readChunk();
    void chunkSent(bool endOfFile, std::optional<platform::Error> error);
    void stopAndTell(const platform::Error& error, bool tellServer);

    std::shared_ptr<platform::DispatchQueue> fileIOQueue_;
    std::weak_ptr<VncFileUploadImplementationDelegate> implementationDelegate_;
    std::weak_ptr<VncFileUploadDelegate> delegate_;
    std::atomic<bool> cancelled_{false};

    // File I/O queue only.
    ChunkResponse dataChunkResponseBlock_;
    uint64_t dataChunkSizeRequested_ = 0;
    std::shared_ptr<VncFileInputStream> fileInputStream_;
    uint64_t streamRemaining_ = 0;
    bool streamExhausted_ = false;
    std::optional<platform::Error> readError_;
};

}  // namespace velmora
