#include "velmora/clipboard/VncPasteboardData.h"

#include <algorithm>

namespace velmora {

VncPasteboardData::VncPasteboardData(std::vector<uint8_t> bytes) {
    auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    bytes_ = std::span<const uint8_t>(owned->data(), owned->size());
    owner_ = std::move(owned);
}

VncPasteboardData::VncPasteboardData(std::string_view text)
    : VncPasteboardData(std::vector<uint8_t>(text.begin(), text.end())) {}

VncPasteboardData VncPasteboardData::subdata(uint64_t offset, uint64_t length) const {
    if (offset >= bytes_.size()) return {};
    length = std::min<uint64_t>(length, bytes_.size() - offset);
    if (length == 0) return {};
    return VncPasteboardData(owner_, bytes_.subspan(size_t(offset), size_t(length)));
}

bool operator==(const VncPasteboardData& a, const VncPasteboardData& b) {
    return std::equal(a.bytes_.begin(), a.bytes_.end(), b.bytes_.begin(), b.bytes_.end());
}

}  // namespace velmora
