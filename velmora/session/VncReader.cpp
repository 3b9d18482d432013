/*
 * Moves bytes from an input stream to a consumer that blocks for them. The public calls go through
 * the encoder when one is set, otherwise to the raw functions, which work on a ring buffer. The
 * producer fills the ring in signalDataAvailable(), but while a direct read is pending it writes
 * straight into the caller's memory. One mutex guards the ring, the counters and that target, and
 * one condition variable wakes the consumer. There may be one waiter or one direct read at a time.
 */
#include "velmora/session/VncReader.h"

#include <algorithm>
#include <chrono>

#include "velmora/session/VncPacketLogger.h"
#include "velmora/session/VncStreamEncoder.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point deadlineAfter(double seconds) {
    // Written as a negation so that NaN, like zero and negative values, gives a deadline that has
    // already come.
    if (!(seconds > 0)) return Clock::now();
    // About 115 days; the cap keeps an infinite or huge timeout from overflowing the clock's
    // integer duration.
    seconds = std::min(seconds, 1e7);
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

constexpr uint64_t kGrowthStep = 1 << 20;

}  // namespace

// The ring's bytes are written before they are read: no need to clear 256 KiB per reader.
VncReader::VncReader(std::shared_ptr<VncInputStream> stream)
    : stream_(std::move(stream)), buffer_(std::make_unique_for_overwrite<VncRingBuffer>()) {}

VncReader::~VncReader() = default;

// Forwarding ------------------------------------------------------------------------------

uint64_t VncReader::awaitBytes(uint64_t count, double timeout) {
    // The local shared pointer keeps the encoder alive for the whole call, even if setEncoder()
    // replaces it meanwhile.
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
    // Big-endian: the bytes 00 00 01 02 give 258. A failed read returns before this, leaving
    // `value` untouched.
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
        // As much again as is already held, but at least 1 MiB and at most the rest: 5 MiB arrives
        // in pieces of 1, 1, 2 and 1 MiB. The timeout applies to each piece anew.
        uint64_t piece =
            std::min<uint64_t>(std::max<uint64_t>(data.size(), kGrowthStep), count - data.size());
        size_t at = data.size();
        data.reserve(at + piece);
        data.resize(at + piece);
        if (!readBlocking(piece, data.data() + at, timeout)) return std::nullopt;
    }
    return data;
}

bool VncReader::discardBlocking(uint64_t count, double timeout) {
    // At most 64 KiB is held whatever the count: 150,000 bytes go in pieces of 65,536, 65,536 and
    // 18,928.
    std::vector<uint8_t> scratch(std::min<uint64_t>(count, 64 * 1024));
    while (count > 0) {
        uint64_t piece = std::min<uint64_t>(count, scratch.size());
        if (!readBlocking(piece, scratch.data(), timeout)) return false;
        count -= piece;
    }
    return true;
}

std::optional<std::vector<uint8_t>> VncReader::readKeepingHead(uint64_t count, uint64_t keep,
                                                               double timeout) {
    // With count 100 and keep 30, this reads 30 bytes and the next step drops 70, so the stream
    // ends up just past the whole item. With keep at or above count, nothing is dropped.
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
    // Tells the producer how much is wanted; it notifies once the ring holds that many, not for
    // every fragment.
    awaitingBytes_ = count;
    cond_.wait_until(lock, deadlineAfter(timeout), [&] {
        return buffer_->available() >= count || closingStream_.load() || ioError_ || endOfStream_;
    });
    awaitingBytes_ = 0;
    // After a timeout, close or error this can be less than asked: 5 when 12 were wanted and 5
    // came. Callers must compare it with the count. Nothing is consumed.
    return std::min<uint64_t>(buffer_->available(), count);
}

const uint8_t* VncReader::rawPeekBytes(uint64_t count) {
    std::lock_guard lock(mutex_);
    // The caller gets one plain pointer, so the bytes must lie in one run; contiguous() decides,
    // not available(). The pointer leads into the ring itself and holds only until those bytes are
    // skipped or read.
    if (buffer_->contiguous() < count) return nullptr;
    return buffer_->ring + buffer_->tail;
}

uint64_t VncReader::rawPeekableBytesAvailable() {
    std::lock_guard lock(mutex_);
    return buffer_->contiguous();
}

bool VncReader::rawSkipBytes(uint64_t count) {
    std::unique_lock lock(mutex_);
    // All or nothing: a count larger than what is buffered consumes no bytes.
    if (buffer_->available() < count) return false;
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
    // Buffered bytes are older than those still in the stream, so they go out first.
    uint64_t copied =
        buffer_->read(out, static_cast<uint32_t>(std::min<uint64_t>(count, buffer_->available())));
    bytesConsumed_ += copied;
    madeRoom(lock);

    if (copied < count) {
        PLATFORM_ASSERT(buffer_->available() == 0,
                        "VncReaderWriter: direct read over a non-empty ring");
        // Checked only after the ring was drained, so a read that the buffered bytes satisfy still
        // succeeds on a closed or ended stream.
        if (closingStream_.load() || ioError_ || endOfStream_) return false;
        // From here the producer writes into the caller's buffer, which must stay valid until the
        // target is cleared.
        target_ = out + copied;
        targetSize_ = count - copied;
        targetComplete_ = false;
        uint64_t lastSize = targetSize_;
        auto deadline = deadlineAfter(timeout);
        for (;;) {
            cond_.wait_until(lock, deadline, [&] {
                return targetComplete_ || closingStream_.load() || ioError_ || endOfStream_;
            });
            if (targetComplete_) break;
            // The timeout limits silence, not the whole read. With 5 s, bytes that arrive at 1 s
            // are noticed at the 5 s deadline and earn another 5 s; if nothing more comes, the
            // read fails at 10 s.
            bool progressed = targetSize_ != lastSize;
            if (closingStream_.load() || ioError_ || endOfStream_ || !progressed) {
                // Cleared under the lock before returning, since the caller may free the buffer
                // right after a failure.
                target_ = nullptr;
                targetSize_ = 0;
                return false;
            }
            lastSize = targetSize_;
            deadline = deadlineAfter(timeout);
        }
        // Only the directly read part; what came from the ring was counted above.
        bytesConsumed_ += count - copied;
    }
    PLATFORM_ASSERT(bytesConsumed_ <= bytesReadFromStream_,
                    "VncReaderWriter: consumed more than read");
    // Logging happens outside the lock, so a slow logger does not hold up the producer.
    lock.unlock();
    if (auto logger = log()) logger->logReceivedBytes(out, count);
    return true;
}

// Under the lock, after consuming: a producer that stopped for a full ring, or left bytes
// in the stream, gets to pull again.
void VncReader::madeRoom(std::unique_lock<std::mutex>&) {
    // Without a handler the flags stay set, so the request is made at the next consumption after
    // one is installed.
    if (!(moreDataAvailable_ || producerParked_) || !pullRequest_) return;
    moreDataAvailable_ = false;
    producerParked_ = false;
    // Runs with mutex_ held: a handler that called signalDataAvailable() or wantsData() directly
    // would lock the same mutex twice, so it has to defer the pull.
    pullRequest_();
}

// Producer ---------------------------------------------------------------------------------

void VncReader::signalDataAvailable() {
    std::unique_lock lock(mutex_);
    // A pending direct read is served first. Once it is complete, whatever the stream still holds
    // goes into the ring below.
    if (target_) {
        while (targetSize_ > 0 && stream_->hasBytesAvailable()) {
            ssize_t n = stream_->read(
                target_, static_cast<size_t>(std::min<uint64_t>(targetSize_, SSIZE_MAX)));
            if (n == 0) break;
            if (n < 0) {
                ioError_ = true;
                cond_.notify_all();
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
        if (target_) return;  // nothing goes into the ring while a direct read waits
    }

    bool more = true;
    // A single read can fill only up to the ring's physical end; another round continues at its
    // start when space is free there.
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
    // Bytes left behind because the ring filled up: madeRoom() sees this flag and asks for another
    // pull.
    moreDataAvailable_ = !ioError_ && stream_->hasBytesAvailable();
    if (ioError_ || (awaitingBytes_ > 0 && buffer_->available() >= awaitingBytes_))
        cond_.notify_all();
}

bool VncReader::wantsData() {
    std::lock_guard lock(mutex_);
    // A direct read takes data whatever the ring's state. A refusal is remembered, so that
    // consuming bytes restarts the producer.
    bool wants = target_ != nullptr || !buffer_->full;
    if (!wants) producerParked_ = true;
    return wants;
}

bool VncReader::isAwaitingData() const {
    std::lock_guard lock(mutex_);
    return target_ != nullptr || (awaitingBytes_ > 0 && buffer_->available() < awaitingBytes_);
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
}

void VncReader::signalEndOfStream() {
    std::lock_guard lock(mutex_);
    // Bytes already in the ring stay readable; waits for more than that now end at once.
    endOfStream_ = true;
    cond_.notify_all();
}

std::shared_ptr<VncPacketLogger> VncReader::log() const {
    // A mutex of its own, so reading or setting these properties does not wait while the producer
    // reads the stream under mutex_.
    std::lock_guard lock(propertiesMutex_);
    return log_;
}

void VncReader::setLog(std::shared_ptr<VncPacketLogger> log) {
    std::lock_guard lock(propertiesMutex_);
    log_ = std::move(log);
}

std::shared_ptr<VncStreamEncoder> VncReader::encoder() const {
    std::lock_guard lock(propertiesMutex_);
    return encoder_;
}

void VncReader::setEncoder(std::shared_ptr<VncStreamEncoder> encoder) {
    std::lock_guard lock(propertiesMutex_);
    encoder_ = std::move(encoder);
}

}  // namespace velmora
