#include "velmora/filetransfer/VncFileInputStream.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {

std::shared_ptr<VncFileInputStream> VncFileInputStream::open(const std::string& path, int& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        return nullptr;
    }
    // Non-blocking only for the open (a FIFO must not hang it); regular files read as usual.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return std::shared_ptr<VncFileInputStream>(
        new VncFileInputStream(fd, path, static_cast<uint64_t>(st.st_size)));
}

VncFileInputStream::VncFileInputStream(int fd, std::string path, uint64_t size)
    : fd_(fd), path_(std::move(path)), size_(size) {}

VncFileInputStream::~VncFileInputStream() {
    ::close(fd_);
}

ssize_t VncFileInputStream::read(uint8_t* buffer, size_t length, int& error) {
    for (;;) {
        ssize_t n = ::read(fd_, buffer, length);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        error = errno;
        return -1;
    }
}

}  // namespace velmora
