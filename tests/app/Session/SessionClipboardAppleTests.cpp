// The clipboard with a scripted Apple server over loopback, through the real connection
// manager and VncClient: the server's pasteboard reaches the local clipboard with progress,
// a local copy goes out as a pasteboard (a preview, then the data when the server asks),
// and that content coming back is known as an echo.
#include <gtest/gtest.h>

#include "app/Localization/TVOLocalizedString.h"
#include "app/Models/TVOScreen.h"
#include "app/Session/TVOConnectionWindowController.h"
#include "app/Shell/TVOVirtualScheduler.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/Connection/ConnectionTestSupport.h"
#include "tests/app/Session/ClipboardTestWindow.h"
#include "tests/support/ApplePasteboardServer.h"
#include "tests/support/ScriptedServer.h"
#include "velmora/render/VncHeadlessRendererHost.h"
#include "velmora/render/VncQuartzTiledLayerRenderer.h"

using namespace cliptest;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kPasteboardBit = 1ull << 32;
constexpr uint64_t kClipboardIntegrationBit = 1ull << 42;
constexpr uint16_t kWidth = 32, kHeight = 24;

Bytes be16(uint16_t v) {
    return {uint8_t(v >> 8), uint8_t(v)};
}

// The set-up of an Apple server with security type None; the client's pixel size is kept
// for the frame that follows.
void handshake(ScriptedServer& s, std::shared_ptr<int> bytesPerPixel) {
    s.version("RFB 003.889\n").expectVersion("RFB 003.889\n").securityTypes({1}).expectBytes({1});
    s.securityResult(0).expectBytes({0xC1});
    s.appleServerInit(kWidth, kHeight, 2, kPasteboardBit | kClipboardIntegrationBit, 0, "Mac");
    s.expectMessage(2).expectMessage(0, [bytesPerPixel](const Bytes& m) -> std::string {
        *bytesPerPixel = m[4] / 8;
        return *bytesPerPixel == 1 || *bytesPerPixel == 2 || *bytesPerPixel == 4 ? ""
                                                                                 : "odd pixel size";
    });
    s.expectMessage(21);
    // An Apple server with session selection gives its size in the first update: a
    // DesktopSize rectangle, then one raw rectangle over the whole screen.
    s.step("frame", [bytesPerPixel](ScriptedConnection& c, std::string& f) {
        Bytes update = cat({{0, 0},
                            be16(2),
                            be16(0),
                            be16(0),
                            be16(kWidth),
                            be16(kHeight),
                            {0xFF, 0xFF, 0xFF, 0x21},
                            be16(0),
                            be16(0),
                            be16(kWidth),
                            be16(kHeight),
                            {0, 0, 0, 0}});
        update.resize(update.size() + size_t(kWidth) * kHeight * *bytesPerPixel, 0x40);
        if (!c.write(update)) f = "the frame could not be written";
        return f.empty();
    });
}

// The next client message 31, whatever other messages (update requests) come first.
ScriptedServer& expectPasteboard(ScriptedServer& s,
                                 std::function<std::string(const ReceivedPasteboard&)> check) {
    return collectMessages(s, [check](const Bytes& message, std::string& failure) {
        if (message[0] != 31) return false;
        const ReceivedPasteboard received = decodeClientPasteboard(message);
        failure = received.problem.empty() ? check(received) : received.problem;
        return true;
    });
}

std::string textOf(const ReceivedPasteboard& received) {
    for (const auto& representation : received.pasteboard)
        if (representation.type == "public.utf8-plain-text")
            return std::string(representation.data.begin(), representation.data.end());
    return "(no text)";
}

}  // namespace

TEST(SessionClipboardApple, PasteboardRoundTripWithProgress) {
    const std::string fromMac = "Grüße vom Mac";
    const std::string local = "local copy €";
    auto bytesPerPixel = std::make_shared<int>(4);
    ScriptedServer server;
    handshake(server, bytesPerPixel);
    server.sendBytes(
        applePasteboardMessage(pasteboardStream({{"public.utf8-plain-text", {}, text(fromMac)}})));
    server.mark("pasteboard sent");
    // Automatic sharing sends a preview; the data follows when the server asks.
    expectPasteboard(server, [&](const ReceivedPasteboard& r) -> std::string {
        return r.preview ? "" : "not a preview";
    });
    server.sendBytes(appleNoticeSendPasteboard());
    expectPasteboard(server, [local](const ReceivedPasteboard& r) -> std::string {
        if (r.preview) return "a preview again";
        return textOf(r) == local ? "" : "sent " + textOf(r);
    });
    // The same content coming back.
    server.sendBytes(
        applePasteboardMessage(pasteboardStream({{"public.utf8-plain-text", {}, text(local)}})));
    server.mark("echo sent");
    server.silence(3s);
    server.start();

    platform::UserDefaults::standard().setObject("useSharedClipboardMac", true);
    TVOVirtualScheduler clock;
    auto pasteboard = std::make_shared<TVOMemoryPasteboard>();
    ClipboardWindow window;
    auto host = std::make_shared<velmora::VncHeadlessRendererHost>();
    window.renderer = velmora::VncQuartzTiledLayerRenderer::create(host);
    TVOConnectionWindowController::Environment environment;
    environment.scheduler = &clock;
    environment.connectionFactory = std::make_shared<connectiontest::LoopbackFactory>();
    environment.pasteboard = pasteboard;
    environment.saveSavedConnections = [] {};
    environment.localIdentity = [] {
        return TVOLocalIdentity{"ann", "box", std::nullopt, std::nullopt};
    };
    auto controller =
        std::make_unique<TVOConnectionWindowController>(window, nullptr, false, environment);
    controller->windowDidLoad();
    // Both clocks move together: the main queue in real time, the window's in steps.
    auto waitUntil = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
        return tevalo::test::mainQueue()->runUntil(
            [&] {
                clock.advance(20ms);
                return done();
            },
            limit);
    };

    platform::Dictionary settings = TVOScreen::defaultSettings();
    settings["name"] = "Mac";
    settings["hostname"] = "127.0.0.1";
    settings["port"] = int64_t{server.port()};
    settings["serverType"] = int64_t{1};
    settings["authType"] = int64_t{3};
    settings["captureScreenshot"] = false;
    auto screen = TVOScreen::initWithDictionary(settings);
    ASSERT_TRUE(controller->connectToScreen(screen, false));
    ASSERT_TRUE(waitUntil([&] { return controller->isConnected(); }, 60s))
        << server.failure() << (window.alerts.empty() ? "" : " " + window.alertTexts());

    ASSERT_TRUE(waitUntil([&] { return pasteboard->string() == fromMac; }, 60s))
        << server.failure();
    ASSERT_FALSE(window.progress.empty()) << "the transfer showed its progress";
    EXPECT_EQ(window.progress.front().first, 0u);
    EXPECT_EQ(window.progress.back().first, window.progress.back().second);
    EXPECT_GE(window.progressHidden, 1);
    ASSERT_EQ(window.notifications.size(), 1u);
    EXPECT_EQ(window.notifications[0].title, TVOLocalizedString("NOTIF_PASTEBOARD_RECEIVED"));
    EXPECT_EQ(window.notifications[0].text, "“" + fromMac + "”");
    // Were the received pasteboard sent back, the server would find its text in the data
    // that follows the preview below.
    waitUntil([] { return false; }, 1500ms);

    pasteboard->copyFromElsewhere(
        {{"public.utf8-plain-text", platform::Data(local.begin(), local.end())}});
    ASSERT_TRUE(waitUntil([&] { return server.hasMark("echo sent"); }, 60s)) << server.failure();
    waitUntil([] { return false; }, 1500ms);
    EXPECT_EQ(server.failure(), "");
    EXPECT_TRUE(window.typed.empty()) << "an Apple server gets the pasteboard, not keys";
    size_t sent = 0, received = 0;
    for (const auto& n : window.notifications) {
        sent += n.title == TVOLocalizedString("NOTIF_PASTEBOARD_SENT");
        received += n.title == TVOLocalizedString("NOTIF_PASTEBOARD_RECEIVED");
    }
    EXPECT_EQ(sent, 1u);
    EXPECT_EQ(received, 1u) << "the echo changed nothing";
    EXPECT_EQ(pasteboard->string(), local);

    controller->windowWillClose();
    waitUntil([&] { return server.finished(); }, 10s);
    controller.reset();
    tevalo::test::mainQueue()->runFor(100ms);
    platform::UserDefaults::standard().removeObject("useSharedClipboardMac");
}
