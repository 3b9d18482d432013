// The per-type security exchanges that run after the security type has been written. Each
// returns a status of the session's error table: 0, 1 (could not read), 2 (could not write),
// 9 (credentials that cannot be sent) or 10 (cipher failure).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "velmora/auth/VncAES.h"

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

// Apple Diffie-Hellman (types 30 and 32) ------------------------------------------------------
// The server sends u16 generator, u16 key length K, the K-byte prime and its K-byte public
// key; the client answers with its credentials, AES-encrypted under the MD5 of the shared
// secret, and its public key. Both keys and the secret are K bytes, left-padded with zeros,
// as the server computes them: hashing the secret without its leading zero bytes would
// fail the login whenever the secret happens to start with one.

inline constexpr size_t kVncAppleDHCredentialsLength = 128;
inline constexpr size_t kVncAppleDHCredentialFieldLength = 64;

// Whether a user name or password goes into its 64-byte field whole: with its terminating
// NUL, and holding no NUL of its own.
bool VncAuthenticationAppleDHCredentialFits(std::string_view credential);

struct VncAppleDHResponse {
    std::array<uint8_t, kVncAppleDHCredentialsLength> encryptedCredentials{};
    // K bytes.
    std::vector<uint8_t> clientPublicKey;
    // The session key: MD5 of the K-byte shared secret.
    VncAESKey key{};
};

// The answer to the server's parameters: 0, 9 (a credential does not fit) or 10 (unusable
// parameters, no random bytes, or a cipher failure). `privateKey` fixes the client's
// private key (tests); empty makes a fresh one.
int VncAuthenticationAppleDHRespond(uint16_t generator, std::span<const uint8_t> prime,
                                    std::span<const uint8_t> serverPublicKey,
                                    std::string_view username, std::string_view password,
                                    VncAppleDHResponse& response,
                                    std::span<const uint8_t> privateKey = {});

// The whole exchange over the session: reads the parameters, writes the answer and leaves
// the session key in `key`. 0, 1, 2, 9 or 10.
int VncAuthenticationPerformAppleDH(VncReader& reader, VncWriter& writer, std::string_view username,
                                    std::string_view password, VncAESKey& key,
                                    std::span<const uint8_t> privateKey = {});

}  // namespace velmora
