// The bytes of one pasteboard representation. Received data points into the mapped spill
// file of its pasteboard and keeps that file alive; data made here owns its bytes. Copies
// share the bytes; nothing is copied until someone asks for a vector.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace velmora {

class VncPasteboardData {
  public:
    VncPasteboardData() = default;
    explicit VncPasteboardData(std::vector<uint8_t> bytes);
    explicit VncPasteboardData(std::string_view text);
    // `bytes` stay valid while `owner` lives.
    VncPasteboardData(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes)
        : owner_(std::move(owner)), bytes_(bytes) {}

    std::span<const uint8_t> bytes() const { return bytes_; }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::vector<uint8_t> copy() const { return {bytes_.begin(), bytes_.end()}; }
    // Bytes [offset, offset + length) sharing this data's owner; cut to the bytes present.
    VncPasteboardData subdata(uint64_t offset, uint64_t length) const;

    friend bool operator==(const VncPasteboardData& a, const VncPasteboardData& b);

  private:
    std::shared_ptr<const void> owner_;
    std::span<const uint8_t> bytes_;
};

}  // namespace velmora
