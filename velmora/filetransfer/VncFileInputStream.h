// A local file opened for reading, as an upload sends it: opened once (never through a
// symbolic link as its last component), its size taken from the open file, read in pieces.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace velmora {

class VncFileInputStream {
  public:
    // Nothing when the file cannot be opened or is no regular file; `error` gets errno.
    static std::shared_ptr<VncFileInputStream> open(const std::string& path, int& error);
    ~VncFileInputStream();
    VncFileInputStream(const VncFileInputStream&) = delete;
    VncFileInputStream& operator=(const VncFileInputStream&) = delete;

    const std::string& path() const { return path_; }
    // The size when it was opened.
    uint64_t size() const { return size_; }
    int descriptor() const { return fd_; }
    // As read(2), retried on EINTR: bytes read, 0 at the end, −1 with `error` set.
    ssize_t read(uint8_t* buffer, size_t length, int& error);

  private:
    VncFileInputStream(int fd, std::string path, uint64_t size);
    int fd_;
    std::string path_;
    uint64_t size_;
};

}  // namespace velmora
