// The handshake, table-driven over the scripted server: every protocol version the client
// meets, the Apple ServerInit block and session selection, and each way it can fail.
#include <gtest/gtest.h>

#include "tests/support/PeerProcess.h"
#include "tests/support/ScriptedServer.h"
#include "tests/velmora/session/VncClientTestSupport.h"

namespace vnc_client_handshake_tests {

using namespace velmora;
using namespace testsupport;
using namespace sessiontest;

namespace {

// After authentication: ClientInit, a plain ServerInit, then SetEncodings and SetPixelFormat.
void plainInit(ScriptedServer& s, uint8_t clientInit = 1, std::string_view name = "desk") {
    // The ClientInit byte is 1 unless the caller passes another; the 640x480 here is what the
    // "resolution" lines in the table refer to.
    s.expectBytes({clientInit}).serverInit(640, 480, name).expectMessage(2).expectMessage(0);
}

// The opening shared by the rows that turn session selection on: the client answers 3.889 with the
// same version and sends 0xC1 as ClientInit. With selection off it answers 3.008 and sends 1.
void apple889(ScriptedServer& s) {
    s.version("RFB 003.889\n").expectVersion("RFB 003.889\n").securityTypes({1}).expectBytes({1});
    s.securityResult(0).expectBytes({0xC1});
}

// The user name starts at offset 12 and must fit in the 64 bytes left, 76 - 12; the rest stays
// zero.
Bytes selectionInfo(std::string_view user) {
    Bytes info = zeros(76);
    std::copy(user.begin(), user.end(), info.begin() + 12);
    return info;
}

// The leading 0x0050 is 80, the number of bytes after it: 2 + 14 + 64. That holds only if `body14`
// is exactly 14 bytes long. A body of zeros is an acceptance, and kDenied is a refusal that names
// `user`.
Bytes selectionReply(const Bytes& body14, std::string_view user = {}) {
    Bytes tail = zeros(64);
    std::copy(user.begin(), user.end(), tail.begin());
    return cat({{0x00, 0x50, 0x00, 0x01}, body14, tail});
}

const Bytes kDenied = {0x01, 0x00, 0x00, 0x4a, 0x00, 0x01, 0x00,
                       0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00};

// One row of the table. `script` and `expected` are needed; an empty function means that step is
// skipped. The name becomes part of the test's name, so it must be unique and made of letters and
// digits.
struct HandshakeCase {
    std::string name;
    std::function<void(ScriptedServer&)> script;
    // The lines the delegate must see, in this order; an "error …" line must come before
    // the change to 11 that follows it.
    std::vector<std::string> expected;
    // -1 leaves the negotiated protocol unchecked, which suits the rows that fail early.
    int32_t protocol = -1;
    // Runs before connecting, since the settings decide which version the client answers with.
    std::function<void(VncClient&)> configure = {};
    // Runs after the server's script has finished, while the client is still open.
    std::function<void(VncClient&)> check = {};
    // Answers the choice of session in state 6; only rows whose server asks for one set it.
    std::function<void(VncClient&)> onSelecting = {};
};

// GoogleTest prints a parameter through this operator, so a failing row shows its name instead of
// raw bytes.
std::ostream& operator<<(std::ostream& out, const HandshakeCase& c) {
    return out << c.name;
}

std::vector<HandshakeCase> cases() {
    auto selectionOn = [](VncClient& c) { c.setUseAppleSessionSelection(true); };
    // The flag decides a byte in the client's request: sharing sends {0, 0} after the first eight
    // bytes, and a session of one's own sends {2, 0}.
    auto share = [](VncClient& c) { c.requestToShareExistingUserSession(true, "probe-host"); };
    auto own = [](VncClient& c) { c.requestToShareExistingUserSession(false, "probe-host"); };
    auto appleBlock = [](uint8_t flags, uint64_t bits) {
        // Captures by value because the script runs after appleBlock() has returned.
        return [flags, bits](ScriptedServer& s) {
            apple889(s);
            s.appleServerInit(0, 0, flags, bits, 0, "Mac").expectMessage(2).expectMessage(0);
        };
    };
    return {
        {"Version33",
         [](ScriptedServer& s) {
             // At 3.3 the server dictates one 32-bit type. The client sends no type byte, and None
             // has no SecurityResult, so state 4 leads straight to 7.
             s.version("RFB 003.003\n").expectVersion("RFB 003.003\n").securityType33(1);
             plainInit(s);
         },
         {"state 2 3", "state 3 4", "state 4 7", "resolution 640x480"},
         kVncProtocolVersion33,
         {},
         [](VncClient& c) {
             // The single type the server dictated is reported as a list of one.
             EXPECT_EQ(c.supportedAuthentications(), std::vector<uint64_t>{1});
             EXPECT_EQ(c.screenName(), "desk");
         }},
        {"Version35AnsweredAs33",
         [](ScriptedServer& s) {
             // 3.5 is handled as 3.3, both in the version sent back and in the protocol reported.
             s.version("RFB 003.005\n").expectVersion("RFB 003.003\n").securityType33(1);
             plainInit(s);
         },
         {"state 4 7", "resolution 640x480"},
         kVncProtocolVersion33},
        {"Version37",
         [](ScriptedServer& s) {
             // None is picked although it comes second, and the check below requires the offer to
             // keep the server's order. No SecurityResult follows None at 3.7, so state 5 is
             // skipped.
             s.version("RFB 003.007\n").expectVersion("RFB 003.007\n").securityTypes({2, 1});
             s.expectBytes({1});
             plainInit(s);
         },
         {"state 3 4", "state 4 7", "resolution 640x480"},
         kVncProtocolVersion37,
         {},
         [](VncClient& c) {
             EXPECT_EQ(c.supportedAuthentications(), (std::vector<uint64_t>{2, 1}));
         }},
        {"Version38",
         [](ScriptedServer& s) {
             // 3.8 adds a SecurityResult even for None, hence the extra step through state 5.
             s.version("RFB 003.008\n").expectVersion("RFB 003.008\n").securityTypes({1});
             s.expectBytes({1}).securityResult(0);
             plainInit(s);
         },
         {"state 3 4", "state 4 5", "state 5 7", "resolution 640x480"},
         kVncProtocolVersion38},
        {"Version41AnsweredAs38",
         [](ScriptedServer& s) {
             // 4.1 is answered as 3.8, while 4.0 further down is refused.
             s.version("RFB 004.001\n").expectVersion("RFB 003.008\n").securityTypes({1});
             s.expectBytes({1}).securityResult(0);
             plainInit(s);
         },
         {"state 5 7"},
         kVncProtocolVersion38},
        {"Version3888WithExtras",
         [](ScriptedServer& s) {
             // The answer on the wire is plain 3.008, yet the client reports the Apple extras
             // protocol: the two are decided separately.
             s.version("RFB 003.888\n").expectVersion("RFB 003.008\n").securityTypes({1});
             s.expectBytes({1}).securityResult(0);
             plainInit(s);
         },
         {"state 5 7"},
         kVncProtocolAppleExtras,
         {},
         [](VncClient& c) { EXPECT_TRUE(c.serverIsMacintosh()); }},
        {"Version3889WithoutExtras",
         [](ScriptedServer& s) {
             s.version("RFB 003.889\n").expectVersion("RFB 003.008\n").securityTypes({1});
             s.expectBytes({1}).securityResult(0);
             plainInit(s);
         },
         {"state 5 7", "resolution 640x480"},
         kVncProtocolVersion38,
         [](VncClient& c) {
             // Turning the extras off outweighs asking for session selection: the session falls
             // back to plain 3.8.
             c.setUseScreenSharingExtra(false);
             c.setUseAppleSessionSelection(true);
         }},
        {"Version3889WithExtrasButNoSelection",
         [](ScriptedServer& s) {
             // Nothing is configured here, so this row fixes the defaults: extras on, session
             // selection off.
             s.version("RFB 003.889\n").expectVersion("RFB 003.008\n").securityTypes({1});
             s.expectBytes({1}).securityResult(0);
             plainInit(s);
         },
         {"state 5 7"},
         kVncProtocolAppleExtras},
        {"AppleBlockFlags2GoesStraightOn",
         appleBlock(2, 0),
         {"state 5 7"},
         kVncProtocolAppleSessionSelection,
         selectionOn,
         [](VncClient& c) {
             EXPECT_EQ(c.screenName(), "Mac");
             EXPECT_EQ(c.screenSize(), (VncSize{0, 0})) << "the size comes with the displays";
         }},
        {"AppleFeatureBit30SendsTheClientVersion",
         [](ScriptedServer& s) {
             apple889(s);
             // Message 33 has to come before the usual two. The row above sends no feature bits,
             // and its script expects no such message.
             s.appleServerInit(0, 0, 2, (1ull << 30) | (1ull << 47), 0x55, "Mac");
             s.expectMessage(33, [](const Bytes& m) -> std::string {
                 // The length field of 62 counts what follows it: 2 + 7 x 4 + 5 + 27. With the
                 // four bytes up to and including that field, the message is 66 bytes.
                 Bytes want = cat({{33, 0},
                                   be16(62),
                                   be16(1),
                                   be32(0),
                                   be32(1),
                                   be32(0),
                                   be32(0),
                                   be32(10),
                                   be32(8),
                                   be32(0),
                                   {0xB0, 0x00, 0x08, 0x03, 0xA0},
                                   zeros(27)});
                 // An empty string accepts the message; other text becomes the failure.
                 return m == want ? "" : "client-version bytes differ";
             });
             s.expectMessage(2).expectMessage(0);
         },
         {"state 5 7"},
         kVncProtocolAppleSessionSelection,
         selectionOn,
         [](VncClient& c) {
             EXPECT_EQ(c.appleServerFeatureBits(), (1ull << 30) | (1ull << 47));
             EXPECT_EQ(c.appleServerFeatureBitsExt(), 0x55u);
             EXPECT_TRUE(c.serverSupportsAppleInputEvents());
         }},
        {"SessionSelectionAllowed",
         [](ScriptedServer& s) {
             apple889(s);
             // Flags 6 make the client stop in state 6 and choose a session, where flags 2 let it
             // go straight on.
             s.appleServerInit(0, 0, 6, 0, 0, "Mac").sendBytes(selectionInfo("alice"));
             // The request is 74 bytes: a length of 72, then 2 + 4 + 2 and a 64-byte host field,
             // here 10 characters and 54 zeros.
             s.expectBytes(
                 cat({be16(72), be16(1), be32(0), {0, 0}, text("probe-host"), zeros(54)}));
             // The all-zero body admits the client, which returns to state 7 and only then sends
             // its setup messages.
             s.sendBytes(selectionReply(zeros(14))).expectMessage(2).expectMessage(0);
         },
         {"state 5 7", "state 7 6", "state 6 7"},
         kVncProtocolAppleSessionSelection,
         selectionOn,
         [](VncClient& c) { EXPECT_EQ(c.sharedSessionUsername(), "alice"); },
         share},
        {"SessionSelectionDenied",
         [](ScriptedServer& s) {
             apple889(s);
             s.appleServerInit(0, 0, 6, 0, 0, "Mac").sendBytes(selectionInfo("alice"));
             s.expectBytes(
                 cat({be16(72), be16(1), be32(0), {2, 0}, text("probe-host"), zeros(54)}));
             // The name in the reply is "bob", not the "alice" announced before, so the check
             // shows that the denied user is taken from the reply.
             s.sendBytes(selectionReply(kDenied, "bob")).expectClosed();
         },
         {"state 7 6", "error 8 reason=bob", "state 6 11"},
         kVncProtocolAppleSessionSelection,
         selectionOn,
         [](VncClient& c) { EXPECT_EQ(c.sessionDeniedUsername(), "bob"); },
         own},
        {"SessionSelectionReplyWithABadHeader",
         [](ScriptedServer& s) {
             apple889(s);
             s.appleServerInit(0, 0, 6, 0, 0, "Mac").sendBytes(selectionInfo("alice"));
             // Only the length of the request matters here; its content is checked in the rows
             // above.
             s.expectLength(74, {});
             Bytes reply = selectionReply(zeros(14));
             // The length becomes 81 instead of 80 while the reply keeps its size, so the header
             // alone is wrong.
             reply[1] = 0x51;
             s.sendBytes(reply).expectClosed();
         },
         {"error 3", "state 6 11"},
         kVncProtocolAppleSessionSelection,
         selectionOn,
         {},
         share},
        {"SessionSelectionReplyOfAnotherForm",
         [](ScriptedServer& s) {
             apple889(s);
             s.appleServerInit(0, 0, 6, 0, 0, "Mac").sendBytes(selectionInfo("alice"));
             s.expectLength(74, {});
             Bytes body = zeros(14);
             // The header is correct, but the body is neither all zeros nor kDenied, so the client
             // must give up rather than treat it as an acceptance.
             body[13] = 1;
             s.sendBytes(selectionReply(body)).expectClosed();
         },
         {"error 3 reason~Unexpected session selection response message", "state 6 11"},
         kVncProtocolAppleSessionSelection,
         selectionOn,
         {},
         share},
        {"AShortNameFromAnAppleServerIsAPlainName",
         [](ScriptedServer& s) {
             apple889(s);
             // The Apple block has 22 fixed bytes before the name, 6 + 16. These 21 characters are
             // one too few to hold it, so they must be read as an ordinary name.
             s.serverInit(800, 600, "twenty-one characters").expectMessage(2).expectMessage(0);
         },
         {"state 5 7", "resolution 800x600"},
         kVncProtocolAppleSessionSelection,
         selectionOn,
         [](VncClient& c) { EXPECT_EQ(c.screenName(), "twenty-one characters"); }},
        {"AppleBlockWithAWrongPrefix",
         [](ScriptedServer& s) {
             apple889(s);
             // The third byte is 7, and the error lists the first five bytes. The sixth is 2, the
             // flags value accepted elsewhere, so only the prefix can be at fault.
             Bytes name = cat({{0, 0, 7, 0, 0, 2}, zeros(16), text("Mac")});
             s.sendBytes(cat({be16(0), be16(0), pixelFormat32(), be32(name.size()), name}));
             s.expectClosed();
         },
         {"error 3 reason~Apple ServerInit handshake 1: unexpected byte sequence 00 00 07 00 00",
          "state 7 11"},
         kVncProtocolAppleSessionSelection,
         selectionOn},
        {"AppleBlockWithUnexpectedFlags",
         [](ScriptedServer& s) {
             apple889(s);
             // The prefix is right, but 1 is neither of the flag values the other rows use, 2 and
             // 6.
             s.appleServerInit(0, 0, 1, 0, 0, "Mac").expectClosed();
         },
         {"error 3 reason~Apple ServerInit handshake: unexpected login session flags: 01",
          "state 7 11"},
         kVncProtocolAppleSessionSelection,
         selectionOn},
        {"Version39IsNotSupported",
         [](ScriptedServer& s) { s.version("RFB 003.009\n").expectClosed(); },
         {"error 4", "state 2 11"}},
        {"Version40IsNotSupported",
         [](ScriptedServer& s) { s.version("RFB 004.000\n").expectClosed(); },
         {"error 4", "state 2 11"}},
        {"Version50IsNotSupported",
         [](ScriptedServer& s) { s.version("RFB 005.000\n").expectClosed(); },
         {"error 4", "state 2 11"}},
        {"NotRfbAtAll",
         [](ScriptedServer& s) { s.version("SSH-2.0-xyz\n").expectClosed(); },
         {"error 3", "state 2 11"}},
        {"ALetterInTheVersion",
         [](ScriptedServer& s) { s.version("RFB 003.0a8\n").expectClosed(); },
         {"error 3", "state 2 11"}},
        {"NoNewlineAfterTheVersion",
         [](ScriptedServer& s) { s.version("RFB 003.008 ").expectClosed(); },
         {"error 3", "state 2 11"}},
        {"RefusedWithAReason",
         [](ScriptedServer& s) {
             // A refusal comes in place of the type list, so the session fails from state 2 and
             // authentication is never asked for.
             s.version("RFB 003.008\n").expectVersion("RFB 003.008\n").securityRefused("go away");
             s.expectClosed();
         },
         {"error 5 reason=go away", "state 2 11"}},
        {"RefusedWithAReasonThatIsNotAscii",
         [](ScriptedServer& s) {
             s.version("RFB 003.008\n").expectVersion("RFB 003.008\n");
             // The byte 0xe4 keeps the reason from being shown as text, so the delegate records
             // its size: 8 ASCII bytes and this one make 9.
             s.securityRefused("geh weg \xe4").expectClosed();
         },
         {"error 5 reason-bytes=9", "state 2 11"}},
        {"RefusedAt33",
         [](ScriptedServer& s) {
             // At 3.3 a type of 0 is the refusal; no reason is sent, and the expected error line
             // has none.
             s.version("RFB 003.003\n").expectVersion("RFB 003.003\n").securityType33(0);
             s.expectClosed();
         },
         {"error 5", "state 2 11"}},
        {"ClosedAfterTheVersion",
         [](ScriptedServer& s) {
             s.version("RFB 003.008\n").expectVersion("RFB 003.008\n").closeNow();
         },
         {"error 1", "state 2 11"}},
        {"ClosedInTheMiddleOfServerInit",
         [](ScriptedServer& s) {
             s.version("RFB 003.008\n").expectVersion("RFB 003.008\n").securityTypes({1});
             s.expectBytes({1}).securityResult(0).expectBytes({1});
             // The name is announced as 10 bytes but only 3 are sent before the close, so the
             // client is left in the middle of a field and must report an error instead of a short
             // name.
             s.sendBytes(cat({be16(640), be16(480), pixelFormat32(), be32(10), text("des")}));
             s.closeNow();
         },
         {"state 5 7", "error 1", "state 7 11"}},
        {"ServerInitTrickledInSmallPieces",
         [](ScriptedServer& s) {
             s.version("RFB 003.008\n").expectVersion("RFB 003.008\n").securityTypes({1});
             s.expectBytes({1}).securityResult(0).expectBytes({1});
             // Pieces of 3 bytes cut across the fields: the first holds the width and half of the
             // height. The client has to collect partial reads.
             s.trickle(cat({be16(640), be16(480), pixelFormat32(), be32(4), text("desk")}), 3,
                       20ms);
             s.expectMessage(2).expectMessage(0);
         },
         {"state 5 7", "resolution 640x480"}},
    };
}

class Handshake : public ::testing::TestWithParam<HandshakeCase> {};

// "reason~text": the reason starts with text somewhere after the file and line.
bool matches(const std::string& line, const std::string& expected) {
    // With "error 3 reason~Unexpected", the line must start with "error 3 " and contain
    // "Unexpected" further on. Without "reason~" the whole line must be equal, so a plain "error
    // 5" does not match an error that carries a reason.
    auto tilde = expected.find("reason~");
    if (tilde == std::string::npos) return line == expected;
    return line.rfind(expected.substr(0, tilde), 0) == 0 &&
           line.find(expected.substr(tilde + 7)) != std::string::npos;
}

}  // namespace

// Runs one row: the script is queued and the server started, the client is configured and
// connected, and the delegate's record is compared with the expected lines.
TEST_P(Handshake, FollowsTheServer) {
    const HandshakeCase& c = GetParam();
    ScriptedServer server;
    c.script(server);
    server.start();
    auto delegate = std::make_shared<RecordingDelegate>();
    // Each row authenticates with None; password exchanges are covered by the authentication
    // tests.
    delegate->onAwaitingAuthentication = authenticateWith(kVncSecurityTypeNone);
    if (c.onSelecting) delegate->onSelectingSession = c.onSelecting;
    auto client = VncClient::create(delegate);
    if (c.configure) c.configure(*client);
    ASSERT_EQ(client->connectToHost("127.0.0.1", server.port()), 0);

    // Wait for the last expected line, then check them all in order.
    const std::string& last = c.expected.back();
    // Waits for the last line only. Earlier ones are checked afterwards on one snapshot, so a
    // missing or misplaced line is reported along with the transcript.
    const bool seen = waitUntil(
        [&] {
            for (const auto& line : delegate->lines())
                if (matches(line, last)) return true;
            return false;
        },
        kPeerReadyLimit, 20ms);
    ASSERT_TRUE(seen) << "waiting for \"" << last << "\"; got:\n" << delegate->transcript();
    auto lines = delegate->lines();
    size_t at = 0;
    // Looks for the expected lines in order and skips others in between, so a row needs to list
    // only what matters to it.
    for (const auto& want : c.expected) {
        while (at < lines.size() && !matches(lines[at], want)) ++at;
        ASSERT_LT(at, lines.size()) << "\"" << want << "\" missing or out of order in:\n"
                                    << delegate->transcript();
    }
    // The client's last messages or its close may reach the server after the delegate's last line,
    // so the script must end before its verdict is read.
    EXPECT_TRUE(server.waitFinished());
    EXPECT_EQ(server.failure(), "");
    if (c.protocol >= 0) {
        EXPECT_EQ(client->protocol(), c.protocol);
    }
    if (c.check) c.check(*client);
    // A row whose last line ends in state 11 is a failure row. It must also leave the client in
    // the error state with an error set, and the ASSERT keeps an absent error from being
    // dereferenced.
    if (c.expected.back().find(" 11") != std::string::npos) {
        EXPECT_EQ(client->state(), kVncStateError);
        ASSERT_TRUE(client->lastError());
        EXPECT_EQ(client->lastError()->domain(), "VncErrorDomain");
    }
    client->close();
}

// Names each test after its row, so one can be run alone, for example
// Versions/Handshake.FollowsTheServer/Version33.
INSTANTIATE_TEST_SUITE_P(Versions, Handshake, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace vnc_client_handshake_tests
