// Moves a session's bytes between its streams and the network, in place of a run loop:
// one I/O thread per session resolves and connects (never blocking the caller), then polls
// the socket and a wake-up descriptor, feeds the reader, tells the writer when there is
// room, and reports the connection's opening, end and errors.
//
// A session runs either over a TCP connection it makes itself, or over descriptors it is
// given (one socketpair end from an SSH tunnel, or a file of recorded server bytes whose
// replies go nowhere).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "velmora/wire/VncStreams.h"

namespace velmora {

class VncReader;
class VncWriter;

// Events of a transport, on its I/O thread, in order. Held weakly. None starts once close()
// has been called, but one already running may end after close() returns: listeners keep
// their own state and take no lock in these calls that they hold while calling close().
class VncTransportListener {
  public:
    virtual ~VncTransportListener() = default;
    // The connection is up; `socketFd` is its socket (-1 when the input is not a socket).
    virtual void transportOpened(int socketFd) { (void)socketFd; }
    // The reader has pulled newly arrived bytes.
    virtual void transportHasBytes() {}
    // The peer closed its side.
    virtual void transportEnded() {}
    // Resolution, connection or a read failed; `reason` is the system's text.
    virtual void transportFailed(int error, const std::string& reason) {
        (void)error;
        (void)reason;
    }
};

class VncTransport : public std::enable_shared_from_this<VncTransport> {
  public:
    static std::shared_ptr<VncTransport> forHost(std::string host, uint16_t port);
    // Takes ownership of the descriptors; `outputFd` may equal `inputFd`, or be -1 to drop
    // everything written.
    static std::shared_ptr<VncTransport> forDescriptors(int inputFd, int outputFd);
    ~VncTransport();

    std::shared_ptr<VncInputStream> inputStream() const;
    std::shared_ptr<VncOutputStream> outputStream() const;

    // Starts the I/O thread.
    void start(std::shared_ptr<VncReader> reader, std::shared_ptr<VncWriter> writer,
               std::weak_ptr<VncTransportListener> listener);
    // Stops the I/O thread and ends the connection (the peer sees it closed even while the
    // transport lives on); idempotent, callable from any thread including the I/O thread's
    // own listener calls. From then on the streams read the end and fail to write.
    void close();

    struct Endpoint;

  private:
    VncTransport() = default;
    void run();
    void runUntilClosed();
    bool connect(const std::shared_ptr<VncTransportListener>& listener);
    void wake();

    std::string host_;
    uint16_t port_ = 0;
    bool connectsToHost_ = false;
    std::shared_ptr<Endpoint> input_;
    std::shared_ptr<Endpoint> output_;
    std::shared_ptr<VncInputStream> inputStream_;
    std::shared_ptr<VncOutputStream> outputStream_;
    std::shared_ptr<VncReader> reader_;
    std::shared_ptr<VncWriter> writer_;
    std::weak_ptr<VncTransportListener> listener_;
    int wakeFd_ = -1;
    std::atomic<bool> closing_{false};
    std::atomic<bool> spaceWanted_{false};
};

}  // namespace velmora
