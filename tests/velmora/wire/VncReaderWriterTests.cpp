#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <numeric>
#include <span>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "tests/support/CaptureFile.h"
#include "tests/support/PeerReadyLimit.h"
#include "velmora/wire/VncPacketLogger.h"
#include "velmora/wire/VncReader.h"
#include "velmora/wire/VncTransport.h"
#include "velmora/wire/VncWriter.h"

namespace vnc_reader_writer_tests {

using namespace velmora;
using namespace std::chrono_literals;

namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed);
    return bytes;
}

struct Events : VncTransportListener {
    std::atomic<int> opened{0}, ended{0}, failed{0}, hasBytes{0};
    void transportOpened(int) override { opened++; }
    void transportHasBytes() override { hasBytes++; }
    void transportEnded() override { ended++; }
    void transportFailed(int, const std::string&) override { failed++; }
};

// A session's reader and writer over one end of a socket pair; the test plays the server
// on the other end.
class ReaderWriterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer = fds[1];
        transport = VncTransport::forDescriptors(fds[0], fds[0]);
        reader = std::make_shared<VncReader>(transport->inputStream());
        sendQueue = platform::DispatchQueue::serial("com.brevant.vncSendStreamQueue");
        writer = std::make_shared<VncWriter>(transport->outputStream(), sendQueue);
        events = std::make_shared<Events>();
        transport->start(reader, writer, events);
    }
    void TearDown() override {
        transport->close();
        if (peer >= 0) close(peer);
    }
    void serverSends(const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(peer, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }
    // Waits until the ring holds `n` bytes.
    void waitBuffered(uint64_t n) { ASSERT_EQ(reader->awaitBytes(n, kLimitSeconds), n); }
    // Waits until the transport has reported the end of the stream.
    bool waitEnded() {
        const auto limit = std::chrono::steady_clock::now() + testsupport::kPeerReadyLimit;
        while (events->ended.load() == 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(5ms);
        return events->ended.load() != 0;
    }
    static constexpr double kLimitSeconds =
        std::chrono::duration<double>(testsupport::kPeerReadyLimit).count();

    int peer = -1;
    std::shared_ptr<VncTransport> transport;
    std::shared_ptr<VncReader> reader;
    std::shared_ptr<VncWriter> writer;
    std::shared_ptr<platform::DispatchQueue> sendQueue;
    std::shared_ptr<Events> events;
};

// A stream whose bytes only a pull finds: its descriptor never becomes readable, as a
// socket whose bytes the transport's thread took before the consumer's poll saw them.
class HandFedStream : public VncInputStream {
  public:
    HandFedStream() {
        if (::pipe2(quiet_, O_CLOEXEC) != 0) quiet_[0] = quiet_[1] = -1;
    }
    ~HandFedStream() override {
        ::close(quiet_[0]);
        ::close(quiet_[1]);
    }
    void add(const std::vector<uint8_t>& bytes) {
        std::lock_guard lock(mutex_);
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    }
    bool hasBytesAvailable() override {
        std::lock_guard lock(mutex_);
        return !pending_.empty();
    }
    ssize_t read(uint8_t* buffer, size_t length) override {
        std::lock_guard lock(mutex_);
        const size_t n = std::min(length, pending_.size());
        std::copy_n(pending_.begin(), n, buffer);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
        return static_cast<ssize_t>(n);
    }
    int pollDescriptor() override { return quiet_[0]; }

  private:
    int quiet_[2];
    std::mutex mutex_;
    std::deque<uint8_t> pending_;
};

}  // namespace

TEST(VncRingBuffer, AvailableContiguousAndSpaceAtEveryPosition) {
    auto ring = std::make_unique<VncRingBuffer>();
    constexpr uint32_t N = VncRingBuffer::kSize;
    EXPECT_EQ(ring->available(), 0u);
    EXPECT_EQ(ring->contiguous(), 0u);
    EXPECT_EQ(ring->contiguousSpace(), N);

    ring->bytesAdded(N);  // head wraps to 0 and meets tail: full
    EXPECT_TRUE(ring->full);
    EXPECT_EQ(ring->head, 0u);
    EXPECT_EQ(ring->available(), N);
    EXPECT_EQ(ring->contiguous(), N);
    EXPECT_EQ(ring->contiguousSpace(), 0u);

    ring->consume(N - 10);  // tail near the end
    EXPECT_FALSE(ring->full);
    EXPECT_EQ(ring->available(), 10u);
    EXPECT_EQ(ring->contiguous(), 10u);
    EXPECT_EQ(ring->contiguousSpace(), N - 10);

    ring->bytesAdded(20);  // head past tail's wrap point: data now wraps
    EXPECT_EQ(ring->available(), 30u);
    EXPECT_EQ(ring->contiguous(), 10u) << "only the piece before the end is contiguous";
    EXPECT_EQ(ring->contiguousSpace(), N - 10 - 20);
}

TEST(VncRingBuffer, ARingGivenBackComesBackEmpty) {
    VncRingBuffer* first;
    {
        auto ring = VncRingBuffer::take();
        first = ring.get();
        ring->bytesAdded(VncRingBuffer::kSize);  // full, head at 0
        ring->consume(100);                      // tail at 100
    }
    auto again = VncRingBuffer::take();
    EXPECT_EQ(again.get(), first) << "the spare ring is used again";
    EXPECT_EQ(again->available(), 0u);
    EXPECT_FALSE(again->full);
    EXPECT_EQ(again->contiguousSpace(), VncRingBuffer::kSize);
    auto other = VncRingBuffer::take();
    EXPECT_NE(other.get(), again.get()) << "a ring in use is never handed out twice";
}

TEST_F(ReaderWriterTest, AwaitAnswersTheRequestedCountOrZeroForTheImpossible) {
    EXPECT_EQ(reader->awaitBytes(VncReader::kBufferSize + 1, 1.0), 0u);
    serverSends(pattern(100));
    waitBuffered(100);
    EXPECT_EQ(reader->awaitBytes(10, 1.0), 10u) << "not the larger buffered count";
    EXPECT_EQ(reader->bytesAvailable(), 100u);
}

TEST_F(ReaderWriterTest, AwaitTimesOutWithTheShortCount) {
    serverSends(pattern(3));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(reader->awaitBytes(4, 0.2), 3u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST_F(ReaderWriterTest, SkipMoreThanBufferedConsumesNothing) {
    serverSends(pattern(8));
    waitBuffered(8);
    EXPECT_FALSE(reader->skipBytes(9));
    EXPECT_EQ(reader->bytesAvailable(), 8u);
    EXPECT_TRUE(reader->skipBytes(3));
    uint8_t rest[5];
    ASSERT_TRUE(reader->readBlocking(5, rest, 1.0));
    EXPECT_EQ(rest[0], pattern(8)[3]);
}

TEST_F(ReaderWriterTest, WrappedBytesReadInOrderButCannotBePeekedWhole) {
    constexpr uint64_t N = VncReader::kBufferSize;
    auto first = pattern(N - 10, 1);
    // More than the socket holds: the server writes on while the reader takes it (the
    // transport hands the socket to the reader with the first bytes).
    std::thread server([&] { serverSends(first); });
    waitBuffered(N - 10);  // all through the ring, so its position is known
    server.join();
    auto got = reader->readBlocking(N - 10, 5.0);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, first);

    auto second = pattern(30, 2);  // 10 bytes before the ring's end, 20 after
    serverSends(second);
    waitBuffered(30);
    EXPECT_EQ(reader->peekBytes(30), nullptr) << "straddles the end of the ring";
    ASSERT_NE(reader->peekBytes(10), nullptr);
    uint8_t out[30];
    ASSERT_TRUE(reader->readBlocking(30, out, 1.0));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), out));
}

TEST_F(ReaderWriterTest, ALargeReadWhileDataTricklesOutlastsTheTimeOut) {
    auto payload = pattern(1 << 20, 3);
    std::thread server([&] {
        for (size_t offset = 0; offset < payload.size(); offset += 64 * 1024) {
            std::this_thread::sleep_for(200ms);
            size_t piece = std::min<size_t>(64 * 1024, payload.size() - offset);
            ASSERT_EQ(write(peer, payload.data() + offset, piece), static_cast<ssize_t>(piece));
        }
    });
    // 16 pieces, 200 ms apart: over 3 s in all against a 2 s time-out per silence, with room
    // for a loaded machine to stretch each pause.
    auto got = reader->readBlocking(payload.size(), 2.0);
    server.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, payload);
}

TEST_F(ReaderWriterTest, SilenceInTheMiddleOfAReadFailsIt) {
    serverSends(pattern(100));
    uint8_t out[200];
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(reader->readBlocking(200, out, 0.2));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(ReaderWriterTest, ClosingTheReaderWakesABlockedRead) {
    auto result = std::async(std::launch::async, [&] {
        uint8_t out[10];
        return reader->readBlocking(10, out, 600.0);
    });
    std::this_thread::sleep_for(50ms);
    reader->closeStream();
    ASSERT_EQ(result.wait_for(testsupport::kPeerReadyLimit), std::future_status::ready);
    EXPECT_FALSE(result.get());
}

TEST_F(ReaderWriterTest, AFullRingPullsAgainOnceReadFrom) {
    // More than the ring holds arrives before anyone reads.
    auto payload = pattern(VncReader::kBufferSize + 50000, 4);
    std::thread server([&] { serverSends(payload); });
    waitBuffered(VncReader::kBufferSize);
    auto got = reader->readBlocking(payload.size(), kLimitSeconds);
    server.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, payload);
}

TEST_F(ReaderWriterTest, ALargeReadHoldsNoMoreThanItReturns) {
    // Grown in steps as the data arrives; no step may leave spare capacity behind, which
    // for a message of 100 MB would be tens of megabytes.
    auto payload = pattern(3 * 1024 * 1024 + 12345, 9);
    std::thread server([&] { serverSends(payload); });
    auto got = reader->readBlocking(payload.size(), kLimitSeconds);
    server.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, payload);
    EXPECT_EQ(got->capacity(), payload.size());
}

TEST_F(ReaderWriterTest, AHostileLengthCostsOnlyWhatArrives) {
    serverSends(pattern(10));
    // Four gigabytes announced, ten bytes sent: the read fails without a huge allocation.
    EXPECT_FALSE(reader->readBlocking(uint64_t{4} << 30, 0.2).has_value());
}

TEST_F(ReaderWriterTest, WritesReachThePeerInOrderFromManyQueues) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                std::vector<uint8_t> message(6, static_cast<uint8_t>(t));
                message[1] = static_cast<uint8_t>(i);
                EXPECT_TRUE(writer->writeBlocking(message));
            }
        });
    for (auto& t : threads) t.join();
    std::vector<uint8_t> received(4 * 50 * 6);
    size_t done = 0;
    while (done < received.size()) {
        ssize_t n = read(peer, received.data() + done, received.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
    int next[4] = {0, 0, 0, 0};
    for (size_t m = 0; m < received.size(); m += 6) {
        int t = received[m];
        EXPECT_EQ(received[m + 1], next[t]++) << "messages of one thread stay in order and whole";
        for (int k = 2; k < 6; ++k) EXPECT_EQ(received[m + k], t);
    }
}

TEST_F(ReaderWriterTest, EmptyWriteSucceedsAndClosingWakesAWaitingWriter) {
    EXPECT_TRUE(writer->writeBlocking({}));
    // Nobody reads the peer: the socket fills and the writer waits for room.
    auto big = pattern(8 << 20);
    auto result = std::async(std::launch::async, [&] { return writer->writeBlocking(big, 600.0); });
    std::this_thread::sleep_for(100ms);
    writer->closeStream();
    ASSERT_EQ(result.wait_for(testsupport::kPeerReadyLimit), std::future_status::ready);
    EXPECT_FALSE(result.get());
}

TEST_F(ReaderWriterTest, SequentialWritesReportTheirOutcome) {
    std::promise<bool> done;
    writer->writeSequentialData({pattern(10), pattern(20)}, [&](bool ok) { done.set_value(ok); });
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(testsupport::kPeerReadyLimit), std::future_status::ready);
    EXPECT_TRUE(future.get());

    writer->closeStream();
    std::promise<bool> failed;
    writer->writeSequentialData({pattern(10)}, [&](bool ok) { failed.set_value(ok); });
    auto failedFuture = failed.get_future();
    ASSERT_EQ(failedFuture.wait_for(testsupport::kPeerReadyLimit), std::future_status::ready);
    EXPECT_FALSE(failedFuture.get());
}

// Input leaves from the calling thread when the send queue is idle; behind a write that
// waits for room it queues, and nothing overtakes: the peer reads every byte in order.
TEST_F(ReaderWriterTest, WritesNowOrQueuedKeepTheirOrder) {
    std::promise<std::thread::id> direct;
    writer->writeNowOrQueue(pattern(8, 1), [&](bool ok) {
        EXPECT_TRUE(ok);
        direct.set_value(std::this_thread::get_id());
    });
    auto directFuture = direct.get_future();
    ASSERT_EQ(directFuture.wait_for(testsupport::kPeerReadyLimit), std::future_status::ready);
    EXPECT_EQ(directFuture.get(), std::this_thread::get_id());

    // Nobody reads the peer yet: a large write fills the socket and waits on the send queue.
    const auto big = pattern(8 << 20, 2);
    writer->writeSequentialData({big}, nullptr);
    std::promise<bool> queued;
    auto queuedFuture = queued.get_future();
    writer->writeNowOrQueue(pattern(8, 3), [&](bool ok) { queued.set_value(ok); });
    EXPECT_EQ(queuedFuture.wait_for(100ms), std::future_status::timeout);

    std::vector<uint8_t> received(8 + big.size() + 8);
    size_t done = 0;
    while (done < received.size()) {
        ssize_t n = read(peer, received.data() + done, received.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
    ASSERT_EQ(queuedFuture.wait_for(testsupport::kPeerReadyLimit), std::future_status::ready);
    EXPECT_TRUE(queuedFuture.get());
    EXPECT_TRUE(std::equal(received.begin(), received.begin() + 8, pattern(8, 1).begin()));
    EXPECT_TRUE(std::equal(received.begin() + 8, received.end() - 8, big.begin()));
    EXPECT_TRUE(std::equal(received.end() - 8, received.end(), pattern(8, 3).begin()));

    writer->closeStream();
    std::promise<bool> failed;
    writer->writeNowOrQueue(pattern(8), [&](bool ok) { failed.set_value(ok); });
    auto failedFuture = failed.get_future();
    ASSERT_EQ(failedFuture.wait_for(testsupport::kPeerReadyLimit), std::future_status::ready);
    EXPECT_FALSE(failedFuture.get());
}

// A consumer between messages reads the socket itself: bytes that arrive within its
// patience are found without the transport's help, and silence ends the wait on time.
TEST_F(ReaderWriterTest, AConsumerWaitsItsPatienceForMoreOfTheStream) {
    // The transport hands the socket over with the first bytes.
    serverSends(pattern(1));
    waitBuffered(1);
    reader->beginConsumerPulls();
    EXPECT_TRUE(reader->discardBlocking(1, 5.0));
    std::thread later([&] {
        std::this_thread::sleep_for(50ms);
        serverSends(pattern(5));
    });
    EXPECT_GE(reader->bytesAvailableAfterPull(10.0), 1u);
    later.join();
    EXPECT_TRUE(reader->discardBlocking(5, 5.0));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(reader->bytesAvailableAfterPull(0.2), 0u);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 190ms);
    EXPECT_LT(waited, 5s);
    reader->endConsumerPulls();
}

TEST_F(ReaderWriterTest, ThePeerClosingIsReportedOnce) {
    serverSends(pattern(5));
    close(peer);
    peer = -1;
    ASSERT_TRUE(waitEnded());
    EXPECT_EQ(events->ended.load(), 1);
    EXPECT_EQ(events->opened.load(), 1);
    uint8_t out[5];
    EXPECT_TRUE(reader->readBlocking(5, out, 1.0)) << "bytes before the end are still read";
}

TEST_F(ReaderWriterTest, AReadPastTheEndFailsAtOnceNotAtTheTimeOut) {
    serverSends(pattern(4));
    close(peer);
    peer = -1;
    auto start = std::chrono::steady_clock::now();
    uint8_t out[8];
    EXPECT_FALSE(reader->readBlocking(8, out, 10.0));
    EXPECT_EQ(reader->awaitBytes(8, 10.0), 0u) << "the 4 bytes were consumed by the failed read";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(ReaderWriterTest, BytesBeforeTheEndStayReadableAfterIt) {
    serverSends(pattern(6));
    close(peer);
    peer = -1;
    ASSERT_TRUE(waitEnded());
    ASSERT_EQ(events->ended.load(), 1);
    EXPECT_EQ(reader->awaitBytes(8, 10.0), 6u);
    uint8_t out[6];
    EXPECT_TRUE(reader->readBlocking(6, out, 1.0));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), pattern(6));
}

// A consumer's burst may begin while the producer still watches the socket (a pass queued by
// the session itself rather than by a hand-over). The two then poll the same socket, and
// the producer may take the bytes the consumer sleeps for: it must wake the consumer, which
// would otherwise sleep out its whole time-out with the bytes in the ring.
TEST(VncReaderConsumerPulls, BytesTheProducerTakesWakeAConsumerAsleepOnTheStream) {
    auto stream = std::make_shared<HandFedStream>();
    ASSERT_GE(stream->pollDescriptor(), 0);
    VncReader reader(stream);
    reader.beginConsumerPulls();
    auto awaited = std::async(std::launch::async, [&] { return reader.awaitBytes(1, 600.0); });
    // The consumer holds the reader's lock from its first look at the ring until it sleeps,
    // so once it shows as waiting, the bytes below reach the ring while it sleeps.
    const auto limit = std::chrono::steady_clock::now() + testsupport::kPeerReadyLimit;
    while (!reader.isAwaitingData() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(reader.isAwaitingData());
    stream->add(pattern(3));
    reader.signalDataAvailable();
    const bool woke = awaited.wait_for(testsupport::kPeerReadyLimit) == std::future_status::ready;
    if (!woke) reader.closeStream();
    EXPECT_TRUE(woke) << "the consumer slept on with the bytes in the ring";
    EXPECT_EQ(awaited.get(), 1u);
    EXPECT_EQ(reader.bytesAvailable(), 3u);
    reader.endConsumerPulls();
}

namespace {

// The transport's input stream, noting the longest read the reader asked of it.
class MeasuredStream : public VncInputStream {
  public:
    explicit MeasuredStream(std::shared_ptr<VncInputStream> inner) : inner_(std::move(inner)) {}
    bool hasBytesAvailable() override { return inner_->hasBytesAvailable(); }
    ssize_t read(uint8_t* buffer, size_t length) override {
        note(length);
        ++reads;
        return inner_->read(buffer, length);
    }
    ssize_t readPieces(const iovec* pieces, int count) override {
        ++reads;
        size_t length = 0;
        for (int i = 0; i < count; ++i) length += pieces[i].iov_len;
        note(length);
        int most = mostPieces.load();
        while (count > most && !mostPieces.compare_exchange_weak(most, count)) {
        }
        const ssize_t n = inner_->readPieces(pieces, count);
        if (n > 0) bytesInPieces += size_t(n);
        return n;
    }
    int pollDescriptor() override { return inner_->pollDescriptor(); }
    bool atEnd() override { return inner_->atEnd(); }
    void setReadLowWater(size_t bytes) override { inner_->setReadLowWater(bytes); }

    std::atomic<size_t> longest{0};
    std::atomic<size_t> reads{0};
    // Bytes that went straight into a caller's pieces.
    std::atomic<size_t> bytesInPieces{0};
    // The most pieces one call was given.
    std::atomic<int> mostPieces{0};

  private:
    void note(size_t length) {
        size_t seen = longest.load();
        while (length > seen && !longest.compare_exchange_weak(seen, length)) {
        }
    }
    std::shared_ptr<VncInputStream> inner_;
};

// A reader on one end of a socket pair, its stream measured; the test writes to `peer()`.
struct MeasuredSocketReader {
    MeasuredSocketReader() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        transport = VncTransport::forDescriptors(fds[0], fds[0]);
        stream = std::make_shared<MeasuredStream>(transport->inputStream());
        reader = std::make_shared<VncReader>(stream);
        writer = std::make_shared<VncWriter>(transport->outputStream(),
                                             platform::DispatchQueue::serial("send"));
        transport->start(reader, writer, std::make_shared<Events>());
    }
    ~MeasuredSocketReader() {
        transport->close();
        close(fds[1]);
    }
    int peer() const { return fds[1]; }

    int fds[2] = {-1, -1};
    decltype(VncTransport::forDescriptors(0, 0)) transport;
    std::shared_ptr<MeasuredStream> stream;
    std::shared_ptr<VncReader> reader;
    std::shared_ptr<VncWriter> writer;
};

// A 12-byte header and then `count` rows of `rowBytes`, sent in pieces that end mid-row with
// a pause longer than the consumer's patience half-way; read as the header and then the rows
// into a frame of `stride` one row taller than the rectangle, filled with 0xEE beforehand.
struct RowsRead {
    std::vector<uint8_t> rows, frame;
    bool read = false;
};
RowsRead readRowsSentInPieces(MeasuredSocketReader& socket, size_t rowBytes, size_t stride,
                              size_t count) {
    constexpr size_t kHeader = 12;
    RowsRead out;
    auto bytes = pattern(kHeader, 3);
    out.rows = pattern(rowBytes * count, 17);
    bytes.insert(bytes.end(), out.rows.begin(), out.rows.end());
    std::thread server([&] {
        size_t done = 0;
        for (size_t piece = 1000; done < bytes.size(); piece = 50001) {
            const size_t n = std::min(piece, bytes.size() - done);
            if (write(socket.peer(), bytes.data() + done, n) != ssize_t(n)) return;
            done += n;
            if (done > bytes.size() / 2 && done - n <= bytes.size() / 2)
                std::this_thread::sleep_for(30ms);
        }
    });
    auto& reader = socket.reader;
    reader->beginConsumerPulls();
    std::vector<uint8_t> header(kHeader);
    const bool headerRead = reader->readBlocking(kHeader, header.data(), 10.0);
    EXPECT_EQ(header, pattern(kHeader, 3));
    out.frame.assign(stride * (count + 1), 0xEE);
    out.read = headerRead && reader->readRows(out.frame.data(), rowBytes, stride, count, 10.0);
    reader->endConsumerPulls();
    server.join();
    return out;
}

// Whether every row landed at its place, with the gaps between rows and the row after the
// rectangle untouched.
::testing::AssertionResult rowsInPlace(const RowsRead& got, size_t rowBytes, size_t stride,
                                       size_t count) {
    if (!got.read) return ::testing::AssertionFailure() << "the rows were not read";
    auto untouched = [&](size_t from, size_t to) {
        return std::all_of(got.frame.begin() + from, got.frame.begin() + to,
                           [](uint8_t b) { return b == 0xEE; });
    };
    for (size_t row = 0; row < count; ++row) {
        if (!std::equal(got.frame.begin() + row * stride,
                        got.frame.begin() + row * stride + rowBytes,
                        got.rows.begin() + row * rowBytes))
            return ::testing::AssertionFailure() << "row " << row;
        if (!untouched(row * stride + rowBytes, (row + 1) * stride))
            return ::testing::AssertionFailure() << "gap after row " << row;
    }
    if (!untouched(count * stride, got.frame.size()))
        return ::testing::AssertionFailure() << "the row after the rectangle";
    return ::testing::AssertionSuccess();
}

}  // namespace

// The kernel keeps a socket locked while it copies out a read, and a key event's send waits
// for that: a read of many megabytes would hold input back. Each read is bounded.
TEST(VncReaderReads, NoReadAsksTheStreamForMoreThanAMegabyte) {
    MeasuredSocketReader socket;
    auto& reader = socket.reader;
    const auto payload = pattern(3 << 20, 5);
    std::thread server([&] {
        size_t done = 0;
        while (done < payload.size()) {
            const ssize_t n = write(socket.peer(), payload.data() + done, payload.size() - done);
            if (n <= 0) return;
            done += size_t(n);
        }
    });
    reader->beginConsumerPulls();
    std::vector<uint8_t> got(payload.size());
    EXPECT_TRUE(reader->readBlocking(got.size(), got.data(), 10.0));
    reader->endConsumerPulls();
    server.join();
    EXPECT_EQ(got, payload);
    EXPECT_LE(socket.stream->longest.load(), size_t{1 << 20});
}

// Bytes a consumer only passes on (compressed data on its way to inflate) are handed over
// where they lie in the ring, across its end too: what has arrived comes in a read or two of
// the ring's size, not a read per piece the consumer waits for, and every byte arrives once
// and in order.
TEST(VncReaderReads, BytesReadInPlaceComeInFewReads) {
    MeasuredSocketReader socket;
    auto& reader = socket.reader;
    // Leave the ring's next byte past its middle, so that the payload wraps.
    constexpr size_t kBefore = 150000, kPayload = 160000, kPiece = 16384;
    const auto before = pattern(kBefore, 3);
    ASSERT_EQ(write(socket.peer(), before.data(), before.size()), ssize_t(kBefore));
    ASSERT_EQ(reader->awaitBytes(kBefore, 10.0), kBefore);
    ASSERT_TRUE(reader->skipBytes(kBefore));
    socket.stream->reads = 0;

    const auto payload = pattern(kPayload, 41);  // fits the socket's buffer whole
    ASSERT_EQ(write(socket.peer(), payload.data(), payload.size()), ssize_t(kPayload));
    std::vector<uint8_t> got;
    size_t pieces = 0;
    EXPECT_TRUE(reader->readInPlace(kPayload, kPiece, [&](std::span<const uint8_t> piece) {
        got.insert(got.end(), piece.begin(), piece.end());
        ++pieces;
        return true;
    }));
    EXPECT_EQ(got, payload);
    EXPECT_GE(pieces, 2u);  // the ring's end splits it
    EXPECT_LE(socket.stream->reads.load(), 4u)
        << "a read per " << kPiece << " bytes would be " << kPayload / kPiece;
}

// A consumer that stops in the middle ends the read: the rest stays in the stream.
TEST_F(ReaderWriterTest, AReadInPlaceEndsWhereItsConsumerStops) {
    const auto bytes = pattern(40000, 9);
    serverSends(bytes);
    waitBuffered(bytes.size());
    size_t calls = 0, taken = 0;
    EXPECT_FALSE(reader->readInPlace(30000, 1000, [&](std::span<const uint8_t> piece) {
        ++calls;
        taken = piece.size();
        return false;
    }));
    EXPECT_EQ(calls, 1u);
    EXPECT_GT(taken, 0u);
    EXPECT_EQ(reader->bytesAvailable(), bytes.size() - taken);
    // And one whose bytes never all come fails at the time-out.
    EXPECT_FALSE(reader->readInPlace(
        bytes.size(), 1000, [](auto) { return true; }, 0.2));
}

// The capture has every byte received, also those a consumer peeked and skipped (a
// message's type byte) and those read in place.
TEST_F(ReaderWriterTest, SkippedAndInPlaceBytesReachTheCapture) {
    const auto stream = pattern(70000, 13);
    const int fd = memfd_create("capture", 0);
    ASSERT_GE(fd, 0);
    auto logger = std::make_shared<VncPacketLogger>(fd);
    reader->setLog(logger);
    serverSends(stream);
    ASSERT_EQ(reader->awaitBytes(1, 10.0), 1u);
    ASSERT_NE(reader->peekBytes(1), nullptr);
    ASSERT_TRUE(reader->skipBytes(1));
    uint8_t head[3];
    ASSERT_TRUE(reader->readBlocking(sizeof head, head, 10.0));
    EXPECT_TRUE(reader->readInPlace(
        stream.size() - 4, 16384, [](auto) { return true; }, 10.0));
    logger->flush();
    const auto captured = testsupport::capturedBytes(fd);
    ASSERT_TRUE(captured);
    EXPECT_TRUE(*captured == stream) << captured->size() << " bytes captured of " << stream.size();
    ::close(fd);
}

// A run of headers, each followed by a large payload (Raw rows): once a payload has been
// read, the read for the next header leaves the next payload in the stream, to be read
// straight into its destination rather than through the ring and copied out again.
TEST_F(ReaderWriterTest, AHeaderAfterALargeReadLeavesTheNextPayloadInTheStream) {
    constexpr size_t kRects = 8, kHeader = 12, kPayload = 200 * 1024;
    std::vector<uint8_t> stream;
    for (size_t i = 0; i < kRects; ++i) {
        const auto header = pattern(kHeader, uint8_t(i));
        const auto payload = pattern(kPayload, uint8_t(100 + i));
        stream.insert(stream.end(), header.begin(), header.end());
        stream.insert(stream.end(), payload.begin(), payload.end());
    }
    std::thread server([&] { serverSends(stream); });
    reader->beginConsumerPulls();
    std::vector<uint8_t> header(kHeader), payload(kPayload);
    std::vector<size_t> fullRings;
    for (size_t i = 0; i < kRects; ++i) {
        ASSERT_TRUE(reader->readBlocking(kHeader, header.data(), 10.0));
        EXPECT_EQ(header, pattern(kHeader, uint8_t(i)));
        // The first rectangles may come from what the transport buffered before the
        // consumer began; by the second half the ring has long drained.
        if (i >= kRects / 2 && reader->bytesAvailable() >= 16 * 1024) fullRings.push_back(i);
        ASSERT_TRUE(reader->readBlocking(kPayload, payload.data(), 10.0));
        EXPECT_EQ(payload, pattern(kPayload, uint8_t(100 + i)));
    }
    reader->endConsumerPulls();
    server.join();
    // The transport's thread may still make its one read for the consumer late, on a busy
    // machine; the consumer's own reads never take a payload along.
    EXPECT_LE(fullRings.size(), 1u) << ::testing::PrintToString(fullRings);
}

// Large payloads with small messages between them (narrow rectangles among wide ones): a
// small read that runs past what the last pull brought must not pull the next large payload
// into the ring, to be copied out again, for every large payload.
TEST_F(ReaderWriterTest, SmallMessagesBetweenLargePayloadsLeaveThePayloadsInTheStream) {
    constexpr size_t kRounds = 12, kHeader = 12, kSmall = 10000, kPayload = 200 * 1024;
    std::vector<uint8_t> stream;
    auto add = [&](const std::vector<uint8_t>& bytes) {
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    };
    for (size_t i = 0; i < kRounds; ++i) {
        add(pattern(kHeader, uint8_t(i)));
        add(pattern(kSmall, uint8_t(40 + i)));
        add(pattern(kHeader, uint8_t(i)));
        add(pattern(kSmall, uint8_t(60 + i)));
        add(pattern(kHeader, uint8_t(i)));
        add(pattern(kPayload, uint8_t(100 + i)));
    }
    std::thread server([&] { serverSends(stream); });
    reader->beginConsumerPulls();
    std::vector<uint8_t> header(kHeader), small(kSmall), payload(kPayload);
    std::vector<size_t> fullRings;
    for (size_t i = 0; i < kRounds; ++i) {
        for (uint8_t seed : {uint8_t(40 + i), uint8_t(60 + i)}) {
            ASSERT_TRUE(reader->readBlocking(kHeader, header.data(), 10.0));
            ASSERT_TRUE(reader->readBlocking(kSmall, small.data(), 10.0));
            EXPECT_EQ(small, pattern(kSmall, seed));
        }
        ASSERT_TRUE(reader->readBlocking(kHeader, header.data(), 10.0));
        EXPECT_EQ(header, pattern(kHeader, uint8_t(i)));
        if (i >= kRounds / 2 && reader->bytesAvailable() >= 16 * 1024) fullRings.push_back(i);
        ASSERT_TRUE(reader->readBlocking(kPayload, payload.data(), 10.0));
        EXPECT_EQ(payload, pattern(kPayload, uint8_t(100 + i)));
    }
    reader->endConsumerPulls();
    server.join();
    // As above: one late read of the transport's thread at most.
    EXPECT_LE(fullRings.size(), 1u) << ::testing::PrintToString(fullRings);
}

// Rows into a frame buffer's rectangle: more rows than the ring holds, arriving in pieces
// that end mid-row; each row lands at its place and the bytes between rows stay untouched.
TEST_F(ReaderWriterTest, RowsLandAtTheirStrideAndLeaveTheGapsAlone) {
    constexpr size_t kRowBytes = 1000, kStride = 1204, kRows = 400;
    RowsRead got;
    got.rows = pattern(kRowBytes * kRows, 11);
    const auto& stream = got.rows;
    std::thread server([&] {
        for (size_t offset = 0; offset < stream.size(); offset += 70001) {
            const size_t piece = std::min<size_t>(70001, stream.size() - offset);
            ASSERT_EQ(write(peer, stream.data() + offset, piece), static_cast<ssize_t>(piece));
            std::this_thread::sleep_for(2ms);
        }
    });
    got.frame.assign(kStride * kRows, 0xEE);
    got.read = reader->readRows(got.frame.data(), kRowBytes, kStride, kRows, 10.0);
    server.join();
    EXPECT_TRUE(rowsInPlace(got, kRowBytes, kStride, kRows));
}

// Rows read straight into a frame buffer still reach the session's capture file, every byte
// once and in the order it came.
TEST_F(ReaderWriterTest, RowsReadIntoAFrameBufferReachTheCapture) {
    constexpr size_t kRowBytes = 4028, kStride = 4096, kRows = 300;
    const auto stream = pattern(kRowBytes * kRows, 23);
    const int fd = memfd_create("capture", 0);
    ASSERT_GE(fd, 0);
    auto logger = std::make_shared<VncPacketLogger>(fd);
    reader->setLog(logger);
    std::thread server([&] {
        for (size_t offset = 0; offset < stream.size(); offset += 90001) {
            const size_t piece = std::min<size_t>(90001, stream.size() - offset);
            ASSERT_EQ(write(peer, stream.data() + offset, piece), static_cast<ssize_t>(piece));
        }
    });
    std::vector<uint8_t> frame(kStride * kRows);
    EXPECT_TRUE(reader->readRows(frame.data(), kRowBytes, kStride, kRows, 10.0));
    server.join();
    logger->flush();
    const auto captured = testsupport::capturedBytes(fd);
    ASSERT_TRUE(captured);
    EXPECT_TRUE(*captured == stream) << captured->size() << " bytes captured of " << stream.size();
    ::close(fd);
}

// While the session reads the socket itself, rows of 8 KiB or more, and rows of any width
// without gaps between them, come from the socket straight into the rectangle, many a
// call, rather than through the ring and a copy: after a header that shares the ring with
// the first part of a row, pieces that end mid-row, and a pause longer than the consumer's
// patience, every row lands at its place with the gaps untouched and no read asks for more
// than the bound. Rows without gaps between them go as one piece a call.
TEST(VncReaderReads, RowsComeStraightFromTheSocketIntoTheRectangle) {
    struct Case {
        size_t rowBytes, stride;
    } cases[] = {{12000, 15360}, {8192, 8192}, {6000, 6000}, {3200, 3200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rowBytes << " of " << c.stride);
        MeasuredSocketReader socket;
        constexpr size_t kRows = 700;
        const auto got = readRowsSentInPieces(socket, c.rowBytes, c.stride, kRows);
        EXPECT_TRUE(rowsInPlace(got, c.rowBytes, c.stride, kRows));
        // The ring takes the first piece and a small read after it; the rest comes straight.
        auto& stream = socket.stream;
        EXPECT_GE(stream->bytesInPieces.load(), got.rows.size() * 3 / 4);
        EXPECT_LE(stream->longest.load(), size_t{1 << 20});
        if (c.rowBytes == c.stride)
            EXPECT_EQ(stream->mostPieces.load(), 1);
        else
            EXPECT_GT(stream->mostPieces.load(), 1);
    }
}

// Narrow rows apart from each other (a strip of a document, 7 to 1000 pixels wide; a
// terminal's lines of 1536 pixels on a screen of 1920) come through the ring in full reads
// and are copied out row by row, never read as a piece per row; sent as above, every row
// lands at its place with the gaps untouched.
TEST(VncReaderReads, NarrowRowsComeThroughTheRing) {
    struct Case {
        size_t rowBytes, stride, rows;
    } cases[] = {{28, 4096, 3000}, {400, 4096, 700}, {4000, 4096, 700}, {6144, 7680, 700}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rowBytes << " of " << c.stride);
        MeasuredSocketReader socket;
        const auto got = readRowsSentInPieces(socket, c.rowBytes, c.stride, c.rows);
        EXPECT_TRUE(rowsInPlace(got, c.rowBytes, c.stride, c.rows));
        EXPECT_EQ(socket.stream->bytesInPieces.load(), 0u);
    }
}

// A silence in the middle of rows read from the socket, narrow or wide, ends the read at the
// time-out; the socket's end ends it at once.
TEST(VncReaderReads, RowsStraightFromTheSocketFailOnSilenceAndAtTheEnd) {
    for (const size_t rowBytes : {size_t{4000}, size_t{12000}})
        for (const bool hangUp : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (hangUp ? "the end, " : "silence, ") << rowBytes);
            int fds[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
            auto transport = VncTransport::forDescriptors(fds[0], fds[0]);
            auto reader = std::make_shared<VncReader>(transport->inputStream());
            auto writer = std::make_shared<VncWriter>(transport->outputStream(),
                                                      platform::DispatchQueue::serial("send"));
            transport->start(reader, writer, std::make_shared<Events>());
            const auto bytes = pattern(40000);
            ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
            if (hangUp) shutdown(fds[1], SHUT_WR);
            reader->beginConsumerPulls();
            std::vector<uint8_t> frame(16384 * 100);
            const auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE(
                reader->readRows(frame.data(), rowBytes, 16384, 100, hangUp ? 600.0 : 0.3));
            const auto took = std::chrono::steady_clock::now() - start;
            reader->endConsumerPulls();
            if (hangUp)
                EXPECT_LT(took, testsupport::kPeerReadyLimit);
            else
                EXPECT_GE(took, 250ms);
            transport->close();
            close(fds[1]);
        }
}

TEST_F(ReaderWriterTest, RowsCutShortFailTheRead) {
    serverSends(pattern(2500));
    close(peer);
    peer = -1;
    std::vector<uint8_t> frame(1100 * 3);
    EXPECT_FALSE(reader->readRows(frame.data(), 1000, 1100, 3, 5.0));
}

}  // namespace vnc_reader_writer_tests
