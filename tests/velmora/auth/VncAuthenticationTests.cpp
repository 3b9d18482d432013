#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/dispatch/DispatchQueue.h"
#include "velmora/auth/VncAuthentication.h"
#include "velmora/wire/VncReader.h"
#include "velmora/wire/VncTransport.h"
#include "velmora/wire/VncWriter.h"

using namespace velmora;

namespace {

std::array<uint8_t, 16> bytes16(const char* text) {
    std::array<uint8_t, 16> out{};
    std::memcpy(out.data(), text, 16);
    return out;
}

std::string hex(const uint8_t* data, size_t n) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", data[i]);
        out += two;
    }
    return out;
}

}  // namespace

TEST(VncAuthentication, TheTableReversesBits) {
    EXPECT_EQ(REVERSE_BITS_TABLE[1], 0x80);
    EXPECT_EQ(REVERSE_BITS_TABLE[2], 0x40);
    EXPECT_EQ(REVERSE_BITS_TABLE[3], 0xC0);
    EXPECT_EQ(REVERSE_BITS_TABLE[0xE9], 0x97);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(REVERSE_BITS_TABLE[REVERSE_BITS_TABLE[i]], i);
}

TEST(VncAuthentication, PasswordKeys) {
    struct Case {
        const char* password;
        std::array<uint8_t, 8> key;
    } cases[] = {
        {"abc", {0x86, 0x46, 0xC6, 0, 0, 0, 0, 0}},
        {"", {0, 0, 0, 0, 0, 0, 0, 0}},
        // Cut to eight characters.
        {"abcdefghij", {0x86, 0x46, 0xC6, 0x26, 0xA6, 0x66, 0xE6, 0x16}},
        // é is one Latin-1 byte, 0xE9.
        {"\xC3\xA9", {0x97, 0, 0, 0, 0, 0, 0, 0}},
        // € has no Latin-1 byte: its UTF-8 bytes E2 82 AC are used.
        {"\xE2\x82\xAC", {0x47, 0x41, 0x35, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VncAuthenticationPasswordKey(c.password), c.key) << c.password;
}

TEST(VncAuthentication, ChallengeResponsesMatchDesEcbOfTheReversedKey) {
    // Expected values computed with `openssl enc -des-ecb -nopad -K <reversed key>`.
    auto response = VncAuthenticationChallengeResponse(bytes16("0123456789abcdef"), "abc");
    ASSERT_TRUE(response);
    EXPECT_EQ(hex(response->data(), 16), "c26d0c7e75fc43b1f9ee37f56318cd39");

    std::array<uint8_t, 16> counting{};
    for (int i = 0; i < 16; ++i) counting[i] = static_cast<uint8_t>(i);
    response = VncAuthenticationChallengeResponse(counting, "secret12");
    ASSERT_TRUE(response);
    EXPECT_EQ(hex(response->data(), 16), "adcd997f8e16fee575e973f93c2b62b4");
}

TEST(VncAuthentication, TheExchangeAnswersTheChallengeAndReportsAShortOne) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto transport = VncTransport::forDescriptors(fds[0], fds[0]);
    auto reader = std::make_shared<VncReader>(transport->inputStream());
    auto writer = std::make_shared<VncWriter>(
        transport->outputStream(),
        platform::DispatchQueue::serial("com.brevant.vncSendStreamQueue"));
    transport->start(reader, writer, {});

    ASSERT_EQ(write(fds[1], "0123456789abcdef", 16), 16);
    EXPECT_EQ(VncAuthenticationPerformVncPassword(*reader, *writer, "abc"), 0);
    uint8_t answer[16];
    ASSERT_EQ(read(fds[1], answer, 16), 16);
    EXPECT_EQ(hex(answer, 16), "c26d0c7e75fc43b1f9ee37f56318cd39");

    ASSERT_EQ(write(fds[1], "only ten b", 10), 10);
    close(fds[1]);
    EXPECT_EQ(VncAuthenticationPerformVncPassword(*reader, *writer, "abc"), 1);
    transport->close();
}
