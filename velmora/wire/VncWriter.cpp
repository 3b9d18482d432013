#include "velmora/wire/VncWriter.h"

#include <algorithm>
#include <chrono>

#include "velmora/wire/VncPacketLogger.h"
#include "velmora/wire/VncStreamEncoder.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

Clock::duration clampedDuration(double value) {
    value = std::clamp(value, 0.0, 1e7);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

}  // namespace

VncWriter::VncWriter(std::shared_ptr<VncOutputStream> stream,
                     std::shared_ptr<platform::DispatchQueue> queue)
    : stream_(std::move(stream)), queue_(std::move(queue)) {}

VncWriter::~VncWriter() = default;

bool VncWriter::writeBlocking(std::span<const uint8_t> data, double timeout) {
    PLATFORM_ASSERT(!queue_->isCurrent(), "VncReaderWriter: writeBlocking on the send queue");
    bool written = false;
    queue_->sync([&] { written = writeBlockingOnCurrentThread(data, timeout); });
    if (auto logger = log()) logger->logSentBytes(data);
    return written;
}

void VncWriter::writeSequentialData(std::vector<std::vector<uint8_t>> pieces,
                                    std::function<void(bool)> completion, double timeout) {
    queue_->async([self = shared_from_this(), pieces = std::move(pieces),
                   completion = std::move(completion), timeout] {
        bool succeeded = true;
        for (const auto& piece : pieces) {
            if (!self->writeBlockingOnCurrentThread(piece, timeout)) {
                succeeded = false;
                break;
            }
        }
        if (completion)
            platform::DispatchQueue::main()->async(
                [completion, succeeded] { completion(succeeded); });
    });
}

void VncWriter::writeNowOrQueue(std::vector<uint8_t> data, std::function<void(bool)> done,
                                double timeout) {
    const bool direct = !encoder() && queue_->syncIfIdle([&] {
        size_t sent = 0;
        ssize_t n = 0;
        while (sent < data.size() && !closingStream_.load() &&
               (n = stream_->write(data.data() + sent, data.size() - sent)) > 0)
            sent += static_cast<size_t>(n);
        if (sent == data.size() || n < 0 || closingStream_.load()) {
            if (done) done(sent == data.size());
            return;
        }
        // The stream is full: the rest waits for room on the send queue, next in its turn.
        data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(sent));
        queue_->async([self = shared_from_this(), rest = std::move(data), done, timeout] {
            const bool written = self->rawWriteBlockingOnCurrentThread(rest, timeout);
            if (done) done(written);
        });
    });
    if (direct) return;
    queue_->async([self = shared_from_this(), data = std::move(data), done, timeout] {
        const bool written = self->writeBlockingOnCurrentThread(data, timeout);
        if (done) done(written);
    });
}

bool VncWriter::writeBlockingOnCurrentThread(std::span<const uint8_t> data, double timeout) {
    if (auto e = encoder()) return e->writeBlockingOnCurrentThread(data, timeout);
    return rawWriteBlockingOnCurrentThread(data, timeout);
}

bool VncWriter::rawWriteBlockingOnCurrentThread(std::span<const uint8_t> data, double timeout) {
    if (closingStream_.load()) return false;
    PLATFORM_ASSERT(queue_->isCurrent(), "VncReaderWriter: raw write off the send queue");
    const uint8_t* position = data.data();
    size_t remaining = data.size();
    auto patience = clampedDuration(timeout);
    auto lastProgress = Clock::now();
    while (remaining > 0) {
        if (Clock::now() > lastProgress + patience) return false;
        ssize_t n = closingStream_.load() ? 0 : stream_->write(position, remaining);
        if (n > 0) {
            position += n;
            remaining -= static_cast<size_t>(n);
            lastProgress = Clock::now();
            continue;
        }
        // A broken connection will not heal within the time-out: give up at once.
        if (n < 0) return false;
        std::function<void()> request;
        {
            std::lock_guard lock(propertiesMutex_);
            request = spaceRequest_;
        }
        if (request) request();
        auto left = lastProgress + patience - Clock::now();
        semaphore_.wait(std::max(left, Clock::duration::zero()));
        if (closingStream_.load()) return false;
    }
    return true;
}

void VncWriter::signalSpaceAvailable() {
    semaphore_.signal();
}

void VncWriter::closeStream() {
    PLATFORM_ASSERT(!queue_->isCurrent(), "VncReaderWriter: closeStream on the send queue");
    std::shared_ptr<VncStreamEncoder> encoder;
    {
        std::lock_guard lock(propertiesMutex_);
        encoder = std::move(encoder_);
        encoder_.reset();
    }
    if (encoder) encoder->close();
    closingStream_.store(true);
    semaphore_.signal();
    stream_->close();
}

std::shared_ptr<VncPacketLogger> VncWriter::log() const {
    std::lock_guard lock(propertiesMutex_);
    return log_;
}

void VncWriter::setLog(std::shared_ptr<VncPacketLogger> log) {
    std::lock_guard lock(propertiesMutex_);
    log_ = std::move(log);
}

std::shared_ptr<VncStreamEncoder> VncWriter::encoder() const {
    std::lock_guard lock(propertiesMutex_);
    return encoder_;
}

void VncWriter::setEncoder(std::shared_ptr<VncStreamEncoder> encoder) {
    std::lock_guard lock(propertiesMutex_);
    encoder_ = std::move(encoder);
}

void VncWriter::setSpaceRequestHandler(std::function<void()> handler) {
    std::lock_guard lock(propertiesMutex_);
    spaceRequest_ = std::move(handler);
}

}  // namespace velmora
