// The session window's controller with a recording window, a connection manager on fake
// sessions and a virtual clock: status texts, the delays, closing, the error sheets, the
// credentials it stores and forgets, and the refusal to connect to oneself.
#include <gtest/gtest.h>

#include "app/Cloud/TVOUrlConnection.h"
#include "app/Connection/TVOConnectionSettings.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Session/TVOConnectionWindowController.h"
#include "app/Shell/TVOVirtualScheduler.h"
#include "app/Utilities/TVOApplicationNotifications.h"
#include "logging/TLLog.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/notifications/NotificationCenter.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/CapturingLogger.h"
#include "tests/app/Connection/ConnectionTestSupport.h"
#include "tests/app/Session/RecordingWindowView.h"

using namespace connectiontest;
using namespace std::chrono_literals;
using platform::Dictionary;

namespace {

std::string L(const std::string& key) {
    return TVOLocalizedString(key);
}

class RecordingWindow : public sessiontest::RecordingWindowView {
  public:
    std::string title;
    std::string identifier;
    std::string placeholderStatus;
    double placeholderAlpha = 1.0;
    std::pair<double, double> progress{0, 0};
    bool connectionViewShown = false;
    bool takesEvents = false;
    bool closed = false;
    int closeCount = 0;
    bool sheetAttached = false;
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, std::string>> notifications;
    std::function<void()> onClose;

    void setWindowTitle(const std::string& t) override { title = t; }
    void setWindowIdentifier(const std::string& id) override { identifier = id; }
    void setPlaceholderStatus(const std::string& s) override { placeholderStatus = s; }
    void setPlaceholderProgress(double v, double m) override { progress = {v, m}; }
    void setPlaceholderAlpha(double a) override { placeholderAlpha = a; }
    void fadeOutPlaceholder() override { placeholderAlpha = 0; }
    void removeConnectionView() override {
        RecordingWindowView::removeConnectionView();
        connectionViewShown = false;
    }
    void showConnectionView(const std::shared_ptr<TVOScreen>&) override {
        connectionViewShown = true;
    }
    void enableUserInteractions(bool enable) override {
        calls.push_back(enable ? "interactions on" : "interactions off");
    }
    void pauseConnectionView() override { calls.push_back("view pause"); }
    void resumeConnectionView() override { calls.push_back("view resume"); }
    void setConnectionViewTakesEvents(bool takes) override { takesEvents = takes; }
    // The view's mode stays what the test chose.
    void setConnectionViewInControlMode(bool) override {}
    bool hasAttachedSheet() const override { return sheetAttached; }
    void closeWindow() override {
        ++closeCount;
        closed = true;
        if (onClose) onClose();
    }
    void showAndMakeKey() override { calls.push_back("show"); }
    void deliverNotification(const std::string& t, const std::string& text) override {
        notifications.emplace_back(t, text);
    }
};

std::shared_ptr<TVOScreen> makeScreen(Dictionary settings = {}) {
    Dictionary all = TVOScreen::defaultSettings();
    all["name"] = "Desk";
    all["hostname"] = "desk.example";
    all["captureScreenshot"] = false;
    all["serverType"] = int64_t{3};
    for (auto& [key, value] : settings) all[key] = value;
    return TVOScreen::initWithDictionary(all);
}

struct Harness {
    TVOVirtualScheduler clock;
    std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
    RecordingWindow window;
    int saves = 0;
    std::unique_ptr<TVOConnectionWindowController> controller;
    TVOConnectionWindowController::LocalIdentity local{"ann", "box", std::nullopt, std::nullopt};

    explicit Harness(std::shared_ptr<TVOScreen> restore = nullptr) {
        tevalo::test::mainQueue()->runPending();
        TVOConnectionWindowController::Environment environment;
        environment.scheduler = &clock;
        environment.connectionFactory = factory;
        environment.saveSavedConnections = [this] { ++saves; };
        environment.localIdentity = [this] { return local; };
        controller = std::make_unique<TVOConnectionWindowController>(window, std::move(restore),
                                                                     false, environment);
        // A closing window tells its controller, as TVOConnectionWindow does.
        window.onClose = [this] { controller->windowWillClose(); };
        controller->windowDidLoad();
    }
    ~Harness() {
        controller.reset();
        tevalo::test::mainQueue()->runPending();
    }
    FakeVncConnection& session() { return *factory->session(); }
    // Connects and lets the session reach the live state.
    std::shared_ptr<TVOScreen> connectLive(Dictionary settings = {}) {
        auto screen = makeScreen(std::move(settings));
        EXPECT_TRUE(controller->connectToScreen(screen, false));
        controller->vncRenderingDelegate();
        session().fakeState = 7;
        screen->setConnected(true);
        controller->connectionCompleted(screen);
        return screen;
    }
};

class SessionWindowControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& defaults = platform::UserDefaults::standard();
        for (const char* key :
             {"promptForSessionSharingMac", "suspendWhenMinimized", "useSharedClipboardMac"})
            defaults.removeObject(key);
        TVOUrlConnection::reset();
    }
};

// Status texts ------------------------------------------------------------------------------

TEST_F(SessionWindowControllerTest, VncStatusTable) {
    const std::string connecting =
        TVOConnectionWindowController::format(L("STATUS_CONNECTING_TO"), {"Desk"});
    struct Row {
        uint64_t state;
        bool prompt;
        std::string text;
    };
    const std::vector<Row> rows = {
        {0, false, L("STATUS_CONNECTING")},
        {1, false, connecting},
        {2, false, L("STATUS_CONNECTING")},
        {3, false, L("STATUS_AUTHENTICATING")},
        {5, false, L("STATUS_AUTHENTICATING")},
        {6, false, L("STATUS_AUTHENTICATING")},
        {6, true, L("Screen Sharing Request")},
        {7, false, L("VNC_STATUS_DOWNLOADING")},
        {8, false, connecting},
        {9, false, L("STATUS_CLOSE_CONN")},
        {10, false, L("STATUS_CLOSE_CONN")},
        {11, false, L("STATUS_CONNECTING")},
        {42, false, L("STATUS_CONNECTING")},
    };
    Harness h;
    auto screen = makeScreen();
    for (const Row& row : rows) {
        platform::UserDefaults::standard().setObject("promptForSessionSharingMac", row.prompt);
        h.controller->updateStatusMessageForVncState(row.state, screen);
        EXPECT_EQ(h.window.title, row.text) << "state " << row.state;
        EXPECT_EQ(h.window.placeholderStatus, row.text) << "state " << row.state;
    }
    EXPECT_NE(L("STATUS_CONNECTING"), "STATUS_CONNECTING") << "the texts are translated";
}

TEST_F(SessionWindowControllerTest, SshStatusTable) {
    const std::string tunnel =
        TVOConnectionWindowController::format(L("STATUS_SSH_CONN_TO"), {"Desk"});
    const std::vector<std::pair<uint64_t, std::string>> rows = {
        {0, tunnel},
        {3, tunnel},
        {4, L("STATUS_AUTHENTICATING")},
        {5, L("STATUS_AUTHENTICATING")},
        {6, L("STATUS_AUTHENTICATED")},
        {7, L("STATUS_CONNECTING")},
        {20, L("STATUS_CONNECTING")},
    };
    Harness h;
    auto screen = makeScreen();
    for (const auto& [state, text] : rows) {
        h.controller->updateStatusMessageForSshState(state, screen);
        EXPECT_EQ(h.window.title, text) << "state " << state;
    }
}

TEST_F(SessionWindowControllerTest, RemoteDataIsNeverReadAsAFormat) {
    Harness h;
    auto screen = makeScreen({{"name", "50%@ off %1$@"}});
    h.controller->updateStatusMessageForVncState(1, screen);
    EXPECT_NE(h.window.title.find("50%@ off %1$@"), std::string::npos) << h.window.title;
    EXPECT_EQ(TVOConnectionWindowController::format("%@ is using %@", {"%@", "b"}),
              "%@ is using b");
    EXPECT_EQ(TVOConnectionWindowController::format("%2$@ / %1$@", {"a", "b"}), "b / a");
    EXPECT_EQ(TVOConnectionWindowController::format("100%% %@", {"x"}), "100% x");
}

// Identifiers --------------------------------------------------------------------------------

TEST_F(SessionWindowControllerTest, WindowIdentifiers) {
    auto plain = makeScreen({{"uniqueID", "U-1"}, {"username", ""}});
    EXPECT_EQ(TVOConnectionWindowController::windowIdentifierForScreen(*plain), "U-1");
    auto named = makeScreen({{"uniqueID", "U-1"}, {"username", "bob"}});
    EXPECT_EQ(TVOConnectionWindowController::windowIdentifierForScreen(*named), "bob@U-1");
    auto url = makeScreen(
        {{"uniqueID", "U-1"}, {"createdFromURLSchemeKey", "vnc://bob:secret@host:5901"}});
    const std::string id = TVOConnectionWindowController::windowIdentifierForScreen(*url);
    EXPECT_EQ(id.find("secret"), std::string::npos) << id;
    EXPECT_NE(id.find("vnc://bob@host:5901"), std::string::npos) << id;
}

// Delays -------------------------------------------------------------------------------------

TEST_F(SessionWindowControllerTest, RestoresOneSecondAfterLoading) {
    Harness h(makeScreen());
    EXPECT_TRUE(h.controller->restorePending());
    h.clock.advance(999ms);
    EXPECT_TRUE(h.factory->sessions.empty());
    h.clock.advance(1ms);
    ASSERT_EQ(h.factory->sessions.size(), 1u);
    EXPECT_TRUE(h.session().called("connect desk.example:5900"));
}

TEST_F(SessionWindowControllerTest, RemoteCloseReconnectsAfterExactlyFourSecondsEveryTime) {
    Harness h;
    auto screen = makeScreen();
    ASSERT_TRUE(h.controller->connectToScreen(screen, true));
    for (size_t round = 1; round <= 2; ++round) {
        h.controller->connectionClosed(*h.controller->connectionManager(), screen, true);
        EXPECT_EQ(h.window.title, L("RECONNECTING"));
        EXPECT_EQ(h.window.placeholderStatus, L("RECONNECTING"));
        h.clock.advance(3999ms);
        EXPECT_EQ(h.factory->sessions.size(), round);
        h.clock.advance(1ms);
        ASSERT_EQ(h.factory->sessions.size(), round + 1);
        EXPECT_TRUE(h.controller->connectingAsGuest()) << "the guest flag is kept";
    }
    EXPECT_FALSE(h.window.closed);
}

TEST_F(SessionWindowControllerTest, PausesAfterThirtySecondsOnlyInControlMode) {
    for (bool control : {true, false}) {
        Harness h;
        h.window.controlMode = control;
        h.connectLive();
        h.controller->windowDidResignKey();
        h.clock.advance(29999ms);
        EXPECT_FALSE(h.session().called("pause"));
        h.clock.advance(1ms);
        EXPECT_EQ(h.session().called("pause"), control) << "control " << control;
    }
    // Becoming key again first keeps the session running.
    Harness h;
    h.connectLive();
    h.controller->windowDidResignKey();
    h.clock.advance(20s);
    h.controller->windowDidBecomeKey();
    h.clock.advance(60s);
    EXPECT_FALSE(h.session().called("pause"));
    EXPECT_TRUE(h.window.takesEvents);
}

// Closing ------------------------------------------------------------------------------------

TEST_F(SessionWindowControllerTest, CloseByResultAndSheet) {
    struct Row {
        uint64_t sessionState;  // 7: the close is under way (0); 11: it had ended (11)
        bool errorSheet;
        bool closes;
    };
    for (const Row& row : std::vector<Row>{
             {7, false, true}, {7, true, false}, {11, false, true}, {11, true, false}}) {
        SCOPED_TRACE(std::to_string(row.sessionState) + (row.errorSheet ? " sheet" : ""));
        Harness h;
        auto screen = h.connectLive();
        EXPECT_TRUE(h.window.connectionViewShown);
        h.session().fakeState = row.sessionState;
        if (row.errorSheet) {
            h.window.sheetAttached = true;
            h.controller->showConnectionErrorWithTitle("t", "m", screen, 12);
        } else {
            EXPECT_FALSE(h.controller->windowShouldClose()) << "a live session closes first";
        }
        EXPECT_FALSE(h.window.closed) << "the close waits a turn";
        h.clock.runDue();
        EXPECT_TRUE(h.session().called("close"));
        EXPECT_EQ(h.window.closed, row.closes);
        // Result 11 cleans the interface up even while a sheet holds the window.
        EXPECT_EQ(h.window.connectionView, row.sessionState != 11 && !row.closes);
    }
}

TEST_F(SessionWindowControllerTest, OnDisconnectActionDelaysTheCloseByOneSecond) {
    Harness h;
    h.connectLive({{"onDisconnectAction", int64_t{2}}});
    h.controller->closeConnection();
    h.clock.advance(999ms);
    EXPECT_FALSE(h.session().called("close"));
    h.clock.advance(1ms);
    EXPECT_TRUE(h.session().called("close"));
}

TEST_F(SessionWindowControllerTest, ClosingWhileConnectingEndsTheAttempt) {
    Harness h;
    auto screen = makeScreen();
    ASSERT_TRUE(h.controller->connectToScreen(screen, false));
    auto manager = h.controller->connectionManager();
    EXPECT_TRUE(h.controller->windowShouldClose());
    h.controller->windowWillClose();
    EXPECT_TRUE(h.session().called("close"));
    EXPECT_EQ(manager->delegate(), nullptr) << "a late completion reaches nobody";
    EXPECT_EQ(h.controller->connectionManager(), nullptr);
}

TEST_F(SessionWindowControllerTest, ClosingCancelsEveryPendingCall) {
    Harness h(makeScreen());
    h.clock.advance(1s);  // restored
    auto screen = h.controller->connectionManager()->screen();
    screen->setConnected(true);  // the flag may lag behind the report
    h.controller->connectionClosed(*h.controller->connectionManager(), screen, true);
    EXPECT_TRUE(h.controller->reconnectPending());
    EXPECT_TRUE(h.controller->windowShouldClose()) << "no live session while reconnecting";
    h.controller->windowWillClose();
    EXPECT_EQ(h.clock.pendingCount(), 0u);
    h.clock.advance(10s);
    EXPECT_EQ(h.factory->sessions.size(), 1u) << "no reconnect after the window closed";
}

TEST_F(SessionWindowControllerTest, ADelayedCloseBelongsToItsManager) {
    Harness h;
    auto screen = h.connectLive({{"onDisconnectAction", int64_t{1}}});
    h.controller->closeConnection();
    // A new attempt starts before the delayed close falls due.
    ASSERT_TRUE(h.controller->connectToScreen(screen, false));
    h.clock.advance(2s);
    EXPECT_FALSE(h.session().called("close"));
    EXPECT_FALSE(h.window.closed);
}

// Error sheets -------------------------------------------------------------------------------

TEST_F(SessionWindowControllerTest, ErrorSheetTable) {
    const std::map<int, std::string> anchors = {
        {1, "troubleshooting#ssh-ref-unsup"},  {2, "troubleshooting#ssh-ref-unsup"},
        {3, "troubleshooting#ssh-auth"},       {7, "troubleshooting#unavailable"},
        {8, "troubleshooting#vnc-auth-unsup"}, {9, "troubleshooting#vnc-auth"},
        {10, "troubleshooting#vnc-auth"},      {11, "troubleshooting#vnc-refused"}};
    for (int error = 1; error <= 15; ++error) {
        Harness h;
        auto screen = h.connectLive();
        h.controller->showConnectionErrorWithTitle(L("VNC_ERROR"), "VNC_REFUSED_CONNECTION", screen,
                                                   error);
        ASSERT_EQ(h.window.alerts.size(), 1u);
        const auto& alert = h.window.alerts[0];
        const std::string anchor = anchors.count(error) ? anchors.at(error) : "";
        EXPECT_EQ(alert.helpAnchor, anchor) << error;
        EXPECT_EQ(alert.alertSpec.messageText.toStdString(), L("VNC_ERROR"));
        std::string informative = L("VNC_REFUSED_CONNECTION");
        if (!anchor.empty()) informative += "\n\n" + L("STR_APPEND_HELP_BUTTON_MORE_INFO");
        EXPECT_EQ(alert.alertSpec.informativeText.toStdString(), informative) << error;
        EXPECT_EQ(alert.alertSpec.informativeText.indexOf("VNC_"), -1) << "no internal names";
        EXPECT_EQ(alert.alertSpec.buttons,
                  QStringList({QString::fromStdString(L("STR_RETRY")),
                               QString::fromStdString(L("STR_CANCEL")),
                               QString::fromStdString(L("STR_SETTINGS"))}));
        EXPECT_TRUE(h.controller->waitUntilClosingWindow());
        h.window.sheetAttached = true;
        h.clock.runDue();
        EXPECT_TRUE(h.session().called("close")) << "the session ends, the window stays";
        EXPECT_FALSE(h.window.closed);
    }
}

TEST_F(SessionWindowControllerTest, ErrorSheetButtons) {
    {  // Guest and URL connections have no settings button.
        Harness h;
        auto screen = makeScreen();
        h.controller->connectToScreen(screen, true);
        h.controller->showConnectionErrorWithTitle("t", "m", screen, 12);
        EXPECT_EQ(h.window.alerts[0].alertSpec.buttons.size(), 2);
        Harness u;
        u.controller->setConnectingFromURL(true);
        u.controller->connectToScreen(screen, false);
        u.controller->showConnectionErrorWithTitle("t", "m", screen, 12);
        EXPECT_EQ(u.window.alerts[0].alertSpec.buttons.size(), 2);
    }
    {  // Retry reconnects in the same window, with the same guest flag.
        Harness h;
        auto screen = makeScreen();
        h.controller->connectToScreen(screen, true);
        h.window.sheetAttached = true;
        h.controller->showConnectionErrorWithTitle("t", "m", screen, 7);
        h.clock.runDue();
        h.controller->connectionClosed(*h.controller->connectionManager(), screen, true);
        EXPECT_FALSE(h.window.closed) << "the sheet holds the window";
        EXPECT_FALSE(h.controller->reconnectPending()) << "the sheet decides, not the close";
        h.window.sheetAttached = false;
        h.window.alerts[0].done(kAlertFirstButtonReturn);
        EXPECT_EQ(h.factory->sessions.size(), 2u);
        EXPECT_TRUE(h.controller->connectingAsGuest());
        h.clock.advance(10s);
        EXPECT_FALSE(h.factory->session()->called("close")) << "the old close is not applied";
    }
    {  // Settings closes and asks for the screen's settings.
        Harness h;
        std::shared_ptr<TVOScreen> asked;
        auto screen = makeScreen();
        TVOConnectionWindowController::Environment environment;
        environment.scheduler = &h.clock;
        environment.connectionFactory = h.factory;
        environment.showSettingsForScreen = [&](const auto& s) { asked = s; };
        environment.saveSavedConnections = [] {};
        TVOConnectionWindowController controller(h.window, nullptr, false, environment);
        controller.connectToScreen(screen, false);
        controller.showConnectionErrorWithTitle("t", "m", screen, 7);
        h.window.onClose = nullptr;
        h.window.alerts[0].done(kAlertFirstButtonReturn + 2);
        EXPECT_EQ(asked, screen);
        EXPECT_TRUE(h.window.closed);
    }
}

// Credentials --------------------------------------------------------------------------------

TEST_F(SessionWindowControllerTest, CredentialsStorageMatrix) {
    struct Row {
        const char* name;
        bool url;
        TVOAuthenticationPromptType type;
        bool askUsername;
        int code;
        bool save;
    };
    const std::vector<Row> rows = {
        {"url saved", true, 1, true, SheetCode::Ok, true},
        {"url not saved", true, 1, true, SheetCode::Ok, false},
        {"url cancelled", true, 1, true, SheetCode::Cancel, true},
        {"vnc saved", false, 1, false, SheetCode::Ok, true},
        {"vnc with name saved", false, 1, true, SheetCode::Ok, true},
        {"ssh saved", false, 2, true, SheetCode::Ok, true},
        {"ssh cancelled", false, 2, true, SheetCode::Cancel, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TVOUrlConnection::reset();
        Harness h;
        Dictionary settings = {{"uniqueID", std::string("M-") + row.name}};
        const std::string url = "vnc://desk.example:5901";
        if (row.url) settings["createdFromURLSchemeKey"] = url;
        auto screen = makeScreen(settings);
        ASSERT_TRUE(h.controller->connectToScreen(screen, false));
        std::optional<std::string> gotUser, gotPassword;
        bool gotCancelled = false;
        int answers = 0;
        h.controller->authenticationRequestedWithMessage(
            "details", row.type, row.askUsername, true, [&](const auto& u, const auto& p, bool c) {
                gotUser = u, gotPassword = p, gotCancelled = c, ++answers;
            });
        ASSERT_EQ(h.window.credentialSheets.size(), 1u);
        EXPECT_EQ(h.window.progress, std::make_pair(-1.0, -1.0));
        h.window.credentialSheets[0].second({row.code, "bob", "pw-1", row.save});
        EXPECT_EQ(answers, 1);
        EXPECT_EQ(h.saves, 1) << "the list is saved either way";
        const bool ok = row.code == SheetCode::Ok;
        EXPECT_EQ(gotCancelled, !ok);
        EXPECT_EQ(gotPassword, std::optional<std::string>("pw-1"));
        EXPECT_EQ(gotUser.has_value(), row.askUsername);
        EXPECT_EQ(h.window.closed, !ok) << "cancelling closes the window";
        const bool stored = ok && row.save;
        const std::string name = row.askUsername ? "bob" : "";
        if (row.url) {
            EXPECT_EQ(TVOUrlConnection::passwordForUrl(url, "bob").has_value(), stored);
            EXPECT_EQ(TVOUrlConnection::usernameForUrl(url), stored ? "bob" : "");
            EXPECT_FALSE(screen->password().has_value());
        } else if (row.type == 2) {
            EXPECT_EQ(screen->sshPassword().has_value(), stored);
            EXPECT_EQ(tvo_connection::settingsString(*screen, "sshUsername") == "bob", stored);
            EXPECT_FALSE(screen->password().has_value());
        } else {
            EXPECT_EQ(screen->password(),
                      stored ? std::optional<std::string>("pw-1") : std::nullopt);
            EXPECT_EQ(TVOUrlConnection::passwordForUrl("desk.example", name).has_value(), stored);
            if (row.askUsername) {
                EXPECT_EQ(tvo_connection::settingsString(*screen, "username"), "bob");
            }
        }
        screen->setPassword(std::nullopt);
        screen->setSshPassword(std::nullopt);
    }
}

TEST_F(SessionWindowControllerTest, AppleServersAskForAMissingUserName) {
    for (const char* username : {"", "bob"}) {
        Harness h;
        auto screen = makeScreen({{"serverType", int64_t{1}}, {"username", username}});
        h.controller->connectToScreen(screen, false);
        h.controller->authenticationRequestedWithMessage("m", 1, false, true,
                                                         [](const auto&, const auto&, bool) {});
        ASSERT_EQ(h.window.credentialSheets.size(), 1u);
        EXPECT_EQ(h.window.credentialSheets[0].first.requiresUsername, *username == 0) << username;
    }
}

TEST_F(SessionWindowControllerTest, StoredCredentialsAreForgottenOnlyAfterAuthenticationErrors) {
    const std::string url = "vnc://desk.example:5901";
    for (int error = 1; error <= 15; ++error) {
        SCOPED_TRACE(error);
        TVOUrlConnection::reset();
        TVOUrlConnection::setUsername("bob", url);
        TVOUrlConnection::setPassword("pw-1", url, "bob");
        Harness h;
        auto screen = makeScreen({{"createdFromURLSchemeKey", url}, {"username", "bob"}});
        h.controller->connectToScreen(screen, false);
        h.controller->showConnectionErrorWithTitle("t", "m", screen, error);
        const bool forget = error == 9 || error == 10;
        EXPECT_EQ(TVOUrlConnection::passwordForUrl(url, "bob").has_value(), !forget)
            << "the keyring item of that user name";
        EXPECT_EQ(TVOUrlConnection::usernameForUrl(url), forget ? "" : "bob");
        EXPECT_EQ(tvo_connection::settingsString(*screen, "username"), forget ? "" : "bob");
    }
    // A saved screen's VNC password (no user name) goes too after a wrong password.
    TVOUrlConnection::reset();
    Harness h;
    auto screen = makeScreen({{"uniqueID", "FORGET-1"}});
    h.controller->connectToScreen(screen, false);
    h.controller->authenticationRequestedWithMessage("m", 1, false, true,
                                                     [](const auto&, const auto&, bool) {});
    h.window.credentialSheets[0].second({SheetCode::Ok, "", "wrong", true});
    ASSERT_EQ(screen->password(), std::optional<std::string>("wrong"));
    h.controller->showConnectionErrorWithTitle("t", "m", screen, 7);
    EXPECT_EQ(screen->password(), std::optional<std::string>("wrong")) << "network error";
    h.controller->showConnectionErrorWithTitle("t", "m", screen, 9);
    EXPECT_FALSE(screen->password().has_value());
    EXPECT_FALSE(TVOUrlConnection::passwordForUrl("desk.example", "").has_value());
}

TEST_F(SessionWindowControllerTest, RefusesToConnectToItself) {
    struct Row {
        const char* host;
        bool sameMac;
        const char* user;
        const char* localHost;
        bool refused;
    };
    const std::vector<Row> rows = {
        {"box", false, "ann", "box", true},    {"BOX.local.", false, "Ann", "box.local", true},
        {"box.", false, "ann", "box", true},   {"box", false, "bob", "box", false},
        {"other", false, "ann", "box", false}, {"other", true, "ann", "box", true},
        {"other", true, "bob", "box", false},  {"localhost", false, "ann", "localhost", false},
    };
    const std::array<uint8_t, 6> mac{2, 0, 0, 0, 0, 1};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host + std::string(" ") + row.user);
        Harness h;
        h.local.hostName = row.localHost;
        h.local.en0 = mac;
        Dictionary settings{{"hostname", row.host}};
        if (row.sameMac) settings["lastMacAddress"] = platform::Data(mac.begin(), mac.end());
        auto screen = makeScreen(settings);
        h.controller->connectToScreen(screen, false);
        EXPECT_EQ(h.controller->isConnectingToSelf(row.user), row.refused);

        bool cancelled = false;
        std::optional<std::string> password{"unset"};
        h.controller->authenticationRequestedWithMessage("m", 1, true, true,
                                                         [&](const auto&, const auto& p, bool c) {
                                                             cancelled = c;
                                                             password = p;
                                                         });
        h.window.credentialSheets[0].second({SheetCode::Ok, row.user, "pw", true});
        if (!row.refused) continue;
        ASSERT_EQ(h.window.alerts.size(), 1u);
        EXPECT_EQ(h.window.alerts[0].alertSpec.messageText.toStdString(), L("IM_SORRY_DAVE"));
        EXPECT_EQ(h.saves, 0) << "nothing stored";
        EXPECT_FALSE(screen->password().has_value());
        h.window.alerts[0].done(kAlertFirstButtonReturn);
        EXPECT_TRUE(cancelled);
        EXPECT_FALSE(password.has_value());
    }
}

// Completion ---------------------------------------------------------------------------------

TEST_F(SessionWindowControllerTest, CompletionShowsTheSessionAndNotifies) {
    Harness h;
    auto screen = makeScreen({{"name", "Desk %@"}});
    h.controller->connectToScreen(screen, false);
    h.controller->updateStatusMessageForVncState(1, screen);
    EXPECT_NE(h.window.title, "Desk %@");
    h.controller->vncRenderingDelegate();
    EXPECT_TRUE(h.window.connectionView);
    EXPECT_FALSE(h.window.connectionViewShown) << "hidden until the first full frame";
    h.controller->connectionCompleted(screen);
    EXPECT_EQ(h.window.title, "Desk %@");
    EXPECT_EQ(h.window.placeholderAlpha, 0.0);
    EXPECT_TRUE(h.window.connectionViewShown);
    EXPECT_TRUE(h.window.takesEvents);
    ASSERT_EQ(h.window.notifications.size(), 1u);
    EXPECT_EQ(h.window.notifications[0].first, L("STATUS_CONNECTED"));
    EXPECT_EQ(h.window.notifications[0].second,
              TVOConnectionWindowController::format(L("NOTIF_CONNECTED_FORMAT"), {"Desk %@"}));
}

TEST_F(SessionWindowControllerTest, SessionSharingQuestion) {
    Harness h;
    auto screen = makeScreen();
    h.controller->connectToScreen(screen, false);
    std::vector<std::pair<bool, bool>> answers;
    auto record = [&](bool share, bool cancel) { answers.emplace_back(share, cancel); };
    h.controller->sessionSharingRequested("carol", "Desk", record);
    EXPECT_TRUE(h.window.alerts.empty());
    platform::UserDefaults::standard().setObject("promptForSessionSharingMac", true);
    for (int i = 0; i < 3; ++i) h.controller->sessionSharingRequested("carol", "Desk", record);
    ASSERT_EQ(h.window.alerts.size(), 3u);
    for (int i = 0; i < 3; ++i) h.window.alerts[i].done(1000 + i);
    EXPECT_EQ(answers, (std::vector<std::pair<bool, bool>>{
                           {false, false}, {false, false}, {true, false}, {false, true}}));
}

}  // namespace

TEST_F(SessionWindowControllerTest, SleepAndWakeAreLoggedWhileTheWindowExists) {
    auto logger = std::make_shared<tevalo::test::CapturingLogger>();
    logging::TLLog::addLogger(logger);
    auto& center = platform::NotificationCenter::defaultCenter();
    {
        Harness h;
        center.post(NSWorkspaceWillSleepNotification);
        center.post(NSWorkspaceDidWakeNotification);
        tevalo::test::mainQueue()->runPending();
        logging::TLLog::flushLog();
        EXPECT_EQ(logger->linesStartingWith("Computer "),
                  (std::vector<std::string>{"Computer will sleep...", "Computer did wake..."}));
    }
    // A closed window's controller no longer listens.
    center.post(NSWorkspaceWillSleepNotification);
    tevalo::test::mainQueue()->runPending();
    logging::TLLog::flushLog();
    EXPECT_EQ(logger->linesStartingWith("Computer ").size(), 2u);
    logging::TLLog::removeLogger(logger);
}
