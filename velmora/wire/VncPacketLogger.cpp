#include "velmora/wire/VncPacketLogger.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace velmora {

struct VncPacketLogger::File {
    int fd = -1;
    ~File() {
        if (fd >= 0) ::close(fd);
    }
    void writeAll(const uint8_t* data, size_t length) {
        while (length > 0) {
            ssize_t n = ::write(fd, data, length);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // the capture has no error path
            data += n;
            length -= static_cast<size_t>(n);
        }
    }
};

namespace {
void put32(uint8_t* at, uint32_t value) {
    std::memcpy(at, &value, 4);
}
void put16(uint8_t* at, uint16_t value) {
    std::memcpy(at, &value, 2);
}
}  // namespace

VncPacketLogger::VncPacketLogger(int fd)
    : file_(std::make_shared<File>()), queue_(platform::DispatchQueue::serial("VncPacketLogger")) {
    if (fd < 0) return;
    file_->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (file_->fd < 0) return;
    uint8_t header[24];
    put32(header, 0xA1B2C3D4);
    put16(header + 4, 2);
    put16(header + 6, 4);
    put32(header + 8, 0);
    put32(header + 12, 0);
    put32(header + 16, 0xFFFFFFFF);
    put32(header + 20, kLinkType);
    std::vector<uint8_t> bytes(header, header + sizeof header);
    queue_->async([file = file_, bytes] { file->writeAll(bytes.data(), bytes.size()); });
}

VncPacketLogger::~VncPacketLogger() = default;

void VncPacketLogger::logSentBytes(std::span<const uint8_t> data) {
    log(data.data(), data.size(), 0xFFFFFFFF);
}

void VncPacketLogger::logReceivedBytes(const uint8_t* bytes, uint64_t length) {
    log(bytes, length, 0);
}

void VncPacketLogger::log(const uint8_t* bytes, uint64_t length, uint32_t direction) {
    if (file_->fd < 0 || length == 0) return;
    timeval now{};
    gettimeofday(&now, nullptr);
    for (uint64_t offset = 0; offset < length; offset += kMaxPiece) {
        uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(kMaxPiece, length - offset));
        std::vector<uint8_t> record(20 + piece);
        put32(record.data(), static_cast<uint32_t>(now.tv_sec));
        put32(record.data() + 4, static_cast<uint32_t>(now.tv_usec));
        put32(record.data() + 8, piece + 4);
        put32(record.data() + 12, piece + 4);
        put32(record.data() + 16, direction);
        std::memcpy(record.data() + 20, bytes + offset, piece);
        queue_->async([file = file_, record = std::move(record)] {
            file->writeAll(record.data(), record.size());
        });
    }
}

bool VncPacketLogger::recording() const {
    return file_->fd >= 0;  // set once, when made
}

void VncPacketLogger::flush() {
    queue_->sync([] {});
}

}  // namespace velmora
