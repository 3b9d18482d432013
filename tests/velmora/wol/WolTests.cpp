/*
 * Checks the wake-on-LAN code: the bytes of the magic packet, how often it is sent and for which
 * addresses, and the lookup of a connected peer's hardware address. The send tests put a recorder
 * in place of the packet sender, so the packets end up in memory, and the recorder also decides
 * whether a send is reported as done. The lookup test makes a real TCP connection, but only over
 * loopback.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "velmora/wol/Wol.h"

using namespace velmora;

namespace {

// Records instead of broadcasting: these tests run on the host's network.
struct RecordingSender {
    std::vector<std::vector<uint8_t>> packets;
    // Read at each send, so a test can set it after construction; a packet is recorded even when
    // its send is reported as failed.
    bool fail = false;
    RecordingSender() {
        WolSetPacketSender([this](std::span<const uint8_t> packet) {
            packets.emplace_back(packet.begin(), packet.end());
            return !fail;
        });
    }
    // The installed lambda holds `this`, so it has to be replaced before the recorder goes.
    ~RecordingSender() { WolSetPacketSender({}); }
};

}  // namespace

TEST(Wol, TheMagicPacketIsSixFFsAndSixteenCopiesOfTheAddress) {
    const std::vector<uint8_t> mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    auto packet = WolMagicPacket(mac);
    ASSERT_EQ(packet.size(), kWolMagicPacketSize);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(packet[i], 0xFF);
    // Copy 0 is bytes 6 to 11 and copy 15 is bytes 96 to 101.
    for (int copy = 0; copy < 16; ++copy)
        EXPECT_EQ(
            std::vector<uint8_t>(packet.begin() + 6 + copy * 6, packet.begin() + 12 + copy * 6),
            mac);
}

TEST(Wol, SendsFiveTimesAndOnlyForSixByteAddresses) {
    RecordingSender sender;
    WolSendWakeOnLan(std::vector<uint8_t>{1, 2, 3, 4, 5});
    WolSendWakeOnLan(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7});
    WolSendWakeOnLan({});
    EXPECT_TRUE(sender.packets.empty());

    WolSendWakeOnLan(std::vector<uint8_t>{1, 2, 3, 4, 5, 6});
    ASSERT_EQ(sender.packets.size(), 5u);
    for (const auto& packet : sender.packets) EXPECT_EQ(packet.size(), kWolMagicPacketSize);
}

TEST(Wol, AFailedSendEndsTheRepetition) {
    RecordingSender sender;
    sender.fail = true;
    WolSendWakeOnLan(std::vector<uint8_t>{1, 2, 3, 4, 5, 6});
    // The refused packet was recorded too, so one entry means one attempt and no repeat.
    EXPECT_EQ(sender.packets.size(), 1u);
}

TEST(Wol, ALoopbackPeerHasNoHardwareAddress) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the system picks a free one; getsockname below reads it back
    // for the connect.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_FALSE(WolGetMacFromExistingSocket(client));
    EXPECT_FALSE(WolGetMacFromExistingSocket(-1)) << "no peer address";
    close(client);
    close(listener);
}
