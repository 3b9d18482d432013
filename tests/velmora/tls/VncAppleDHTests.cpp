// Apple Diffie-Hellman authentication (types 30 and 32) against the scripted server's side of
// the exchange: key lengths, generators, a shared secret with a leading zero byte, wrong
// passwords, credentials that do not fit, session selection, and inside TLS.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include "tests/support/PeerProcess.h"
#include "tests/velmora/tls/TlsTestSupport.h"
#include "velmora/auth/VncAuthentication.h"

namespace vnc_apple_dh_tests {

using namespace velmora;
using namespace testsupport;
using namespace tlstest;

namespace {

struct DhCase {
    uint8_t type;
    size_t keyLength;
    uint16_t generator;
};

std::ostream& operator<<(std::ostream& out, const DhCase& c) {
    return out << "type " << int(c.type) << " K " << c.keyLength << " g " << c.generator;
}

class VncAppleDH : public ::testing::TestWithParam<DhCase> {};

// A client private key whose secret with the server's key starts with a zero byte, found
// by trying small keys (about one in 256 does).
Bytes clientKeyForALeadingZeroSecret(const Bytes& prime, const Bytes& serverPrivate) {
    Bytes serverPublic = appleDhPublicKey(2, prime, serverPrivate);
    for (uint32_t candidate = 2;; ++candidate) {
        Bytes key = cat({{0x5a, 0x17}, be32(candidate)});
        if (appleDhSharedSecret(prime, serverPublic, key)[0] == 0) return key;
    }
}

}  // namespace

TEST_P(VncAppleDH, LogsInWithTheKeyLengthAndGeneratorTheServerChose) {
    const DhCase& c = GetParam();
    const bool guest = c.type == kVncSecurityTypeAppleDHGuest;
    const std::string user = guest ? "" : "alice", password = guest ? "" : "s3cret é";
    SessionRun run;
    auto exchange = std::make_shared<AppleDhExchange>();
    apple889Opening(run.server, c.type);
    appleDh(run.server, {c.generator, appleDhPrime(c.keyLength), {}}, exchange);
    appleDhResult(run.server, exchange, user, password);
    appleInit(run.server, 0);
    run.start(appleLogin(c.type, user, password), selectionOn);
    ASSERT_TRUE(run.delegate->waitFor("state 5 7")) << run.transcript();
    ASSERT_TRUE(run.server.waitFinished(30s));
    EXPECT_EQ(run.server.failure(), "");
    EXPECT_EQ(exchange->username(), user);
    EXPECT_EQ(exchange->password(), password);
    EXPECT_EQ(exchange->clientPublicKey().size(), c.keyLength);
    EXPECT_EQ(run.client->selectedAuthenticationType(), c.type);
}

INSTANTIATE_TEST_SUITE_P(KeyLengths, VncAppleDH,
                         ::testing::Values(DhCase{30, 128, 2}, DhCase{30, 256, 2},
                                           DhCase{30, 512, 2}, DhCase{32, 128, 2},
                                           DhCase{32, 256, 2}, DhCase{32, 512, 2},
                                           DhCase{30, 128, 5}));

TEST(VncAppleDHExchange, ASecretWithALeadingZeroByteIsHashedAtFullLength) {
    const Bytes prime = appleDhPrime(128);
    const Bytes serverPrivate = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    const Bytes clientPrivate = clientKeyForALeadingZeroSecret(prime, serverPrivate);
    ScriptedServer server;
    auto exchange = std::make_shared<AppleDhExchange>();
    appleDh(server, {2, prime, serverPrivate}, exchange);
    server.start();
    Wire wire(server.port());
    VncAESKey key{};
    ASSERT_EQ(VncAuthenticationPerformAppleDH(*wire.reader, *wire.writer, "bob", "pw", key,
                                              clientPrivate),
              0);
    ASSERT_TRUE(server.waitFinished());
    ASSERT_EQ(server.failure(), "");
    ASSERT_EQ(exchange->sharedSecret().size(), 128u);
    EXPECT_EQ(exchange->sharedSecret()[0], 0) << "the keys do not give the case under test";
    EXPECT_EQ(exchange->username(), "bob");
    EXPECT_EQ(exchange->password(), "pw");
    EXPECT_EQ(Bytes(key.begin(), key.end()), exchange->sessionKey());
}

TEST(VncAppleDHExchange, AClientPublicKeyWithLeadingZeroBytesIsSentAtFullLength) {
    // Private key 1: the public key is the generator itself, 127 zero bytes and a 2.
    const Bytes prime = appleDhPrime(128);
    VncAppleDHResponse response;
    Bytes serverPublic = appleDhPublicKey(2, prime, {0x77, 0x01});
    ASSERT_EQ(
        VncAuthenticationAppleDHRespond(2, prime, serverPublic, "u", "p", response, Bytes{0x01}),
        0);
    ASSERT_EQ(response.clientPublicKey.size(), 128u);
    EXPECT_EQ(response.clientPublicKey, cat({zeros(127), {2}}));
}

TEST(VncAppleDHExchange, TheCredentialsBlockIsRandomAfterEachNul) {
    const Bytes prime = appleDhPrime(128);
    const Bytes serverPrivate = {0x42};
    Bytes serverPublic = appleDhPublicKey(2, prime, serverPrivate);
    Bytes tails[2];
    for (auto& tail : tails) {
        VncAppleDHResponse response;
        ASSERT_EQ(VncAuthenticationAppleDHRespond(2, prime, serverPublic, "ab", "cd", response), 0);
        Bytes secret = appleDhSharedSecret(prime, response.clientPublicKey, serverPrivate);
        Bytes block = aes128EcbDecrypt(
            appleDhSessionKey(secret),
            Bytes(response.encryptedCredentials.begin(), response.encryptedCredentials.end()));
        ASSERT_EQ(block.size(), 128u);
        EXPECT_EQ(Bytes(block.begin(), block.begin() + 3), cat({text("ab"), {0}}));
        EXPECT_EQ(Bytes(block.begin() + 64, block.begin() + 67), cat({text("cd"), {0}}));
        tail = cat(
            {Bytes(block.begin() + 3, block.begin() + 64), Bytes(block.begin() + 67, block.end())});
    }
    EXPECT_NE(tails[0], tails[1]);
    EXPECT_NE(tails[0], zeros(tails[0].size()));
}

TEST(VncAppleDHExchange, UnusableServerParametersAreACipherFailure) {
    const Bytes prime = appleDhPrime(128);
    VncAppleDHResponse response;
    Bytes one = cat({zeros(127), {1}});
    EXPECT_EQ(VncAuthenticationAppleDHRespond(2, prime, one, "u", "p", response), 10)
        << "a server key of 1";
    EXPECT_EQ(VncAuthenticationAppleDHRespond(1, prime, appleDhPublicKey(2, prime, {3}), "u", "p",
                                              response),
              10)
        << "generator 1";
    EXPECT_EQ(VncAuthenticationAppleDHRespond(2, {}, {}, "u", "p", response), 10) << "K = 0";
    EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL's errors are left behind for the thread's next use";
}

TEST(VncAppleDHSession, AWrongPasswordIsAnAuthenticationFailure) {
    SessionRun run;
    auto exchange = std::make_shared<AppleDhExchange>();
    apple889Opening(run.server, 30);
    appleDh(run.server, {2, appleDhPrime(128), {}}, exchange);
    appleDhResult(run.server, exchange, "alice", "right");
    run.server.expectClosed();
    run.start(appleLogin(30, "alice", "wrong"), selectionOn);
    ASSERT_TRUE(run.delegate->waitFor("state 5 11")) << run.transcript();
    EXPECT_GE(run.delegate->indexOf("error 8"), 0) << run.transcript();
    EXPECT_EQ(exchange->password(), "wrong");
}

TEST(VncAppleDHSession, AtVersion38AFailureCarriesTheServersReason) {
    SessionRun run;
    auto exchange = std::make_shared<AppleDhExchange>();
    run.server.version("RFB 003.008\n").expectVersion("RFB 003.008\n").securityTypes({30, 2});
    run.server.expectBytes({30});
    appleDh(run.server, {2, appleDhPrime(256), {}}, exchange);
    appleDhResult(run.server, exchange, "alice", "right", true);
    run.start(appleLogin(30, "alice", "wrong"));
    ASSERT_TRUE(run.delegate->waitFor("error 8 reason=Authentication failure")) << run.transcript();
}

TEST(VncAppleDHSession, CredentialsThatDoNotFitTheirFieldAreRefusedAtOnce) {
    const std::string fits(63, 'a'), tooLong(64, 'a');
    std::string euros63, euros66;
    for (int i = 0; i < 21; ++i) euros63 += "\u20ac";
    euros66 = euros63 + "\u20ac";
    struct Case {
        std::string user, password;
        int status;
    } cases[] = {
        {fits, fits, -1},    {tooLong, "pw", 9},
        {"me", tooLong, 9},  {"me", std::string("p\0w", 3), 9},
        {euros63, "pw", -1}, {"me", euros66, 9},
    };
    for (const auto& c : cases) {
        SessionRun run;
        run.server.version("RFB 003.008\n").expectVersion("RFB 003.008\n").securityTypes({30});
        run.start(appleLogin(30, c.user, c.password));
        ASSERT_TRUE(run.delegate->waitFor("state 2 3"));
        EXPECT_TRUE(waitUntil([&] { return run.status >= 0; }, kPeerReadyLimit, 10ms));
        if (c.status < 0) {
            EXPECT_EQ(run.status, 0) << c.user.size() << " " << c.password.size();
        } else {
            EXPECT_EQ(run.status, c.status) << c.user.size() << " " << c.password.size();
            EXPECT_EQ(run.client->state(), kVncStateAwaitingAuthentication);
        }
    }
}

TEST(VncAppleDHSession, SessionSelectionAfterAppleAuthentication) {
    SessionRun run;
    auto exchange = std::make_shared<AppleDhExchange>();
    apple889Opening(run.server, 30);
    appleDh(run.server, {2, appleDhPrime(128), {}}, exchange);
    appleDhResult(run.server, exchange, "alice", "pw");
    Bytes info = zeros(76);
    std::string owner = "carol";
    std::copy(owner.begin(), owner.end(), info.begin() + 12);
    run.server.expectBytes({0xC1}).appleServerInit(1024, 768, 6, 0, 0, "Mac").sendBytes(info);
    run.server.expectBytes(cat({be16(72), be16(1), be32(0), {2, 0}, text("probe"), zeros(59)}));
    run.server.sendBytes(cat({{0x00, 0x50, 0x00, 0x01}, zeros(14), zeros(64)}));
    run.server.expectMessage(2).expectMessage(0);
    run.delegate->onSelectingSession = [](VncClient& c) {
        c.requestToShareExistingUserSession(false, "probe");
    };
    run.start(appleLogin(30, "alice", "pw"), selectionOn);
    ASSERT_TRUE(run.delegate->waitFor("state 6 7")) << run.transcript();
    EXPECT_EQ(run.client->sharedSessionUsername(), "carol");
    ASSERT_TRUE(run.server.waitFinished());
    EXPECT_EQ(run.server.failure(), "");
}

TEST(VncAppleDHSession, InsideTls) {
    SessionRun run;
    auto exchange = std::make_shared<AppleDhExchange>();
    run.server.version("RFB 003.008\n").expectVersion("RFB 003.008\n").securityTypes({18});
    run.server.expectBytes({18});
    startTls(run.server).securityTypes({30}).expectBytes({30});
    appleDh(run.server, {2, appleDhPrime(256), {}}, exchange);
    appleDhResult(run.server, exchange, "alice", "pw", true);
    run.server.expectBytes({1}).serverInit(800, 600, "mac").expectMessage(2).expectMessage(0);
    run.start(appleLogin(30, "alice", "pw"));
    ASSERT_TRUE(run.delegate->waitFor("resolution 800x600")) << run.transcript();
    ASSERT_TRUE(run.server.waitFinished());
    EXPECT_EQ(run.server.failure(), "");
}

}  // namespace vnc_apple_dh_tests
