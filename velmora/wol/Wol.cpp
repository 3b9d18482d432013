#include "velmora/wol/Wol.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/system/FileDescriptor.h"

namespace velmora {

namespace {

constexpr int kSends = 5;
constexpr int kSendTimeoutSeconds = 5;

std::mutex& senderMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

WolPacketSender& installedSender() {
    static auto* sender = new WolPacketSender;
    return *sender;
}

using Descriptor = platform::FileDescriptor;

void broadcast(const std::vector<uint8_t>& packet) {
    Descriptor fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return;
    int on = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return;
    timeval timeout{kSendTimeoutSeconds, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(kWolPort);
    destination.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    for (int i = 0; i < kSends; ++i) {
        ssize_t sent =
            ::sendto(fd.get(), packet.data(), packet.size(), 0,
                     reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
        if (sent != static_cast<ssize_t>(packet.size())) return;
    }
}

// NLMSG_OK and NLMSG_NEXT compare the kernel's unsigned message length with an int; these
// keep the rest of a datagram unsigned and never step past its end.
bool messageFits(const nlmsghdr* header, size_t remaining) {
    return remaining >= sizeof(nlmsghdr) && header->nlmsg_len >= sizeof(nlmsghdr) &&
           header->nlmsg_len <= remaining;
}

nlmsghdr* nextMessage(nlmsghdr* header, size_t& remaining) {
    size_t step = std::min<size_t>(NLMSG_ALIGN(header->nlmsg_len), remaining);
    remaining -= step;
    return reinterpret_cast<nlmsghdr*>(reinterpret_cast<uint8_t*>(header) + step);
}

// One dump of the kernel's neighbour table for `family`; calls `visit` with each entry's
// destination and 6-byte link-layer address until it answers true.
template <typename Visit>
std::optional<WolMacAddress> findNeighbour(int family, Visit visit) {
    Descriptor fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.get() < 0) return std::nullopt;
    timeval timeout{2, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    struct {
        nlmsghdr header;
        ndmsg message;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
    request.header.nlmsg_type = RTM_GETNEIGH;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.message.ndm_family = static_cast<uint8_t>(family);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &request, request.header.nlmsg_len, 0,
                 reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::nullopt;

    std::vector<uint8_t> buffer(64 * 1024);
    for (;;) {
        ssize_t received = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
        if (received <= 0) return std::nullopt;
        size_t remaining = static_cast<size_t>(received);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); messageFits(header, remaining);
             header = nextMessage(header, remaining)) {
            if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR)
                return std::nullopt;
            if (header->nlmsg_type != RTM_NEWNEIGH) continue;
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) continue;
            auto* entry = static_cast<ndmsg*>(NLMSG_DATA(header));
            if (entry->ndm_family != family) continue;
            if (entry->ndm_state & (NUD_INCOMPLETE | NUD_FAILED | NUD_NOARP)) continue;
            std::span<const uint8_t> destination, link;
            int attributesLength =
                static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
            for (auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<uint8_t*>(entry) +
                                                             NLMSG_ALIGN(sizeof(ndmsg)));
                 RTA_OK(attribute, attributesLength);
                 attribute = RTA_NEXT(attribute, attributesLength)) {
                std::span<const uint8_t> payload(static_cast<const uint8_t*>(RTA_DATA(attribute)),
                                                 RTA_PAYLOAD(attribute));
                if (attribute->rta_type == NDA_DST) destination = payload;
                if (attribute->rta_type == NDA_LLADDR) link = payload;
            }
            if (link.size() != 6 || destination.empty()) continue;
            if (visit(destination)) {
                WolMacAddress address;
                std::memcpy(address.data(), link.data(), 6);
                return address;
            }
        }
    }
}

}  // namespace

std::vector<uint8_t> WolMagicPacket(std::span<const uint8_t> macAddress) {
    if (macAddress.size() != 6) return {};
    std::vector<uint8_t> packet(6, 0xFF);
    packet.reserve(kWolMagicPacketSize);
    for (int i = 0; i < 16; ++i) packet.insert(packet.end(), macAddress.begin(), macAddress.end());
    return packet;
}

void WolSendWakeOnLan(std::span<const uint8_t> macAddress) {
    auto packet = WolMagicPacket(macAddress);
    if (packet.empty()) return;
    WolPacketSender sender;
    {
        std::lock_guard lock(senderMutex());
        sender = installedSender();
    }
    if (!sender) {
        broadcast(packet);
        return;
    }
    for (int i = 0; i < kSends; ++i)
        if (!sender(packet)) return;
}

void WolSetPacketSender(WolPacketSender sender) {
    std::lock_guard lock(senderMutex());
    installedSender() = std::move(sender);
}

std::optional<WolMacAddress> WolGetMacFromExistingSocket(int socketFd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(socketFd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return std::nullopt;
    return WolGetMacAddressFromCache(reinterpret_cast<const sockaddr*>(&peer), length);
}

std::optional<WolMacAddress> WolGetMacAddressFromCache(const sockaddr* address, socklen_t length) {
    if (!address) return std::nullopt;
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in))
        return WolGetMacAddressFromArpCacheForIPv4(
            reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        // A dual-stack socket names an IPv4 peer as ::ffff:a.b.c.d.
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            in_addr v4;
            std::memcpy(&v4, v6.s6_addr + 12, 4);
            return WolGetMacAddressFromArpCacheForIPv4(v4);
        }
        return WolGetMacAddressFromCacheForIPv6(v6);
    }
    return std::nullopt;
}

std::optional<WolMacAddress> WolGetMacAddressFromArpCacheForIPv4(in_addr address) {
    return findNeighbour(AF_INET, [&](std::span<const uint8_t> destination) {
        return destination.size() == 4 && std::memcmp(destination.data(), &address, 4) == 0;
    });
}

std::optional<WolMacAddress> WolGetMacAddressFromCacheForIPv6(const in6_addr& address) {
    return findNeighbour(AF_INET6, [&](std::span<const uint8_t> destination) {
        return destination.size() == 16 &&
               std::memcmp(destination.data() + 8, address.s6_addr + 8, 8) == 0;
    });
}

}  // namespace velmora
