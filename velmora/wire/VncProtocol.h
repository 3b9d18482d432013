// RFB message types as the client and the server send them, and the big-endian byte
// builder and readers every message of the session is made and parsed with.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace velmora {

enum VncServerMessage : uint8_t {
    kVncServerMessageFramebufferUpdate = 0,
    kVncServerMessageSetColourMapEntries = 1,
    kVncServerMessageBell = 2,
    kVncServerMessageServerCutText = 3,
    kVncServerMessageAppleKeepalive = 20,
    kVncServerMessageAppleFileUploadRequest = 30,
    kVncServerMessageApplePasteboard = 31,
    kVncServerMessageAppleDragoutInfoResponse = 32,
    kVncServerMessageAppleFileTransfer = 34,
};

enum VncClientMessage : uint8_t {
    kVncClientMessageSetPixelFormat = 0,
    kVncClientMessageSetEncodings = 2,
    kVncClientMessageFramebufferUpdateRequest = 3,
    kVncClientMessageKeyEvent = 4,
    kVncClientMessagePointerEvent = 5,
    kVncClientMessageAppleServerScaling = 8,
    kVncClientMessageAppleAutoUpdate = 9,
    kVncClientMessageAppleRequestPasteboard = 11,
    kVncClientMessageAppleSelectDisplay = 13,
    kVncClientMessageAppleAutomaticPasteboard = 21,
    kVncClientMessageApplePasteboard = 31,
    kVncClientMessageAppleClientVersion = 33,
};

// Builds one outgoing message; integers go out big-endian.
class VncMessageBuilder {
  public:
    VncMessageBuilder& u8(uint8_t v) {
        bytes_.push_back(v);
        return *this;
    }
    VncMessageBuilder& u16(uint16_t v) { return u8(uint8_t(v >> 8)).u8(uint8_t(v)); }
    VncMessageBuilder& u32(uint32_t v) { return u16(uint16_t(v >> 16)).u16(uint16_t(v)); }
    VncMessageBuilder& s32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    VncMessageBuilder& u64(uint64_t v) { return u32(uint32_t(v >> 32)).u32(uint32_t(v)); }
    VncMessageBuilder& f64(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return u64(bits);
    }
    VncMessageBuilder& zeros(size_t n) {
        bytes_.insert(bytes_.end(), n, 0);
        return *this;
    }
    VncMessageBuilder& bytes(std::span<const uint8_t> data) {
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return *this;
    }
    VncMessageBuilder& text(std::string_view s) {
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        return *this;
    }
    const std::vector<uint8_t>& data() const { return bytes_; }
    std::vector<uint8_t> take() { return std::move(bytes_); }

  private:
    std::vector<uint8_t> bytes_;
};

inline uint16_t vncReadU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t vncReadU32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t vncReadU64(const uint8_t* p) {
    return uint64_t(vncReadU32(p)) << 32 | vncReadU32(p + 4);
}

}  // namespace velmora
