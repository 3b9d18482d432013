/*
 * Round-trips data through the deflating and inflating stream classes, and checks the inflater
 * against data made by zlib's own compress2. The inflater is driven through each of its forms:
 * returning a buffer, filling a given span, handing pieces to a sink, and writing rows through a
 * direct path. One stream object carries its state from call to call, so pieces must be fed in the
 * order they were flushed, and most checks start with a new stream to keep them independent. The
 * rest covers the limits: output caps, wrong length hints, damaged input and use after finishing.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "velmora/render/VncRenderingDirectPath.h"
#include "velmora/zlib/VncZlibInputStream.h"
#include "velmora/zlib/VncZlibOutputStream.h"

using namespace velmora;
using Bytes = std::vector<uint8_t>;

namespace {

// The same seed gives the same bytes on each run. Random bytes hardly compress, so the deflated
// size stays close to `n`.
Bytes noise(size_t n, uint32_t seed = 1) {
    std::mt19937 random(seed);
    Bytes bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

// Repeats every 15 bytes, so it compresses well and later pieces can refer back to earlier ones.
Bytes text(size_t n) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>("remote desktop "[i % 15]);
    return bytes;
}

// One complete zlib stream of `data`.
Bytes compressed(const Bytes& data) {
    // compress2 takes the room available in `length` and leaves the size used there, hence the
    // resize afterwards.
    uLongf length = compressBound(data.size());
    Bytes out(length);
    EXPECT_EQ(compress2(out.data(), &length, data.data(), data.size(), 9), Z_OK);
    out.resize(length);
    return out;
}

// A direct path over rows of `rowLength` bytes `stride` apart in `memory`.
class RowsPath : public VncRenderingDirectPath {
  public:
    // Keeps a reference to `memory`, which must outlive the path and not be resized, since the
    // spans handed out point into it.
    RowsPath(Bytes& memory, size_t rowLength, size_t stride, size_t rows)
        : memory_(memory), rowLength_(rowLength), stride_(stride), rows_(rows) {}
    // Gives the next row on each call and an empty span once the rows are used up. With a stride
    // of 64, the third call gives the row at byte 128; the bytes from `rowLength` to the stride
    // are never part of a span.
    std::span<uint8_t> nextScreenData() override {
        if (next_ >= rows_) return {};
        return {memory_.data() + stride_ * next_++, rowLength_};
    }
    size_t rowsTaken() const { return next_; }

  private:
    Bytes& memory_;
    size_t rowLength_, stride_, rows_, next_ = 0;
};

}  // namespace

TEST(VncZlibStreams, SyncFlushedPiecesInflateInOrderThroughOneStream) {
    auto out = VncZlibOutputStream::create();
    ASSERT_TRUE(out);
    Bytes first = text(3000), second = text(5000);
    out->appendBytes(first);
    auto piece1 = out->syncFlushAndGetData();
    out->appendBytes(second);
    auto piece2 = out->syncFlushAndGetData();
    ASSERT_TRUE(piece1 && piece2);

    VncZlibInputStream in;
    EXPECT_EQ(in.inflate(*piece1), first);
    // The second argument is the expected length; here it is exact, while later tests give it too
    // long and too short.
    EXPECT_EQ(in.inflate(*piece2, second.size()), second);

    // The second piece leans on the first one's dictionary and header.
    VncZlibInputStream fresh;
    // Either a failure or wrong bytes will do; what must not happen is that the piece decodes
    // correctly alone.
    auto alone = fresh.inflate(*piece2);
    EXPECT_TRUE(!alone || *alone != second);
}

TEST(VncZlibStreams, SyncFlushMarkerAloneGivesEmptyData) {
    auto out = VncZlibOutputStream::create();
    out->appendBytes(text(100));
    auto piece1 = out->syncFlushAndGetData();
    // Nothing new since the last flush: nothing to hand out, but no failure either.
    auto nothing = out->syncFlushAndGetData();
    ASSERT_TRUE(piece1 && nothing);
    EXPECT_TRUE(nothing->empty());

    const Bytes marker = {0x00, 0x00, 0x00, 0xFF, 0xFF};  // an empty stored block
    VncZlibInputStream in;
    // The marker is only meaningful inside a running stream, so the first piece goes in before it
    // to get the header read.
    ASSERT_TRUE(in.inflate(*piece1));
    auto empty = in.inflate(marker);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

TEST(VncZlibStreams, ExpectedLengthLongerThanTheStreamGivesTheShorterData) {
    Bytes data = text(1000);
    VncZlibInputStream in;
    auto result = in.inflate(compressed(data), 4096);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, data);
}

TEST(VncZlibStreams, ExpectedLengthShorterThanTheOutputKeepsGrowing) {
    Bytes data = noise(20000);
    VncZlibInputStream in;
    // The hint of 100 is far below the 20000 bytes that come out, so it must size the first buffer
    // at most and not limit the result.
    auto result = in.inflate(compressed(data), 100);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, data);
}

TEST(VncZlibStreams, FinishedOutputStreamRefusesFurtherWork) {
    auto out = VncZlibOutputStream::create();
    out->appendBytes(text(10));
    auto all = out->finishAndGetData();
    ASSERT_TRUE(all);
    EXPECT_FALSE(out->isReady());
    // Appending returns nothing to check; the refusal shows in the two calls after it, which give
    // no data.
    out->appendBytes(text(10));
    EXPECT_FALSE(out->syncFlushAndGetData());
    EXPECT_FALSE(out->finishAndGetData());
    EXPECT_EQ(VncZlibInputStream::inflateWithFreshStream(*all), text(10));
}

TEST(VncZlibStreams, AppendUint32BigIsMostSignificantFirst) {
    auto out = VncZlibOutputStream::create();
    out->appendUint32Big(1);
    out->appendUint32Big(0xA1B2C3D4);
    auto all = out->finishAndGetData();
    ASSERT_TRUE(all);
    EXPECT_EQ(VncZlibInputStream::inflateWithFreshStream(*all),
              (Bytes{0, 0, 0, 1, 0xA1, 0xB2, 0xC3, 0xD4}));
}

TEST(VncZlibStreams, SyncFlushReturnsOutputLargerThanTheWindow) {
    // Noise keeps the deflated piece above three times kWindowSize, so a single buffer of that
    // size could not hold it.
    Bytes data = noise(3 * VncZlibOutputStream::kWindowSize + 123);
    auto out = VncZlibOutputStream::create();
    out->appendBytes(data);
    auto piece = out->syncFlushAndGetData();
    ASSERT_TRUE(piece);
    EXPECT_GT(piece->size(), 3 * VncZlibOutputStream::kWindowSize);
    VncZlibInputStream in;
    EXPECT_EQ(in.inflate(*piece), data);
}

TEST(VncZlibStreams, OutputCapStopsAZlibBomb) {
    Bytes zeros(16 << 20);
    Bytes bomb = compressed(zeros);
    // 16 MiB of zeros shrink to under 40000 bytes, more than 400 to 1, so the size of the input
    // says little about the output.
    ASSERT_LT(bomb.size(), 40000u);
    constexpr uint64_t cap = 1 << 20;

    EXPECT_FALSE(VncZlibInputStream::inflateWithFreshStream(bomb, cap));
    VncZlibInputStream known;
    // The expected length of 8 MiB is itself above the 1 MiB cap, and the cap must still win.
    EXPECT_FALSE(known.inflate(bomb, 8 << 20, cap));

    VncZlibInputStream sunk;
    uint64_t received = 0;
    // The sink adds up the sizes and, through the comma operator, always returns true, so the
    // failure comes from the cap and not from the sink.
    EXPECT_FALSE(sunk.inflateIntoSink(
        bomb, [&](std::span<const uint8_t> piece) { return received += piece.size(), true; }, cap));
    EXPECT_LE(received, cap);

    // Within the cap the same data inflates.
    Bytes small(cap);
    // The output is exactly as long as the cap, so the limit is inclusive.
    EXPECT_EQ(VncZlibInputStream::inflateWithFreshStream(compressed(small), cap), small);
}

TEST(VncZlibStreams, CorruptInputFails) {
    Bytes good = compressed(text(5000));
    Bytes corrupt = good;
    corrupt[0] = 0x00;  // not a zlib header
    EXPECT_FALSE(VncZlibInputStream::inflateWithFreshStream(corrupt));

    Bytes damaged = good;
    // Starts at byte 2 to leave the two-byte zlib header whole, so the damage falls on the deflate
    // data and the checksum.
    for (size_t i = 2; i < damaged.size(); i += 3) damaged[i] ^= 0x5A;
    VncZlibInputStream in;
    auto result = in.inflate(damaged);
    EXPECT_TRUE(!result || *result != text(5000));

    VncZlibInputStream sink;
    EXPECT_FALSE(sink.inflateIntoSink(corrupt, [](auto) { return true; }));
}

TEST(VncZlibStreams, SinkGetsBoundedPiecesAndCanStop) {
    Bytes data = noise(50000);
    Bytes piece = compressed(data);
    Bytes collected;
    VncZlibInputStream in;
    EXPECT_TRUE(in.inflateIntoSink(piece, [&](std::span<const uint8_t> bytes) {
        // Holds for each piece, so a sink can rely on kScratchSize as the largest span it gets;
        // 50000 bytes may take several.
        EXPECT_LE(bytes.size(), VncZlibInputStream::kScratchSize);
        collected.insert(collected.end(), bytes.begin(), bytes.end());
        return true;
    }));
    EXPECT_EQ(collected, data);

    VncZlibInputStream refusing;
    // A sink that returns false makes the whole call fail, although the input is good.
    EXPECT_FALSE(refusing.inflateIntoSink(piece, [](auto) { return false; }));
}

// A row split between input chunks and output segments comes out whole.
TEST(VncZlibStreams, PointerFormStreamsAcrossChunksAndSegments) {
    Bytes data = noise(10000, 7);
    auto out = VncZlibOutputStream::create();
    out->appendBytes(data);
    Bytes piece = *out->syncFlushAndGetData();

    VncZlibInputStream in;
    Bytes result(data.size());
    size_t inPos = 0, outPos = 0;
    // The two sizes differ so that input and output chunks run out at different times, and a call
    // may stop for either reason.
    const size_t inChunk = 777, outChunk = 1000;
    while (outPos < result.size()) {
        size_t inEnd = std::min(piece.size(), inPos + inChunk);
        std::span<const uint8_t> input(piece.data() + inPos, inEnd - inPos);
        size_t outEnd = std::min(result.size(), outPos + outChunk);
        uint64_t consumed = 0, written = 0;
        ASSERT_TRUE(
            in.inflate(input, {result.data() + outPos, outEnd - outPos}, consumed, written));
        // Without progress the loop would never end. Once the input is used up the span is empty,
        // and a call may still write output held back earlier.
        ASSERT_TRUE(consumed > 0 || written > 0);
        inPos += consumed;
        outPos += written;
    }
    EXPECT_EQ(result, data);

    // Nothing left to read, room left to fill: no progress is a failure, not a spin.
    uint8_t more[16];
    uint64_t consumed = 0, written = 0;
    EXPECT_FALSE(in.inflate({}, more, consumed, written));
    EXPECT_EQ(written, 0u);
}

TEST(VncZlibStreams, DirectPathFillsRowsAndStopsAtTheLastOne) {
    // Rows of 40 bytes, 64 apart: the gaps must stay untouched.
    constexpr size_t rowLength = 40, stride = 64, rows = 10;
    // The source rows are packed without gaps, 400 bytes in all, and the path spreads them out.
    Bytes pixels = noise(rowLength * rows, 3);
    auto out = VncZlibOutputStream::create();
    out->appendBytes(pixels);
    Bytes piece = *out->syncFlushAndGetData();

    Bytes memory(stride * rows, 0xEE);
    RowsPath path(memory, rowLength, stride, rows);
    VncZlibInputStream in;
    // The direct path form returns the number of bytes written to the rows, with the gaps not
    // counted.
    EXPECT_EQ(in.inflate(piece, path), rowLength * rows);
    for (size_t r = 0; r < rows; ++r) {
        // Row 3, for example, is read from byte 120 of the packed pixels and compared with byte
        // 192 of `memory`.
        EXPECT_TRUE(std::equal(pixels.begin() + r * rowLength, pixels.begin() + (r + 1) * rowLength,
                               memory.begin() + r * stride));
        for (size_t i = rowLength; i < stride; ++i) ASSERT_EQ(memory[r * stride + i], 0xEE);
    }

    // More data than rows: writing stops at the end of the last row.
    Bytes bigger = noise(rowLength * rows * 3, 4);
    auto out2 = VncZlibOutputStream::create();
    out2->appendBytes(bigger);
    Bytes piece2 = *out2->syncFlushAndGetData();
    Bytes memory2(stride * rows, 0xEE);
    RowsPath path2(memory2, rowLength, stride, rows);
    VncZlibInputStream in2;
    // 1200 bytes meet room for 400: running out of rows ends the call with the count written, not
    // with a failure.
    EXPECT_EQ(in2.inflate(piece2, path2), rowLength * rows);
    for (size_t r = 0; r < rows; ++r)
        for (size_t i = rowLength; i < stride; ++i) ASSERT_EQ(memory2[r * stride + i], 0xEE);
}
