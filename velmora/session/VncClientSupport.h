// Small helpers that the files of VncClient's implementation share.
#pragma once

#include <cstdint>
#include <string>

#include "platform/values/Value.h"
#include "velmora/session/VncTypes.h"

namespace velmora {

// A variant that speaks Apple's extensions.
inline bool isAppleVariant(int32_t variant) {
    return variant == kVncProtocolAppleExtras || variant == kVncProtocolAppleSessionSelection;
}

// A session that takes updates and input.
inline bool isConnected(uint64_t state) {
    return state == kVncStateConnected || state == kVncStateReserved;
}

// The text of a credentials entry; empty when it is missing.
inline std::string credential(const platform::Dictionary& credentials, const char* key) {
    auto entry = credentials.find(key);
    return entry == credentials.end() ? std::string() : entry->second.stringValue();
}

}  // namespace velmora
