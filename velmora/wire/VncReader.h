// The session's receive side: bytes from the input stream collect in a fixed ring, and the
// session queue (with the codecs on it) waits for, peeks at, skips and reads exact counts.
// A read the ring cannot satisfy drains the ring and then has the producer write straight
// into the caller's buffer, so large payloads are copied once.
//
// One consumer at a time (the session queue). The producer is signalDataAvailable(), run by
// the transport's I/O thread, which watches the stream only while the consumer is idle: once
// it has handed a burst of bytes over, the consumer waits for and reads the stream itself
// (as much as has arrived, large reads straight into their destination) until it goes idle
// again, so a busy session costs no thread hand-off per read. A time-out bounds each
// silence of the connection, not a whole read: a large read that keeps receiving data never
// times out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "velmora/wire/VncRingBuffer.h"
#include "velmora/wire/VncStreams.h"

namespace velmora {

class VncPacketLogger;
class VncStreamEncoder;

class VncReader {
  public:
    static constexpr uint64_t kBufferSize = VncRingBuffer::kSize;
    static constexpr double kDefaultTimeout = 10.0;

    explicit VncReader(std::shared_ptr<VncInputStream> stream);
    ~VncReader();
    VncReader(const VncReader&) = delete;
    VncReader& operator=(const VncReader&) = delete;

    // Through the encoder when one is set, else straight from the ring.
    uint64_t awaitBytes(uint64_t count, double timeout = kDefaultTimeout);
    const uint8_t* peekBytes(uint64_t count);
    bool skipBytes(uint64_t count);
    uint64_t bytesAvailable();
    bool readBlocking(uint64_t count, void* buffer, double timeout = kDefaultTimeout);
    // A big-endian u32, as lengths on the wire are.
    bool readU32(uint32_t& value, double timeout = kDefaultTimeout);
    // A new buffer of exactly `count` bytes. Memory grows with the bytes that actually
    // arrive, so a length that no data backs costs nothing.
    std::optional<std::vector<uint8_t>> readBlocking(uint64_t count,
                                                     double timeout = kDefaultTimeout);
    // `rows` rows of `rowBytes` each into rows `stride` bytes apart (a rectangle of a frame
    // buffer): the rows the ring holds are copied out together, not one read each, and while
    // the consumer reads the stream itself the rest comes from the stream straight into the
    // rows, many rows a read.
    bool readRows(uint8_t* destination, uint64_t rowBytes, uint64_t stride, uint64_t rows,
                  double timeout = kDefaultTimeout);
    // Hands the next `count` bytes to `use` piece by piece as they arrive, each piece where it
    // lies in the ring: a consumer that only passes bytes on (an inflater) needs no copy of
    // them, and the ring takes as much of the stream a read as it has room for. A wait is
    // for `piece` bytes (or the rest, if fewer); through an encoder the bytes are copied out
    // `piece` bytes at a time. False when the bytes did not all arrive, or once `use`
    // answers false (its piece counts as read).
    bool readInPlace(uint64_t count, uint64_t piece,
                     const std::function<bool(std::span<const uint8_t>)>& use,
                     double timeout = kDefaultTimeout);
    // Reads and drops `count` bytes in bounded pieces.
    bool discardBlocking(uint64_t count, double timeout = kDefaultTimeout);
    // A field of `count` bytes whose length came from the network: keeps at most the first
    // `keep` bytes and reads past the rest, so a hostile length costs no memory.
    std::optional<std::vector<uint8_t>> readKeepingHead(uint64_t count, uint64_t keep,
                                                        double timeout = kDefaultTimeout);

    // The wire, for encoders.
    uint64_t rawAwaitBytes(uint64_t count, double timeout);
    const uint8_t* rawPeekBytes(uint64_t count);
    uint64_t rawPeekableBytesAvailable();
    bool rawSkipBytes(uint64_t count);
    uint64_t rawBytesAvailable();
    bool rawReadBlocking(uint64_t count, void* buffer, double timeout);

    // Producer side: pull what the stream holds.
    void signalDataAvailable();
    // Wakes every waiter; their reads fail. Does not close the stream.
    void closeStream();
    // The stream has ended: what is buffered can still be read, but a read or wait that
    // needs more fails at once instead of sitting out its time-out.
    void signalEndOfStream();

    std::shared_ptr<VncPacketLogger> log() const;
    void setLog(std::shared_ptr<VncPacketLogger> log);
    std::shared_ptr<VncStreamEncoder> encoder() const;
    void setEncoder(std::shared_ptr<VncStreamEncoder> encoder);
    uint64_t bufferSize() const { return kBufferSize; }

    // For the transport: whether the producer should read now (room in the ring, or a
    // direct read waiting), and who to ask for a pull once the consumer made room.
    bool wantsData();
    void setPullRequestHandler(std::function<void()> handler);

    // Whether a read or wait is blocked on bytes that have not arrived: tests and fuzzing
    // tell a session that waits for its server from one that is still busy.
    bool isAwaitingData() const;

    // The consumer's burst of work (one pass of the message loop): while it lasts the
    // consumer reads the stream itself; at its end the producer watches the stream again.
    void beginConsumerPulls();
    void endConsumerPulls();
    // The bytes ready to consume; when there are none, first takes what the stream holds
    // now if the consumer may read it itself, waiting up to `patience` seconds for some.
    uint64_t bytesAvailableAfterPull(double patience = 0);

  private:
    enum class Pull { Bytes, Nothing, Ended };
    // The log when it has a file: callers that log many pieces make no call for none.
    std::shared_ptr<VncPacketLogger> recordingLog() const;
    void madeRoom(std::unique_lock<std::mutex>& lock);
    void noteLargeRead(uint64_t fromRing);
    bool consumerMayPullLocked() const;
    // Under the lock: one read of what the stream holds into `into`, or into the ring.
    Pull pullLocked(uint8_t* into, uint64_t length);
    Pull pullIntoRingLocked();
    // Under the lock, which it drops while it sleeps: waits until the stream has at least
    // `wanted` bytes (a hint), the deadline passes (false) or the reader is woken.
    bool waitForStreamLocked(std::unique_lock<std::mutex>& lock,
                             std::chrono::steady_clock::time_point deadline, uint64_t wanted);
    void wakeConsumer();

    std::shared_ptr<VncInputStream> stream_;
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    VncRingBuffer::Owner buffer_;
    uint8_t* target_ = nullptr;
    uint64_t targetSize_ = 0;
    bool targetComplete_ = false;
    uint64_t awaitingBytes_ = 0;
    bool ioError_ = false;
    bool endOfStream_ = false;
    std::atomic<bool> closingStream_{false};
    bool moreDataAvailable_ = false;
    bool producerParked_ = false;
    uint64_t bytesReadFromStream_ = 0;
    // Pulls into the ring left that stay small after the consumer's large reads.
    uint32_t smallPullsLeft_ = 0;
    uint64_t bytesConsumed_ = 0;
    std::function<void()> pullRequest_;
    // False once the producer handed the stream over to the consumer, until the consumer's
    // burst ends.
    bool producerArmed_ = true;
    bool consumerPulling_ = false;
    bool consumerPolling_ = false;
    int consumerWakeFd_ = -1;

    mutable std::mutex propertiesMutex_;
    std::shared_ptr<VncPacketLogger> log_;
    std::shared_ptr<VncStreamEncoder> encoder_;
    // Whether there is an encoder, and a log that records: every read asks, and most
    // sessions have neither, so the answer needs no lock.
    std::atomic<bool> encoded_{false};
    std::atomic<bool> recording_{false};
};

}  // namespace velmora
