// The session window's clipboard relay through a recording window, a pasteboard in memory,
// a connection manager on fake sessions and a virtual clock: when local text is typed or
// sent, what received content does, the notifications, and the end of the poll.
#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>

#include "app/Connection/TVOConnectionSettings.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Session/TVOConnectionWindowController.h"
#include "app/Shell/TVOVirtualScheduler.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/Connection/ConnectionTestSupport.h"
#include "tests/app/Session/ClipboardTestWindow.h"

namespace session_clipboard_controller_tests {

using namespace cliptest;
using namespace connectiontest;
using namespace std::chrono_literals;
using platform::Dictionary;
using velmora::VncPasteboardDictionary;

namespace {

// Expected titles are looked up by key, so the comparisons don't depend on the wording of any one
// language.
std::string L(const std::string& key) {
    return TVOLocalizedString(key);
}

// Copies the characters one for one with no terminator: an empty string gives empty data, and
// multi-byte UTF-8 sequences stay as they are.
platform::Data bytes(const std::string& text) {
    return platform::Data(text.begin(), text.end());
}

// Starts from the default settings and overrides just what the tests rely on. The Apple pasteboard
// tests pass 1 as the server type; with the default 3 a sent text is expected to be typed key by
// key.
std::shared_ptr<TVOScreen> makeScreen(int64_t serverType = 3) {
    Dictionary all = TVOScreen::defaultSettings();
    all["name"] = "Desk";
    all["hostname"] = "desk.example";
    all["captureScreenshot"] = false;
    all["serverType"] = serverType;
    return TVOScreen::initWithDictionary(all);
}

// The controller holds on to the clock by pointer and is given the window by reference, so both
// are declared before it and outlive it. Nothing happens in real time: scheduled work runs when a
// test moves the clock.
struct Harness {
    TVOVirtualScheduler clock;
    std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
    std::shared_ptr<TVOMemoryPasteboard> pasteboard = std::make_shared<TVOMemoryPasteboard>();
    ClipboardWindow window;
    std::unique_ptr<TVOConnectionWindowController> controller;

    explicit Harness(bool sharing = false) {
        // The main queue is shared by the whole test program, so work left over from an earlier
        // test is run off before this controller exists.
        tevalo::test::mainQueue()->runPending();
        // The setting is process-wide. It is written before the controller is created, so the
        // controller finds it from its first moment.
        platform::UserDefaults::standard().setObject("useSharedClipboardMac", sharing);
        TVOConnectionWindowController::Environment environment;
        environment.scheduler = &clock;
        environment.connectionFactory = factory;
        environment.pasteboard = pasteboard;
        environment.saveSavedConnections = [] {};
        environment.localIdentity = [] {
            return TVOLocalIdentity{"ann", "box", std::nullopt, std::nullopt};
        };
        controller =
            std::make_unique<TVOConnectionWindowController>(window, nullptr, false, environment);
        controller->windowDidLoad();
    }
    // The order matters: the controller goes first, while window and clock still exist, then
    // whatever its end queued is run here rather than in the next test, and last the shared
    // setting is removed.
    ~Harness() {
        controller.reset();
        tevalo::test::mainQueue()->runPending();
        platform::UserDefaults::standard().removeObject("useSharedClipboardMac");
    }
    // Dereferences the factory's session without a check, so call it only once a connection has
    // been started.
    FakeVncConnection& session() { return *factory->session(); }
    // Takes a session from nothing to connected by playing the steps by hand. The ASSERT leaves
    // only this function, so after a failed connect the calling test still goes on.
    void connectLive(int64_t serverType = 3) {
        auto screen = makeScreen(serverType);
        ASSERT_TRUE(controller->connectToScreen(screen, false));
        controller->vncRenderingDelegate();
        // The fake's state and the screen's flag are set before completion is reported, so that
        // code run from connectionCompleted already finds a live session.
        session().fakeState = 7;
        screen->setConnected(true);
        controller->connectionCompleted(screen);
    }
    // Goes through copyFromElsewhere, so the copy counts as another program's and not as the
    // controller's own write. The sharing poll depends on that difference.
    void copyLocally(const std::string& text) {
        pasteboard->copyFromElsewhere({{"public.utf8-plain-text", bytes(text)}});
    }
    // Counts by title, each match adding 1, so "received" and "failed" notifications don't disturb
    // the number.
    size_t sentNotifications() const {
        size_t n = 0;
        for (const auto& notification : window.notifications)
            n += notification.title == L("NOTIF_PASTEBOARD_SENT");
        return n;
    }
};

}  // namespace

// Sending -------------------------------------------------------------------------------------

TEST(SessionClipboard, LocalTextIsTypedOnlyWhenItCanBe) {
    struct Row {
        const char* name;
        bool connect;
        bool controlMode;
        std::string clipboard;
        bool typed;
    };
    // The first row meets every condition, and each later row takes away one of them: control, the
    // connection, or the text.
    const std::vector<Row> rows = {
        {"connected, in control", true, true, "hi", true},
        {"view only", true, false, "hi", false},
        {"not connected", false, true, "hi", false},
        {"empty clipboard", true, true, "", false},
    };
    for (const Row& row : rows) {
        // A fresh harness for each row, so typed keys and notifications start empty and one row
        // can't satisfy the next.
        Harness h;
        if (row.connect) h.connectLive();
        // After connecting: the session starts in the screen's own mode.
        h.window.controlMode = row.controlMode;
        h.copyLocally(row.clipboard);
        h.controller->sendPasteboard();
        // Typing runs from the clock, so without this step even the first row would show no keys.
        h.clock.advance(1s);
        EXPECT_EQ(!h.window.typed.empty(), row.typed) << row.name;
        EXPECT_EQ(h.sentNotifications(), row.typed ? 1u : 0u)
            << row.name << ": \"sent\" only when something was sent";
    }
}

TEST(SessionClipboard, TypedInCodePointOrderWithOneReturnPerLineBreak) {
    Harness h;
    h.connectLive();
    // 18 bytes that must become 11 keys. CR LF counts as one break, and the lone CR and the lone
    // LF as one each; the three bytes of the euro sign, the two of é and the four of the emoji
    // each make a single key.
    h.copyLocally("a\r\nb\tc\xE2\x82\xAC\xC3\xA9\rd\n\xF0\x9F\x98\x80");
    h.controller->sendPasteboard();
    h.clock.advance(1s);
    const std::vector<std::string> keys = {"a", "\n", "b", "\t", "c", "€",
                                           "é", "\n", "d", "\n", "😀"};
    EXPECT_EQ(h.window.typed, keys);
    ASSERT_EQ(h.window.notifications.size(), 1u);
    EXPECT_EQ(h.window.notifications[0].title, L("NOTIF_PASTEBOARD_SENT"));
    // The notification quotes the text as it was copied: CR LF and CR are still there, although
    // each was typed as "\n".
    EXPECT_EQ(h.window.notifications[0].text,
              "“a\r\nb\tc\xE2\x82\xAC\xC3\xA9\rd\n\xF0\x9F\x98\x80”");
    // The session was not told to accept pasteboards, so the offer leads nowhere and typing takes
    // over. Compare the Apple test below, where it is accepted and nothing is typed.
    EXPECT_TRUE(h.session().called("send pasteboard")) << "the pasteboard was offered first";
}

TEST(SessionClipboard, LongTextIsOnePacedJob) {
    Harness h;
    h.connectLive();
    std::string text;
    // Letters in a running cycle, a to z three times and then a to v, so that a lost or swapped
    // key changes the result, which a row of equal letters would hide.
    for (int i = 0; i < 100; ++i) text += static_cast<char>('a' + i % 26);
    h.copyLocally(text);
    h.controller->sendPasteboard();
    EXPECT_TRUE(h.window.typed.empty()) << "nothing inside the call";
    // One pace lets exactly one step run, and 100 keys are more than a step holds, so the job is
    // caught half done.
    h.clock.advance(TVOConnectionWindowController::kTypingPace);
    EXPECT_EQ(h.window.typed.size(), TVOConnectionWindowController::kTypingKeysPerStep);
    // The notification belongs to the end of a job, not to its start.
    EXPECT_EQ(h.sentNotifications(), 0u);
    // Copied while the first text still has keys waiting. The new keys must queue behind them,
    // giving 100 + 2 = 102, and neither replace nor interleave with them.
    h.copyLocally("XY");
    h.controller->sendPasteboard();
    h.clock.advance(1s);
    ASSERT_EQ(h.window.typed.size(), 102u);
    std::string all;
    for (const auto& key : h.window.typed) all += key;
    EXPECT_EQ(all, text + "XY") << "a second copy waits for the first";
    // One for each text, even though their keys ran through the same queue.
    EXPECT_EQ(h.sentNotifications(), 2u);
    EXPECT_EQ(h.controller->pendingTypedKeys(), 0u);
}

TEST(SessionClipboard, TypingStopsWhenTheSessionEnds) {
    Harness h;
    h.connectLive();
    // Long enough that keys are still waiting after the first step; a text that fits one step
    // would prove nothing about stopping.
    h.copyLocally(std::string(200, 'x'));
    h.controller->sendPasteboard();
    h.clock.advance(TVOConnectionWindowController::kTypingPace);
    // The fake's state changes before the close is reported, so the controller finds the session
    // already over when it handles the call.
    h.session().fakeState = 10;
    h.controller->connectionClosed(*h.controller->connectionManager(),
                                   h.controller->connectionManager()->screen(), true);
    h.clock.advance(1s);
    // More steps could have run in that second, yet the count stays at the one step typed before
    // the end.
    EXPECT_EQ(h.window.typed.size(), TVOConnectionWindowController::kTypingKeysPerStep);
    EXPECT_EQ(h.sentNotifications(), 0u) << "not all of it went out";
}

TEST(SessionClipboard, AppleServerTakesThePasteboardAndSaysSentOnce) {
    Harness h;
    // Installed before connectLive, so the session already accepts pasteboards when the text is
    // sent.
    h.factory->prepare = [](FakeVncConnection& session) { session.acceptsPasteboard = true; };
    h.connectLive(1);
    h.copyLocally("for the Mac");
    h.controller->sendPasteboard();
    h.clock.advance(1s);
    // An accepted pasteboard replaces typing; doing both would give the remote side the text
    // twice.
    EXPECT_TRUE(h.window.typed.empty());
    EXPECT_EQ(h.sentNotifications(), 1u);
    EXPECT_EQ(h.window.notifications.back().text, "“for the Mac”");
    // What was sent is remembered as the local content. That is how the same text coming back from
    // the server can be told apart from something new.
    EXPECT_TRUE(
        h.controller->pasteboardContentManager()
            ->isReceivedPasteboardContentIdenticalToLocalContent(std::string("for the Mac")));
}

TEST(SessionClipboard, AutomaticSharingSendsEachLocalCopyOnce) {
    Harness h(true);
    h.connectLive();
    h.copyLocally("auto");
    // No sendPasteboard here: the poll has to find the copy. The second gives it time to do so,
    // and the extra pace lets the typing it starts run a step.
    h.clock.advance(1s + TVOConnectionWindowController::kTypingPace);
    EXPECT_EQ(h.window.typed, (std::vector<std::string>{"a", "u", "t", "o"}));
    // The poll goes on over an unchanged clipboard, which must not be sent again.
    h.clock.advance(5s);
    EXPECT_EQ(h.window.typed.size(), 4u);
    EXPECT_EQ(h.sentNotifications(), 1u);
}

// Receiving -----------------------------------------------------------------------------------

TEST(SessionClipboard, CutTextWaitsUntilAskedForWithSharingOff) {
    Harness h;
    h.connectLive();
    // With sharing off the text stops in the controller's buffer, and the local pasteboard stays
    // empty until receivePasteboard carries it over.
    h.controller->connectionManagerReceivedPasteboardFromPC("remote é ü");
    EXPECT_EQ(h.controller->pcPasteboardBuffer(), "remote é ü");
    EXPECT_EQ(h.pasteboard->string(), "");
    h.controller->receivePasteboard();
    EXPECT_EQ(h.pasteboard->string(), "remote é ü");
    ASSERT_EQ(h.window.notifications.size(), 1u);
    EXPECT_EQ(h.window.notifications[0].title, L("NOTIF_PASTEBOARD_RECEIVED"));
    EXPECT_EQ(h.window.notifications[0].text, "“remote é ü”");
    EXPECT_EQ(h.window.modifierResets, 1);

    // The buffer still holds the same text, which now equals the local content, so this request
    // changes nothing and notifies nobody.
    h.controller->receivePasteboard();
    EXPECT_EQ(h.window.notifications.size(), 1u) << "the same content again is an echo";
    h.clock.advance(5s);
    EXPECT_TRUE(h.window.typed.empty()) << "and never goes back";
}

TEST(SessionClipboard, CutTextIsAppliedAtOnceWithSharingOnButNotItsEcho) {
    Harness h(true);
    h.connectLive();
    h.copyLocally("mine");
    // The local text has to be sent first; only then does its return from the server count as an
    // echo.
    h.clock.advance(2s);
    ASSERT_EQ(h.sentNotifications(), 1u);
    h.controller->connectionManagerReceivedPasteboardFromPC("mine");
    EXPECT_EQ(h.window.notifications.size(), 1u) << "our own text coming back";
    h.controller->connectionManagerReceivedPasteboardFromPC("theirs");
    EXPECT_EQ(h.pasteboard->string(), "theirs");
    h.clock.advance(5s);
    // The four keys are those of "mine". Had "theirs" been sent back, there would be ten.
    EXPECT_EQ(h.window.typed.size(), 4u) << "received content is not sent back";
}

TEST(SessionClipboard, ApplePasteboardArrivesAfterTheCallbackWithProgress) {
    Harness h;
    h.connectLive(1);
    h.controller->receivePasteboard();
    EXPECT_TRUE(h.session().called("request pasteboard"));
    // Plays the transfer in the order a server drives it: announced size, progress, then the
    // content.
    h.controller->connectionManagerWillStartReceivingPasteboardFromMacWithSize(100);
    h.controller->connectionManagerMacPasteboardDownloadProgess(40, 100);
    VncPasteboardDictionary content;
    content["public.utf8-plain-text"].data = velmora::VncPasteboardData(std::string("from Mac"));
    h.controller->connectionManagerDidReceiveMacPasteboardContent(content);
    // The announcement itself shows as 0 of 100, ahead of the first real progress of 40.
    EXPECT_EQ(h.window.progress, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 100}, {40, 100}}));
    EXPECT_EQ(h.window.progressHidden, 1);
    EXPECT_EQ(h.pasteboard->string(), "") << "not inside the manager's callback";
    // The write to the pasteboard was put off to the scheduler; this lets it run.
    h.clock.runDue();
    EXPECT_EQ(h.pasteboard->string(), "from Mac");
    ASSERT_EQ(h.window.notifications.size(), 1u);
    EXPECT_EQ(h.window.notifications[0].text, "“from Mac”");

    // A failure takes the same delayed road, so its notification too is looked for after runDue.
    h.controller->connectionManagerFailedToReceivePasteboardContent();
    h.clock.runDue();
    ASSERT_EQ(h.window.notifications.size(), 2u);
    EXPECT_EQ(h.window.notifications[1].title, L("CLIPBOARD_TRANSFER_FAILED"));
    EXPECT_EQ(h.window.notifications[1].text, L("NOTIF_PASTEBOARD_RECV_FAILED"));
}

TEST(SessionClipboard, PickerOffersReceivedContentWhenSharingIsOff) {
    Harness h;
    // Set before the content arrives, because the window's answer decides between offering a
    // picker and copying at once.
    h.window.pickerAvailable = true;
    h.connectLive(1);
    VncPasteboardDictionary content;
    content["public.utf8-plain-text"].data =
        velmora::VncPasteboardData(std::string("https://example.com/x"));
    EXPECT_TRUE(h.controller->manageReceivedPasteboardContent(content));
    ASSERT_EQ(h.window.pickers.size(), 1u);
    EXPECT_EQ(h.window.pickers[0].size(), 2u) << "the text and its URL";
    EXPECT_EQ(h.controller->shareMode(), 1);
    EXPECT_EQ(h.pasteboard->string(), "") << "nothing copied until asked";
    // Stands for the user choosing the copy service, the step that finally writes the pasteboard.
    h.window.pickerCopy();
    EXPECT_EQ(h.pasteboard->string(), "https://example.com/x");

    VncPasteboardDictionary broken;
    broken["public.png"].data = velmora::VncPasteboardData(std::string("not a picture"));
    // Narrows the accepted types to public.png, so the bytes that are no picture are all there is
    // to offer and the call has to report failure.
    h.controller->pasteboardContentManager()->setPasteboardPatterns(
        {{{"public.png"}, "public.png"}});
    EXPECT_FALSE(h.controller->manageReceivedPasteboardContent(broken));
    ASSERT_FALSE(h.window.notifications.empty());
    EXPECT_EQ(h.window.notifications.back().title, L("CLIPBOARD_TRANSFER_FAILED"));
}

TEST(SessionClipboard, ThePollEndsWithTheWindow) {
    Harness h(true);
    h.connectLive();
    auto* bridge = h.controller->pasteboardContentManager();
    // The poll must be seen running first, or finding it stopped later would say nothing.
    ASSERT_TRUE(bridge && bridge->polling());
    h.controller->connectionManagerLocalPasteboardSent();  // work queued for the main loop
    h.controller->windowWillClose();
    EXPECT_FALSE(bridge->polling());
    // Neither the poll nor the work queued just above may stay scheduled once the window is
    // closing.
    EXPECT_EQ(h.clock.pendingCount(), 0u);
    h.copyLocally("after close");
    h.clock.advance(5s);
    EXPECT_TRUE(h.window.typed.empty());
    // The empty check comes first because back() must not be called on an empty list. Other
    // notifications are allowed, just not "sent".
    EXPECT_TRUE(h.window.notifications.empty() ||
                h.window.notifications.back().title != L("NOTIF_PASTEBOARD_SENT"));
}

// The clipboard items and modes ---------------------------------------------------------------

TEST(SessionClipboard, ClipboardItemsAreEnabledOnlyWhileConnected) {
    using C = TVOConnectionWindowController;
    Harness h;
    // Asks the toolbar or the menu, depending on the name. Any name other than "toolbar" and
    // "send" is taken as the receive item.
    auto enabled = [&](const std::string& item) {
        if (item == "toolbar") return h.controller->validateToolbarItem("clipboard");
        return h.controller
            ->validateMenuItem(item == "send" ? C::kSendPasteboardTag : C::kReceivePasteboardTag)
            .enabled;
    };
    const std::vector<std::string> items = {"toolbar", "send", "receive"};
    for (const auto& item : items) EXPECT_FALSE(enabled(item)) << item << " before connecting";
    // Read just before connecting, so that the later comparison counts only validations caused by
    // the connection and not those of the window's setup.
    const int validationsBefore = h.window.toolbarValidations;
    h.connectLive();
    EXPECT_GT(h.window.toolbarValidations, validationsBefore) << "pushed when connected";
    for (const auto& item : items) EXPECT_TRUE(enabled(item)) << item << " while connected";
    const int validationsConnected = h.window.toolbarValidations;
    h.session().fakeState = 10;
    h.controller->connectionClosed(*h.controller->connectionManager(),
                                   h.controller->connectionManager()->screen(), true);
    EXPECT_GT(h.window.toolbarValidations, validationsConnected) << "pushed when it ends";
    for (const auto& item : items) EXPECT_FALSE(enabled(item)) << item << " after the end";
}

TEST(SessionClipboard, TheControlModeToggleDecidesWhetherTextIsTyped) {
    Harness h;
    h.connectLive();
    // The toggles below only flip the mode, so the test must know that it starts in control.
    ASSERT_TRUE(h.window.controlMode);
    h.controller->toggleControlMode();
    ASSERT_FALSE(h.window.controlMode);
    h.copyLocally("watch");
    h.controller->sendPasteboard();
    h.clock.advance(1s);
    EXPECT_TRUE(h.window.typed.empty()) << "observing types nothing";
    EXPECT_EQ(h.sentNotifications(), 0u);

    h.controller->toggleControlMode();
    // More keys than one step types, so some are still waiting when the mode changes.
    h.copyLocally(std::string(100, 'k'));
    h.controller->sendPasteboard();
    h.clock.advance(TVOConnectionWindowController::kTypingPace);
    ASSERT_EQ(h.window.typed.size(), TVOConnectionWindowController::kTypingKeysPerStep);
    // Leaving control in the middle of a job discards the waiting keys and doesn't just pause
    // them: the pending count below is 0.
    h.controller->toggleControlMode();
    h.clock.advance(1s);
    EXPECT_EQ(h.window.typed.size(), TVOConnectionWindowController::kTypingKeysPerStep)
        << "switching to observe drops the rest";
    EXPECT_EQ(h.controller->pendingTypedKeys(), 0u);
}

TEST(SessionClipboard, ScreenshotCopyIsNotSentBackAsALocalCopy) {
    Harness h(true);
    // With sharing on and a session that takes pasteboards, a picture the poll mistook for a new
    // local copy would show up as another offer.
    h.factory->prepare = [](FakeVncConnection& session) { session.acceptsPasteboard = true; };
    h.connectLive(1);
    // Lets any offer caused by connecting happen before the count is taken.
    h.clock.advance(2s);
    const auto offers = [&] {
        return std::count(h.session().calls.begin(), h.session().calls.end(), "send pasteboard");
    };
    const auto before = offers();
    QImage shot(8, 6, QImage::Format_RGB32);
    shot.fill(Qt::blue);
    EXPECT_TRUE(h.controller->copyImageToPasteboard(shot));
    ASSERT_TRUE(h.pasteboard->image().has_value());
    EXPECT_EQ(h.pasteboard->image()->size(), shot.size());
    // Several seconds of polling with the picture on the pasteboard, time enough for a mistaken
    // offer.
    h.clock.advance(5s);
    EXPECT_EQ(offers(), before) << "the poll knows the picture as our own write";
    EXPECT_FALSE(h.controller->copyImageToPasteboard(QImage())) << "no picture, nothing written";
}

}  // namespace session_clipboard_controller_tests
