// The session object: states, close, the end of the stream, errors and the message loop.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/dispatch/DispatchGroup.h"
#include "platform/dispatch/DispatchTimer.h"
#include "tests/support/ApplePasteboardServer.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/VncClientTestAccess.h"
#include "tests/velmora/session/VncClientTestSupport.h"
#include "velmora/render/VncHeadlessRendererHost.h"
#include "velmora/render/VncQuartzTiledLayerRenderer.h"
#include "velmora/wire/VncWriter.h"

namespace vnc_client_tests {

using namespace velmora;
using namespace testsupport;
using namespace sessiontest;

namespace {

// A 3.8 server up to the set-up messages that follow ServerInit (which a test that ends
// the session early leaves to expectClosed()).
void connected38(ScriptedServer& s, bool expectSetup = true) {
    // The list offers type 1 (None) alone, and the client must answer with that one byte.
    s.version("RFB 003.008\n").expectVersion("RFB 003.008\n").securityTypes({1}).expectBytes({1});
    // A zero result accepts the client, whose ClientInit is the single byte 1 (shared access).
    // Only then does the server describe its desktop.
    s.securityResult(0).expectBytes({1}).serverInit(640, 480, "desk");
    // SetEncodings (2) comes before SetPixelFormat (0); a script that expects them the other way
    // round fails.
    if (expectSetup) s.expectMessage(2).expectMessage(0);
}

// A scripted server and a client joined for one test. The script, the renderer and any extra
// callback must be in place before start(), because the session runs on other threads from then
// on.
struct Session {
    ScriptedServer server;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<VncRenderingDelegate> renderer;
    std::shared_ptr<VncClient> client;

    // The callback and the renderer are set before connecting, so the handshake cannot reach them
    // too early. A failed ASSERT here leaves start() but not the calling test, which then fails at
    // its first wait.
    void start() {
        server.start();
        delegate->onAwaitingAuthentication = authenticateWith(kVncSecurityTypeNone);
        client = VncClient::create(delegate);
        if (renderer) client->setRenderingDelegate(renderer);
        ASSERT_EQ(client->connectToHost("127.0.0.1", server.port()), 0);
    }
    // Runs also when an ASSERT leaves the test early, and before any member is destroyed, so the
    // client is closed while its server and delegate still exist. After a session that has already
    // ended, close() merely returns kVncErrorCodeAlreadyClosed.
    ~Session() {
        if (client) client->close();
    }
};

// Message type 2 has no body, so this one byte is the complete message.
Bytes bell() {
    return {2};
}

}  // namespace

TEST(VncClient, ASecondConnectIsRefusedAndChangesNothing) {
    Session s;
    connected38(s.server);
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("state 5 7"));
    // The refusal comes back as the return value and leaves the running session alone, as the
    // state check at the end confirms.
    EXPECT_EQ(s.client->connectToHost("127.0.0.1", s.server.port()),
              kVncErrorCodeInvalidProtocolHandshake);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // A Unix stream socket carries both directions, so one descriptor can serve as input and
    // output.
    EXPECT_EQ(s.client->connectWithInputStream(fds[0], fds[0]),
              kVncErrorCodeInvalidProtocolHandshake);
    ::close(fds[0]);  // refused: still ours
    ::close(fds[1]);
    EXPECT_EQ(s.client->state(), kVncStateConnected);
}

TEST(VncClient, CloseEndsTheSessionOnceAndIsNeverAServerDisconnect) {
    Session s;
    connected38(s.server, false);
    s.server.expectClosed();
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("resolution 640x480"));
    EXPECT_EQ(s.client->close(), kVncErrorCodeNoError);
    // The state has changed by the time close() returns, while the delegate hears of it later on
    // the main queue. That is why the line "state 7 9" is waited for further down.
    EXPECT_EQ(s.client->state(), kVncStateClosed);
    ASSERT_TRUE(s.server.waitFinished());
    EXPECT_EQ(s.server.failure(), "") << "the server sees the connection end";
    EXPECT_EQ(s.client->close(), kVncErrorCodeAlreadyClosed);
    ASSERT_TRUE(s.delegate->waitFor("state 7 9"));
    // Nothing signals that a callback will not come, so the test gives a stray one 300 ms to show
    // up before it looks.
    std::this_thread::sleep_for(300ms);
    for (const auto& line : s.delegate->lines()) {
        // The trailing space matches any change out of state 9, whatever the new state: a closed
        // session must stay closed.
        EXPECT_EQ(line.find("state 9 "), std::string::npos) << s.delegate->transcript();
        EXPECT_EQ(line.rfind("error", 0), std::string::npos) << s.delegate->transcript();
    }
}

TEST(VncClient, ItsEndCallsOffTheUpdateRequestsItHadScheduled) {
    ScriptedServer server;
    connected38(server, false);
    server.expectClosed();
    server.start();
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->onAwaitingAuthentication = authenticateWith(kVncSecurityTypeNone);
    // The count covers the whole process, so the test compares against a starting value and not
    // against zero. Older entries may expire meanwhile, which is why the last check accepts fewer
    // than `before` as well.
    const size_t before = platform::pendingTimerEntries();
    // Polls for up to ten seconds, since entries come and go on other threads. The condition is
    // evaluated once more after the loop, so the answer reflects the count at the end.
    auto timersWithin = [](auto holds) {
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (!holds(platform::pendingTimerEntries()) && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(1ms);
        return holds(platform::pendingTimerEntries());
    };
    auto client = VncClient::create(delegate);
    // The full-screen request after ServerInit is a minute away when the session ends.
    client->setTimeIntervalBetweenUpdates(60);
    ASSERT_EQ(client->connectToHost("127.0.0.1", server.port()), 0);
    ASSERT_TRUE(delegate->waitFor("resolution 640x480"));
    // The request must be seen in the timer queue before the close; otherwise the final check
    // would pass without anything having been called off.
    ASSERT_TRUE(timersWithin([&](size_t n) { return n > before; }));
    EXPECT_EQ(client->close(), kVncErrorCodeNoError);
    ASSERT_TRUE(delegate->waitFor("state 7 9"));
    // Gone from the timer thread at once, not a minute later.
    EXPECT_TRUE(timersWithin([&](size_t n) { return n <= before; }));
}

TEST(VncClient, CloseWhileAReadWaitsReportsNoError) {
    Session s;
    // The server stays connected but sends no security types, so the client's read has nothing to
    // return until close() interrupts it.
    s.server.version("RFB 003.008\n").expectVersion("RFB 003.008\n").silence(3s);
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("state 1 2"));
    std::this_thread::sleep_for(100ms);  // the handshake now waits for the type list
    EXPECT_EQ(s.client->close(), kVncErrorCodeNoError);
    ASSERT_TRUE(s.delegate->waitFor("state 2 9"));
    std::this_thread::sleep_for(300ms);
    // If the interrupted read were reported as a failure, an error or a further state line would
    // follow "state 2 9".
    EXPECT_EQ(s.delegate->lines().back(), "state 2 9") << s.delegate->transcript();
}

TEST(VncClient, TheServerLeavingIsReportedWithTheLastPictureBeforeTheStateChange) {
    Session s;
    connected38(s.server);
    s.server.closeNow();
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("state 7 10"));
    int disconnected = s.delegate->indexOf("server-disconnected");
    // indexOf() gives -1 for a missing line, which would pass the comparison below, so its
    // presence is checked first.
    ASSERT_GE(disconnected, 0);
    EXPECT_LT(disconnected, s.delegate->indexOf("state 7 10"));
    EXPECT_EQ(s.client->close(), kVncErrorCodeAlreadyClosed);
}

TEST(VncClient, MessagesSentJustBeforeTheEndAreStillHandled) {
    Session s;
    connected38(s.server);
    // Two messages and the end of the stream go out back to back. The client may learn of the end
    // while the bells are still unread, and it has to handle them before it reports the
    // disconnect.
    s.server.sendBytes(cat({bell(), bell()})).closeNow();
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("state 7 10"));
    auto lines = s.delegate->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "bell"), 2) << s.delegate->transcript();
    EXPECT_LT(s.delegate->indexOf("bell"), s.delegate->indexOf("state 7 10"));
}

TEST(VncClient, AnUnknownMessageTypeIsAnError) {
    Session s;
    connected38(s.server);
    // Type 1 is SetColourMapEntries in the RFB standard, which this client treats as unknown. It
    // cannot tell how long an unknown message is, so it has to give up the connection instead of
    // reading on.
    s.server.sendBytes({1, 0, 0, 0, 0, 0}).expectClosed();
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("state 7 11"));
    EXPECT_LT(s.delegate->indexOf("error 12 reason=Message type : 1"),
              s.delegate->indexOf("state 7 11"))
        << s.delegate->transcript();
    ASSERT_TRUE(s.server.waitFinished());
    EXPECT_EQ(s.server.failure(), "") << "an error shuts the connection";
}

TEST(VncClient, AppleNoticesAndOtherMessagesKeepTheStreamInStep) {
    Session s;
    // Raw pixels need somewhere to go: without a renderer a codec rectangle fails.
    auto host = std::make_shared<VncHeadlessRendererHost>();
    // Session::start() hands this renderer to the client before it connects, so it is there when
    // the first rectangle arrives.
    s.renderer = VncQuartzTiledLayerRenderer::create(host);
    connected38(s.server);
    s.server.sendBytes({0x14, 0, 0, 4, 0, 1, 0, 2});  // clipboard available
    s.server.sendBytes({0x14, 0, 0, 4, 0, 1, 0, 4});  // nothing
    s.server.sendBytes({0x14, 9, 9, 9, 9, 9, 9, 9});  // unexpected: logged, ignored
    // ServerCutText in ISO Latin-1.
    s.server.sendBytes(cat({{3, 0, 0, 0}, be32(6), text("h\xe9llo!")}));
    // Apple pasteboard, file-transfer, upload request and drag-out reply, each read past.
    s.server.sendBytes(cat({{31, 0, 0, 0}, be32(0), be32(100), be32(5), text("zzzzz")}));
    // The length 12 covers everything after it: two 16-bit fields (4 bytes), one 32-bit field (4)
    // and "body" (4).
    s.server.sendBytes(cat({{34, 0}, be32(12), be16(1), be16(104), be32(7), text("body")}));
    // Here the length 4 counts the path alone, and in the next message 3 counts "abc"; the other
    // fields are outside the length.
    s.server.sendBytes(cat({{30, 0, 0, 0}, be32(1), be32(4), text("/tmp")}));
    s.server.sendBytes(cat({{32, 0, 0, 0}, be32(1), be32(50), be32(3), text("abc")}));
    // A frame-buffer update: a raw 2×2 rectangle, a CopyRect and a new desktop size.
    s.server.sendBytes(cat({{0, 0},  be16(3), be16(0),          be16(0),   be16(2),
                            be16(2), be32(0), zeros(2 * 2 * 2), be16(4),   be16(4),
                            be16(2), be16(2), be32(1),          be16(0),   be16(0),
                            be16(0), be16(0), be16(800),        be16(600), be32(uint32_t(-223))}));
    // The bell proves the stream is in step: had any message above been read one byte short or
    // long, this byte would be taken for something else. The raw rectangle, for instance, must
    // consume exactly 8 bytes, 2×2 pixels of 2 bytes each.
    s.server.sendBytes(bell());
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("bell")) << s.delegate->transcript();
    EXPECT_TRUE(s.delegate->waitFor("clipboard-available"));
    // The Latin-1 byte e9 arrives as the two UTF-8 bytes c3 a9.
    EXPECT_TRUE(s.delegate->waitFor("cuttext h\xc3\xa9llo!"));
    EXPECT_TRUE(s.delegate->waitFor("resolution 800x600"));
    EXPECT_EQ(s.client->state(), kVncStateConnected) << s.delegate->transcript();
    auto lines = s.delegate->lines();
    // Three messages of type 0x14 were sent, and just the first may reach the delegate.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "clipboard-available"), 1);
}

TEST(VncClient, UpdateErrorsAreReportedOnce) {
    // The second rectangle starts at x = 600 and is 41 wide, so it ends at 641 on a desktop 640
    // pixels wide.
    struct Case {
        Bytes rect;
        std::string error;
    } cases[] = {
        // Encoding 5 (Hextile) was never offered.
        {cat({be16(0), be16(0), be16(1), be16(1), be32(5)}), "error 13 reason=Codec type : 5"},
        // One pixel past the right edge.
        {cat({be16(600), be16(0), be16(41), be16(1), be32(0)}), "error 16"},
    };
    for (const auto& c : cases) {
        Session s;
        connected38(s.server);
        s.server.sendBytes(cat({{0, 0}, be16(1), c.rect})).expectClosed();
        s.start();
        ASSERT_TRUE(s.delegate->waitFor("state 7 11")) << s.delegate->transcript();
        auto lines = s.delegate->lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.error), 1) << s.delegate->transcript();
        // The count above finds the expected line; this one matches by prefix and so also catches
        // a second error of another kind.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.rfind("error", 0) == 0; }),
                  1);
    }
}

TEST(VncClient, AnUpdateThatEndsWithLastRectStopsThere) {
    Session s;
    connected38(s.server);
    // The header announces 65535 rectangles, but the first one is the LastRect marker (-224),
    // which ends the update whatever the count says.
    s.server.sendBytes(
        cat({{0, 0}, be16(65535), be16(0), be16(0), be16(0), be16(0), be32(uint32_t(-224))}));
    // If the client still waited for more rectangles, it would take this byte for the start of a
    // rectangle header and no bell would be recorded.
    s.server.sendBytes(bell());
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("bell")) << s.delegate->transcript();
    EXPECT_EQ(s.client->state(), kVncStateConnected);
}

TEST(VncClient, SetEncodingsForAPlainServer) {
    Session s;
    s.server.version("RFB 003.008\n").expectVersion("RFB 003.008\n").securityTypes({1});
    s.server.expectBytes({1}).securityResult(0).expectBytes({1}).serverInit(640, 480, "desk");
    // The check returns an empty string for a match and a failure text otherwise. The comparison
    // is byte for byte, so the order of the codes, which tells the server the client's preference,
    // is fixed too; adding a codec means changing both the list and the count of 9.
    s.server.expectMessage(2, [](const Bytes& m) -> std::string {
        Bytes want = cat({{2, 0},
                          be16(9),
                          be32(7),
                          be32(uint32_t(-224)),
                          be32(16),
                          be32(6),
                          be32(1),
                          be32(uint32_t(-239)),
                          be32(uint32_t(-223)),
                          be32(0),
                          be32(uint32_t(-27))});
        return m == want ? "" : "unexpected encodings";
    });
    // Thousands of colours: the 16-bit 5-5-5 format.
    s.server.expectMessage(0, [](const Bytes& m) -> std::string {
        // Twenty bytes: type and padding (4), then 16 bits per pixel, depth 16, little-endian,
        // true colour (4), three maxima of 31 (6), the shifts 10, 5 and 0 (3) and padding (3).
        Bytes want =
            cat({{0, 0, 0, 0}, {16, 16, 0, 1}, be16(31), be16(31), be16(31), {10, 5, 0}, zeros(3)});
        return m == want ? "" : "unexpected pixel format";
    });
    s.start();
    ASSERT_TRUE(s.server.waitFinished());
    EXPECT_EQ(s.server.failure(), "");
}

TEST(VncClient, InputSentOnHearingOfTheConnectionFollowsClientInit) {
    Session s;
    s.server.version("RFB 003.008\n").expectVersion("RFB 003.008\n").securityTypes({1});
    s.server.expectBytes({1}).securityResult(0).expectBytes({1}).serverInit(640, 480, "desk");
    // Then the key, among the set-up messages.
    collectMessages(s.server, [](const Bytes& m, std::string&) { return m[0] == 4; });
    // The key is sent from within the connected callback, the earliest moment a user of the class
    // could do it. The server is still waiting for the ClientInit byte 1 then, so a key message
    // that overtook it would put a 4 in its place and fail the script.
    s.delegate->onConnected = [](VncClient& client) { client.sendKeyDown(0x41); };
    s.start();
    ASSERT_TRUE(s.server.waitFinished());
    EXPECT_EQ(s.server.failure(), "") << s.delegate->transcript();
}

TEST(VncClient, EffectiveCodecsFollowTheServerAndTheOptions) {
    // Never connected, so the list reflects the options alone and no server has identified itself
    // as an Apple one.
    auto client = VncClient::create();
    auto plain = client->effectiveCodecs();
    for (int32_t apple : {1011, 1100, 1101, 1104, 1105})
        EXPECT_EQ(std::count(plain.begin(), plain.end(), apple), 0) << apple;
    // JPEG quality travels as a pseudo-encoding from -32 (level 0) to -23 (level 9), so -27 is
    // level 5, which applies when nothing has been set.
    EXPECT_EQ(plain.back(), -27);
    client->setTightVncJPEGEncodingQuality(0);
    client->setDisabledCodecs({7});
    client->setUseTightVncJPEGEncoding(true);
    auto changed = client->effectiveCodecs();
    EXPECT_EQ(std::count(changed.begin(), changed.end(), 7), 0);
    // Level 0 gives -32 + 0.
    EXPECT_EQ(changed.back(), -32);
    client->setUseTightVncJPEGEncoding(false);
    // Without JPEG no quality entry is appended, which leaves Raw (0) at the end.
    EXPECT_EQ(client->effectiveCodecs().back(), 0);
}

TEST(VncClient, ErrorNamesAndObjects) {
    EXPECT_EQ(VncErrorStringFromCode(0), "kVncErrorCodeNoError");
    EXPECT_EQ(VncErrorStringFromCode(8), "kVncErrorCodeAuthFailure");
    EXPECT_EQ(VncErrorStringFromCode(16), "kVncErrorCodeRectOutOfBound");
    // 16 is the last code with a name; 17 and -1 lie just outside the range on either side and
    // yield no string.
    EXPECT_FALSE(VncErrorStringFromCode(17));
    EXPECT_FALSE(VncErrorStringFromCode(-1));

    platform::Value info(platform::Dictionary{{"reason", platform::Value("why")}});
    auto unnamed = VncErrorFromStatusCode(17, info);
    EXPECT_EQ(unnamed.domain(), "VncErrorDomain");
    EXPECT_EQ(unnamed.code(), 17);
    // A code without a name leaves the caller's dictionary exactly as it was, with no description
    // added.
    EXPECT_EQ(unnamed.userInfo(), info);

    auto named = VncErrorFromStatusCode(8, info);
    EXPECT_EQ(named.userInfo()["reason"].asString(), "why");
    EXPECT_EQ(named.localizedDescription(), "kVncErrorCodeAuthFailure");
    // The provider is global and receives the name of the code, not its number. The error created
    // before this call was already checked against the plain name.
    VncSetErrorDescriptionProvider([](const std::string& name) {
        return name == "kVncErrorCodeAuthFailure" ? std::string("Wrong password") : std::string();
    });
    EXPECT_EQ(VncErrorFromStatusCode(8).localizedDescription(), "Wrong password");
    // Removes the provider again, since it would otherwise change the descriptions seen by later
    // tests in the same process.
    VncSetErrorDescriptionProvider({});
}

TEST(VncClient, ARefusedConnectionIsAStreamErrorWithTheSystemsReason) {
    uint16_t port;
    {
        ScriptedServer gone;  // its port is free again once it is destroyed
        port = gone.port();
    }
    auto delegate = std::make_shared<RecordingDelegate>();
    auto client = VncClient::create(delegate);
    // A return of 0 means the attempt has begun. The refusal comes later through the delegate, as
    // an error followed by the change from state 1 to 11.
    ASSERT_EQ(client->connectToHost("127.0.0.1", port), 0);
    ASSERT_TRUE(delegate->waitFor("state 1 11")) << delegate->transcript();
    EXPECT_EQ(delegate->lines()[delegate->lines().size() - 2],
              "error 14 underlying=NSPOSIXErrorDomain");
    // Both pointers are checked before the next line follows them.
    ASSERT_TRUE(client->lastError() && client->lastError()->underlyingError());
    EXPECT_EQ(client->lastError()->underlyingError()->localizedDescription(), "Connection refused");
}

TEST(VncClient, RunsOverAGivenDescriptor) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->onAwaitingAuthentication = authenticateWith(kVncSecurityTypeNone);
    auto client = VncClient::create(delegate);
    ASSERT_EQ(client->connectWithInputStream(fds[0], fds[0]), 0);
    // Writes from the test's own thread. The socket buffers the bytes, so the test can send the
    // version and the type list before it reads any answer.
    auto server = [&](const Bytes& bytes) {
        ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    };
    server(text("RFB 003.007\n"));
    // One security type is offered, and it is type 1.
    server({1, 1});
    // One byte more than the twelve of a version message, zeroed, so that the text is terminated
    // for EXPECT_STREQ.
    char reply[13] = {};
    ASSERT_EQ(read(fds[1], reply, 12), 12);
    EXPECT_STREQ(reply, "RFB 003.007\n");
    uint8_t typeAndInit[2];
    // Version 3.7 sends no security result after None, so the chosen type and ClientInit follow
    // each other directly. MSG_WAITALL gathers both bytes even if the client writes them
    // separately.
    ASSERT_EQ(recv(fds[1], typeAndInit, 2, MSG_WAITALL), 2);
    EXPECT_EQ(typeAndInit[0], 1);
    EXPECT_EQ(typeAndInit[1], 1);
    server(cat({be16(320), be16(200), pixelFormat32(), be32(3), text("tun")}));
    ASSERT_TRUE(delegate->waitFor("resolution 320x200")) << delegate->transcript();
    EXPECT_EQ(delegate->indexOf("mac"), -1) << "no hardware address behind a socketpair";
    client->close();
    ::close(fds[1]);
}

TEST(VncClient, AnErrorOnTheSendQueueShutsTheWriterFromElsewhere) {
    Session s;
    connected38(s.server, false);
    s.server.expectClosed();
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("resolution 640x480"));
    // Raises a write error on the send queue without needing a real failed write. The session must
    // end in state 11 and the server must see the connection close.
    VncClientTestAccess::raiseErrorOnSendQueue(*s.client, kVncErrorCodeCouldNotWriteToSocket);
    ASSERT_TRUE(s.delegate->waitFor("state 7 11"));
    ASSERT_TRUE(s.server.waitFinished());
    EXPECT_EQ(s.server.failure(), "");
    // Polled because nothing announces this flag; it may be set a little after the state change
    // has been reported.
    EXPECT_TRUE(waitUntil([&] { return VncClientTestAccess::writerClosing(*s.client); },
                          kPeerReadyLimit, 10ms));
}

TEST(VncClient, ConcurrentClosesAndDisconnectsEndTheSessionOnce) {
    // The order in which the local close and the server's disconnect arrive differs from run to
    // run, so the race is repeated twenty times.
    for (int round = 0; round < 20; ++round) {
        Session s;
        // The close may cut the script off before the set-up messages arrive, so this test does
        // not look at the server's failure text.
        connected38(s.server);
        s.server.sendBytes(bell()).closeNow();
        s.start();
        ASSERT_TRUE(s.delegate->waitFor("state 5 7"));
        // The result is ignored because either side may win: the call can end the session or find
        // it already ended.
        s.client->close();
        ASSERT_TRUE(s.delegate->waitForEnd());
        std::this_thread::sleep_for(20ms);
        auto lines = s.delegate->lines();
        int ends = 0;
        // Counts the three ways to end: closed here (9), left by the server (10) or failed (11,
        // from any state).
        for (const auto& line : lines)
            if (line == "state 7 9" || line == "state 7 10" ||
                line.find(" 11") != std::string::npos)
                ++ends;
        EXPECT_EQ(ends, 1) << s.delegate->transcript();
        // A disconnect noticed after the close must not be reported as a further change of state.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "state 9 10"), 0);
    }
}

}  // namespace vnc_client_tests
