// One zlib stream cut into pieces, each ending with a sync flush, as the compressed data of
// one download and the drag lists are sent. Plain zlib, not the client's stream classes.
#pragma once

#include <zlib.h>

#include "tests/support/RfbBytes.h"

namespace testsupport::filetransfer {

class SyncFlushDeflater {
  public:
    explicit SyncFlushDeflater(int level = Z_DEFAULT_COMPRESSION);
    ~SyncFlushDeflater();
    SyncFlushDeflater(const SyncFlushDeflater&) = delete;
    SyncFlushDeflater& operator=(const SyncFlushDeflater&) = delete;

    // The compressed bytes of `plain`, ending with the sync flush's 00 00 FF FF. The first
    // piece carries the zlib header. An empty `plain` after a flush gives no bytes.
    Bytes piece(const Bytes& plain);
    // Ends the stream (Z_FINISH): the last bytes, with the Adler-32 trailer.
    Bytes finish();

  private:
    Bytes run(const Bytes& plain, int flush);
    z_stream stream_{};
};

// `plain` as a whole zlib stream with one sync flush at its end (what the drag lists carry).
Bytes deflateSyncFlushed(const Bytes& plain);

// A zlib stream header, then `inflatedSize` zero bytes in full-flushed blocks of 1 MiB that
// all compress to the same bytes: a deflate bomb of about 1/1000 of its inflated size,
// ending with a sync flush.
Bytes deflateBomb(uint64_t inflatedSize);

}  // namespace testsupport::filetransfer
