#include "app/Shell/TVOInterfaceMACAddress.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>

namespace {

struct Interface {
    std::string name;
    TVOMACAddress address;
};

// Interfaces with a six-byte hardware address that is not all zero, by index.
std::map<unsigned, Interface> hardwareInterfaces() {
    std::map<unsigned, Interface> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return found;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) continue;
        if (entry->ifa_flags & IFF_LOOPBACK) continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        if (link->sll_halen != 6) continue;
        TVOMACAddress address{};
        std::copy_n(link->sll_addr, 6, address.begin());
        if (std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0; })) continue;
        found[static_cast<unsigned>(link->sll_ifindex)] = {entry->ifa_name, address};
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace

std::optional<TVOMACAddress> interfaceMACAddress(const std::optional<std::string>& name) {
    const std::string wanted = name.value_or("en0");
    const std::map<unsigned, Interface> interfaces = hardwareInterfaces();
    if (wanted == "en0" || wanted == "en1") {
        const size_t position = wanted == "en0" ? 0 : 1;
        if (interfaces.size() <= position) return std::nullopt;
        return std::next(interfaces.begin(), static_cast<long>(position))->second.address;
    }
    for (const auto& [index, interface] : interfaces)
        if (interface.name == wanted) return interface.address;
    return std::nullopt;
}
