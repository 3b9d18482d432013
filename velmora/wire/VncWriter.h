// The session's send side: every outgoing message is written on the serial send queue, so
// messages from the session, key and mouse queues never interleave. Writes go straight to
// the non-blocking stream; when it is full the send queue waits (bounded) for the
// transport to report room.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/dispatch/DispatchGroup.h"
#include "platform/dispatch/DispatchQueue.h"
#include "velmora/wire/VncStreams.h"

namespace velmora {

class VncPacketLogger;
class VncStreamEncoder;

// Create with std::make_shared: queued writes keep the writer alive.
class VncWriter : public std::enable_shared_from_this<VncWriter> {
  public:
    static constexpr double kDefaultTimeout = 10.0;

    VncWriter(std::shared_ptr<VncOutputStream> stream,
              std::shared_ptr<platform::DispatchQueue> queue);
    ~VncWriter();
    VncWriter(const VncWriter&) = delete;
    VncWriter& operator=(const VncWriter&) = delete;

    // From any queue but the send queue: writes on the send queue, waits, logs the message.
    bool writeBlocking(std::span<const uint8_t> data, double timeout = kDefaultTimeout);
    // Queues the pieces in order on the send queue and returns at once; `completion` runs on
    // the main queue afterwards and learns whether every piece went out. Not logged.
    void writeSequentialData(std::vector<std::vector<uint8_t>> pieces,
                             std::function<void(bool succeeded)> completion,
                             double timeout = kDefaultTimeout);
    // For input that must leave at once: when the send
    // queue is idle and no encoder is set, writes on the calling thread what the stream
    // takes now and queues only a rest that must wait for room; otherwise queues it all.
    // Never waits for room on the calling thread. `done` runs on the calling thread or the
    // send queue (in the send queue's turn either way) and learns whether it all went out.
    void writeNowOrQueue(std::vector<uint8_t> data, std::function<void(bool succeeded)> done,
                         double timeout = kDefaultTimeout);
    // Only on the send queue; through the encoder when one is set.
    bool writeBlockingOnCurrentThread(std::span<const uint8_t> data,
                                      double timeout = kDefaultTimeout);
    bool rawWriteBlockingOnCurrentThread(std::span<const uint8_t> data, double timeout);

    void signalSpaceAvailable();
    // Not on the send queue. Closes the encoder and the stream; waiting writers give up.
    void closeStream();
    bool isClosing() const { return closingStream_.load(); }

    const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }
    std::shared_ptr<VncPacketLogger> log() const;
    void setLog(std::shared_ptr<VncPacketLogger> log);
    std::shared_ptr<VncStreamEncoder> encoder() const;
    void setEncoder(std::shared_ptr<VncStreamEncoder> encoder);

    // For the transport: who to ask to watch for room.
    void setSpaceRequestHandler(std::function<void()> handler);

  private:
    std::shared_ptr<VncOutputStream> stream_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    platform::DispatchSemaphore semaphore_{0};
    std::atomic<bool> closingStream_{false};
    mutable std::mutex propertiesMutex_;
    std::shared_ptr<VncPacketLogger> log_;
    std::shared_ptr<VncStreamEncoder> encoder_;
    std::function<void()> spaceRequest_;
};

}  // namespace velmora
