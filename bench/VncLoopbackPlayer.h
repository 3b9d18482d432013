// A blind server on 127.0.0.1: it accepts one connection, writes a recording to it as fast
// as the client reads, drops whatever the client sends, then closes its side and waits for
// the client to hang up. The fair way to give two clients the same bytes.
#pragma once

#include <cstdint>
#include <span>
#include <thread>

namespace velmora::bench {

class VncLoopbackPlayer {
  public:
    // Listens on a free port at once; plays from a thread of its own.
    explicit VncLoopbackPlayer(std::span<const uint8_t> recording);
    ~VncLoopbackPlayer();
    VncLoopbackPlayer(const VncLoopbackPlayer&) = delete;
    VncLoopbackPlayer& operator=(const VncLoopbackPlayer&) = delete;

    uint16_t port() const { return port_; }
    // Waits until the client has hung up (or the player gave up).
    void join();

  private:
    void play();

    std::span<const uint8_t> recording_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace velmora::bench
