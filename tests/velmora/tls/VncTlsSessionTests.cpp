// Security type 18 in a session: the inner list, None with and without a SecurityResult,
// the VNC password through TLS, refused handshakes, and the message loop over TLS.
#include <gtest/gtest.h>

#include "tests/velmora/tls/TlsTestSupport.h"

namespace vnc_tls_session_tests {

using namespace velmora;
using namespace testsupport;
using namespace tlstest;

namespace {

// DES-ECB of "0123456789abcdef" under the bit-reversed key of "abc".
const Bytes kChallenge = text("0123456789abcdef");
// Each row is the result for one 8-byte DES block of the challenge. The values hold only for the
// password that vncPassword passes, so the two must change together.
const Bytes kResponse = {0xc2, 0x6d, 0x0c, 0x7e, 0x75, 0xfc, 0x43, 0xb1,
                         0xf9, 0xee, 0x37, 0xf5, 0x63, 0x18, 0xcd, 0x39};

// The first byte is the ClientInit, sent after security is settled and distinct from a chosen type
// of the same value. The script also fixes the order of the set-up messages: 2 before 0.
void plainInit(ScriptedServer& s) {
    s.expectBytes({1}).serverInit(640, 480, "tls desk").expectMessage(2).expectMessage(0);
}

int none(VncClient& c) {
    return c.authenticate(kVncSecurityTypeNone, platform::Dictionary{});
}

int vncPassword(VncClient& c) {
    return c.authenticate(kVncSecurityTypeVncPassword, std::string("abc"));
}

// One row of the table: the server's script, the client's answer when asked to authenticate, and
// the callback lines that must result.
struct TlsCase {
    // Used as the test's name suffix, so it has to be unique and made of letters, digits and
    // underscores.
    std::string name;
    std::function<void(ScriptedServer&)> script;
    std::function<int(VncClient&)> authenticate;
    // In this order; the last one is waited for.
    std::vector<std::string> expected;
};

// Lets the test framework print a case by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const TlsCase& c) {
    return out << c.name;
}

// The outer list and the choice of 18 travel in the clear; the inner list is already sent through
// TLS, as is whatever a case adds after it.
void opening(ScriptedServer& s, std::string_view version, const Bytes& outer, const Bytes& inner) {
    s.version(version).expectVersion(version).securityTypes(outer).expectBytes({18});
    startTls(s).securityTypes(inner);
}

const TlsCase kCases[] = {
    {"NoneAt38IsFollowedByASecurityResultInsideTls",
     [](ScriptedServer& s) {
         // This byte picks None from the inner list; the ClientInit follows only after the
         // SecurityResult.
         opening(s, "RFB 003.008\n", {18}, {1});
         s.expectBytes({1}).securityResult(0);
         plainInit(s);
     },
     none,
     {"state 3 4", "state 4 5", "state 5 7", "resolution 640x480"}},
    {"NoneAt37GoesStraightToClientInit",
     [](ScriptedServer& s) {
         // With no SecurityResult at 3.7, the type choice and the ClientInit follow each other
         // directly, and the state goes from 4 to 7 without passing 5.
         opening(s, "RFB 003.007\n", {18}, {1});
         s.expectBytes({1});
         plainInit(s);
     },
     none,
     {"state 3 4", "state 4 7", "resolution 640x480"}},
    {"VncPasswordInsideTls",
     [](ScriptedServer& s) {
         opening(s, "RFB 003.008\n", {18}, {2});
         s.expectBytes({2}).sendBytes(kChallenge).expectBytes(kResponse).securityResult(0);
         plainInit(s);
     },
     vncPassword,
     {"state 4 5", "state 5 7", "resolution 640x480"}},
    {"AWrongPasswordInsideTlsAt38",
     [](ScriptedServer& s) {
         // The client sends the correct response for its password and the server refuses it
         // anyway, so the case tests how the refusal and its reason are reported, not the cipher.
         opening(s, "RFB 003.008\n", {18}, {2});
         s.expectBytes({2}).sendBytes(kChallenge).expectBytes(kResponse);
         s.securityResult(1, std::string("Authentication failure")).expectClosed();
     },
     vncPassword,
     {"state 4 5", "error 8 reason=Authentication failure", "state 5 11"}},
    {"ATypeMissingFromTheInnerListIsUnsupported",
     [](ScriptedServer& s) {
         // The client must take 18 although 2 is offered beside it. The inner list holds just 2,
         // so the client closes without sending a choice.
         opening(s, "RFB 003.008\n", {2, 18}, {2});
         s.expectClosed();
     },
     [](VncClient& c) { return c.authenticate(kVncSecurityTypeAppleDH, "me", "pw"); },
     {"state 3 4", "error 7", "state 4 11"}},
    {"AnInnerRefusalCarriesItsReason",
     [](ScriptedServer& s) {
         // The steps are spelled out because opening() would send an inner list, where this server
         // sends a refusal with a reason.
         s.version("RFB 003.008\n").expectVersion("RFB 003.008\n").securityTypes({18});
         s.expectBytes({18});
         startTls(s).securityRefused("no more sessions").expectClosed();
     },
     none,
     {"error 5 reason=no more sessions", "state 4 11"}},
    {"ATls10OnlyServerFailsTheHandshake",
     [](ScriptedServer& s) {
         s.version("RFB 003.008\n").expectVersion("RFB 003.008\n").securityTypes({18});
         s.expectBytes({18});
         // Takes the place of startTls, since no inner list can follow a failed handshake.
         refuseTls(s, TlsServerVariant::Tls10Only);
         s.expectClosed();
     },
     none,
     {"error 2 reason=the TLS handshake failed", "state 4 11"}},
    {"AServerWithoutASharedSuiteFailsTheHandshake",
     [](ScriptedServer& s) {
         s.version("RFB 003.008\n").expectVersion("RFB 003.008\n").securityTypes({18});
         s.expectBytes({18});
         refuseTls(s, TlsServerVariant::NoSharedSuite);
         s.expectClosed();
     },
     none,
     {"error 2 reason=the TLS handshake failed", "state 4 11"}},
};

class VncTlsSession : public ::testing::TestWithParam<TlsCase> {};

}  // namespace

TEST_P(VncTlsSession, Runs) {
    const TlsCase& c = GetParam();
    SessionRun run;
    c.script(run.server);
    run.start(c.authenticate);
    // Waiting for the last expected line means the earlier ones should be recorded by the time the
    // order is checked.
    ASSERT_TRUE(run.delegate->waitFor(c.expected.back())) << run.transcript();
    int previous = -1;
    for (const auto& line : c.expected) {
        int at = run.delegate->indexOf(line);
        // Indexes must rise strictly, though other lines may lie between. Starting from -1 allows
        // the first line to be at index 0.
        EXPECT_GT(at, previous) << line << "\n" << run.transcript();
        previous = at;
    }
    // Zero is expected of the failing cases as well: their errors arrive as callback lines, not
    // through this status.
    EXPECT_EQ(run.status, 0);
    ASSERT_TRUE(run.server.waitFinished());
    EXPECT_EQ(run.server.failure(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, VncTlsSession, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

TEST(VncTlsSessionMessages, TheMessageLoopReadsLargeAndSmallMessagesThroughTls) {
    SessionRun run;
    opening(run.server, "RFB 003.008\n", {18}, {1});
    run.server.expectBytes({1}).securityResult(0);
    plainInit(run.server);
    std::string big(300000, 'x');
    // A marker every 1000 characters makes a lost or repeated stretch visible in otherwise uniform
    // text.
    for (size_t i = 0; i < big.size(); i += 1000) big[i] = 'y';
    run.server.sendBytes({2});  // bell
    // The header is the type, three padding bytes and a big-endian length: 300000 is 00 04 93 E0.
    // The text needs at least 19 TLS records, so the message loop has to join them.
    run.server.sendBytes(cat({{3, 0, 0, 0}, be32(static_cast<uint32_t>(big.size())), text(big)}));
    // Three one-byte bell messages sent singly, which with the one before the cut text make four.
    run.server.trickle({2, 2, 2}, 1, 20ms);
    run.start(none);
    ASSERT_TRUE(run.delegate->waitFor("cuttext " + big)) << "the cut text did not arrive whole";
    // Waiting for a line cannot count repeats, so this polls for up to about five seconds; the
    // count below then also fails on a surplus bell.
    for (int i = 0; i < 500; ++i) {
        auto lines = run.delegate->lines();
        if (std::count(lines.begin(), lines.end(), "bell") == 4) break;
        std::this_thread::sleep_for(10ms);
    }
    auto lines = run.delegate->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "bell"), 4);
    EXPECT_EQ(run.client->state(), kVncStateConnected);
}

TEST(VncTlsSessionMessages, CloseDuringTheSessionEndsItCleanly) {
    SessionRun run;
    opening(run.server, "RFB 003.008\n", {18}, {1});
    run.server.expectBytes({1}).securityResult(0);
    // The set-up messages may or may not go out before the close.
    run.server.expectBytes({1}).serverInit(640, 480, "tls desk").expectClosed();
    run.start(none);
    // Closing only after the resolution is reported makes sure the session was set up first.
    ASSERT_TRUE(run.delegate->waitFor("resolution 640x480"));
    EXPECT_EQ(run.client->close(), 0);
    // The state line is awaited, so the test does not depend on its being delivered before close()
    // returns.
    ASSERT_TRUE(run.delegate->waitFor("state 7 9"));
    ASSERT_TRUE(run.server.waitFinished());
    EXPECT_EQ(run.server.failure(), "");
}

}  // namespace vnc_tls_session_tests
