// The security exchange over the scripted server: None and VNC password at each version, the
// SecurityResult, and the answers authenticate() gives at once.
#include <gtest/gtest.h>

#include "tests/support/PeerProcess.h"
#include "tests/support/ScriptedServer.h"
#include "tests/velmora/session/VncClientTestSupport.h"

namespace vnc_client_authentication_tests {

using namespace velmora;
using namespace testsupport;
using namespace sessiontest;

namespace {

// DES-ECB of "0123456789abcdef" under the bit-reversed key of "abc", computed with
// `openssl enc -des-ecb -nopad -K 8646c60000000000`.
const Bytes kChallenge = text("0123456789abcdef");
// The 16-byte challenge is two 8-byte DES blocks, each encrypted on its own. The key takes each
// password byte with its bits reversed and pads with zeros: 'a' is 0x61 and becomes 0x86. A change
// to the password in vncPassword() or to kChallenge needs a new value here.
const Bytes kResponse = {0xc2, 0x6d, 0x0c, 0x7e, 0x75, 0xfc, 0x43, 0xb1,
                         0xf9, 0xee, 0x37, 0xf5, 0x63, 0x18, 0xcd, 0x39};

// Plays the steps that follow a successful security exchange: the ClientInit byte 1, a ServerInit,
// then SetEncodings (2) before SetPixelFormat (0). A client that swaps the two messages fails the
// script.
void serverInitAndSetup(ScriptedServer& s) {
    s.expectBytes({1}).serverInit(640, 480, "desk").expectMessage(2).expectMessage(0);
}

// Holds one session. The destructor body closes the client while the server, the delegate and
// `status` still exist, because the callback set in start() writes to `status` through `this`.
struct AuthRun {
    ScriptedServer server;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<VncClient> client;
    // Atomic because the main queue writes it and the test thread reads it; -1 means
    // authenticate() has not answered yet.
    std::atomic<int> status{-1};

    // Starts the session; `authenticate` runs on the main queue in state 3.
    void start(std::function<int(VncClient&)> authenticate) {
        // The tests queue their script before calling start(). The callback is installed before
        // connecting, so a quick server cannot reach state 3 without it. A failed ASSERT here
        // leaves only start(), not the test that called it.
        server.start();
        delegate->onAwaitingAuthentication = [this, authenticate](VncClient& c) {
            status = authenticate(c);
        };
        client = VncClient::create(delegate);
        ASSERT_EQ(client->connectToHost("127.0.0.1", server.port()), 0);
    }
    ~AuthRun() {
        if (client) client->close();
    }
};

// Sends the password that kResponse was computed from, and hands back the immediate status of
// authenticate().
int vncPassword(VncClient& c) {
    return c.authenticate(kVncSecurityTypeVncPassword, std::string("abc"));
}

}  // namespace

TEST(VncClientAuthentication, VncPasswordAt38) {
    AuthRun run;
    run.server.version("RFB 003.008\n").expectVersion("RFB 003.008\n").securityTypes({1, 2});
    // The client's type byte comes first, and only then does the server send the challenge; the
    // 3.3 test below has no such byte.
    run.server.expectBytes({2}).sendBytes(kChallenge).expectBytes(kResponse).securityResult(0);
    serverInitAndSetup(run.server);
    run.start(vncPassword);
    // The resolution comes after ServerInit, so the earlier state changes are already recorded
    // when this wait returns.
    ASSERT_TRUE(run.delegate->waitFor("resolution 640x480")) << run.delegate->transcript();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.client->selectedAuthenticationType(), 2u);
    EXPECT_GE(run.delegate->indexOf("state 4 5"), 0);
    // SetEncodings and SetPixelFormat may still be on their way after the resolution is reported,
    // so the script has to finish before failure() says anything about them.
    ASSERT_TRUE(run.server.waitFinished());
    EXPECT_EQ(run.server.failure(), "");
}

TEST(VncClientAuthentication, VncPasswordAt33WhereTheServerChoseAndSentTheChallengeAtOnce) {
    AuthRun run;
    run.server.version("RFB 003.003\n").expectVersion("RFB 003.003\n");
    // The type and the challenge go out as one 20-byte block, 4 + 16, so the challenge can arrive
    // before authenticate() is called and must not be lost. A stray type byte from the client
    // would shift the response and fail the comparison.
    run.server.sendBytes(cat({be32(2), kChallenge})).expectBytes(kResponse).securityResult(0);
    serverInitAndSetup(run.server);
    run.start(vncPassword);
    ASSERT_TRUE(run.delegate->waitFor("resolution 640x480")) << run.delegate->transcript();
    ASSERT_TRUE(run.server.waitFinished());
    EXPECT_EQ(run.server.failure(), "") << "no type byte at 3.3";
}

TEST(VncClientAuthentication, AFailureAt38CarriesTheServersReason) {
    AuthRun run;
    run.server.version("RFB 003.008\n").expectVersion("RFB 003.008\n").securityTypes({2});
    run.server.expectBytes({2}).sendBytes(kChallenge).expectBytes(kResponse);
    // The close follows the reason immediately, so the client has to deliver the reason it was
    // sent rather than report a lost connection.
    run.server.securityResult(1, std::string("Authentication failure")).closeNow();
    run.start(vncPassword);
    ASSERT_TRUE(run.delegate->waitForEnd()) << run.delegate->transcript();
    auto lines = run.delegate->lines();
    // The error must directly precede the change to the error state, which is the last line.
    EXPECT_EQ(lines[lines.size() - 2], "error 8 reason=Authentication failure");
    EXPECT_EQ(lines.back(), "state 5 11") << "the server's close right after is no disconnect";
    EXPECT_EQ(run.client->serverAuthenticationErrorMessage(), "Authentication failure");
}

TEST(VncClientAuthentication, AFailureAt37HasNoReason) {
    AuthRun run;
    run.server.version("RFB 003.007\n").expectVersion("RFB 003.007\n").securityTypes({2});
    // At 3.7 a failed result is not followed by a reason. The server sends nothing more and waits
    // for the client to close, so a client that tried to read a reason would never reach state 11.
    run.server.expectBytes({2}).sendBytes(kChallenge).expectBytes(kResponse).securityResult(1);
    run.server.expectClosed();
    run.start(vncPassword);
    ASSERT_TRUE(run.delegate->waitFor("state 5 11")) << run.delegate->transcript();
    EXPECT_GE(run.delegate->indexOf("error 8"), 0);
}

TEST(VncClientAuthentication, NoneAt38WaitsForTheSecurityResult) {
    AuthRun run;
    run.server.version("RFB 003.008\n").expectVersion("RFB 003.008\n").securityTypes({1});
    // The result is held back for 200 ms after the type byte. At 3.8 even None passes through
    // state 5, whereas at 3.7 it goes from 4 straight to 7.
    run.server.expectBytes({1}).silence(200ms).securityResult(0);
    serverInitAndSetup(run.server);
    run.start(
        [](VncClient& c) { return c.authenticate(kVncSecurityTypeNone, platform::Dictionary{}); });
    ASSERT_TRUE(run.delegate->waitFor("state 5 7")) << run.delegate->transcript();
    EXPECT_LT(run.delegate->indexOf("state 4 5"), run.delegate->indexOf("state 5 7"));
}

// Checks what authenticate() returns when it turns a call down. The type is judged against the
// offer as well as against what the library knows: type 2 against an offer of {1} gives 7, while
// type 5, though offered, gives 6.
TEST(VncClientAuthentication, ImmediateAnswers) {
    struct Case {
        std::string name;
        Bytes types;
        std::function<int(VncClient&)> call;
        int status;
    } cases[] = {
        {"not offered",
         {1},
         [](VncClient& c) { return c.authenticate(kVncSecurityTypeVncPassword, std::string("x")); },
         7},
        {"no password",
         {2},
         [](VncClient& c) {
             return c.authenticate(kVncSecurityTypeVncPassword, platform::Dictionary{});
         },
         9},
        {"a password without a user name leaves the credentials empty",
         {2},
         [](VncClient& c) {
             // The password alone gives the same answer as the empty dictionary above.
             return c.authenticate(kVncSecurityTypeVncPassword, std::nullopt, std::string("x"));
         },
         9},
        {"Apple needs a user name too",
         {30},
         [](VncClient& c) {
             return c.authenticate(kVncSecurityTypeAppleDH,
                                   platform::Dictionary{{kVncCredentialsPassword, "x"}});
         },
         9},
        {"a type this library does not know",
         {5},
         [](VncClient& c) { return c.authenticate(5, platform::Dictionary{}); },
         6},
    };
    // A fresh AuthRun for each case closes the previous client at the end of its iteration.
    for (const auto& c : cases) {
        AuthRun run;
        run.server.version("RFB 003.008\n").expectVersion("RFB 003.008\n").securityTypes(c.types);
        run.start(c.call);
        ASSERT_TRUE(run.delegate->waitFor("state 2 3")) << c.name;
        // The state line can be recorded before the callback has stored its answer, so `status` is
        // polled separately.
        EXPECT_TRUE(waitUntil([&] { return run.status >= 0; }, kPeerReadyLimit, 10ms)) << c.name;
        EXPECT_EQ(run.status, c.status) << c.name;
        // A call that is turned down leaves the session waiting in the same state.
        EXPECT_EQ(run.client->state(), kVncStateAwaitingAuthentication) << c.name;
    }
}

TEST(VncClientAuthentication, OnlyOneExchangePerSession) {
    AuthRun run;
    run.server.version("RFB 003.008\n").expectVersion("RFB 003.008\n").securityTypes({1});
    // One type byte is expected. A second one, also 1, would be taken for ClientInit, and the real
    // ClientInit would then stand where message 2 belongs.
    run.server.expectBytes({1}).securityResult(0);
    serverInitAndSetup(run.server);
    std::atomic<int> second{-1};
    // Both calls are made in the same callback, so the second comes before the server's result can
    // have been handled. Returning `first` puts that answer in `run.status`.
    run.start([&second](VncClient& c) {
        int first = c.authenticate(kVncSecurityTypeNone, platform::Dictionary{});
        second = c.authenticate(kVncSecurityTypeNone, platform::Dictionary{});
        return first;
    });
    ASSERT_TRUE(run.delegate->waitFor("state 5 7")) << run.delegate->transcript();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(second, kVncErrorCodeCouldNotReadFromSocket);
    ASSERT_TRUE(run.server.waitFinished());
    EXPECT_EQ(run.server.failure(), "");
}

TEST(VncClientAuthentication, ATypeOfferedOnlyInsideTlsTakesTheTlsRoute) {
    AuthRun run;
    // None is not in the list, yet the call is not answered with 7 as in ImmediateAnswers, because
    // type 18 may offer it once TLS is up.
    run.server.version("RFB 003.008\n").expectVersion("RFB 003.008\n").securityTypes({18});
    // A server that hangs up instead of answering the TLS handshake.
    run.server.expectBytes({18}).closeNow();
    run.start(
        [](VncClient& c) { return c.authenticate(kVncSecurityTypeNone, platform::Dictionary{}); });
    ASSERT_TRUE(run.delegate->waitForEnd()) << run.delegate->transcript();
    // The status is given before the handshake is tried, so its failure arrives later through the
    // delegate.
    EXPECT_EQ(run.status, 0) << "accepted: the type may be offered inside TLS";
    EXPECT_EQ(run.client->state(), kVncStateError);
    EXPECT_GE(run.delegate->indexOf("error 2 reason=the TLS handshake failed"), 0)
        << run.delegate->transcript();
    ASSERT_TRUE(run.server.waitFinished());
    EXPECT_EQ(run.server.failure(), "");
}

}  // namespace vnc_client_authentication_tests
