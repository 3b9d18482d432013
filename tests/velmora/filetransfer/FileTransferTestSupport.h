// What the file-transfer tests share: a delegate that records a transfer's events as lines,
// temporary folders, and small file helpers.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/PeerReadyLimit.h"
#include "velmora/filetransfer/VncFileDownload.h"

namespace fttest {

using namespace std::chrono_literals;

// Turns a transfer into things a test can compare. Delegate calls become lines and received
// payload becomes one byte vector, both behind a single mutex, and the getters hand out copies so
// that a test may look while calls still come in. Paths in the lines are made here: a slash goes
// in only once `out` has content, so {"a", "b"} gives "a/b" and an empty list gives "". Payloads
// come from pattern() and go to disk and back through writeFile() and readFile(), while
// eventually() waits for work done elsewhere.
inline std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

// Records the transfer's calls as lines: "summary", "file a/b 5", "dir a", "link a/l -> t",
// "data 5", "finish", "end <code>", "inflate-failed".
class RecordingTransferDelegate : public velmora::VncFileDownloadDelegate {
  public:
    void fileTransferDidObtainSummary(velmora::VncFileTransfer&) override { record("summary"); }
    void fileTransferBeginFileWithName(velmora::VncFileTransfer&, const std::string& name,
                                       const std::vector<std::string>& elements, uint64_t size,
                                       const velmora::VncFileTransferAttributes&) override {
        record("file " + join(elements) + (elements.empty() ? "" : "/") + name + " " +
               std::to_string(size));
    }
    void fileTransferBeginDirectoryWithName(velmora::VncFileTransfer&, const std::string& name,
                                            const std::vector<std::string>& elements,
                                            const velmora::VncFileTransferAttributes&) override {
        record("dir " + join(elements) + (elements.empty() ? "" : "/") + name);
    }
    void fileTransferProcessedSymbolicLinkWithName(
        velmora::VncFileTransfer&, const std::string& name,
        const std::vector<std::string>& elements, const std::string& target,
        const velmora::VncFileTransferAttributes&) override {
        record("link " + join(elements) + (elements.empty() ? "" : "/") + name + " -> " + target);
    }
    void fileTransferDidFinish(velmora::VncFileTransfer&) override { record("finish"); }
    void fileTransferDidEndWithError(velmora::VncFileTransfer&,
                                     const platform::Error& error) override {
        record("end " + std::to_string(error.code()));
    }
    void fileDownloadReceivedFileData(velmora::VncFileDownload&,
                                      std::span<const uint8_t> data) override {
        std::lock_guard lock(mutex_);
        // Chunks are run together in arrival order, so content can be compared whatever the chunk
        // sizes were; nothing marks where one file ends and the next begins.
        bytes_.insert(bytes_.end(), data.begin(), data.end());
    }
    void fileDownloadFailedToInflateFileData(velmora::VncFileDownload&) override {
        record("inflate-failed");
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<uint8_t> bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

  private:
    // Takes the mutex itself, and std::mutex is not recursive, so a caller must not hold it
    // already.
    void record(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<uint8_t> bytes_;
};

// A fresh folder under the temporary folder, removed with everything in it.
class TemporaryFolder {
  public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ft-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TemporaryFolder() {
        // The error_code overloads keep exceptions from leaving the destructor, which would end
        // the process. A folder gets its permissions before it.increment() descends into it, and
        // links are passed over because permissions() would follow them out of the tree.
        std::error_code ec;
        // Read-only folders from a test must not stop the clean-up.
        for (auto it = std::filesystem::recursive_directory_iterator(
                 path_, std::filesystem::directory_options::none, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec))
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ec);
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The same seed gives the same bytes, and a shorter pattern is the start of a longer one, so a
// test can rebuild its expectation instead of keeping it.
inline std::vector<uint8_t> pattern(size_t size, uint32_t seed = 1) {
    std::vector<uint8_t> out(size);
    // The + 1 gives seed 0 the state 1; a xorshift state of 0 would stay 0 and yield nothing but
    // zero bytes.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return out;
}

inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as empty, so a test expecting empty content needs
    // exists() as well.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline bool exists(const std::string& path) {
    struct stat st {};
    // lstat looks at the link itself, so a dangling link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

// Holds the file-type bits as well as the permissions, so mask with 07777 to compare permissions;
// a path that cannot be examined gives 0.
inline mode_t modeOf(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode;
}

// Polls `done` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = testsupport::kPeerReadyLimit) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // The deadline is checked only after `done` has failed, so even a zero timeout tries once.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace fttest
