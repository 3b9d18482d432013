// The fake server's own contract, checked with a bare socket as the client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/ScriptedServer.h"

using namespace testsupport;

namespace {

// EXPECT_EQ is used because ASSERT_EQ needs a function returning void. A failed connect is
// reported and the caller still gets the descriptor, which it has to close.
int connectTo(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// A short write fails too. ASSERT_EQ leaves only this helper, so the calling test goes on.
void send(int fd, const Bytes& bytes) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
}

}  // namespace

TEST(ScriptedServer, AMismatchNamesTheStepAndTheOffset) {
    ScriptedServer server;
    // Steps count from 0. The version fills offsets 0 to 11 and 0x10 matches at 12; mask 0xF0 then
    // compares only the high half of byte 13, where 0xE5 gives 0xE0 and not 0xF0.
    server.expectBytes(text("RFB 003.008\n")).expectBytes({0x10, 0xF0}, {0xFF, 0xF0});
    server.start();
    int fd = connectTo(server.port());
    send(fd, text("RFB 003.008\n"));
    send(fd, {0x10, 0xE5});
    ASSERT_TRUE(server.waitFinished());
    EXPECT_EQ(server.failure(), "step 1 (expectBytes): at offset 13: expected 0xf0, got 0xe5");
    close(fd);
}

TEST(ScriptedServer, MessagesAreMeasuredFromTheirOwnFields) {
    ScriptedServer server;
    Bytes encodings = cat({{2, 0}, be16(2), be32(0), be32(uint32_t(-223))});
    Bytes version = cat({{33, 0}, be16(62), zeros(62)});
    Bytes pasteboard = cat({{31, 0, 0, 0}, be32(0), be32(9), be32(3), text("abc")});
    std::vector<Bytes> seen;
    // Called while the script runs on the server's thread, so the test reads seen only after
    // waitFinished().
    auto keep = [&seen](const Bytes& m) {
        seen.push_back(m);
        return std::string();
    };
    server.expectMessage(2, keep).expectMessage(33, keep).expectMessage(31, keep);
    server.expectMessage(3);
    server.start();
    int fd = connectTo(server.port());
    // One write carries 12 + 66 + 19 = 97 bytes, so the server must find each message's end from
    // its fields. The next type byte is thus at offset 97.
    send(fd, cat({encodings, version, pasteboard}));
    send(fd, {4, 1, 0, 0, 0, 0, 0, 1});  // a KeyEvent where an update request was expected
    ASSERT_TRUE(server.waitFinished());
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], encodings);
    EXPECT_EQ(seen[1], version);
    EXPECT_EQ(seen[2], pasteboard);
    EXPECT_EQ(server.failure(),
              "step 3 (expectMessage 3): at offset 97: expected message 3, got 4");
    close(fd);
}

TEST(ScriptedServer, RecordsEverythingAndSeesTheClientLeave) {
    ScriptedServer server;
    // The client gets 2, 2 and 1 bytes. Of its answer, expectLength takes abc and leaves def for
    // expectClosed to record.
    server.trickle(text("hello"), 2, 5ms).expectLength(3, {}).expectClosed(5s);
    server.start();
    int fd = connectTo(server.port());
    char got[6] = {};
    ASSERT_EQ(recv(fd, got, 5, MSG_WAITALL), 5);
    EXPECT_STREQ(got, "hello");
    send(fd, text("abcdef"));
    // Ends the client's stream, which expectClosed waits for, while the descriptor stays open.
    shutdown(fd, SHUT_WR);
    ASSERT_TRUE(server.waitFinished());
    EXPECT_EQ(server.failure(), "");
    EXPECT_EQ(server.received(), text("abcdef"));
    close(fd);
}
