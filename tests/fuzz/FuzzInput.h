// The harnesses' view of one fuzz input: a few option bytes at the front, the rest as the
// server's bytes. A short input reads as zeros, so every input is usable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fuzz {

class FuzzInput {
  public:
    FuzzInput(const uint8_t* data, size_t size) : bytes_(data, size) {}

    uint8_t u8() {
        if (at_ >= bytes_.size()) return 0;
        return bytes_[at_++];
    }
    uint16_t u16() {
        uint16_t high = u8();
        return static_cast<uint16_t>(high << 8 | u8());
    }
    uint32_t u32() {
        uint32_t high = u16();
        return high << 16 | u16();
    }
    // What the option bytes left.
    std::span<const uint8_t> rest() const { return bytes_.subspan(std::min(at_, bytes_.size())); }

  private:
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
};

// Big-endian builders for the bytes a harness puts before the fuzzer's own.
inline void putU8(std::vector<uint8_t>& out, uint8_t v) {
    out.push_back(v);
}
inline void putU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
inline void putU32(std::vector<uint8_t>& out, uint32_t v) {
    putU16(out, uint16_t(v >> 16));
    putU16(out, uint16_t(v));
}
inline void putBytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace fuzz
