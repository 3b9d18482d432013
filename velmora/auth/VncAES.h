// The small ciphers of Apple's security type and its encrypted input: MD5 and AES-128 in
// ECB mode without padding, from OpenSSL's EVP interface.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmora {

using VncAESKey = std::array<uint8_t, 16>;

std::optional<std::array<uint8_t, 16>> VncMD5(std::span<const uint8_t> data);

// `data` must be whole 16-byte blocks; nothing when it is not or the cipher fails.
std::optional<std::vector<uint8_t>> VncAES128ECBEncrypt(const VncAESKey& key,
                                                        std::span<const uint8_t> data);
std::optional<std::vector<uint8_t>> VncAES128ECBDecrypt(const VncAESKey& key,
                                                        std::span<const uint8_t> data);

}  // namespace velmora
