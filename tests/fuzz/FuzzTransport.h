// The transport of the fuzz sessions, without a thread: the server's bytes come from
// memory and what the client writes is dropped. The fuzzing thread raises the transport's
// events itself (opened, bytes, end) where a real transport's I/O thread would, and hands
// the client the same reader and writer a real one would. The input stream behaves as a
// socket's does: the session reads it by itself once handed over, and finds its end when
// the bytes run out.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace velmora {
class VncClient;
}  // namespace velmora

namespace fuzz {

class FuzzTransport {
  public:
    // `serverBytes` must outlive the session.
    explicit FuzzTransport(std::span<const uint8_t> serverBytes);
    ~FuzzTransport();
    FuzzTransport(const FuzzTransport&) = delete;
    FuzzTransport& operator=(const FuzzTransport&) = delete;

    // As VncClient::connectWithInputStream: the idle client connects over this transport;
    // false when it was not idle.
    bool connect(velmora::VncClient& client);
    // The connection is up: the client starts its handshake and is told of the bytes.
    void open();
    // Whether an I/O thread would now hand the stream to the reader (it wants it), and
    // doing so. A session task runs only once this is done: the session then reads by
    // itself and never waits for a delivery.
    bool wantsDelivery() const;
    void deliver();
    // The server has closed: reads past what it sent fail, and the session hears of the
    // end. Once only.
    void end();
    bool ended() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace fuzz
