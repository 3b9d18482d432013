// Apple pasteboards over the scripted server: a large one arrives with progress and intact
// bytes, a large one goes out whole, the preview is followed by the data when the server
// asks, sends never interleave with key and pointer events, servers without the pasteboard
// feature get nothing, and a delegate without pasteboards gets the plain text.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tests/velmora/input/InputSessionSupport.h"
#include "tests/velmora/input/InputTestEnvironment.h"
#include "velmora/clipboard/VncLocalPasteboard.h"

namespace vnc_client_pasteboard_tests {

using namespace velmora;
using namespace inputtest;
using namespace testsupport;

// Also points $TMPDIR to the private folder, which is removed after the last test.
INPUT_TEST_ENVIRONMENT;

namespace {

// Feature bits announced by the scripted Apple server. The first lets pasteboards be sent to it;
// with the second as well, and the automatic pasteboard enabled, a send starts with a preview.
constexpr uint64_t kPasteboardBit = 1ull << 32;
constexpr uint64_t kClipboardIntegrationBit = 1ull << 42;

// The same seed gives the same bytes, and random bytes hardly compress, so the messages stay about
// as large as the data. Only whole groups of four are filled; a tail of one to three bytes would
// stay 0.
Bytes randomBytes(size_t size, uint32_t seed) {
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (size_t i = 0; i + 4 <= size; i += 4) {
        uint32_t value = generator();
        std::memcpy(bytes.data() + i, &value, 4);
    }
    return bytes;
}

// One text and one binary type, the latter with an attribute of its own, so that a comparison
// covers types, attributes and data.
VncPasteboardDictionary textAndBlob(const std::string& text, const Bytes& blob) {
    return {{"public.utf8-plain-text",
             {VncPasteboardAttributesForType("public.utf8-plain-text"),
              VncPasteboardData(std::string_view(text))}},
            {"com.example.blob", {{{"a", "1"}}, VncPasteboardData(blob)}}};
}

// Whether the received pasteboard holds exactly `sent` (types, attributes, data; no data
// when it is a preview).
std::string sameAs(const ReceivedPasteboard& received, const VncPasteboardDictionary& sent,
                   bool preview) {
    // An empty result means a match; other text becomes the script's failure message.
    if (received.preview != preview) return preview ? "not a preview" : "a preview";
    if (received.pasteboard.size() != sent.size()) return "another number of types";
    for (const auto& representation : received.pasteboard) {
        auto found = sent.find(representation.type);
        if (found == sent.end()) return "unexpected type " + representation.type;
        // Put into a map so that the order in which the attributes arrived does not matter.
        std::map<std::string, std::string> attributes(representation.attributes.begin(),
                                                      representation.attributes.end());
        if (attributes != found->second.attributes) return "other attributes";
        Bytes data = preview ? Bytes{} : found->second.data.copy();
        if (representation.data != data) return "other data for " + representation.type;
    }
    return "";
}

// Allows a minute by default, since some scripts move many megabytes.
void expectScriptPassed(Session& s, std::chrono::milliseconds timeout = 60s) {
    ASSERT_TRUE(s.server.waitFinished(timeout));
    EXPECT_EQ(s.server.failure(), "") << s.delegate->transcript();
}

// Passed to Session::start, which applies it before connecting, so the choice is in place for the
// handshake.
auto appleClient = [](VncClient& client) { client.setUseAppleSessionSelection(true); };

}  // namespace

TEST(VncClientPasteboard, ALargePasteboardArrivesWithProgressAndIntactBytes) {
    const Bytes blob = randomBytes(50 << 20, 1);
    const Bytes message = applePasteboardMessage(pasteboardStream(
        {{"com.example.blob", {{"a", "1"}}, blob}, {"public.utf8-plain-text", {}, text("Grüße")}}));
    // The compressed size is a big-endian number at byte 12, after the type with its padding and
    // two further 32-bit fields.
    const uint32_t compressed = readBe32(message, 12);
    Session s;
    appleNoneHandshake(s.server, kPasteboardBit);
    // The bell after the pasteboard marks the end: messages are handled in stream order, so once
    // it is recorded the pasteboard callbacks have been made.
    s.server.sendBytes(message).sendBytes({2});
    s.start(appleClient);
    ASSERT_TRUE(s.delegate->waitFor("bell", 120s)) << s.delegate->transcript();

    auto lines = s.delegate->lines();
    const int willStart = s.delegate->indexOf("will-start " + std::to_string(compressed));
    const int received = s.delegate->indexOf("pasteboard 2");
    ASSERT_GE(willStart, 0) << s.delegate->transcript();
    ASSERT_GT(received, willStart);
    auto progress = s.delegate->progress();
    auto positions = s.delegate->progressPositions();
    // One call per 32768 bytes, rounded up. For 100000 bytes that is 132767 / 32768 = 4 calls,
    // reporting 32768, 65536, 98304 and 100000.
    ASSERT_EQ(progress.size(), (compressed + 32767) / 32768);
    for (size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i].first, std::min<uint64_t>((i + 1) * 32768, compressed));
        EXPECT_EQ(progress[i].second, compressed);
        // A position counts the lines recorded before the call. After "will-start" at index w it
        // is at least w + 1, and before "pasteboard 2" at index r it is at most r.
        EXPECT_GT(int(positions[i]), willStart);
        EXPECT_LE(int(positions[i]), received);
    }
    auto pasteboard = s.delegate->pasteboards().at(0);
    EXPECT_TRUE(pasteboard["com.example.blob"].data == VncPasteboardData(blob));
    EXPECT_EQ(pasteboard["com.example.blob"].attributes.at("a"), "1");
    EXPECT_EQ(VncPasteboardPlainText(pasteboard), "Grüße");
    EXPECT_EQ(s.client->state(), kVncStateConnected);
}

TEST(VncClientPasteboard, ALargePasteboardGoesOutInOneMessage) {
    // Declared before the session because the script's check refers to it, and the session is
    // destroyed first.
    const auto pasteboard = textAndBlob("hello", randomBytes(8 << 20, 2));
    Session s;
    appleNoneHandshake(s.server, kPasteboardBit);
    expectApplePasteboard(
        s.server, [&](const ReceivedPasteboard& r) { return sameAs(r, pasteboard, false); });
    s.start(appleClient);
    ASSERT_TRUE(s.waitUntilInitialised());
    EXPECT_TRUE(s.client->sendPasteboard(pasteboard));
    expectScriptPassed(s);
}

// The send gives types and attributes without data; the server's first notice then draws the same
// pasteboard with its data.
TEST(VncClientPasteboard, APreviewIsFollowedByTheDataWhenTheServerAsks) {
    const auto pasteboard = textAndBlob("preview me", randomBytes(4096, 3));
    Session s;
    appleNoneHandshake(s.server, kPasteboardBit | kClipboardIntegrationBit);
    expectApplePasteboard(s.server,
                          [&](const ReceivedPasteboard& r) { return sameAs(r, pasteboard, true); });
    s.server.sendBytes(appleNoticeSendPasteboard());
    expectApplePasteboard(
        s.server, [&](const ReceivedPasteboard& r) { return sameAs(r, pasteboard, false); });
    // Asked again: the pasteboard has been forgotten, so the next message is the request.
    s.server.sendBytes(appleNoticeSendPasteboard()).sendBytes({2});
    s.server.expectMessage(11, [](const Bytes& m) -> std::string {
        if (m[1] || m[2] || m[3]) return "padding is not 0";
        // Bytes 4 to 7 hold the seconds since the start of 2001, lowest byte first. The top byte
        // is widened before its shift, as 128 << 24 does not fit an int. 978307200 is that date in
        // Unix time, and the clocks may differ by just under a minute.
        const uint32_t sent = m[4] | m[5] << 8 | m[6] << 16 | uint32_t(m[7]) << 24;
        const uint32_t now = uint32_t(time(nullptr) - 978307200);
        return sent + 60 > now && sent < now + 60 ? "" : "not the time since 2001";
    });
    s.start([](VncClient& client) {
        client.setUseAppleSessionSelection(true);
        client.setAutomaticPasteboardEnabled(true);
    });
    ASSERT_TRUE(s.waitUntilInitialised());
    EXPECT_TRUE(s.client->sendPasteboard(pasteboard));
    // The bell follows the second notice, so the notice has been handled before the request is
    // made. A pasteboard sent in answer to it would stand where message 11 is expected.
    ASSERT_TRUE(s.delegate->waitFor("bell")) << s.delegate->transcript();
    EXPECT_EQ(s.client->requestPasteboardContent(), 0);
    expectScriptPassed(s);
}

// Off is sent as well, as 2, rather than left unsaid; on is 1. The handshake is spelled out here
// so that the switch can be checked as the very next bytes after the set-up messages.
TEST(VncClientPasteboard, TheAutomaticPasteboardSwitchFollowsTheSetting) {
    for (bool on : {true, false}) {
        Session s;
        s.server.version("RFB 003.889\n").expectVersion("RFB 003.889\n").securityTypes({1});
        s.server.expectBytes({1}).securityResult(0).expectBytes({0xC1});
        s.server.appleServerInit(640, 480, 2, kClipboardIntegrationBit, 0, "Mac");
        s.server.expectMessage(2).expectMessage(0);
        s.server.expectBytes({21, 0, 0, uint8_t(on ? 1 : 2), 0, 0, 0, 0});
        s.start([on](VncClient& client) {
            client.setUseAppleSessionSelection(true);
            client.setAutomaticPasteboardEnabled(on);
        });
        expectScriptPassed(s);
    }
}

// Three threads send at once, one for each kind of message. The order within a kind is fixed and
// checked for pasteboards and keys, while the order between kinds is free. Bytes of one message
// inside another would break the decoding or the comparison.
TEST(VncClientPasteboard, SendsNeverInterleaveWithKeyAndPointerEvents) {
    constexpr int kPasteboards = 40, kKeys = 3000, kMoves = 1000;
    std::vector<VncPasteboardDictionary> pasteboards;
    for (int i = 0; i < kPasteboards; ++i)
        pasteboards.push_back(textAndBlob("paste " + std::to_string(i), randomBytes(60000, i)));

    Session s;
    // The screen is larger than the furthest move, 1000, so no position is clamped into a repeat
    // of the last one, which would not be sent and would leave the count short.
    appleNoneHandshake(s.server, kPasteboardBit, 2000, 2000);
    auto counts = std::make_shared<std::array<int, 3>>();
    collectMessages(s.server, [&, counts](const Bytes& message, std::string& failure) {
        auto& [pastes, keys, moves] = *counts;
        if (message[0] == 31) {
            failure = sameAs(decodeClientPasteboard(message), pasteboards.at(pastes), false);
            ++pastes;
        } else if (message[0] == 4) {
            // Even events press and odd ones release, and the letter changes every second event: 0
            // and 1 are a down and up, 2 and 3 are b, and 52 starts again at a.
            if (message != keyEvent(keys % 2 == 0, 0x61 + (keys / 2) % 26))
                failure = "key event " + std::to_string(keys) + " is not the one sent";
            ++keys;
        } else if (message[0] == 5) {
            ++moves;
        }
        // Ends at the first failure, or once every message of the three kinds has been counted.
        return !failure.empty() || (pastes == kPasteboards && keys == kKeys && moves == kMoves);
    });
    s.start(appleClient);
    ASSERT_TRUE(s.waitUntilInitialised());
    std::thread paster([&] {
        for (const auto& pasteboard : pasteboards)
            EXPECT_TRUE(s.client->sendPasteboard(pasteboard));
    });
    std::thread typist([&] {
        for (int k = 0; k < kKeys; ++k) s.client->sendKeyEvent(0x61 + (k / 2) % 26, k % 2 == 0);
    });
    for (int m = 0; m < kMoves; ++m) s.client->moveMousePointerTo({double(m + 1), double(m + 1)});
    // Both threads use the session and the pasteboards, so they are joined before the script's
    // result is read and before either goes out of scope.
    paster.join();
    typist.join();
    expectScriptPassed(s);
}

TEST(VncClientPasteboard, ServersWithoutThePasteboardFeatureGetNothing) {
    const auto pasteboard = textAndBlob("secret", {1, 2, 3});
    // Offers one real text, so that the refusal below cannot come from an empty pasteboard.
    class OneText : public VncLocalPasteboard {
      public:
        size_t itemCount() const override { return 1; }
        std::vector<std::string> typesOfItem(size_t) const override {
            return {"public.utf8-plain-text"};
        }
        std::optional<platform::Data> dataOfItem(size_t, const std::string&) const override {
            return platform::dataFromString("secret");
        }
    };
    Session s;
    appleNoneHandshake(s.server, 1ull << 40);
    // The request is the only message expected, and it comes last: a pasteboard sent by one of the
    // refused calls would arrive first and fail the script.
    s.server.expectMessage(11);
    s.start(appleClient);
    ASSERT_TRUE(s.waitUntilInitialised());
    EXPECT_FALSE(s.client->serverCanReceivePasteboard());
    EXPECT_FALSE(s.client->sendPasteboard(pasteboard));
    EXPECT_FALSE(s.client->sendPasteboard(pasteboard, true));
    EXPECT_FALSE(s.client->sendNSPasteboard(OneText()));
    s.client->requestPasteboardContent();
    expectScriptPassed(s);
}

// InputDelegate(false) hands the pasteboard to the base class, which passes on its text as cut
// text. The UTF-16 is low byte first (0xFC, 0 is ü) and arrives as UTF-8. The second pasteboard
// has only an image and gives no callback of text, hence the count of one.
TEST(VncClientPasteboard, ADelegateWithoutPasteboardsGetsTheirText) {
    Session s(false);
    appleNoneHandshake(s.server, kPasteboardBit);
    s.server.sendBytes(applePasteboardMessage(pasteboardStream(
        {{"public.utf16-plain-text", {}, {'G', 0, 'r', 0, 0xFC, 0, 0xDF, 0, 'e', 0}},
         {"public.png", {}, {0x89, 'P', 'N', 'G'}}})));
    s.server.sendBytes(applePasteboardMessage(pasteboardStream({{"public.png", {}, {1}}})));
    s.server.sendBytes({2});
    s.start(appleClient);
    ASSERT_TRUE(s.delegate->waitFor("bell")) << s.delegate->transcript();
    auto lines = s.delegate->lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("cuttext", 0) == 0; }),
              1)
        << s.delegate->transcript();
    EXPECT_GE(s.delegate->indexOf("cuttext Grüße"), 0) << s.delegate->transcript();
}

// Nothing is still reported: cut text of length 0 gives an empty string, and an empty pasteboard
// gives its start and its arrival, but no progress, as there are no bytes to count.
TEST(VncClientPasteboard, EmptyCutTextAndEmptyPasteboards) {
    Session s;
    appleNoneHandshake(s.server, kPasteboardBit);
    s.server.sendBytes(cat({{3, 0, 0, 0}, be32(0)}));
    s.server.sendBytes(applePasteboardMessageWithBody({}, 0));
    s.server.sendBytes({2});
    s.start(appleClient);
    ASSERT_TRUE(s.delegate->waitFor("bell")) << s.delegate->transcript();
    EXPECT_GE(s.delegate->indexOf("cuttext "), 0);
    EXPECT_LT(s.delegate->indexOf("will-start 0"), s.delegate->indexOf("pasteboard 0"));
    EXPECT_TRUE(s.delegate->progress().empty());
}

}  // namespace vnc_client_pasteboard_tests
