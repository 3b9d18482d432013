// Apple's input extensions and curtain mode against the scripted server: exact bytes of the
// curtain, scroll and gesture messages, encrypted key and mouse blocks decrypted with the
// session key of the Apple exchange, nothing on the wire without the feature bits, and a
// failed write.
#include <gtest/gtest.h>
#include <poll.h>

#include <condition_variable>

#include "tests/support/PeerProcess.h"
#include "tests/support/VncClientTestAccess.h"
#include "tests/velmora/tls/TlsTestSupport.h"
#include "velmora/session/VncAppleInput.h"

using namespace velmora;
using namespace testsupport;
using namespace tlstest;

namespace {

constexpr uint64_t kAllFeatures =
    kAppleFeatureScrollGestures | kAppleFeatureInputEvents | kAppleFeatureCurtainMode;

// Set by a script step once the client's set-up messages are in.
class Flag {
  public:
    void set() {
        std::lock_guard lock(mutex_);
        set_ = true;
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [this] { return set_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

void signal(ScriptedServer& s, Flag& flag) {
    s.step("signal", [&flag](ScriptedConnection&, std::string&) {
        flag.set();
        return true;
    });
}

// An Apple session logged in with type 30, its set-up done; `features` announced.
struct AppleSession {
    SessionRun run;
    std::shared_ptr<AppleDhExchange> exchange = std::make_shared<AppleDhExchange>();
    Flag ready;

    explicit AppleSession(uint64_t features, double scaling = 1.0) {
        apple889Opening(run.server, 30);
        appleDh(run.server, {2, appleDhPrime(128), {}}, exchange);
        appleDhResult(run.server, exchange, "alice", "pw");
        run.server.expectBytes({0xC1}).appleServerInit(1024, 768, 2, features, 0, "Mac");
        run.server.expectMessage(2).expectMessage(0);
        if (scaling != 1.0) run.server.expectMessage(8);
        signal(run.server, ready);
        scaling_ = scaling;
    }
    void start() {
        run.start(appleLogin(30, "alice", "pw"), [this](VncClient& c) {
            selectionOn(c);
            c.setDesktopScaling(scaling_);
        });
    }

  private:
    double scaling_ = 1.0;
};

}  // namespace

TEST(VncAppleInput, MessagesOnTheWire) {
    AppleSession s(kAllFeatures, 2.0);
    auto& server = s.run.server;
    server.expectBytes({12, 0, 0, 0, 0, 2, 0xC3, 0xA9});  // "é"
    server.expectBytes(appleCurtainOff());
    const std::string longest(65535, 'c');
    server.expectBytes(appleCurtainOn(longest));
    server.expectMessage(16, encryptedInputIs(s.exchange, false,
                                              {0xFF, 0x01, 0x00, 0x00, 0x00, 0x61, 0x00, 0x00, 0x00,
                                               0x00, 0x00, 0x00, 0x00, 0x2F, 0x00, 0x00}));
    server.expectMessage(
        16, encryptedInputIs(s.exchange, false, appleKeyBlock(false, 0xFF0D, 123456, 0x24)));
    // Middle button on an Apple server with session selection goes as the right one; the
    // point is halved by the server's scaling, and clamped.
    server.expectMessage(16, encryptedInputIs(s.exchange, true, appleMouseBlock(7, 4, 150, 100)));
    server.expectMessage(16, encryptedInputIs(s.exchange, true, appleMouseBlock(0, 1, 0, 65535)));
    AppleScrollFields wheel;
    wheel.delta[0] = 0xFFFD;  // −3
    wheel.delta[1] = 1;
    wheel.fixedPtDelta[0] = static_cast<uint32_t>(-3 << 16);
    wheel.flags = 1;
    server.expectBytes(appleScroll(wheel, 150, 100));
    AppleScrollFields trackpad;
    trackpad.delta[0] = 0x7FFF;
    trackpad.delta[1] = 0x8000;
    trackpad.pointDelta[0] = 40;
    trackpad.pointDelta[1] = static_cast<uint32_t>(-2);
    trackpad.pointDelta[2] = 9;
    trackpad.scrollPhase = kVncScrollPhaseChanged;
    trackpad.momentumPhase = kVncMomentumPhaseContinue;
    trackpad.scrollCount = 3;
    trackpad.flags = 2 | 4;
    server.expectBytes(appleScroll(trackpad, 150, 100));
    // Gestures go without the server's scaling.
    server.expectBytes(appleGesture(true, 0x3D, 301, 200));
    server.expectBytes(appleGesture(false, 0x3D, 301, 200));
    Flag gesturesIn;
    signal(server, gesturesIn);
    server.expectBytes(appleScroll({}, 0, 65535));
    s.start();
    ASSERT_TRUE(s.ready.wait()) << s.run.transcript() << server.failure();
    VncClient& c = *s.run.client;

    EXPECT_TRUE(c.startCurtainModeWithMessage("\u00e9"));
    c.stopCurtainMode();
    EXPECT_FALSE(c.startCurtainModeWithMessage(std::string(65536, 'c')))
        << "a text the length field cannot hold";
    EXPECT_TRUE(c.startCurtainModeWithMessage(longest));
    EXPECT_TRUE(c.sendAppleKeyEventX11Code(0x61, 0, true, 0));
    EXPECT_TRUE(c.sendAppleKeyEventX11Code(0xFF0D, 0x24, false, 123456));
    EXPECT_TRUE(c.sendAppleMouseEventX(301, 200, 2, 7));
    EXPECT_TRUE(c.sendAppleMouseEventX(-5, 1e9, 1, 0));

    VncClientTestAccess::setMousePosition(c, {301, 200});
    VncScrollEvent wheelEvent;
    wheelEvent.deltaAxis1 = -3;
    wheelEvent.deltaAxis2 = 1;
    wheelEvent.fixedPtDeltaAxis1 = -3 << 16;
    wheelEvent.instantMouser = true;
    EXPECT_TRUE(c.sendScrollEventForNSEvent(wheelEvent));
    VncScrollEvent trackpadEvent;
    trackpadEvent.deltaAxis1 = 100000;  // saturates, keeping its sign
    trackpadEvent.deltaAxis2 = -100000;
    trackpadEvent.pointDeltaAxis1 = 40;
    trackpadEvent.pointDeltaAxis2 = -2;
    trackpadEvent.pointDeltaAxis3 = 9;
    trackpadEvent.scrollPhase = kVncScrollPhaseChanged;
    trackpadEvent.momentumPhase = kVncMomentumPhaseContinue;
    trackpadEvent.scrollCount = 3;
    trackpadEvent.continuous = true;
    trackpadEvent.reservedFlag = true;
    EXPECT_TRUE(c.sendScrollEventForNSEvent(trackpadEvent));
    EXPECT_TRUE(c.sendGestureEventWithSubtype(0x3D, true));
    EXPECT_TRUE(c.sendGestureEventWithSubtype(0x3D, false));
    // The tasks read the position when they run: move it once they have.
    ASSERT_TRUE(gesturesIn.wait()) << server.failure();
    VncClientTestAccess::setMousePosition(c, {-3, 1e12});
    EXPECT_TRUE(c.sendAppleScrollEvent(VncAppleScrollGestureInfo{}));

    ASSERT_TRUE(server.waitFinished());
    EXPECT_EQ(server.failure(), "");
    EXPECT_EQ(c.state(), kVncStateConnected) << s.run.transcript();
}

TEST(VncAppleInput, WithoutTheFeatureBitsEveryCallAnswersNoAndSendsNothing) {
    // Every other bit set, except those that make the client send messages of its own.
    AppleSession s(~(kAllFeatures | 1ull << 30 | 1ull << 42));
    auto& server = s.run.server;
    // The next thing on the wire is the pixel format the test asks for afterwards.
    server.expectMessage(0);
    s.start();
    ASSERT_TRUE(s.ready.wait()) << s.run.transcript() << server.failure();
    VncClient& c = *s.run.client;
    EXPECT_FALSE(c.startCurtainModeWithMessage("hidden"));
    c.stopCurtainMode();
    EXPECT_FALSE(c.sendAppleKeyEventX11Code(0x61, 0, true, 0));
    EXPECT_FALSE(c.sendAppleMouseEventX(1, 1, 1, 0));
    EXPECT_FALSE(c.sendAppleScrollEvent({}));
    EXPECT_FALSE(c.sendScrollEventForNSEvent({}));
    EXPECT_FALSE(c.sendGestureEventWithSubtype(1, true));
    c.setColorMode(kVncColorModeMillionsOfColor);
    ASSERT_TRUE(server.waitFinished());
    EXPECT_EQ(server.failure(), "");
    const size_t received = server.received().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server.received().size(), received) << "something followed the pixel format";
}

TEST(VncAppleInput, AFailedWriteFromTheSendQueueEndsTheSessionWithError2) {
    // Server bytes in on one socket pair, client bytes out on another, whose far end the
    // test closes: the client's next write fails while its reads go on.
    int in[2], out[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, in), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, out), 0);
    auto delegate = std::make_shared<sessiontest::RecordingDelegate>();
    delegate->onAwaitingAuthentication = sessiontest::authenticateWith(kVncSecurityTypeNone);
    auto client = VncClient::create(delegate);
    client->setUseAppleSessionSelection(true);
    ASSERT_EQ(client->connectWithInputStream(in[0], out[0]), 0);
    auto send = [&](const Bytes& bytes) {
        ASSERT_EQ(::write(in[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    };
    send(cat({text("RFB 003.889\n"), {1, 1}, be32(0)}));
    Bytes nameField = cat({zeros(5), {2}, be64(kAppleFeatureCurtainMode), be64(0), text("Mac")});
    send(cat({be16(640), be16(480), pixelFormat32(), be32(uint32_t(nameField.size())), nameField}));

    // Version, type, ClientInit, then SetEncodings and SetPixelFormat.
    Bytes got;
    size_t at = 14;
    bool pixelFormatSeen = false;
    while (!pixelFormatSeen) {
        pollfd p{out[1], POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 10000), 0) << delegate->transcript();
        uint8_t buffer[4096];
        ssize_t n = ::read(out[1], buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        got.insert(got.end(), buffer, buffer + n);
        for (;;) {
            if (got.size() <= at) break;
            size_t need = 0;
            Bytes head(got.begin() + at, got.end());
            auto length = ScriptedServer::clientMessageLength(head, need);
            ASSERT_TRUE(length.has_value());
            if (*length == 0 || head.size() < *length) break;
            if (head[0] == 0) pixelFormatSeen = true;
            at += *length;
        }
    }
    ::close(out[1]);
    EXPECT_TRUE(client->startCurtainModeWithMessage("x"));
    ASSERT_TRUE(delegate->waitFor("state 7 11")) << delegate->transcript();
    EXPECT_GE(delegate->indexOf("error 2"), 0) << delegate->transcript();
    // Closed from another queue: the send queue cannot close its own writer.
    EXPECT_TRUE(waitUntil([&] { return VncClientTestAccess::writerClosing(*client); },
                          kPeerReadyLimit, 10ms));
    client.reset();
    ::close(in[1]);
}

TEST(VncAppleInputValues, TheScrollEventMapsOntoTheMessageFields) {
    VncScrollEvent event;
    event.deltaAxis1 = -1;
    event.deltaAxis2 = 40000;
    event.deltaAxis3 = -40000;
    event.fixedPtDeltaAxis1 = -65536;
    event.pointDeltaAxis3 = 12;
    event.scrollPhase = kVncScrollPhaseBegan;
    event.momentumPhase = kVncMomentumPhaseEnd;
    event.scrollCount = 5;
    event.continuous = true;
    auto info = VncAppleScrollGestureInfoFromScrollEvent(event);
    EXPECT_EQ(info.deltaAxis1, 0xFFFF);
    EXPECT_EQ(info.deltaAxis2, 0x7FFF);
    EXPECT_EQ(info.deltaAxis3, 0x8000);
    EXPECT_EQ(info.fixedPtDeltaAxis1, 0xFFFF0000u);
    EXPECT_EQ(info.pointDeltaAxis3, 12u);
    EXPECT_EQ(info.scrollPhase, 1u);
    EXPECT_EQ(info.momentumPhase, 3u);
    EXPECT_EQ(info.scrollCount, 5u);
    EXPECT_EQ(info.flags, kVncAppleScrollFlagContinuous);
}

TEST(VncAppleInputValues, TheEncryptedInputMessageDecryptsToItsBlock) {
    const VncAESKey key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::array<uint8_t, 16> block = {0xFF, 1, 0, 0, 0, 0x61, 0, 0, 0, 0, 0, 0, 0, 0x2F, 0, 0};
    for (bool isMouse : {false, true}) {
        auto message = createEncryptedInputMessage(block, isMouse, key);
        ASSERT_TRUE(message);
        EXPECT_EQ((*message)[0], 16);
        EXPECT_EQ((*message)[1], isMouse ? 0 : 1);
        EXPECT_EQ(aes128EcbDecrypt(Bytes(key.begin(), key.end()),
                                   Bytes(message->begin() + 2, message->end())),
                  Bytes(block.begin(), block.end()));
    }
}
