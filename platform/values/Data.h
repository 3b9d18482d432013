// Stands in for NSData: a plain, copyable vector of bytes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace platform {

using Data = std::vector<uint8_t>;

inline Data dataFromString(std::string_view text) {
    return Data(text.begin(), text.end());
}

}  // namespace platform
