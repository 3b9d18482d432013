// The per-type security exchanges that run after the security type has been written. Each
// returns a status of the session's error table: 0, 1 (could not read), 2 (could not write)
// or 10 (cipher failure).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora {

class VncReader;
class VncWriter;

namespace detail {
constexpr std::array<uint8_t, 256> reverseBitsTable() {
    std::array<uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        int reversed = 0;
        for (int bit = 0; bit < 8; ++bit)
            if (i & (1 << bit)) reversed |= 0x80 >> bit;
        table[i] = static_cast<uint8_t>(reversed);
    }
    return table;
}
}  // namespace detail

// Entry i is i with its eight bits in reverse order: VNC authentication feeds DES its key
// bytes with the bit order flipped.
inline constexpr std::array<uint8_t, 256> REVERSE_BITS_TABLE = detail::reverseBitsTable();

// The DES key of a VNC password: its ISO Latin-1 bytes (the UTF-8 bytes when it holds a
// character outside Latin-1, as a UTF-8 terminal stores it), cut to 8 and zero-padded, each
// byte bit-reversed.
std::array<uint8_t, 8> VncAuthenticationPasswordKey(std::string_view password);

// The 16-byte answer to a challenge: DES-ECB of its two blocks under the password's key.
// Nothing when the cipher is unavailable or fails.
std::optional<std::array<uint8_t, 16>> VncAuthenticationChallengeResponse(
    const std::array<uint8_t, 16>& challenge, std::string_view password);

// VNC password authentication (type 2): reads the challenge, writes the response.
int VncAuthenticationPerformVncPassword(VncReader& reader, VncWriter& writer,
                                        std::string_view password);

}  // namespace velmora
