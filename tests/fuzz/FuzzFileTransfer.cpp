// Apple's file-transfer messages from the server: a real session (RFB 3.889 with every
// feature bit) with two downloads and an upload running when the server's messages start,
// so that summaries, item descriptions, plain and compressed file data and completions
// reach a real VncFileDownloader writing into a scratch folder, and upload progress and
// completions reach the upload. Nothing may appear beside that folder.
//
// Input: one option byte, then the server's messages after ServerInit (file transfer 34,
// upload request 30, drag-out answer 32, or any other).
//   bit 0  the rest is an inflated drag-information list for VncDecodeDragInfoList instead
//   bit 1  the downloader's host lets a finished item replace what is at its destination
// The downloads have sequence numbers 1 and 2 ("/Users/fuzz/a", "/Users/fuzz/b"), the upload 3.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/FuzzMainQueue.h"
#include "tests/fuzz/FuzzScratch.h"
#include "tests/fuzz/FuzzServerPrefix.h"
#include "tests/fuzz/FuzzSession.h"
#include "velmora/filetransfer/VncFileDownloader.h"
#include "velmora/filetransfer/VncFileTransferMessages.h"
#include "velmora/filetransfer/VncFileUpload.h"

using namespace velmora;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path& scratch() {
    return fuzz::fuzzScratchFolder("fuzz-transfer");
}

// The names in a folder, read through one directory stream kept open: each opendir() took a
// fresh 32 KiB buffer, three times an input. Opened again when the folder is another one.
class FolderNames {
  public:
    explicit FolderNames(fs::path path) : path_(std::move(path)) {}
    ~FolderNames() {
        if (dir_) closedir(dir_);
    }
    std::vector<std::string> read() {
        struct stat now, held;
        if (dir_ && (stat(path_.c_str(), &now) != 0 || fstat(dirfd(dir_), &held) != 0 ||
                     now.st_dev != held.st_dev || now.st_ino != held.st_ino)) {
            closedir(dir_);
            dir_ = nullptr;
        }
        if (!dir_ && !(dir_ = opendir(path_.c_str()))) std::abort();
        rewinddir(dir_);  // now reads the folder as it is
        std::vector<std::string> names;
        while (const dirent* entry = readdir(dir_)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
        return names;
    }

  private:
    const fs::path path_;
    DIR* dir_ = nullptr;
};

class DownloaderHost : public VncFileDownloaderDelegate {
  public:
    explicit DownloaderHost(bool overwrite) : overwrite_(overwrite) {}
    void fileDownloaderCompletedDownloadsWithTopLevelURLs(VncFileDownloader&,
                                                          const std::vector<std::string>&,
                                                          const VncFileTransferErrors&) override {
        completed = true;
    }
    std::optional<std::string> fileDownloaderRequestsAlternativeURLForDownloadWithDestination(
        VncFileDownloader&, const std::string& destination, const platform::Error&,
        bool& allowFileOverwrite) override {
        if (!overwrite_) return std::nullopt;
        allowFileOverwrite = true;
        return destination;
    }
    bool completed = false;

  private:
    const bool overwrite_;
};

// One session with its transfers, until the downloader is gone.
void runTransfers(uint8_t flags, std::span<const uint8_t> serverMessages) {
    fuzz::FuzzMainQueue& main = fuzz::fuzzMainQueue();
    const fs::path destination = scratch() / "destination";
    fs::create_directories(destination);

    static constexpr uint8_t kEveryFeature[16] = {32, 24,  0,  1, 0, 255, 0, 255,
                                                  0,  255, 16, 8, 0, 0,   0, 0};
    std::vector<uint8_t> bytes =
        fuzz::connectedServerPrefix(fuzz::FuzzServerKind::AppleSelection, 16, 16, kEveryFeature);
    fuzz::putBytes(bytes, serverMessages);

    auto host = std::make_shared<DownloaderHost>(flags & 2);
    std::shared_ptr<VncFileDownloader> downloader;
    std::vector<std::shared_ptr<VncFileUpload>> uploads;
    fuzz::FuzzSessionOptions options;
    options.configure = [](VncClient& client) { client.setUseAppleSessionSelection(true); };
    options.connected = [&](VncClient& client) {
        downloader = VncFileDownloader::create(destination.string(), host, client.weak_from_this());
        // Each report at once: the harness waits for the last one, and would otherwise wait
        // on the clock for up to a 60th of a second in most inputs.
        downloader->setProgressInterval(std::chrono::nanoseconds::zero());
        downloader->setDownloads(
            client.requestDownloadOfRemoteFiles({VncFileURL::fileURLWithPath("/Users/fuzz/a"),
                                                 VncFileURL::fileURLWithPath("/Users/fuzz/b")},
                                                {downloader, downloader}));
        uploads = client.beginFileUploads(1, VncFileURL::fileURLWithPath("/Users/fuzz/inbox"));
    };
    fuzz::runFuzzSession(bytes, options);

    // The end of the session ends the downloads; the downloader is done once its file
    // writes, which hold it, have run.
    main.runUntil([&] { return host->completed; }, 10s);
    std::weak_ptr<VncFileDownloader> gone = downloader;
    downloader.reset();
    uploads.clear();
    main.runUntil([&] { return gone.expired(); }, 10s);
    if (!host->completed || !gone.expired()) std::abort();
    static FolderNames inScratch(scratch()), inDestination(destination);
    for (const std::string& name : inScratch.read())
        if (name != destination.filename()) std::abort();  // written outside the destination
    // FUZZ_TRACE=1 lists what the downloads left, to check that a seed gets that far.
    static const bool trace = std::getenv("FUZZ_TRACE") != nullptr;
    if (trace)
        for (const auto& entry : fs::recursive_directory_iterator(destination))
            std::fprintf(stderr, "downloaded: %s\n",
                         entry.path().lexically_relative(destination).c_str());
    for (const std::string& name : inDestination.read()) fs::remove_all(destination / name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput input(data, size);
    const uint8_t flags = input.u8();
    if (flags & 1) {
        VncDecodeDragInfoList(input.rest());
        return 0;
    }
    runTransfers(flags, input.rest());
    return 0;
}
