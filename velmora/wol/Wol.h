// Wake-on-LAN: the magic packet sent before a direct connection, and the look-up of a
// connected peer's hardware address in the kernel's neighbour tables (only entries the
// kernel already holds; nothing is sent to the network).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace velmora {

using WolMacAddress = std::array<uint8_t, 6>;

inline constexpr size_t kWolMagicPacketSize = 102;
inline constexpr uint16_t kWolPort = 9;

// 6 × 0xFF, then the address 16 times; empty unless the address has exactly 6 bytes.
std::vector<uint8_t> WolMagicPacket(std::span<const uint8_t> macAddress);

// Broadcasts the magic packet five times to 255.255.255.255, UDP port 9, stopping at the
// first failed send. An address that is not 6 bytes long sends nothing. Blocks the caller.
void WolSendWakeOnLan(std::span<const uint8_t> macAddress);

// Replaces the broadcast (one call per packet; answer whether it was sent) so that tests
// outside a private network never broadcast. An empty function restores the socket.
using WolPacketSender = std::function<bool(std::span<const uint8_t> packet)>;
void WolSetPacketSender(WolPacketSender sender);

// The hardware address of the peer of a connected socket, from the neighbour tables.
std::optional<WolMacAddress> WolGetMacFromExistingSocket(int socketFd);
std::optional<WolMacAddress> WolGetMacAddressFromCache(const sockaddr* address, socklen_t length);
std::optional<WolMacAddress> WolGetMacAddressFromArpCacheForIPv4(in_addr address);
// Matched on the interface identifier (the last 8 bytes) alone.
std::optional<WolMacAddress> WolGetMacAddressFromCacheForIPv6(const in6_addr& address);

}  // namespace velmora
