/*
 * Produces zlib data for the fake server, in two ways. The class keeps one stream open across
 * pieces, so later pieces may refer back to earlier ones and must be inflated in the same order.
 * The bomb builder drives zlib directly and repeats one compressed block, so its cost hardly
 * depends on the inflated size.
 */
#include "tests/support/filetransfer/SyncFlushDeflater.h"

#include <stdexcept>

namespace testsupport::filetransfer {

SyncFlushDeflater::SyncFlushDeflater(int level) {
    if (deflateInit(&stream_, level) != Z_OK)
        throw std::runtime_error("SyncFlushDeflater: deflateInit failed");
}

SyncFlushDeflater::~SyncFlushDeflater() {
    deflateEnd(&stream_);
}

Bytes SyncFlushDeflater::piece(const Bytes& plain) {
    return run(plain, Z_SYNC_FLUSH);
}

Bytes SyncFlushDeflater::finish() {
    return run({}, Z_FINISH);
}

Bytes SyncFlushDeflater::run(const Bytes& plain, int flush) {
    Bytes out;
    stream_.next_in = const_cast<Bytef*>(plain.data());
    stream_.avail_in = static_cast<uInt>(plain.size());
    uint8_t buffer[16384];
    // A full buffer may mean that more is waiting, so deflate is called again with the same flush.
    // Z_BUF_ERROR is let through: it is what an empty piece after a flush gives, with no bytes.
    for (;;) {
        stream_.next_out = buffer;
        stream_.avail_out = sizeof buffer;
        int status = deflate(&stream_, flush);
        if (status == Z_STREAM_ERROR) throw std::runtime_error("SyncFlushDeflater: deflate failed");
        out.insert(out.end(), buffer, buffer + (sizeof buffer - stream_.avail_out));
        // A flush is complete when deflate left output space unused.
        if (stream_.avail_out != 0 || status == Z_STREAM_END) break;
    }
    return out;
}

// The stream is never finished, so the result has no end mark or checksum trailer.
Bytes deflateSyncFlushed(const Bytes& plain) {
    SyncFlushDeflater deflater;
    return deflater.piece(plain);
}

Bytes deflateBomb(uint64_t inflatedSize) {
    constexpr size_t kBlock = 1 << 20;
    z_stream stream{};
    deflateInit(&stream, Z_BEST_COMPRESSION);
    Bytes zerosBlock(kBlock, 0);
    auto compress = [&](size_t length, int flush) {
        // One deflate call has to be enough, so the buffer takes zlib's upper bound plus room for
        // the flush marker.
        Bytes out(deflateBound(&stream, length) + 64);
        stream.next_in = zerosBlock.data();
        stream.avail_in = static_cast<uInt>(length);
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        deflate(&stream, flush);
        out.erase(out.end() - stream.avail_out, out.end());
        return out;
    };
    // Taken off first, because a zlib header inside `block` would be repeated in the middle of the
    // stream.
    Bytes bomb = compress(0, Z_FULL_FLUSH);  // the header alone
    // A full flush ends on a byte boundary and forgets earlier data, so this block refers to
    // nothing before it and can be repeated. For 2.5 MiB it goes in twice and the tail covers
    // 524,288 bytes.
    Bytes block = compress(kBlock, Z_FULL_FLUSH);
    uint64_t left = inflatedSize;
    for (; left >= kBlock; left -= kBlock) bomb.insert(bomb.end(), block.begin(), block.end());
    Bytes tail = compress(static_cast<size_t>(left), Z_SYNC_FLUSH);
    bomb.insert(bomb.end(), tail.begin(), tail.end());
    deflateEnd(&stream);
    return bomb;
}

}  // namespace testsupport::filetransfer
