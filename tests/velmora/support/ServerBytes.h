// A session's reader over fixed server bytes: the bytes sit in an anonymous file that the
// transport replays, and the reader's stream closes at its end, so a read past the end fails
// at once instead of waiting for the time-out.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "velmora/wire/VncReader.h"
#include "velmora/wire/VncTransport.h"
#include "velmora/wire/VncWriter.h"

namespace velmora::testing {

class ServerBytes {
  public:
    explicit ServerBytes(const std::vector<uint8_t>& bytes) {
        int fd = memfd_create("server-bytes", 0);
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        lseek(fd, 0, SEEK_SET);
        transport_ = VncTransport::forDescriptors(fd, -1);
        reader_ = std::make_shared<VncReader>(transport_->inputStream());
        writer_ = std::make_shared<VncWriter>(transport_->outputStream(),
                                              platform::DispatchQueue::serial("server-bytes"));
        ender_ = std::make_shared<Ender>(reader_);
        transport_->start(reader_, writer_, ender_);
    }
    ~ServerBytes() { transport_->close(); }

    VncReader& reader() { return *reader_; }
    // The next byte, or -1 at the end.
    int nextByte() {
        uint8_t byte = 0;
        return reader_->readBlocking(1, &byte, 5.0) ? byte : -1;
    }

  private:
    struct Ender : VncTransportListener {
        explicit Ender(std::shared_ptr<VncReader> r) : reader(std::move(r)) {}
        void transportEnded() override { reader->closeStream(); }
        std::shared_ptr<VncReader> reader;
    };
    std::shared_ptr<VncTransport> transport_;
    std::shared_ptr<VncReader> reader_;
    std::shared_ptr<VncWriter> writer_;
    std::shared_ptr<Ender> ender_;
};

}  // namespace velmora::testing
