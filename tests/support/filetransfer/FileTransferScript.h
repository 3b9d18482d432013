// Apple file transfer on top of testsupport::ScriptedServer: steps that script the server's
// side of drag-out, drag-in, downloads and uploads, and check every byte the client sends.
//
// Usage (the client must use the variant-4 handshake, i.e. Apple extras and session
// selection on, and security type None):
//
//     ScriptedServer server;
//     FileTransferScript ft(server);
//     ft.appleHandshake()                                   // feature bits 29, 31, 33, 49
//         .expectDownloadRequests({"/Users/alice/fixture"}) // the client's request(s)
//         .serveFolder(TransferRef::download(0), localFixture, {.compressed = true});
//     server.start();
//     ... connect the client to server.port(), request the download, wait ...
//     ASSERT_TRUE(server.waitFinished());
//     EXPECT_EQ(server.failure(), "");   // "step N (name): at offset X: what is wrong"
//
// Reading the client. Steps that expect a client message read whole messages, framed by
// their own length fields, and pass over messages that are not file transfer (types other
// than 14, 32 and 34: SetEncodings, update requests, …); the types passed over are kept in
// passedOverTypes(). A file-transfer message is checked byte for byte (ClientMessageCheck.h);
// the first wrong byte fails the script with the step, the byte's offset in the client's
// stream and the field. Sequence numbers must start at 1 and grow by one with each new
// download request or upload offer. Nothing is skipped silently: a file-transfer message
// that no step expects fails the step that meets it.
//
// Naming transfers. The client picks sequence numbers and drag handles; steps name
// transfers with TransferRef (the n-th download requested, the n-th upload offered, or a
// fixed number) and drag handles with HandleChoice, both resolved when the step runs.
//
// Mixing with ScriptedServer's own steps: serveDownload reads ahead what the client sends
// meanwhile (to see a cancel in time) and keeps file-transfer messages for the next
// file-transfer step; after it, expect client messages through this class.
//
// Flows, step by step (client's side in brackets):
//   download:  [requestDownloadOfRemoteFiles] expectDownloadRequests → serveFolder/serveDownload
//              [cancelDownload] → expectCancel
//   upload:    [beginFileUploads + uploader] expectUploadOffers → receiveUploads(receiver),
//              then compareTrees(source, receiver->topLevelPath(…))
//   drag-out:  [beginDragoutSequence] expectDragoutBegin → sendDragoutInfo({fileUrlItem(…)})
//              → expectDownloadRequests(paths of those URLs) → serveFolder …
//   drag-in:   [beginDraginSequence] expectDraginBegin(urls) → sendUploadRequest(path)
//              → expectUploadOffers(n, path) → receiveUploads …
//   hostile:   HostileFileTransfers.h; a fixture tree: FixtureTree.h; comparing trees:
//              TreeComparison.h; the bytes themselves: FileTransferMessages.h.
//
// Threads. Steps run on the server's thread. The result accessors lock and may be called at
// any time; read them after ScriptedServer::waitFinished for the final values.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ScriptedServer.h"
#include "tests/support/filetransfer/DragInfoList.h"
#include "tests/support/filetransfer/FileTransferMessages.h"
#include "tests/support/filetransfer/ServedTree.h"
#include "tests/support/filetransfer/UploadReceiver.h"

namespace testsupport::filetransfer {

class TransferRef {
  public:
    enum class Kind { Download, Upload, Sequence };
    // The `index`-th download request of the script (from 0), in the order received.
    static TransferRef download(size_t index) { return {Kind::Download, index}; }
    // The `index`-th upload offer of the script (from 0).
    static TransferRef upload(size_t index) { return {Kind::Upload, index}; }
    // A sequence number as it is, known to the client or not.
    static TransferRef sequence(uint32_t number) { return {Kind::Sequence, number}; }

    Kind kind;
    uint64_t value;
};

// The handle a server drag message carries.
struct HandleChoice {
    enum class Kind { Pending, Stale, Fixed };
    // The handle of the pending drag-out (for 32) or drag-in (for 30).
    static HandleChoice pending() { return {Kind::Pending, 0}; }
    // One that is neither 0 nor the pending handle.
    static HandleChoice stale() { return {Kind::Stale, 0}; }
    static HandleChoice fixed(uint32_t handle) { return {Kind::Fixed, handle}; }

    Kind kind = Kind::Pending;
    uint32_t value = 0;
};

struct DownloadOptions {
    // Data as 103 messages: one zlib stream for the whole download, each piece sync-flushed.
    bool compressed = false;
    // Plain bytes per data message (the last piece of a file is shorter).
    size_t chunkSize = 65536;
    int zlibLevel = -1;  // Z_DEFAULT_COMPRESSION
    // The u16 that opens each 103 body; readers must ignore it.
    uint16_t compressedUnreadField = 0;
    // Wait this long before each data message, so that a cancel can overtake the data.
    std::chrono::milliseconds pause{0};
    // Look for the client's cancel of this download before each message; when it comes, stop
    // sending (no completion) and record it (cancelledAfterDataBytes).
    bool stopOnCancel = true;
    // Close the connection once this many data bytes are out, in the middle of the data
    // message that carries them (or before the completion when there are fewer).
    std::optional<uint64_t> cutAfterDataBytes{};
    bool sendCompletion = true;
    // Count link target lengths in the summary's total bytes.
    bool linkTargetBytesInTotal = false;
};

struct DragoutReply {
    HandleChoice handle = HandleChoice::pending();
    // End the zlib stream (Z_FINISH) instead of a sync flush.
    bool endStream = false;
    // Header fields sent instead of the true ones.
    std::optional<uint32_t> inflatedLength{};
    std::optional<uint32_t> compressedLength{};
    // Sent instead of the encoded items (before deflating) / instead of the deflated list.
    std::optional<Bytes> rawList{};
    std::optional<Bytes> rawCompressed{};
};

struct UploadReplies {
    // At each upload's completion: 300 with 1.0, then 200 with its 5 zero bytes.
    bool progress = true;
    bool completion = true;
    // After each file's last data: 300 with the received share of the total bytes.
    bool progressPerFile = false;
};

class FileTransferScript {
  public:
    explicit FileTransferScript(ScriptedServer& server);
    ~FileTransferScript();

    ScriptedServer& server() { return server_; }
    // How long a step waits for each client message; 10 s unless set. Set before start().
    FileTransferScript& setTimeout(std::chrono::milliseconds timeout);

    // Version 3.889 both ways, security type None with SecurityResult 0, ClientInit 0xC1,
    // and ServerInit (1024x768, "Mac") with the Apple block: flags 2 and `featureBits`.
    FileTransferScript& appleHandshake(uint64_t featureBits = kFileTransferFeatureBits);

    // Drag-out. The client's 14 (its handle becomes the pending drag-out handle).
    FileTransferScript& expectDragoutBegin();
    // Server 32: the items as a drag information list, deflated with a fresh stream.
    FileTransferScript& sendDragoutInfo(std::vector<DragItem> items, DragoutReply reply = {});

    // Drag-in. The client's 32 with its list of `urls` (any list when empty; kept in
    // draginUrls()); its handle becomes the pending drag-in handle.
    FileTransferScript& expectDraginBegin(std::vector<std::string> urls = {});
    // Server 30 naming the destination folder on the server's side.
    FileTransferScript& sendUploadRequest(std::string path,
                                          HandleChoice handle = HandleChoice::pending());

    // Downloads. The client's download requests for `paths`, in this order.
    FileTransferScript& expectDownloadRequests(std::vector<std::string> paths);
    // Serves a download: the summary, then per item its description and data, then the
    // completion (see DownloadOptions).
    FileTransferScript& serveDownload(TransferRef transfer, ServedTree tree,
                                      DownloadOptions options = {});
    // serveDownload of ServedTree::fromFolder(root), read when the step is added.
    FileTransferScript& serveFolder(TransferRef transfer, const std::filesystem::path& root,
                                    DownloadOptions options = {});
    // The client's cancel of `transfer`: the 14-byte header with subtype 5 (passes at once
    // when serveDownload already met it).
    FileTransferScript& expectCancel(TransferRef transfer);

    // Uploads. `count` upload offers, all for `destination`.
    FileTransferScript& expectUploadOffers(size_t count, std::string destination);
    // Takes every offered upload into `receiver` until each is completed or cancelled,
    // answering completions as `replies` says. Messages of several uploads may interleave.
    FileTransferScript& receiveUploads(std::shared_ptr<UploadReceiver> receiver,
                                       UploadReplies replies = {});
    FileTransferScript& sendUploadProgress(TransferRef transfer, double fraction);
    FileTransferScript& sendUploadCompleted(TransferRef transfer, Bytes body = zeros(5));

    // Raw bytes built with the transfer's sequence number when the step runs.
    FileTransferScript& sendWith(TransferRef transfer, std::function<Bytes(uint32_t)> build,
                                 std::string name = "sendWith");
    // Raw bytes built with the drag-out's or drag-in's handle (as `handle` chooses).
    enum class Drag { Out, In };
    FileTransferScript& sendWithHandle(Drag drag, HandleChoice handle,
                                       std::function<Bytes(uint32_t)> build,
                                       std::string name = "sendWithHandle");
    // For `duration`, the client sends no file-transfer message (others are passed over).
    FileTransferScript& expectNoFileTransferMessage(std::chrono::milliseconds duration);

    // Results.
    std::optional<uint32_t> sequenceNumber(TransferRef transfer) const;
    std::vector<std::string> downloadPaths() const;
    std::string uploadDestination() const;
    uint32_t dragoutHandle() const;  // 0 before the client's 14
    uint32_t draginHandle() const;   // 0 before the client's 32
    std::vector<std::string> draginUrls() const;
    // For a download the client cancelled while serveDownload ran: the data bytes sent
    // before the cancel was seen.
    std::optional<uint64_t> cancelledAfterDataBytes(TransferRef transfer) const;
    std::vector<uint8_t> passedOverTypes() const;

    struct State;

  private:
    ScriptedServer& server_;
    std::shared_ptr<State> state_;
};

}  // namespace testsupport::filetransfer
