// Stands in for the Dropbox Sync SDK's file object: one file in the synced folder. Another
// computer's change arrives as a new file renamed into place by the sync client, so the
// folder is watched, and a version is "newer" when its contents differ from the contents
// this object last read or wrote.
//
// Thread-safe: reads and writes are serialised with each other, so a read never takes what
// was on disk before a write for newer than it. The observer and the reads run on the
// file's own serial queue, in order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/FileWatchSource.h"
#include "platform/values/Data.h"
#include "platform/values/Error.h"

class TVODropboxFile {
  public:
    static constexpr size_t kMaxFileSize = 16u << 20;

    // The file `name` in `folder`, made empty when it does not exist yet; nothing when the
    // folder cannot hold it.
    static std::shared_ptr<TVODropboxFile> openOrCreate(const std::string& folder,
                                                        const std::string& name,
                                                        platform::Error* error = nullptr);
    ~TVODropboxFile();

    const std::string& path() const { return path_; }

    // The file is present locally (the status "cached").
    bool isCached() const;

    struct Version {
        platform::Data bytes;
        uint64_t writeGeneration = 0;  // the writes made through this object before the read
    };
    // Reads the newest version and remembers it as the current one.
    std::optional<Version> readData(platform::Error* error = nullptr);
    // Reads the file and answers it only when it differs from the current version (which
    // it then becomes).
    std::optional<Version> readIfNewer(platform::Error* error = nullptr);
    // Replaces the file atomically; the written contents become the current version.
    bool writeData(const platform::Data& bytes, platform::Error* error = nullptr);
    // How many writes this object made.
    uint64_t writeGeneration() const;

    // The serial queue the observer runs on; reads belong there too.
    const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }
    // Calls `observer` on queue() whenever the folder changes; one observer.
    void setObserver(std::function<void()> observer);
    // Stops observing; no observer call starts afterwards.
    void close();

  private:
    TVODropboxFile(std::string folder, std::string path);

    std::string folder_;
    std::string path_;
    mutable std::mutex mutex_;
    std::optional<platform::Data> current_;
    uint64_t writeGeneration_ = 0;
    std::shared_ptr<platform::FileWatchSource> watch_;
    std::shared_ptr<platform::DispatchQueue> queue_;
};
