// The connection manager's tables through fakes: the road's address choice, the security
// type and credentials, the error messages of the session and of the SSH connection, the
// "scaleDownMode" rule, the close order, the time-out, and a delegate that lets go.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "app/Localization/TVOLocalizedString.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/Connection/ConnectionTestSupport.h"
#include "velmora/session/VncAppleDisplayInfo.h"
#include "velmora/session/VncError.h"

using namespace connectiontest;
using platform::Dictionary;
using platform::Value;

namespace {

using namespace std::chrono_literals;

std::string L(const std::string& key) {
    return TVOLocalizedString(key);
}

std::string filled(const std::string& key, const std::string& argument) {
    std::string format = L(key);
    const size_t at = format.find("%@");
    return at == std::string::npos ? format : format.replace(at, 2, argument);
}

std::shared_ptr<TVOScreen> makeScreen(Dictionary settings) {
    Dictionary all = TVOScreen::defaultSettings();
    all["name"] = "Desk";
    all["hostname"] = "desk.example";
    for (auto& [key, value] : settings) all[key] = value;
    return TVOScreen::initWithDictionary(all);
}

struct Harness {
    std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
    RecordingDelegate delegate;
    std::shared_ptr<TVOConnectionManager> manager =
        TVOConnectionManager::create(&delegate, factory);

    Harness() { tevalo::test::mainQueue()->runPending(); }
    ~Harness() {
        manager->setDelegate(nullptr);
        tevalo::test::mainQueue()->runPending();
    }
    FakeVncConnection& session() { return *factory->session(); }
    // Runs the road and moves the session to `state` through the states before it.
    bool start(const std::shared_ptr<TVOScreen>& screen, bool guest = false) {
        return manager->initiateConnection(screen, guest);
    }
    void moveTo(uint64_t state) {
        const uint64_t old = session().fakeState;
        session().fakeState = state;
        manager->vncClientStateChanged(old, state);
    }
};

class ConnectionManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& defaults = platform::UserDefaults::standard();
        for (const char* key : {"scaleDownMode", "adaptiveQualityMode", "trackpadModeEnabled",
                                "useSharedClipboardMac"})
            defaults.removeObject(key);
    }
};

// The road -----------------------------------------------------------------------------------

TEST_F(ConnectionManagerTest, NullDelegateIsRefused) {
    EXPECT_THROW(TVOConnectionManager::create(nullptr, std::make_shared<FakeFactory>()),
                 std::invalid_argument);
    Harness h;
    h.manager->setDelegate(nullptr);
    EXPECT_THROW(h.manager->initiateConnection(makeScreen({})), std::invalid_argument);
}

TEST_F(ConnectionManagerTest, DirectRoadChoosesHostAndPort) {
    struct Case {
        std::string name;
        Dictionary settings;
        std::string expected;  // the connect call, or "" when the road answers NO
    };
    const std::vector<Case> cases = {
        {"plain", {{"port", 5901}}, "connect desk.example:5901 mac0"},
        {"default port", {{"port", 0}}, "connect desk.example:5900 mac0"},
        {"port as text", {{"port", "5902"}}, "connect desk.example:5902 mac0"},
        {"MAC address",
         {{"lastMacAddress", platform::Data{1, 2, 3, 4, 5, 6}}},
         "connect desk.example:5900 mac6"},
        {"port beyond 16 bits", {{"port", 70000}}, ""},
        {"port 65536", {{"port", 65536}}, ""},
        {"no host", {{"hostname", ""}}, ""},
        {"URL screen with a relay",
         {{"createdFromURLSchemeKey", "vnc://desk.example"},
          {"remoteHostname", "relay.example"},
          {"remotePort", 7000}},
         "connect relay.example:7000 mac0"},
        {"URL screen without a relay",
         {{"createdFromURLSchemeKey", "vnc://desk.example"}, {"port", 5903}},
         "connect desk.example:5903 mac0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const bool started = h.start(makeScreen(c.settings));
        EXPECT_EQ(started, !c.expected.empty());
        if (c.expected.empty()) {
            EXPECT_TRUE(!h.factory->session() || !h.session().called("connect"));
        } else {
            EXPECT_EQ(h.session().first("connect"), c.expected);
        }
        EXPECT_FALSE(h.delegate.has("error"));
    }
}

TEST_F(ConnectionManagerTest, RoadAfterARefreshOfTheCloudList) {
    {
        Harness h;  // signed out: at once, nothing fetched
        std::optional<bool> answer;
        h.manager->initiateConnection(makeScreen({}), false,
                                      [&](bool started) { answer = started; });
        EXPECT_EQ(answer, true);
        EXPECT_EQ(h.factory->fetches, 0);
    }
    {
        Harness h;  // signed in: the road waits for the fetch
        h.factory->isSignedIn = true;
        std::optional<bool> answer;
        h.manager->initiateConnection(makeScreen({}), false,
                                      [&](bool started) { answer = started; });
        EXPECT_EQ(h.factory->fetches, 1);
        EXPECT_FALSE(answer);
        EXPECT_FALSE(h.factory->session());
        h.factory->pendingFetch();
        EXPECT_EQ(answer, true);
        EXPECT_EQ(h.session().first("connect"), "connect desk.example:5900 mac0");
    }
    {
        Harness h;  // the manager is gone when the fetch ends
        h.factory->isSignedIn = true;
        std::optional<bool> answer;
        h.manager->initiateConnection(makeScreen({}), false,
                                      [&](bool started) { answer = started; });
        auto fetch = h.factory->pendingFetch;
        h.manager.reset();
        fetch();
        EXPECT_EQ(answer, false);
        h.manager = TVOConnectionManager::create(&h.delegate, h.factory);
    }
}

TEST_F(ConnectionManagerTest, SessionSetUpFollowsTheScreenAndTheDefaults) {
    auto& defaults = platform::UserDefaults::standard();
    {
        Harness h;
        ASSERT_TRUE(h.start(makeScreen({{"showLocalCursor", false}, {"colorDepth", 2}})));
        EXPECT_TRUE(h.session().called("disabled -239"));
        EXPECT_TRUE(h.session().called("color VncColorModeMillionsOfColor"));
        EXPECT_TRUE(h.session().called("selection yes"));
        EXPECT_TRUE(h.session().called("adaptive no"));
    }
    {
        defaults.setObject("trackpadModeEnabled", true);
        defaults.setObject("adaptiveQualityMode", 2);
        Harness h;
        ASSERT_TRUE(h.start(makeScreen({{"showLocalCursor", false}})));
        EXPECT_EQ(h.session().first("disabled"), "disabled");
        EXPECT_TRUE(h.session().called("color VncColorModeThousandsOfColor"));
        EXPECT_TRUE(h.session().called("adaptive yes"));
    }
    {
        Harness h;
        ASSERT_TRUE(h.start(makeScreen({{"serverType", 3}, {"authType", 2}})));
        EXPECT_FALSE(h.session().called("selection"));
        EXPECT_FALSE(h.session().called("adaptive"));
    }
}

TEST_F(ConnectionManagerTest, ProgressAndCompletion) {
    Harness h;
    auto screen = makeScreen({{"authType", 3}, {"serverType", 3}});
    ASSERT_TRUE(h.start(screen));
    for (uint64_t state : {2, 3, 4, 5, 7}) h.moveTo(state);
    h.manager->vncClientFullScreenIsDrawn();
    EXPECT_TRUE(h.delegate.has("progress 2/9"));
    EXPECT_TRUE(h.delegate.has("progress 7/9"));
    EXPECT_TRUE(h.delegate.has("progress 9/9"));
    EXPECT_TRUE(h.delegate.has("completed"));
    EXPECT_TRUE(h.manager->isConnected());
    EXPECT_TRUE(h.session().called("interval 0.025"));
    EXPECT_FALSE(h.manager->isConnectionSecure());
}

// Authentication -------------------------------------------------------------------------

struct AuthCase {
    std::string name;
    Dictionary settings;
    std::optional<std::string> storedPassword;  // the VNC password in the keyring
    bool guest = false;
    std::vector<PromptAnswer> answers;
    std::string expectedAuth;    // the session's authenticate call, "" for none
    std::string expectedPrompt;  // the prompt line, "" for none
};

TEST_F(ConnectionManagerTest, AuthenticationTable) {
    const std::vector<AuthCase> cases = {
        {"VNC password cut to 8",
         {{"authType", 2}, {"serverType", 3}},
         "abcdefghijkl",
         false,
         {},
         "auth 2 (none) abcdefgh",
         ""},
        {"VNC password of 8 non-ASCII",
         {{"authType", 2}, {"serverType", 3}},
         "äöüäöüäöüä",
         false,
         {},
         "auth 2 (none) äöüäöüäö",
         ""},
        {"no authentication",
         {{"authType", 3}, {"serverType", 3}},
         "secret",
         false,
         {},
         "auth 1 (none) ",
         ""},
        {"authType 0",
         {{"authType", 0}, {"serverType", 3}},
         std::nullopt,
         false,
         {},
         "auth 1 (none) ",
         ""},
        {"authType 7",
         {{"authType", 7}, {"serverType", 3}},
         std::nullopt,
         false,
         {},
         "auth 1 (none) ",
         ""},
        {"guest whatever authType says", {{"authType", 1}}, "secret", true, {}, "auth 32  ", ""},
        {"Mac user with stored password",
         {{"authType", 1}, {"username", "ann"}},
         "pw",
         false,
         {},
         "auth 30 ann pw",
         ""},
        {"Mac user with empty stored password",
         {{"authType", 1}, {"username", "ann"}},
         "",
         false,
         {},
         "auth 30 ann ",
         ""},
        {"Mac user without password: nil user name answer keeps the user",
         {{"authType", 1}, {"username", "ann"}},
         std::nullopt,
         false,
         {{std::nullopt, "typed", false}},
         "auth 30 ann typed",
         "prompt 1 -P " + filled("SS_AUTH_MESSAGE_PWD", "ann")},
        {"Mac user without user name",
         {{"authType", 1}},
         std::nullopt,
         false,
         {{"bob", "typed", false}},
         "auth 30 bob typed",
         "prompt 1 UP " + L("SS_AUTH_MESSAGE_FULL")},
        {"VNC without password",
         {{"authType", 2}, {"serverType", 3}},
         std::nullopt,
         false,
         {{std::nullopt, "typed", false}},
         "auth 2 (none) typed",
         "prompt 1 -P " + L("VNC_AUTH_MESSAGE_PWD")},
        {"URL screen: its password, not the keyring's",
         {{"authType", 2},
          {"serverType", 3},
          {"createdFromURLSchemeKey", "vnc://desk.example"},
          {"tempPassword", "fromurl"}},
         "stored",
         false,
         {},
         "auth 2 (none) fromurl",
         ""},
        {"URL screen with user but no password prompts even with a stored one",
         {{"authType", 1},
          {"username", "ann"},
          {"createdFromURLSchemeKey", "vnc://ann@desk.example"}},
         "stored",
         false,
         {{std::nullopt, "typed", false}},
         "auth 30 ann typed",
         "prompt 1 -P " + filled("SS_AUTH_MESSAGE_PWD", "ann")},
        {"cancelled prompt sends nothing",
         {{"authType", 2}, {"serverType", 3}},
         std::nullopt,
         false,
         {{std::nullopt, std::nullopt, true}},
         "",
         "prompt 1 -P " + L("VNC_AUTH_MESSAGE_PWD")},
    };
    for (const AuthCase& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto screen = makeScreen(c.settings);
        if (c.storedPassword) screen->setPassword(c.storedPassword);
        for (const auto& answer : c.answers) h.delegate.answers.push_back(answer);
        ASSERT_TRUE(h.start(screen, c.guest));
        h.session().mac = true;
        h.session().minor = 889;
        h.session().offered = {1, 2, 30, 32};
        h.moveTo(2);
        h.moveTo(3);
        if (c.expectedAuth.empty())
            EXPECT_FALSE(h.session().called("auth")) << h.session().first("auth");
        else
            EXPECT_EQ(h.session().first("auth"), c.expectedAuth);
        if (c.expectedPrompt.empty())
            EXPECT_FALSE(h.delegate.has("prompt")) << h.delegate.transcript();
        else
            EXPECT_EQ(h.delegate.first("prompt"), c.expectedPrompt);
        if (!c.answers.empty() && c.answers.front().cancelled) {
            EXPECT_TRUE(h.session().called("close"));
            EXPECT_FALSE(h.delegate.has("error"));
        }
        screen->setPassword(std::nullopt);
    }
}

TEST_F(ConnectionManagerTest, NonAppleServerBehindAMacScreenGetsTheVncPassword) {
    Harness h;
    auto screen = makeScreen({{"authType", 1}, {"username", "ann"}});
    screen->setPassword("vncpw");
    ASSERT_TRUE(h.start(screen));
    h.session().minor = 8;
    h.moveTo(2);
    h.moveTo(3);
    EXPECT_EQ(screen->settings()["serverType"].integerValue(), 3);
    EXPECT_EQ(screen->settings()["authType"].integerValue(), 2);
    EXPECT_EQ(h.session().first("auth"), "auth 2 (none) vncpw");
    screen->setPassword(std::nullopt);
}

TEST_F(ConnectionManagerTest, TypeRefusedAtOnceIsReportedWithTheTypeName) {
    Harness h;
    ASSERT_TRUE(h.start(makeScreen({{"authType", 3}, {"serverType", 3}})));
    h.session().authenticateStatus = 7;
    h.moveTo(2);
    h.moveTo(3);
    EXPECT_TRUE(h.session().called("close"));
    EXPECT_EQ(h.delegate.first("error"), "error 8 " + L("VNC_ERROR") + " | " +
                                             filled("VNC_AUTH_PROTOCOL_NOT_SUPPORTED_FMT",
                                                    TVOScreen::authTypeFromValue(3).value_or("")));
}

TEST_F(ConnectionManagerTest, GuestRefusedByAnAppleServerWithoutType32) {
    Harness h;
    ASSERT_TRUE(h.start(makeScreen({}), true));
    h.session().mac = true;
    h.session().minor = 889;
    h.session().offered = {30};
    h.moveTo(2);
    h.moveTo(3);
    EXPECT_TRUE(h.session().called("close"));
    EXPECT_FALSE(h.session().called("auth"));
    EXPECT_FALSE(h.delegate.has("error"));  // on a later turn of the main queue
    tevalo::test::mainQueue()->runPending();
    EXPECT_EQ(h.delegate.first("error"),
              "error 13 " + L("Screen Sharing Error") + " | " +
                  filled("%@ does not accept Screen Sharing requests.", "Desk"));
}

TEST_F(ConnectionManagerTest, SessionSharingQuestion) {
    for (std::optional<bool> answer :
         {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
        Harness h;
        h.delegate.takesSessionQuestions = true;
        h.delegate.shareAnswer = answer;
        ASSERT_TRUE(h.start(makeScreen({{"authType", 3}})));
        h.moveTo(6);
        EXPECT_TRUE(h.delegate.has("share? carol Desk"));
        if (!answer) {
            EXPECT_TRUE(h.session().called("close"));
            continue;
        }
        EXPECT_EQ(h.session().first("share"), *answer ? "share yes" : "share no");
        h.moveTo(7);
        EXPECT_TRUE(h.delegate.has("shared carol"));
    }
    Harness h;  // a delegate that takes no questions: a session of our own at once
    ASSERT_TRUE(h.start(makeScreen({{"authType", 3}})));
    h.moveTo(6);
    EXPECT_EQ(h.session().first("share"), "share no");
}

// Errors ----------------------------------------------------------------------------------

struct VncErrorCase {
    int64_t code;
    std::string message;
    TVOConnectionError connectionError;
};

TEST_F(ConnectionManagerTest, VncErrorTable) {
    const std::string refused = L("VNC_REFUSED_CONNECTION");
    std::vector<VncErrorCase> cases = {
        {0, refused, 11},
        {1, L("VNC_SERVER_NOT_RESPONDING"), 7},
        {2, L("VNC_SERVER_NOT_RESPONDING"), 7},
        {8, L("VNC_NO_ACCESS_OR_INCORRECT_PASSWORD"), 9},
        {9, L("VNC_WRONG_USERNAME_OR_PWD"), 9},
        {14, L("VNC_UNKNOWN_ERROR"), 12},
    };
    for (int64_t code : {3, 4, 5, 6, 7, 10, 11, 12, 13, 15, 16})
        cases.push_back({code, refused, 11});
    for (const VncErrorCase& c : cases) {
        SCOPED_TRACE(c.code);
        Harness h;
        ASSERT_TRUE(h.start(makeScreen({{"authType", 3}})));
        h.moveTo(2);
        h.manager->vncClientErrorOccured(velmora::VncErrorFromStatusCode(c.code));
        EXPECT_EQ(h.delegate.first("error"),
                  "error " + std::to_string(c.connectionError) + " " + L("VNC_ERROR") + " | " +
                      TVOConnectionManager::formattedErrorMessage(c.message, c.code));
        EXPECT_EQ(h.delegate.count("error"), 1);
        EXPECT_TRUE(h.session().called("close"));
    }
}

TEST_F(ConnectionManagerTest, VncAuthFailureNamesWhoRefused) {
    {
        Harness h;  // a guest request
        ASSERT_TRUE(h.start(makeScreen({}), true));
        h.manager->vncClientErrorOccured(velmora::VncErrorFromStatusCode(8));
        EXPECT_EQ(h.delegate.first("error"),
                  "error 14 " + L("VNC_ERROR") + " | " +
                      TVOConnectionManager::formattedErrorMessage(
                          filled("SCREEN_SHARING_REQUEST_DENIED", "Desk"), 8));
    }
    {
        Harness h;  // after the user asked to share the logged-in session
        h.delegate.takesSessionQuestions = true;
        h.delegate.shareAnswer = true;
        ASSERT_TRUE(h.start(makeScreen({{"username", "ann"}})));
        h.moveTo(6);
        h.manager->vncClientErrorOccured(velmora::VncErrorFromStatusCode(8));
        EXPECT_EQ(h.delegate.first("error"),
                  "error 14 " + L("VNC_ERROR") + " | " +
                      TVOConnectionManager::formattedErrorMessage(
                          filled("SCREEN_SHARING_REQUEST_DENIED", "carol"), 8));
    }
    {
        Harness h;  // a user name, no pending question
        ASSERT_TRUE(h.start(makeScreen({{"username", "ann"}})));
        h.manager->vncClientErrorOccured(velmora::VncErrorFromStatusCode(8));
        EXPECT_EQ(h.delegate.first("error"),
                  "error 10 " + L("VNC_ERROR") + " | " +
                      TVOConnectionManager::formattedErrorMessage(
                          filled("VNC_USER_DOESNT_HAVE_PERMISSION", "ann"), 8));
    }
}

TEST_F(ConnectionManagerTest, StreamErrorShowsTheUnderlyingError) {
    Harness h;
    ASSERT_TRUE(h.start(makeScreen({})));
    platform::Error error = velmora::VncErrorFromStatusCode(14);
    error.setUnderlyingError(
        std::make_shared<const platform::Error>(platform::Error::posix(ECONNREFUSED)));
    h.manager->vncClientErrorOccured(error);
    EXPECT_EQ(h.delegate.first("error"),
              "error 7 " + L("VNC_ERROR") + " | " +
                  TVOConnectionManager::formattedErrorMessage(
                      platform::Error::posix(ECONNREFUSED).localizedDescription(), 14));
}

TEST_F(ConnectionManagerTest, LostConnectionOfALiveSessionIsARemoteDisconnect) {
    for (int64_t code : {1, 2}) {
        Harness h;
        ASSERT_TRUE(h.start(makeScreen({{"authType", 3}})));
        h.moveTo(7);
        h.manager->vncClientErrorOccured(velmora::VncErrorFromStatusCode(code));
        EXPECT_FALSE(h.delegate.has("error"));
        EXPECT_EQ(h.delegate.first("closed"), "closed remote");
    }
}

struct SshErrorCase {
    std::string name;
    platform::Error error;
    std::string message;
    TVOConnectionError connectionError;
};

TEST_F(ConnectionManagerTest, SshErrorTable) {
    auto withUnderlying = platform::Error(kSSHErrorDomain, 1);
    withUnderlying.setUnderlyingError(
        std::make_shared<const platform::Error>(platform::Error::posix(ECONNREFUSED)));
    platform::Error mismatch(kSSHErrorDomain, kSSHErrorHostKeyMismatch);
    mismatch.setUserInfoValue(kSSHErrorHostKey, "h:22");
    mismatch.setUserInfoValue(kSSHErrorFingerprintKey, "ssh-ed25519 SHA256:abc");
    mismatch.setUserInfoValue(kSSHErrorKnownHostsFileKey, "/k");
    std::string mismatchMessage = filled("SSH_HOST_KEY_CHANGED", "h:22");
    mismatchMessage =
        mismatchMessage.replace(mismatchMessage.find("%@"), 2, "ssh-ed25519 SHA256:abc");
    mismatchMessage = mismatchMessage.replace(mismatchMessage.find("%@"), 2, "/k");
    const std::vector<SshErrorCase> cases = {
        {"refused", platform::Error(kSSHErrorDomain, 1), L("SSH_REFUSED_CONNECTION"), 1},
        {"refused with a cause", withUnderlying,
         platform::Error::posix(ECONNREFUSED).localizedDescription(), 1},
        {"code 2", platform::Error(kSSHErrorDomain, 2), L("SSH_NOT_SUPPORTED"), 2},
        {"authentication", platform::Error(kSSHErrorDomain, 3), L("SSH_COULD_NOT_AUTHENTICATE"), 3},
        {"code 4", platform::Error(kSSHErrorDomain, 4), L("SSH_NOT_SUPPORTED"), 2},
        {"closed", platform::Error(kSSHErrorDomain, 5), L("SSH_CLOSED_CONNECTION"), 4},
        {"closed by the server", platform::Error(kSSHErrorDomain, 6),
         L("SSH_SERVER_CLOSED_CONNECTION"), 5},
        {"host key changed", mismatch, mismatchMessage, 2},
        {"tunnel", platform::Error(kSSHErrorDomain, 8), L("SSH_TUNNEL_FAILED"), 2},
        {"unknown code", platform::Error(kSSHErrorDomain, 99), L("SSH_NOT_SUPPORTED"), 2},
    };
    for (const SshErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        ASSERT_TRUE(h.start(makeScreen({})));
        h.manager->handleSSHError(c.error);
        EXPECT_EQ(h.delegate.first("error"),
                  "error " + std::to_string(c.connectionError) + " " + L("SSH_ERROR") + " | " +
                      TVOConnectionManager::formattedErrorMessage(c.message, c.error.code()));
        EXPECT_FALSE(h.session().called("close"));  // the callers close
    }
}

// SSH road through fakes ---------------------------------------------------------------------

TEST_F(ConnectionManagerTest, SshLoginPromptAndReuseOfItsCredentialsForVnc) {
    Harness h;
    auto screen = makeScreen({{"wantsSSHTunnel", true}, {"authType", 1}, {"port", 5905}});
    h.delegate.answers.push_back({"bob", "sshpw", false});
    ASSERT_TRUE(h.start(screen));
    auto ssh = h.factory->ssh();
    ASSERT_TRUE(ssh);
    EXPECT_TRUE(ssh->called("connect desk.example:22"));
    ssh->moveTo(kSSHClientStateConnecting);
    ssh->moveTo(kSSHClientStateWaitingForUsername);
    EXPECT_EQ(h.delegate.first("prompt"), "prompt 2 UP " + L("SSH_AUTH_MESSAGE_FULL"));
    EXPECT_TRUE(ssh->called("login bob"));
    ssh->moveTo(kSSHClientStateWaitingForAuthentication);
    EXPECT_TRUE(ssh->called("password sshpw"));
    EXPECT_TRUE(h.manager->isConnectionSecure());
    ssh->fakeState = kSSHClientStateAuthenticated;
    h.manager->sshClientAuthenticationResult(*ssh, true, {});
    EXPECT_TRUE(ssh->called("tunnel desk.example:5905"));
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::close(pair[1]);
    ssh->tunnelCompletion(pair[0], std::nullopt);
    ASSERT_TRUE(h.factory->session());
    EXPECT_TRUE(h.session().called("connect-fd"));
    h.session().mac = true;
    h.session().minor = 889;
    h.moveTo(2);
    h.moveTo(3);
    EXPECT_EQ(h.session().first("auth"), "auth 30 bob sshpw");
    EXPECT_EQ(h.delegate.count("prompt"), 1);
}

TEST_F(ConnectionManagerTest, SshRoadEdgeCases) {
    {
        Harness h;  // a tunnel that yields no descriptor is an SSH error, not silence
        ASSERT_TRUE(h.start(
            makeScreen({{"wantsSSHTunnel", true}, {"sshHost", "gw.example"}, {"sshPort", 2222}})));
        auto ssh = h.factory->ssh();
        EXPECT_TRUE(ssh->called("connect gw.example:2222"));
        ssh->fakeState = kSSHClientStateAuthenticated;
        h.manager->sshClientAuthenticationResult(*ssh, true, {});
        ssh->tunnelCompletion(-1, platform::Error(kSSHErrorDomain, kSSHErrorTunnelFailed));
        EXPECT_TRUE(h.delegate.first("error").rfind("error 2 " + L("SSH_ERROR"), 0) == 0)
            << h.delegate.transcript();
        EXPECT_TRUE(ssh->called("close"));
    }
    {
        Harness h;  // a refused password closes first, then reports error 3
        ASSERT_TRUE(h.start(makeScreen({{"wantsSSHTunnel", true}})));
        auto ssh = h.factory->ssh();
        h.manager->sshClientAuthenticationResult(*ssh, false, {});
        EXPECT_TRUE(ssh->called("close"));
        EXPECT_EQ(h.delegate.first("error").substr(0, 8), "error 3 ");
        ssh->moveTo(kSSHClientStateClosed);
        EXPECT_EQ(h.delegate.first("closed"), "closed local");
    }
    {
        Harness h;  // a failure state reached twice reports once
        ASSERT_TRUE(h.start(makeScreen({{"wantsSSHTunnel", true}})));
        auto ssh = h.factory->ssh();
        ssh->error = platform::Error(kSSHErrorDomain, 6);
        ssh->moveTo(kSSHClientStateFailed);
        ssh->moveTo(kSSHClientStateFailed);
        EXPECT_EQ(h.delegate.count("error"), 1);
        EXPECT_EQ(h.delegate.first("error").substr(0, 8), "error 5 ");
    }
    {
        Harness h;  // an SSH port beyond 16 bits is refused
        EXPECT_FALSE(h.start(makeScreen({{"wantsSSHTunnel", true}, {"sshPort", 65558}})));
    }
    {
        Harness h;  // a URL screen: its own SSH host and port, its temporary password
        ASSERT_TRUE(h.start(makeScreen({{"wantsSSHTunnel", true},
                                        {"createdFromURLSchemeKey", "ssh://x"},
                                        {"sshHost", "gw.example"},
                                        {"sshPort", 0},
                                        {"username", "ann"},
                                        {"remoteHostname", "relay.example"},
                                        {"remotePort", 7000},
                                        {"tempPassword", "urlpw"}})));
        auto ssh = h.factory->ssh();
        EXPECT_TRUE(ssh->called("connect gw.example:22"));
        ssh->moveTo(kSSHClientStateWaitingForUsername);
        EXPECT_TRUE(ssh->called("login ann"));
        ssh->moveTo(kSSHClientStateWaitingForAuthentication);
        EXPECT_TRUE(ssh->called("password urlpw"));
    }
    {
        Harness h;  // an authenticated connection ended by the server is a remote close
        ASSERT_TRUE(h.start(makeScreen({{"wantsSSHTunnel", true}})));
        auto ssh = h.factory->ssh();
        ssh->fakeState = kSSHClientStateAuthenticated;
        ssh->moveTo(kSSHClientStateClosed);
        EXPECT_EQ(h.delegate.first("closed"), "closed remote");
    }
}

// Scaling ----------------------------------------------------------------------------------

struct ScaleCase {
    std::string name;
    int64_t mode;
    double backingScaleFactor;
    std::vector<double> displaysPixelsPerPoint;
    bool remote;
    double scalingBefore;
    std::string expected;  // the scaling call, "" for none
};

TEST_F(ConnectionManagerTest, ScaleDownModeTable) {
    const std::vector<ScaleCase> cases = {
        {"automatic, one Retina display", 0, 1.0, {2.0}, false, 1.0, "scaling 0.500000"},
        {"automatic, two displays back to 1", 0, 1.0, {2.0, 2.0}, false, 0.5, "scaling 1.000000"},
        {"automatic, two displays already 1", 0, 1.0, {2.0, 2.0}, false, 1.0, ""},
        {"automatic, local Retina display", 0, 2.0, {2.0}, false, 1.0, ""},
        {"automatic, plain remote display", 0, 1.0, {1.0}, false, 1.0, ""},
        {"remote only, local connection", 1, 1.0, {2.0}, false, 1.0, ""},
        {"remote only, relayed connection", 1, 1.0, {1.0}, true, 1.0, "scaling 0.500000"},
        {"always, one display", 2, 2.0, {1.0}, false, 1.0, "scaling 0.500000"},
        {"always, two displays", 2, 1.0, {1.0, 1.0}, false, 1.0, ""},
        {"mode 3", 3, 1.0, {2.0}, false, 1.0, ""},
        {"negative mode", -1, 1.0, {2.0}, false, 1.0, ""},
        {"never, scaled before", 3, 1.0, {2.0}, false, 0.5, "scaling 1.000000"},
    };
    for (const ScaleCase& c : cases) {
        SCOPED_TRACE(c.name);
        platform::UserDefaults::standard().setObject("scaleDownMode", c.mode);
        Harness h;
        h.factory->backingScaleFactor = c.backingScaleFactor;
        Dictionary settings{{"authType", 3}};
        if (c.remote) {
            settings["createdFromURLSchemeKey"] = "vnc://desk.example";
            settings["remoteHostname"] = "relay.example";
            settings["remotePort"] = 7001;
        }
        ASSERT_TRUE(h.start(makeScreen(settings)));
        EXPECT_EQ(h.manager->connectionIsRemote(), c.remote);
        h.session().scaling = c.scalingBefore;
        uint32_t id = 1;
        for (double ppp : c.displaysPixelsPerPoint) {
            velmora::VncAppleDisplayInfo2 info;
            info.display_id = id++;
            info.px_per_pt = ppp;
            info.pt_right = 1440;
            info.pt_bottom = 900;
            h.session().displays.emplace_back(info);
        }
        h.moveTo(7);
        ASSERT_TRUE(h.session().displaysObserver);
        h.session().displaysObserver();
        EXPECT_TRUE(h.delegate.has("displays " + std::to_string(c.displaysPixelsPerPoint.size())));
        if (c.expected.empty())
            EXPECT_FALSE(h.session().called("scaling"));
        else
            EXPECT_EQ(h.session().first("scaling"), c.expected);
    }
}

// Close, pause, time-out ---------------------------------------------------------------------

TEST_F(ConnectionManagerTest, ClosingTwice) {
    Harness h;
    auto screen = makeScreen({{"authType", 3}});
    ASSERT_TRUE(h.start(screen));
    h.moveTo(7);
    h.manager->vncClientFullScreenIsDrawn();
    ASSERT_TRUE(screen->isConnected());
    auto session = h.factory->session();
    EXPECT_EQ(h.manager->closeConnection(), 0);
    EXPECT_FALSE(h.delegate.has("closed"));  // the state change finishes the close
    h.manager->vncClientStateChanged(7, 9);
    EXPECT_EQ(h.delegate.first("closed"), "closed local");
    EXPECT_TRUE(session->called("renderer"));
    EXPECT_EQ(h.manager->closeConnection(), 11);
    EXPECT_EQ(h.delegate.count("closed"), 2);
    EXPECT_FALSE(h.manager->vncConnection());
    EXPECT_FALSE(h.manager->observingAttachedDisplays());
    EXPECT_FALSE(screen->isConnected());
    EXPECT_EQ(h.manager->closeConnection(), 11);  // without a session: nothing more to tell
    EXPECT_EQ(h.delegate.count("closed"), 2);
}

// A window lets go of its manager as soon as it hears of the close; whatever the close still
// has to do runs on a manager that is still there.
TEST_F(ConnectionManagerTest, AManagerDroppedOnTheCloseFinishesTheClose) {
    struct DroppingDelegate : RecordingDelegate {
        std::shared_ptr<TVOConnectionManager>* owner = nullptr;
        void connectionClosed(TVOConnectionManager& manager, const std::shared_ptr<TVOScreen>& s,
                              bool remote) override {
            RecordingDelegate::connectionClosed(manager, s, remote);
            owner->reset();
        }
    };
    struct Case {
        std::string name;
        std::function<void(TVOConnectionManager&)> close;
        std::string reported;  // the delegate's last line
    };
    const std::vector<Case> cases{
        {"close", [](TVOConnectionManager& m) { EXPECT_EQ(m.closeConnection(), 11); },
         "closed local"},
        {"refused type",
         [](TVOConnectionManager& m) { EXPECT_NE(m.authenticate(2, std::nullopt, "pw"), 0); },
         "error " + std::to_string(kTVOConnectionErrorVNCAuthNotSupported)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto factory = std::make_shared<FakeFactory>();
        factory->prepare = [](FakeVncConnection& s) { s.authenticateStatus = 5; };
        DroppingDelegate delegate;
        auto manager = TVOConnectionManager::create(&delegate, factory);
        delegate.owner = &manager;
        ASSERT_TRUE(manager->initiateConnection(makeScreen({{"wantsSSHTunnel", true}})));
        auto ssh = factory->ssh();
        ssh->fakeState = kSSHClientStateAuthenticated;
        manager->sshClientAuthenticationResult(*ssh, true, {});
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        ::close(pair[1]);
        ssh->tunnelCompletion(pair[0], std::nullopt);
        ASSERT_TRUE(factory->session());
        factory->session()->fakeState = 9;  // the session has already ended
        const std::weak_ptr<TVOConnectionManager> weak = manager;
        std::vector<bool> aliveAtSshClose;
        ssh->onClose = [&] { aliveAtSshClose.push_back(!weak.expired()); };
        TVOConnectionManager* raw = manager.get();
        c.close(*raw);
        EXPECT_FALSE(manager);
        EXPECT_TRUE(weak.expired());
        // The close shuts the tunnel itself before the manager goes.
        ASSERT_FALSE(aliveAtSshClose.empty());
        EXPECT_TRUE(aliveAtSshClose.front());
        EXPECT_EQ(delegate.lines.back().rfind(c.reported, 0), 0u) << delegate.transcript();
        tevalo::test::mainQueue()->runPending();
    }
}

TEST_F(ConnectionManagerTest, ServerDisconnectReachesTheDelegateTwice) {
    Harness h;
    ASSERT_TRUE(h.start(makeScreen({{"authType", 3}})));
    h.moveTo(7);
    h.manager->vncClientServerDisconnected();
    h.moveTo(10);
    EXPECT_EQ(h.delegate.count("closed remote"), 2);
}

TEST_F(ConnectionManagerTest, PauseOnlyWhileReceiving) {
    Harness h;
    ASSERT_TRUE(h.start(makeScreen({})));
    h.manager->pause();
    h.manager->pause();
    h.manager->resume();
    int pauses = 0;
    for (const auto& call : h.session().calls) pauses += call == "pause";
    EXPECT_EQ(pauses, 1);
    EXPECT_TRUE(h.session().called("resume"));
}

TEST_F(ConnectionManagerTest, TimeOutOfAStalledConnect) {
    Harness h;
    h.manager->setTimeout(0.2);
    ASSERT_TRUE(h.start(makeScreen({})));
    ASSERT_TRUE(tevalo::test::mainQueue()->runUntil([&] { return h.delegate.has("error"); }, 5s));
    EXPECT_EQ(h.delegate.first("error"),
              "error 15 " + L("VNC_ERROR") + " | " + L("VNC_ERROR_TIMEOUT"));
    EXPECT_TRUE(h.session().called("close"));

    Harness quiet;  // no time-out: nothing scheduled
    ASSERT_TRUE(quiet.start(makeScreen({})));
    tevalo::test::mainQueue()->runFor(std::chrono::milliseconds(400));
    EXPECT_FALSE(quiet.delegate.has("error"));
}

TEST_F(ConnectionManagerTest, DelegateClearedMidwayHearsNothing) {
    Harness h;
    h.manager->setTimeout(0.1);
    ASSERT_TRUE(h.start(makeScreen({}), true));
    h.session().mac = true;
    h.session().offered = {30};
    h.manager->setDelegate(nullptr);
    h.moveTo(2);
    h.moveTo(3);  // the guest refusal is deferred
    h.manager->vncClientErrorOccured(velmora::VncErrorFromStatusCode(3));
    h.manager->vncClientFullScreenIsDrawn();
    h.manager->handleSSHError(platform::Error(kSSHErrorDomain, 1));
    tevalo::test::mainQueue()->runFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(h.delegate.lines.empty()) << h.delegate.transcript();
}

TEST_F(ConnectionManagerTest, DroppingTheManagerClosesItsConnections) {
    auto factory = std::make_shared<FakeFactory>();
    RecordingDelegate delegate;
    auto manager = TVOConnectionManager::create(&delegate, factory);
    ASSERT_TRUE(manager->initiateConnection(makeScreen({{"wantsSSHTunnel", true}})));
    auto ssh = factory->ssh();
    manager.reset();
    EXPECT_TRUE(ssh->called("close"));
}

TEST_F(ConnectionManagerTest, LogTextsMaskPasswords) {
    auto screen =
        TVOScreen::screenFromURL("vnc://ann:urlsecret@desk.example:5901?password=qsecret");
    ASSERT_TRUE(screen);
    const std::string text = TVOConnectionManager::maskedSettingsDescription(screen->settings());
    EXPECT_EQ(text.find("urlsecret"), std::string::npos) << text;
    EXPECT_EQ(text.find("qsecret"), std::string::npos) << text;
    EXPECT_NE(text.find("desk.example"), std::string::npos) << text;
}

}  // namespace
