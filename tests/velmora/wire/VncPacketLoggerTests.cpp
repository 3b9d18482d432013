#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "velmora/wire/VncPacketLogger.h"

using namespace velmora;

namespace {

uint32_t u32(const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

class CaptureFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tevalo-capture-XXXXXX";
        fd = mkstemp(pattern);
        path = pattern;
    }
    void TearDown() override {
        close(fd);
        unlink(path.c_str());
    }
    std::vector<uint8_t> contents() {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    int fd = -1;
    std::string path;
};

}  // namespace

TEST_F(CaptureFile, StartsWithThePcapHeader) {
    VncPacketLogger logger(fd);
    logger.flush();
    auto bytes = contents();
    ASSERT_EQ(bytes.size(), 24u);
    EXPECT_EQ(u32(bytes, 0), 0xA1B2C3D4u);
    EXPECT_EQ(bytes[4] | bytes[5] << 8, 2);
    EXPECT_EQ(bytes[6] | bytes[7] << 8, 4);
    EXPECT_EQ(u32(bytes, 16), 0xFFFFFFFFu);
    EXPECT_EQ(u32(bytes, 20), 161u);
}

TEST_F(CaptureFile, ALargeSentMessageSplitsIntoRecordsWithOneTimestamp) {
    VncPacketLogger logger(fd);
    std::vector<uint8_t> message(70000, 0xAB);
    logger.logSentBytes(message);
    logger.flush();
    auto bytes = contents();
    ASSERT_EQ(bytes.size(), 24u + 20 + 65531 + 20 + 4469);
    size_t second = 24 + 20 + 65531;
    EXPECT_EQ(u32(bytes, 24 + 8), 65535u);
    EXPECT_EQ(u32(bytes, 24 + 12), 65535u);
    EXPECT_EQ(u32(bytes, 24 + 16), 0xFFFFFFFFu);
    EXPECT_EQ(u32(bytes, second + 8), 4473u);
    EXPECT_EQ(u32(bytes, 24), u32(bytes, second));
    EXPECT_EQ(u32(bytes, 24 + 4), u32(bytes, second + 4));
}

TEST_F(CaptureFile, ReceivedBytesCarryDirectionZero) {
    VncPacketLogger logger(fd);
    uint8_t received[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    logger.logReceivedBytes(received, sizeof received);
    logger.logReceivedBytes(received, 0);  // nothing
    logger.flush();
    auto bytes = contents();
    ASSERT_EQ(bytes.size(), 24u + 20 + 10);
    EXPECT_EQ(u32(bytes, 24 + 8), 14u);
    EXPECT_EQ(u32(bytes, 24 + 16), 0u);
    EXPECT_EQ(bytes[24 + 20], 1);
}

TEST(CaptureFileWithoutFile, AcceptsEverythingAndWritesNothing) {
    VncPacketLogger logger(-1);
    std::vector<uint8_t> message(100, 1);
    logger.logSentBytes(message);
    logger.logReceivedBytes(message.data(), message.size());
    logger.flush();
}
