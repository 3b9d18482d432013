// The fake server's TLS and Apple Diffie-Hellman sides checked against an independent
// client: libvncclient (tests/support/lvcclient) logs in through them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "tests/support/FakeAppleDh.h"
#include "tests/support/FakeTls.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ScriptedServer.h"

using namespace testsupport;

namespace {

// Runs lvcclient against `server`; answers its output lines, or why it failed.
std::vector<std::string> runLibVncClient(ScriptedServer& server, std::vector<std::string> args,
                                         std::string password, int& exitCode) {
    args.insert(args.begin(), {TEVALO_LVCCLIENT_PATH, std::to_string(server.port())});
    PeerProcess client(args, {{"LVC_PASSWORD", password}});
    int status = client.waitExit(30s);
    client.waitForOutputEnd(5s);
    exitCode = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return client.lines();
}

void initAndWait(ScriptedServer& s) {
    s.expectLength(1, {}).serverInit(320, 200, "fake desk").expectClosed(20s);
}

}  // namespace

TEST(FakeServerCrossCheck, LibVncClientLogsInThroughTheTlsSide) {
    ScriptedServer server;
    auto report = std::make_shared<TlsServerReport>();
    server.version("RFB 003.008\n").expectVersion("RFB 003.008\n").securityTypes({18});
    server.expectBytes({18});
    startTls(server, TlsServerVariant::Anonymous, report).securityTypes({1}).expectBytes({1});
    server.securityResult(0);
    initAndWait(server);
    server.start();
    int exitCode = -1;
    auto lines = runLibVncClient(server, {}, "", exitCode);
    EXPECT_EQ(exitCode, 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "connected fake desk");
    ASSERT_TRUE(server.waitFinished());
    EXPECT_EQ(server.failure(), "");
    EXPECT_EQ(report->protocol(), "TLSv1.2");
}

TEST(FakeServerCrossCheck, LibVncClientLogsInThroughTheAppleDiffieHellmanSide) {
    // libvncclient pads the secret to K as the server does, so any keys do; a few rounds
    // make a secret with a leading zero byte likelier without relying on it.
    for (size_t keyLength : {128, 256, 128, 128}) {
        ScriptedServer server;
        auto exchange = std::make_shared<AppleDhExchange>();
        server.version("RFB 003.889\n").expectVersion("RFB 003.008\n").securityTypes({30});
        server.expectBytes({30});
        appleDh(server, {2, appleDhPrime(keyLength), {}}, exchange);
        appleDhResult(server, exchange, "alice", "pass word", true);
        initAndWait(server);
        server.start();
        int exitCode = -1;
        auto lines = runLibVncClient(server, {"alice"}, "pass word", exitCode);
        EXPECT_EQ(exitCode, 0) << keyLength;
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "connected fake desk");
        ASSERT_TRUE(server.waitFinished());
        EXPECT_EQ(server.failure(), "");
        EXPECT_EQ(exchange->username(), "alice");
        EXPECT_EQ(exchange->password(), "pass word");
    }
}

TEST(FakeServerCrossCheck, LibVncClientWithAWrongPasswordIsRefused) {
    ScriptedServer server;
    auto exchange = std::make_shared<AppleDhExchange>();
    server.version("RFB 003.889\n").expectVersion("RFB 003.008\n").securityTypes({30});
    server.expectBytes({30});
    appleDh(server, {2, appleDhPrime(128), {}}, exchange);
    appleDhResult(server, exchange, "alice", "right", true);
    server.start();
    int exitCode = -1;
    auto lines = runLibVncClient(server, {"alice"}, "wrong", exitCode);
    EXPECT_EQ(exitCode, 1);
    EXPECT_EQ(exchange->password(), "wrong");
}

TEST(VelmoraProbeAgainstTheFakeServer, AuthApple) {
    ScriptedServer server;
    auto exchange = std::make_shared<AppleDhExchange>();
    // Without session selection the probe answers an Apple server with 3.8.
    server.version("RFB 003.889\n").expectVersion("RFB 003.008\n").securityTypes({30});
    server.expectBytes({30});
    appleDh(server, {2, appleDhPrime(256), {}}, exchange);
    appleDhResult(server, exchange, "alice", "pass word", true);
    server.expectBytes({1}).serverInit(320, 200, "fake desk").expectClosed(20s);
    server.start();
    PeerProcess probe({probePath(), "--host", "127.0.0.1", "--port", std::to_string(server.port()),
                       "--auth", "apple", "--user", "alice", "--seconds", "1"},
                      {{"VELMORA_PASSWORD", "pass word"}});
    int status = probe.waitExit(30s);
    probe.waitForOutputEnd(5s);
    std::string transcript;
    for (const auto& line : probe.lines()) transcript += line + "\n";
    // Connected, but the fake sends no screen: not a success for the probe.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << transcript;
    EXPECT_NE(transcript.find("state 5 7\nresolution 320x200\n"), std::string::npos) << transcript;
    ASSERT_TRUE(server.waitFinished());
    EXPECT_EQ(server.failure(), "");
    EXPECT_EQ(exchange->username(), "alice");
}
