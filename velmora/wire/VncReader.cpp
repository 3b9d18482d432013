#include "velmora/wire/VncReader.h"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "velmora/wire/VncPacketLogger.h"
#include "velmora/wire/VncStreamEncoder.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point deadlineAfter(double seconds) {
    if (!(seconds > 0)) return Clock::now();
    seconds = std::min(seconds, 1e7);
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A read into a new buffer takes this much up front at most; beyond it the buffer grows with
// what arrives (a message that announces a megabyte and ends early costs no zeroed
// megabyte).
constexpr uint64_t kGrowthStep = 64 * 1024;
// A consumer's read of at least this much goes straight into its destination; a smaller one
// goes through the ring with whatever else has arrived.
constexpr uint64_t kDirectReadSize = 16 * 1024;
// The most a waiting consumer asks the stream to hold before it wakes. A session that reads
// faster than its server sends sleeps whenever it has caught up; waking for a quarter of a
// megabyte rather than for 64 KiB halves those sleeps on a stream of large rectangles, and
// a read never waits for more than it still needs.
constexpr uint64_t kLowWaterMax = 256 * 1024;
// The most one read takes from the stream. The kernel keeps the socket locked for the whole
// copy of a read, and a write (a key event) waits for it; but every read also ends with the
// kernel's work on what arrived meanwhile, under the same lock, so fewer reads hold input
// back less: a megabyte a read sent keys sooner than a quarter (99th percentile 0.6-1.5 ms
// against 1.4-2.3 ms while 4K Raw streamed) and decoded Raw faster. Several megabytes would
// hold a key back for the copy alone.
constexpr uint64_t kMaxReadSize = 1024 * 1024;
// How many pulls into the ring stay small once a large read found much of itself in the
// ring. A stream of large payloads (Raw rectangles) carries small messages between them too
// (a narrow rectangle, the next update's header): a full ring's pull for one of those takes
// the next payload along, to be copied out of the ring again. A stream of small messages
// with an occasional large one keeps its full pulls (fewer reads).
constexpr uint32_t kSmallPullRun = 32;
// The most rows one read places straight into a rectangle.
constexpr int kMaxReadPieces = 256;
// Rows narrower than this that lie apart in the frame buffer go through the ring, as one
// large read copied out row by row: a read that places a piece per row (a narrow strip of a
// document, a terminal's lines of a few kilobytes each) costs the kernel more per piece
// than the copy costs, and a small rectangle's rows take a read of their own after the one
// that brought its header. Rows without gaps between them make one piece, straight in.
constexpr uint64_t kDirectRowSize = 8192;
// How long a consumer that has caught up with the stream polls before it sleeps: the rest
// of a large update arrives sooner than a sleep and its wake-up take. It yields between
// polls, since on two cores the server or a key's writer may be waiting for its processor.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);

}  // namespace

VncReader::VncReader(std::shared_ptr<VncInputStream> stream)
    : stream_(std::move(stream)),
      buffer_(VncRingBuffer::take()),
      consumerWakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

VncReader::~VncReader() {
    if (consumerWakeFd_ >= 0) ::close(consumerWakeFd_);
}

// Forwarding ------------------------------------------------------------------------------

uint64_t VncReader::awaitBytes(uint64_t count, double timeout) {
    if (auto e = encoder()) return e->awaitBytes(count, timeout);
    return rawAwaitBytes(count, timeout);
}

const uint8_t* VncReader::peekBytes(uint64_t count) {
    if (auto e = encoder()) return e->peekBytes(count);
    return rawPeekBytes(count);
}

bool VncReader::skipBytes(uint64_t count) {
    if (auto e = encoder()) return e->skipBytes(count);
    return rawSkipBytes(count);
}

uint64_t VncReader::bytesAvailable() {
    if (auto e = encoder()) return e->bytesAvailable();
    return rawBytesAvailable();
}

bool VncReader::readU32(uint32_t& value, double timeout) {
    uint8_t bytes[4];
    if (!readBlocking(sizeof bytes, bytes, timeout)) return false;
    value =
        uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    return true;
}

bool VncReader::readBlocking(uint64_t count, void* buffer, double timeout) {
    if (auto e = encoder()) return e->readBlocking(count, buffer, timeout);
    return rawReadBlocking(count, buffer, timeout);
}

std::optional<std::vector<uint8_t>> VncReader::readBlocking(uint64_t count, double timeout) {
    std::vector<uint8_t> data;
    if (count <= kGrowthStep) {
        data.resize(count);
        if (!readBlocking(count, data.data(), timeout)) return std::nullopt;
        return data;
    }
    // Large: grow with what arrives instead of trusting the length up front. Each step
    // reserves exactly its size: vector's own growth would double again on top of ours.
    while (data.size() < count) {
        uint64_t piece =
            std::min<uint64_t>(std::max<uint64_t>(data.size(), kGrowthStep), count - data.size());
        size_t at = data.size();
        data.reserve(at + piece);
        data.resize(at + piece);
        if (!readBlocking(piece, data.data() + at, timeout)) return std::nullopt;
    }
    return data;
}

bool VncReader::readRows(uint8_t* destination, uint64_t rowBytes, uint64_t stride, uint64_t rows,
                         double timeout) {
    auto readEach = [&](uint64_t from) {
        for (uint64_t row = from; row < rows; ++row)
            if (!readBlocking(rowBytes, destination + row * stride, timeout)) return false;
        return true;
    };
    // Through an encoder, or rows large enough to go straight in: a read each.
    if (rowBytes == 0 || rowBytes >= kDirectReadSize || encoder()) return readEach(0);
    auto logger = recordingLog();
    // The next byte goes to offset `done` of row `row`.
    uint64_t row = 0, done = 0;
    auto at = [&] { return destination + row * stride + done; };
    auto advance = [&](uint64_t n) {
        done += n;
        row += done / rowBytes;
        done %= rowBytes;
    };
    // The bytes from (fromRow, fromDone) to where the rows stand now, row by row.
    auto logSince = [&](uint64_t fromRow, uint64_t fromDone) {
        if (!logger) return;
        for (uint64_t r = fromRow; r < row || (r == row && fromDone < done); ++r) {
            const uint64_t end = r == row ? done : rowBytes;
            logger->logReceivedBytes(destination + r * stride + fromDone, end - fromDone);
            fromDone = 0;
        }
    };
    auto deadline = deadlineAfter(timeout);
    while (row < rows) {
        const uint64_t fromRow = row, fromDone = done;
        bool failed = false, wait = false;
        {
            std::unique_lock lock(mutex_);
            PLATFORM_ASSERT(target_ == nullptr && awaitingBytes_ == 0,
                            "VncReaderWriter: rows read during another read");
            // What the ring holds comes first: it is older than anything in the stream.
            uint64_t moved = 0;
            while (row < rows && buffer_->available() > 0) {
                const uint32_t piece =
                    buffer_->read(at(), static_cast<uint32_t>(std::min<uint64_t>(
                                            rowBytes - done, buffer_->available())));
                moved += piece;
                advance(piece);
            }
            bytesConsumed_ += moved;
            if (moved > 0) {
                madeRoom(lock);
                deadline = deadlineAfter(timeout);
            }
            const uint64_t left = (rows - row) * rowBytes - done;
            const bool pulling = left >= kDirectReadSize && consumerMayPullLocked();
            if (row >= rows) {
                // done
            } else if (pulling && rowBytes < kDirectRowSize && stride != rowBytes) {
                // Narrow rows: the stream into the ring in full reads, each waiting for as
                // much as the rows still take, and copied out above.
                smallPullsLeft_ = 0;
                const Pull pulled = pullIntoRingLocked();
                if (pulled == Pull::Ended) {
                    failed = true;
                } else if (pulled == Pull::Nothing &&
                           !waitForStreamLocked(lock, deadline, std::min(left, kBufferSize)) &&
                           Clock::now() >= deadline) {
                    failed = true;
                }
            } else if (pulling) {
                // The rest straight from the stream into the rows, many rows a call, instead
                // of through the ring and a copy.
                iovec pieces[kMaxReadPieces];
                int count = 0;
                uint64_t total = 0;
                for (uint64_t r = row, offset = done;
                     r < rows && count < kMaxReadPieces && total < kMaxReadSize; ++r, offset = 0) {
                    const uint64_t length = std::min(rowBytes - offset, kMaxReadSize - total);
                    uint8_t* start = destination + r * stride + offset;
                    // Rows without a gap between them (a rectangle as wide as the frame
                    // buffer) make one piece: the kernel checks and copies each piece apart.
                    iovec* last = count > 0 ? &pieces[count - 1] : nullptr;
                    if (last && static_cast<uint8_t*>(last->iov_base) + last->iov_len == start)
                        last->iov_len += length;
                    else
                        pieces[count++] = {start, length};
                    total += length;
                }
                const ssize_t n = stream_->readPieces(pieces, count);
                if (n > 0) {
                    bytesReadFromStream_ += static_cast<uint64_t>(n);
                    bytesConsumed_ += static_cast<uint64_t>(n);
                    advance(static_cast<uint64_t>(n));
                    noteLargeRead(moved);
                    deadline = deadlineAfter(timeout);  // progress: the time-out starts again
                } else if (n < 0) {
                    ioError_ = true;
                    failed = true;
                } else if (stream_->atEnd()) {
                    endOfStream_ = true;
                    failed = true;
                } else if (!waitForStreamLocked(lock, deadline, left) && Clock::now() >= deadline) {
                    failed = true;
                }
            } else {
                wait = true;
            }
        }
        logSince(fromRow, fromDone);
        if (failed) return false;
        // At least the rest of this row, waiting as a read of it would.
        if (wait && rawAwaitBytes(rowBytes - done, timeout) < rowBytes - done) return false;
    }
    return true;
}

bool VncReader::readInPlace(uint64_t count, uint64_t piece,
                            const std::function<bool(std::span<const uint8_t>)>& use,
                            double timeout) {
    piece = std::clamp<uint64_t>(piece, 1, kBufferSize);
    if (encoder()) {
        std::vector<uint8_t> copy(std::min(count, piece));
        while (count > 0) {
            const uint64_t length = std::min(count, piece);
            if (!readBlocking(length, copy.data(), timeout)) return false;
            count -= length;
            if (!use({copy.data(), length})) return false;
        }
        return true;
    }
    while (count > 0) {
        const uint8_t* bytes = nullptr;
        uint64_t ready = 0;
        {
            std::lock_guard lock(mutex_);
            ready = std::min<uint64_t>(buffer_->contiguous(), count);
            bytes = buffer_->ring + buffer_->tail;
        }
        if (ready == 0) {
            if (rawAwaitBytes(std::min(count, piece), timeout) == 0) return false;
            continue;
        }
        // Only this thread consumes, and the producer writes only into free room: the piece
        // stays put until it is skipped.
        const bool used = use({bytes, ready});
        rawSkipBytes(ready);
        count -= ready;
        if (!used) return false;
    }
    return true;
}

bool VncReader::discardBlocking(uint64_t count, double timeout) {
    // Read in place and kept by nobody: no copy, and no buffer for the length to decide.
    return readInPlace(
        count, 64 * 1024, [](std::span<const uint8_t>) { return true; }, timeout);
}

std::optional<std::vector<uint8_t>> VncReader::readKeepingHead(uint64_t count, uint64_t keep,
                                                               double timeout) {
    auto head = readBlocking(std::min(count, keep), timeout);
    if (!head) return std::nullopt;
    if (count > keep && !discardBlocking(count - keep, timeout)) return std::nullopt;
    return head;
}

// The wire --------------------------------------------------------------------------------

uint64_t VncReader::rawAwaitBytes(uint64_t count, double timeout) {
    if (count > kBufferSize) return 0;  // can never be buffered
    std::unique_lock lock(mutex_);
    PLATFORM_ASSERT(target_ == nullptr, "VncReaderWriter: await during a direct read");
    PLATFORM_ASSERT(awaitingBytes_ == 0, "VncReaderWriter: a second waiter");
    if (buffer_->available() >= count) return count;
    awaitingBytes_ = count;
    auto deadline = deadlineAfter(timeout);
    auto ready = [&] {
        return buffer_->available() >= count || closingStream_.load() || ioError_ || endOfStream_;
    };
    while (!ready()) {
        if (consumerMayPullLocked()) {
            if (pullIntoRingLocked() != Pull::Nothing) continue;
            if (!waitForStreamLocked(lock, deadline, count - buffer_->available()) &&
                pullIntoRingLocked() == Pull::Nothing)
                break;
            continue;
        }
        if (!cond_.wait_until(lock, deadline, [&] { return ready() || consumerMayPullLocked(); }))
            break;
    }
    awaitingBytes_ = 0;
    return std::min<uint64_t>(buffer_->available(), count);
}

const uint8_t* VncReader::rawPeekBytes(uint64_t count) {
    std::lock_guard lock(mutex_);
    if (buffer_->contiguous() < count) return nullptr;
    return buffer_->ring + buffer_->tail;
}

uint64_t VncReader::rawPeekableBytesAvailable() {
    std::lock_guard lock(mutex_);
    return buffer_->contiguous();
}

bool VncReader::rawSkipBytes(uint64_t count) {
    auto logger = recordingLog();
    std::unique_lock lock(mutex_);
    if (buffer_->available() < count) return false;
    // Bytes skipped were received all the same (a message's type byte after a peek, what an
    // encoder took from the ring): the capture has them, in order.
    if (logger) {
        const uint64_t first = std::min<uint64_t>(count, buffer_->contiguous());
        logger->logReceivedBytes(buffer_->ring + buffer_->tail, first);
        if (count > first) logger->logReceivedBytes(buffer_->ring, count - first);
    }
    buffer_->consume(static_cast<uint32_t>(count));
    bytesConsumed_ += count;
    madeRoom(lock);
    return true;
}

uint64_t VncReader::rawBytesAvailable() {
    std::lock_guard lock(mutex_);
    return buffer_->available();
}

bool VncReader::rawReadBlocking(uint64_t count, void* buffer, double timeout) {
    if (count == 0) return true;
    auto* out = static_cast<uint8_t*>(buffer);
    std::unique_lock lock(mutex_);
    PLATFORM_ASSERT(awaitingBytes_ == 0, "VncReaderWriter: read while a waiter waits");
    PLATFORM_ASSERT(target_ == nullptr, "VncReaderWriter: a second direct read");
    // Large reads come in runs (Raw rows, compressed blocks): the ring's next pulls stay small.
    uint64_t copied =
        buffer_->read(out, static_cast<uint32_t>(std::min<uint64_t>(count, buffer_->available())));
    if (count >= kDirectReadSize) noteLargeRead(copied);
    bytesConsumed_ += copied;
    madeRoom(lock);

    if (copied < count) {
        PLATFORM_ASSERT(buffer_->available() == 0,
                        "VncReaderWriter: direct read over a non-empty ring");
        if (closingStream_.load() || ioError_ || endOfStream_) return false;
        target_ = out + copied;
        targetSize_ = count - copied;
        targetComplete_ = false;
        uint64_t lastSize = targetSize_;
        auto deadline = deadlineAfter(timeout);
        auto failed = [&] {
            target_ = nullptr;
            targetSize_ = 0;
            return false;
        };
        for (;;) {
            if (targetComplete_) break;
            if (closingStream_.load() || ioError_ || endOfStream_) return failed();
            if (targetSize_ != lastSize) {  // progress: the time-out starts again
                lastSize = targetSize_;
                deadline = deadlineAfter(timeout);
            }
            if (consumerMayPullLocked()) {
                if (pullLocked(target_, targetSize_) != Pull::Nothing) continue;
                if (!waitForStreamLocked(lock, deadline, targetSize_) &&
                    pullLocked(target_, targetSize_) == Pull::Nothing)
                    return failed();
                continue;
            }
            cond_.wait_until(lock, deadline, [&] {
                return targetComplete_ || closingStream_.load() || ioError_ || endOfStream_ ||
                       consumerMayPullLocked();
            });
            if (targetComplete_ || consumerMayPullLocked()) continue;
            if (targetSize_ == lastSize && Clock::now() >= deadline) return failed();
        }
        bytesConsumed_ += count - copied;
    }
    PLATFORM_ASSERT(bytesConsumed_ <= bytesReadFromStream_,
                    "VncReaderWriter: consumed more than read");
    lock.unlock();
    if (auto logger = recordingLog()) logger->logReceivedBytes(out, count);
    return true;
}

// Under the lock: a large read that took `fromRing` of its bytes out of the ring. Its next
// pull stays small at least; if a full pull had fed it, a run of them does.
void VncReader::noteLargeRead(uint64_t fromRing) {
    smallPullsLeft_ = std::max(smallPullsLeft_, fromRing >= kDirectReadSize ? kSmallPullRun : 1u);
}

// Under the lock, after consuming: a producer that stopped for a full ring, or left bytes
// in the stream, gets to pull again (unless the consumer reads by itself).
void VncReader::madeRoom(std::unique_lock<std::mutex>&) {
    if (!producerArmed_ || !(moreDataAvailable_ || producerParked_) || !pullRequest_) return;
    moreDataAvailable_ = false;
    producerParked_ = false;
    pullRequest_();
}

// Producer ---------------------------------------------------------------------------------

void VncReader::signalDataAvailable() {
    std::unique_lock lock(mutex_);
    // A consumer that pulls by itself may be asleep in poll() on the stream right now: the
    // bytes taken here leave nothing there to wake it, so it is woken directly.
    const uint64_t readBefore = bytesReadFromStream_;
    auto wakePollingConsumer = [&] {
        if (consumerPolling_ && (bytesReadFromStream_ != readBefore || ioError_)) wakeConsumer();
    };
    if (target_) {
        while (targetSize_ > 0 && stream_->hasBytesAvailable()) {
            ssize_t n = stream_->read(
                target_, static_cast<size_t>(std::min<uint64_t>(targetSize_, kMaxReadSize)));
            if (n == 0) break;
            if (n < 0) {
                ioError_ = true;
                cond_.notify_all();
                wakePollingConsumer();
                return;
            }
            target_ += n;
            targetSize_ -= static_cast<uint64_t>(n);
            bytesReadFromStream_ += static_cast<uint64_t>(n);
            if (targetSize_ == 0) {
                target_ = nullptr;
                targetComplete_ = true;
                cond_.notify_all();
            }
        }
        if (target_) {  // nothing goes into the ring while a direct read waits
            wakePollingConsumer();
            return;
        }
    }

    bool more = true;
    while (more && !ioError_) {
        while (buffer_->contiguousSpace() > 0 && stream_->hasBytesAvailable()) {
            ssize_t n = stream_->read(buffer_->ring + buffer_->head, buffer_->contiguousSpace());
            if (n == 0) break;
            if (n < 0) {
                ioError_ = true;
                break;
            }
            buffer_->bytesAdded(static_cast<uint32_t>(n));
            bytesReadFromStream_ += static_cast<uint64_t>(n);
        }
        more = stream_->hasBytesAvailable() && !buffer_->full && buffer_->contiguousSpace() > 0;
    }
    moreDataAvailable_ = !ioError_ && stream_->hasBytesAvailable();
    // The consumer takes it from here: it reads the rest of the burst by itself, and a
    // waiter wakes to do so.
    const bool handOver = producerArmed_ && stream_->pollDescriptor() >= 0;
    if (handOver) producerArmed_ = false;
    if (ioError_ || handOver || (awaitingBytes_ > 0 && buffer_->available() >= awaitingBytes_))
        cond_.notify_all();
    wakePollingConsumer();
}

bool VncReader::wantsData() {
    std::lock_guard lock(mutex_);
    bool wants = producerArmed_ && (target_ != nullptr || !buffer_->full);
    if (!wants) producerParked_ = true;
    return wants;
}

bool VncReader::isAwaitingData() const {
    std::lock_guard lock(mutex_);
    return consumerPolling_ || target_ != nullptr ||
           (awaitingBytes_ > 0 && buffer_->available() < awaitingBytes_);
}

// Consumer pulls ----------------------------------------------------------------------------

void VncReader::beginConsumerPulls() {
    std::lock_guard lock(mutex_);
    consumerPulling_ = true;
}

void VncReader::endConsumerPulls() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        consumerPulling_ = false;
        // The producer's poll must wake for a single byte again.
        stream_->setReadLowWater(1);
        producerArmed_ = true;
        if (producerParked_ || moreDataAvailable_) {
            producerParked_ = false;
            moreDataAvailable_ = false;
            wake = pullRequest_;
        }
    }
    if (wake) wake();
}

uint64_t VncReader::bytesAvailableAfterPull(double patience) {
    const auto deadline = deadlineAfter(patience);
    for (;;) {
        const uint64_t available = bytesAvailable();
        if (available > 0) return available;
        std::unique_lock lock(mutex_);
        if (!consumerMayPullLocked()) return 0;
        const Pull pulled = pullIntoRingLocked();
        if (pulled == Pull::Bytes) continue;
        if (pulled == Pull::Ended || !waitForStreamLocked(lock, deadline, 1) ||
            Clock::now() >= deadline) {
            if (consumerMayPullLocked() && pullIntoRingLocked() == Pull::Bytes) continue;
            return 0;
        }
    }
}

// Whether the consumer reads the stream itself: during its burst, or whenever the producer
// has handed the stream over; never for a stream without a descriptor.
bool VncReader::consumerMayPullLocked() const {
    return (consumerPulling_ || !producerArmed_) && !ioError_ && !endOfStream_ &&
           !closingStream_.load() && stream_->pollDescriptor() >= 0;
}

VncReader::Pull VncReader::pullLocked(uint8_t* into, uint64_t length) {
    if (length < kDirectReadSize) return pullIntoRingLocked();
    ssize_t n = stream_->read(into, static_cast<size_t>(std::min<uint64_t>(length, kMaxReadSize)));
    if (n < 0) {
        ioError_ = true;
        return Pull::Ended;
    }
    if (n == 0) {
        if (!stream_->atEnd()) return Pull::Nothing;
        endOfStream_ = true;
        return Pull::Ended;
    }
    bytesReadFromStream_ += static_cast<uint64_t>(n);
    target_ += n;
    targetSize_ -= static_cast<uint64_t>(n);
    if (targetSize_ == 0) {
        target_ = nullptr;
        targetComplete_ = true;
    }
    return Pull::Bytes;
}

// Into the ring (a second read where the free space wraps and the first filled its piece),
// then on into a pending direct read. After a large read the stream most likely carries
// more headers and large payloads (Raw rows, compressed blocks): for a while small reads
// take the headers and leave the payloads in the stream for their own direct reads, instead
// of a full ring's worth that would be copied out again.
VncReader::Pull VncReader::pullIntoRingLocked() {
    bool got = false;
    uint64_t room = smallPullsLeft_ > 0 ? kDirectReadSize : kBufferSize;
    for (int piece = 0; piece < 2 && room > 0; ++piece) {
        const uint32_t space =
            static_cast<uint32_t>(std::min<uint64_t>(buffer_->contiguousSpace(), room));
        if (space == 0) break;
        ssize_t n = stream_->read(buffer_->ring + buffer_->head, space);
        if (n < 0) {
            ioError_ = true;
            return Pull::Ended;
        }
        if (n == 0) {
            if (got || !stream_->atEnd()) break;
            endOfStream_ = true;
            return Pull::Ended;
        }
        buffer_->bytesAdded(static_cast<uint32_t>(n));
        bytesReadFromStream_ += static_cast<uint64_t>(n);
        room -= static_cast<uint64_t>(n);
        got = true;
        if (static_cast<uint32_t>(n) < space) break;
    }
    if (!got) return Pull::Nothing;
    if (smallPullsLeft_ > 0) --smallPullsLeft_;
    if (target_) {
        const uint32_t piece = buffer_->read(
            target_, static_cast<uint32_t>(std::min<uint64_t>(targetSize_, buffer_->available())));
        target_ += piece;
        targetSize_ -= piece;
        if (targetSize_ == 0) {
            target_ = nullptr;
            targetComplete_ = true;
        }
    }
    return Pull::Bytes;
}

bool VncReader::waitForStreamLocked(std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                                    uint64_t wanted) {
    const int fd = stream_->pollDescriptor();
    const auto now = Clock::now();
    if (fd < 0 || now >= deadline) return false;
    const uint64_t lowWater = std::clamp<uint64_t>(wanted, 1, kLowWaterMax);
    stream_->setReadLowWater(lowWater);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // A slow trickle below the low-water mark still counts as progress once a second.
    if (lowWater > 1) left = std::min<int64_t>(left, 1000);
    consumerPolling_ = true;
    lock.unlock();
    pollfd fds[2] = {{fd, POLLIN, 0}, {consumerWakeFd_, POLLIN, 0}};
    const nfds_t watched = consumerWakeFd_ >= 0 ? 2 : 1;
    int ready = 0;
    for (const auto spinUntil = std::min(now + kSpinBeforeSleep, deadline);
         (ready = ::poll(fds, watched, 0)) == 0 && Clock::now() < spinUntil;)
        sched_yield();
    if (ready == 0)
        ready = ::poll(fds, watched, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
    if (ready > 0 && (fds[1].revents & POLLIN)) {
        uint64_t drained;
        [[maybe_unused]] ssize_t n = ::read(consumerWakeFd_, &drained, sizeof drained);
    }
    lock.lock();
    consumerPolling_ = false;
    return ready != 0 || Clock::now() < deadline;
}

void VncReader::wakeConsumer() {
    if (consumerWakeFd_ < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(consumerWakeFd_, &one, sizeof one);
}

void VncReader::setPullRequestHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    pullRequest_ = std::move(handler);
}

void VncReader::closeStream() {
    closingStream_.store(true);
    // Notify under the lock: a waiter between its check and its wait must not miss it.
    std::lock_guard lock(mutex_);
    cond_.notify_all();
    if (consumerPolling_) wakeConsumer();
}

void VncReader::signalEndOfStream() {
    std::lock_guard lock(mutex_);
    endOfStream_ = true;
    cond_.notify_all();
    if (consumerPolling_) wakeConsumer();
}

std::shared_ptr<VncPacketLogger> VncReader::log() const {
    std::lock_guard lock(propertiesMutex_);
    return log_;
}

std::shared_ptr<VncPacketLogger> VncReader::recordingLog() const {
    if (!recording_.load(std::memory_order_acquire)) return nullptr;
    auto logger = log();
    return logger && logger->recording() ? logger : nullptr;
}

void VncReader::setLog(std::shared_ptr<VncPacketLogger> log) {
    std::lock_guard lock(propertiesMutex_);
    log_ = std::move(log);
    recording_.store(log_ && log_->recording(), std::memory_order_release);
}

std::shared_ptr<VncStreamEncoder> VncReader::encoder() const {
    if (!encoded_.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(propertiesMutex_);
    return encoder_;
}

void VncReader::setEncoder(std::shared_ptr<VncStreamEncoder> encoder) {
    std::lock_guard lock(propertiesMutex_);
    encoder_ = std::move(encoder);
    encoded_.store(encoder_ != nullptr, std::memory_order_release);
}

}  // namespace velmora
