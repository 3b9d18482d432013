// Runs inside a private network namespace (see the CMake registration): the packets really
// go to 255.255.255.255, and neighbour entries are made up on a veth pair of that namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "velmora/wol/Wol.h"

using namespace velmora;

namespace {

bool inPrivateNetwork() {
    // The wrapper leaves only loopback; on any other network nothing may be broadcast.
    struct if_nameindex* names = if_nameindex();
    bool onlyLoopback = true;
    for (struct if_nameindex* n = names; n && n->if_index != 0; ++n)
        if (std::string(n->if_name) != "lo" && std::string(n->if_name).rfind("tvw", 0) != 0)
            onlyLoopback = false;
    if_freenameindex(names);
    return onlyLoopback;
}

class WolInNamespace : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(inPrivateNetwork())
            << "must run inside `unshare -n` with loopback only; refusing to broadcast";
    }
};

int udpListener() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kWolPort);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

std::vector<std::vector<uint8_t>> drain(int fd, int waitMs) {
    std::vector<std::vector<uint8_t>> packets;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, waitMs) == 1) {
        std::vector<uint8_t> packet(2048);
        ssize_t n = recv(fd, packet.data(), packet.size(), 0);
        if (n < 0) break;
        packet.resize(static_cast<size_t>(n));
        packets.push_back(std::move(packet));
    }
    return packets;
}

void run(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace

TEST_F(WolInNamespace, FiveMagicPacketsReachPortNine) {
    int fd = udpListener();
    const std::vector<uint8_t> mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    WolSendWakeOnLan(mac);
    auto packets = drain(fd, 300);
    ASSERT_EQ(packets.size(), 5u);
    for (const auto& packet : packets) EXPECT_EQ(packet, WolMagicPacket(mac));
    close(fd);
}

TEST_F(WolInNamespace, AddressesOfFiveOrSevenBytesSendNothing) {
    int fd = udpListener();
    WolSendWakeOnLan(std::vector<uint8_t>{1, 2, 3, 4, 5});
    WolSendWakeOnLan(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7});
    EXPECT_TRUE(drain(fd, 300).empty());
    close(fd);
}

TEST_F(WolInNamespace, NeighbourEntriesGiveTheHardwareAddress) {
    run("ip link add tvwA type veth peer name tvwB && ip link set tvwA up && "
        "ip link set tvwB up && ip addr add 192.0.2.1/24 dev tvwA && "
        "ip neigh replace 192.0.2.9 lladdr 02:11:22:33:44:55 dev tvwA nud permanent && "
        "ip -6 neigh replace 2001:db8::a:9 lladdr 02:11:22:33:44:66 dev tvwA nud permanent");

    in_addr v4{};
    inet_pton(AF_INET, "192.0.2.9", &v4);
    auto found = WolGetMacAddressFromArpCacheForIPv4(v4);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (WolMacAddress{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    inet_pton(AF_INET, "192.0.2.10", &v4);
    EXPECT_FALSE(WolGetMacAddressFromArpCacheForIPv4(v4)) << "no entry, nothing asked";

    // IPv6 entries match on the interface identifier alone.
    in6_addr v6{};
    inet_pton(AF_INET6, "fe80::a:9", &v6);
    found = WolGetMacAddressFromCacheForIPv6(v6);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (WolMacAddress{0x02, 0x11, 0x22, 0x33, 0x44, 0x66}));

    // The socket-address form, IPv4 written as a mapped IPv6 address too.
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:192.0.2.9", &mapped.sin6_addr);
    found = WolGetMacAddressFromCache(reinterpret_cast<sockaddr*>(&mapped), sizeof mapped);
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)[5], 0x55);
    run("ip link del tvwA");
}
