// Stands in for vnode dispatch sources, over inotify. Watches one file (held open by the
// caller or by path) or one folder, and reports events on a queue.
//
// Linux shows the deletion of a file that is still open only as an attribute change with a
// link count of 0 (IN_DELETE_SELF waits for the last close): both are reported as Delete.
// A rename of the file is Rename. For a folder, any entry created, removed, renamed or
// written is Write.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/DispatchQueue.h"

namespace platform {

class FileWatchSource : public std::enable_shared_from_this<FileWatchSource> {
  public:
    enum Event : unsigned {
        Delete = 1u << 0,
        Write = 1u << 1,
        Extend = 1u << 2,
        Attrib = 1u << 3,
        Link = 1u << 4,
        Rename = 1u << 5,
        Revoke = 1u << 6,
    };
    using Handler = std::function<void(unsigned events)>;

    // Watches the file open as `fd` (the descriptor stays the caller's).
    static std::shared_ptr<FileWatchSource> watchDescriptor(int fd, unsigned mask,
                                                            std::shared_ptr<DispatchQueue> queue,
                                                            Handler handler);
    // Watches a file or folder by path; nullptr when it cannot be watched.
    static std::shared_ptr<FileWatchSource> watchPath(const std::string& path, unsigned mask,
                                                      std::shared_ptr<DispatchQueue> queue,
                                                      Handler handler);
    ~FileWatchSource();

    // Stops delivery; no handler call starts after cancel() returns.
    void cancel();
    bool isCancelled() const;

    struct Impl;

  private:
    explicit FileWatchSource(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform
