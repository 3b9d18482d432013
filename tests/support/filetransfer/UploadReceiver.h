// The server's side of uploads: takes the client's messages for each offered upload, checks
// them against what came before (summary first; items in tree order with consistent nesting
// levels; each file's data in pieces of exactly min(65,536, bytes left); counts and totals
// equal to the summary at the completion), and rebuilds the uploaded tree under `folder()`
// so a test can compare it with the source. Attributes (modification and access times,
// permission bits, Finder information) are applied at the upload's completion, a
// directory's after its contents; every received field is also kept in `uploads()`.
//
// Driven by FileTransferScript::receiveUploads on the server's thread; read the results
// after the script has finished (the accessors lock).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/filetransfer/ClientMessageCheck.h"
#include "tests/support/filetransfer/TemporaryFolder.h"

namespace testsupport::filetransfer {

class UploadReceiver {
  public:
    struct Item {
        Description description;         // as received (wire name)
        std::filesystem::path path;      // where it was rebuilt
        std::vector<size_t> chunkSizes;  // data bytes of each data message
    };
    struct Upload {
        uint32_t sequence = 0;
        std::string destination;  // the offer's path
        std::optional<Summary> summary;
        std::vector<Item> items;
        uint64_t receivedBytes = 0;
        bool completed = false;
        bool cancelled = false;
    };

    // Rebuilds into a fresh temporary folder, removed with the receiver.
    UploadReceiver();
    // Rebuilds into `folder`, which must exist.
    explicit UploadReceiver(std::filesystem::path folder);
    ~UploadReceiver();

    std::filesystem::path folder() const { return folder_; }

    // An offered upload the receiver is to take.
    void begin(uint32_t sequence, std::string destination);
    bool hasBegun(uint32_t sequence) const;
    // Begun, and neither completed nor cancelled.
    bool isOpen(uint32_t sequence) const;
    // Every begun upload is completed or cancelled.
    bool allDone() const;
    // One client message 34 of an open upload (its header already read).
    Fault accept(uint32_t sequence, uint16_t subtype, const Bytes& message);

    std::vector<Upload> uploads() const;
    // The rebuilt top-level item of the upload with `sequence`; empty before it came.
    std::filesystem::path topLevelPath(uint32_t sequence) const;

  private:
    struct State;
    Fault acceptSummary(State& s, const Bytes& m);
    Fault acceptDescription(State& s, const Bytes& m);
    Fault acceptData(State& s, const Bytes& m);
    Fault acceptCompletion(State& s, const Bytes& m);
    State* find(uint32_t sequence) const;

    std::unique_ptr<TemporaryFolder> temporary_;
    std::filesystem::path folder_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<State>> states_;
};

}  // namespace testsupport::filetransfer
