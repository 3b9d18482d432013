// Records the bytes of a session in a pcap capture file (link type 161), each record with a
// direction word in front: 0xFFFFFFFF for bytes sent, 0 for bytes received. The callers
// never wait for the file: records are queued and written in order on "VncPacketLogger".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"

namespace velmora {

class VncPacketLogger {
  public:
    static constexpr uint32_t kLinkType = 161;
    static constexpr uint32_t kMaxPiece = 65531;  // + the direction word = 65,535

    // `fd` is duplicated and owned by the logger; -1 records nothing.
    explicit VncPacketLogger(int fd);
    ~VncPacketLogger();
    VncPacketLogger(const VncPacketLogger&) = delete;
    VncPacketLogger& operator=(const VncPacketLogger&) = delete;

    void logSentBytes(std::span<const uint8_t> data);
    void logReceivedBytes(const uint8_t* bytes, uint64_t length);
    // Waits until everything queued so far is in the file.
    void flush();
    // Whether there is a file: the rest of the time logging is a call that returns at once,
    // which readers of many pieces skip.
    bool recording() const;

  private:
    void log(const uint8_t* bytes, uint64_t length, uint32_t direction);
    struct File;
    std::shared_ptr<File> file_;
    std::shared_ptr<platform::DispatchQueue> queue_;
};

}  // namespace velmora
