// The byte streams a session runs over. Both are non-blocking: the transport's I/O thread
// tells the reader when bytes arrive and the writer when there is room again. An input stream
// over a descriptor also lets a busy consumer wait for and read its bytes itself.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace velmora {

class VncInputStream {
  public:
    virtual ~VncInputStream() = default;
    virtual bool hasBytesAvailable() = 0;
    // > 0: bytes read; 0: the stream has ended; < 0: a read error.
    virtual ssize_t read(uint8_t* buffer, size_t length) = 0;
    // As read(), into `pieces` in order (the rows of a rectangle): a short read fills the
    // first pieces. Streams over a descriptor do it in one call; the default reads piece by
    // piece.
    virtual ssize_t readPieces(const iovec* pieces, int count) {
        ssize_t total = 0;
        for (int i = 0; i < count; ++i) {
            const ssize_t n = read(static_cast<uint8_t*>(pieces[i].iov_base), pieces[i].iov_len);
            if (n <= 0) return total > 0 ? total : n;
            total += n;
            if (static_cast<size_t>(n) < pieces[i].iov_len) break;
        }
        return total;
    }
    // The descriptor a consumer may poll for input before reading; -1 when the stream is
    // fed only through its producer.
    virtual int pollDescriptor() { return -1; }
    // After a read of 0: whether that was the end rather than nothing for now.
    virtual bool atEnd() { return false; }
    // Readiness of pollDescriptor() only from `bytes` waiting on (a hint: fewer wake-ups for
    // a large read); 1 whenever the producer watches the stream.
    virtual void setReadLowWater(size_t bytes) { (void)bytes; }
};

class VncOutputStream {
  public:
    virtual ~VncOutputStream() = default;
    // > 0: bytes written; 0: no room now; < 0: a write error.
    virtual ssize_t write(const uint8_t* data, size_t length) = 0;
    virtual void close() = 0;
};

}  // namespace velmora
