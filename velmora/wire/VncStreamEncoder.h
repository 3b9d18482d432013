// A transform layered over the reader and writer (TLS installs one): every public read and
// write goes through it, and it reaches the wire through the raw operations.
#pragma once

#include <cstdint>
#include <span>

namespace velmora {

class VncStreamEncoder {
  public:
    virtual ~VncStreamEncoder() = default;
    virtual bool skipBytes(uint64_t count) = 0;
    virtual const uint8_t* peekBytes(uint64_t count) = 0;
    virtual uint64_t awaitBytes(uint64_t count, double timeout) = 0;
    virtual bool readBlocking(uint64_t count, void* buffer, double timeout) = 0;
    virtual uint64_t bytesAvailable() = 0;
    // Runs on the writer's send queue.
    virtual bool writeBlockingOnCurrentThread(std::span<const uint8_t> data, double timeout) = 0;
    virtual void close() = 0;
};

}  // namespace velmora
