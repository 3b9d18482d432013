// The zlib framing: pieces of one stream, each sync-flushed and inflatable on its own
// arrival; the bomb; the capped inflater. Checked with plain zlib.
#include <gtest/gtest.h>
#include <zlib.h>

#include "tests/support/filetransfer/StreamInflater.h"
#include "tests/support/filetransfer/SyncFlushDeflater.h"

using namespace testsupport;
using namespace testsupport::filetransfer;

namespace {

// Checks the zlib streams of SyncFlushDeflater, deflateSyncFlushed and deflateBomb against plain
// zlib, and StreamInflater against its cap and broken input. PlainInflate keeps one z_stream
// across feed calls, so pieces must be fed in the order they were deflated. After a feed, status
// and left show whether the stream is still open and whether input was left over. The four bytes
// here are the empty stored block with which a sync flush ends.
const Bytes kSyncTail = {0x00, 0x00, 0xff, 0xff};

// The size test comes first because end() - 4 would point before the start of a shorter piece.
bool endsWithSyncFlush(const Bytes& piece) {
    return piece.size() >= 4 && Bytes(piece.end() - 4, piece.end()) == kSyncTail;
}

// Plain zlib, one stream, fed piece by piece.
class PlainInflate {
  public:
    PlainInflate() { inflateInit(&stream_); }
    ~PlainInflate() { inflateEnd(&stream_); }
    Bytes feed(const Bytes& piece) {
        // Room for 8 MiB per call, enough for the bomb of 5 MiB and 123 bytes. The unused tail is
        // cut off below, by what avail_out still counts.
        Bytes out(8 << 20);
        stream_.next_in = const_cast<Bytef*>(piece.data());
        stream_.avail_in = static_cast<uInt>(piece.size());
        stream_.next_out = out.data();
        stream_.avail_out = static_cast<uInt>(out.size());
        status = inflate(&stream_, Z_SYNC_FLUSH);
        out.erase(out.end() - stream_.avail_out, out.end());
        left = stream_.avail_in;
        return out;
    }
    int status = Z_OK;
    size_t left = 0;

  private:
    // The braces zero the allocator fields and next_in, which inflateInit reads in the constructor
    // body.
    z_stream stream_{};
};

// i >> 7 changes the bytes every 128 positions, so the 256-byte cycle of i * 31 does not simply
// repeat. With seed 1, position 128 gives 3969 ^ 1 = 3968, stored as 0x80.
Bytes pattern(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>((i * 31 + seed) ^ (i >> 7));
    return b;
}

}  // namespace

TEST(ZlibPieces, EachPieceInflatesWhenItArrives) {
    SyncFlushDeflater deflater;
    PlainInflate inflater;
    std::vector<Bytes> plain = {pattern(65536, 1), pattern(34464, 2), pattern(7, 3)};
    for (size_t i = 0; i < plain.size(); ++i) {
        Bytes piece = deflater.piece(plain[i]);
        EXPECT_TRUE(endsWithSyncFlush(piece)) << "piece " << i;
        // Only the first piece opens the stream with its zlib header.
        bool header =
            piece.size() >= 2 && (piece[0] & 0x0f) == 8 && (piece[0] << 8 | piece[1]) % 31 == 0;
        EXPECT_EQ(header, i == 0) << "piece " << i;
        EXPECT_EQ(inflater.feed(piece), plain[i]) << "piece " << i;
        EXPECT_EQ(inflater.status, Z_OK) << "piece " << i;
        EXPECT_EQ(inflater.left, 0u);
    }
    Bytes end = deflater.finish();
    EXPECT_TRUE(inflater.feed(end).empty());
    EXPECT_EQ(inflater.status, Z_STREAM_END);
}

TEST(ZlibPieces, SyncFlushedWholeStreamDoesNotEnd) {
    Bytes list = pattern(300, 9);
    Bytes compressed = deflateSyncFlushed(list);
    EXPECT_TRUE(endsWithSyncFlush(compressed));
    PlainInflate inflater;
    EXPECT_EQ(inflater.feed(compressed), list);
    // Z_OK, not Z_STREAM_END: all the data is out, but no final block has come.
    EXPECT_EQ(inflater.status, Z_OK);
}

TEST(ZlibPieces, BombInflatesToItsSizeFromAThousandthOfIt) {
    const uint64_t size = (5ull << 20) + 123;
    Bytes bomb = deflateBomb(size);
    EXPECT_LT(bomb.size(), size / 500);
    EXPECT_TRUE(endsWithSyncFlush(bomb));
    PlainInflate inflater;
    Bytes out = inflater.feed(bomb);
    EXPECT_EQ(out.size(), size);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(inflater.left, 0u);
}

TEST(ZlibPieces, StreamInflaterStopsAtItsCap) {
    StreamInflater inflater;
    Bytes out;
    std::string failure;
    EXPECT_FALSE(inflater.inflate(deflateBomb(64ull << 20), out, 1 << 20, failure));
    EXPECT_EQ(failure, "inflates to more than 1048576 bytes");
    EXPECT_LE(out.size(), 1u << 20);

    StreamInflater broken;
    out.clear();
    // 78 9c is a valid zlib header; the low bits of the next 0xff announce the reserved block type
    // 3, which zlib rejects.
    EXPECT_FALSE(broken.inflate(Bytes{0x78, 0x9c, 0xff, 0xff, 0xff}, out, 100, failure));
    EXPECT_EQ(failure.rfind("zlib error", 0), 0u) << failure;
}
