// The whole road with the real session and SSH client: TigerVNC's Xvnc with a VNC
// password, sshd on loopback in front of it (password, plain key, pass-phrase keys, a
// wrong password, a closed port, a changed host key), a silent listener, a connect that
// never completes, the scripted Apple server (type 30 with session selection, guest
// requests), and tevalo-tool connect. At the end no test password may be found in any
// file under HOME, the log included.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/Localization/TVOLocalizedString.h"
#include "logging/TLFileLogger.h"
#include "logging/TLLog.h"
#include "logging/TLLogFileManagerDefault.h"
#include "platform/files/StandardPaths.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/Connection/ConnectionTestSupport.h"
#include "tests/app/Connection/SshdPeer.h"
#include "tests/support/FakeAppleDh.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ScriptedServer.h"
#include "velmora/auth/VncOpenSSL.h"
#include "velmora/render/VncHeadlessRendererHost.h"
#include "velmora/render/VncQuartzTiledLayerRenderer.h"

using namespace connectiontest;
using namespace testsupport;
using platform::Dictionary;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kVncPassword[] = "vncpass1";
constexpr char kSshPassword[] = "Ssh-pw-4273";
constexpr char kApplePassword[] = "apple-pw-5521";

// The file logger under HOME for the whole run; at the end every file under HOME is
// searched for the passwords.
class PasswordFreeHome : public ::testing::Environment {
  public:
    void SetUp() override {
        velmora::VncOpenSSLInitialise();
        logger_ = std::make_shared<logging::TLFileLogger>(
            std::make_shared<logging::TLLogFileManagerDefault>(platform::homeDirectory() +
                                                               "/Logs"));
        logger_->setMaximumFileSize(0);
        logging::TLLog::addLogger(logger_);
    }
    void TearDown() override {
        logging::TLLog::flushLog();
        int files = 0;
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(platform::homeDirectory())) {
            if (!entry.is_regular_file()) continue;
            ++files;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            for (const std::string& secret :
                 {std::string(kVncPassword), std::string(kSshPassword), std::string(kApplePassword),
                  std::string(SshdPeer::kKeyPassphrase)})
                EXPECT_EQ(text.str().find(secret), std::string::npos)
                    << secret << " found in " << entry.path();
        }
        EXPECT_GT(files, 0);
        bool logged = false;
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(platform::homeDirectory() + "/Logs"))
            logged = logged || entry.file_size() > 0;
        EXPECT_TRUE(logged) << "the log stayed empty";
    }

  private:
    std::shared_ptr<logging::TLFileLogger> logger_;
};

const auto* const kHome = ::testing::AddGlobalTestEnvironment(new PasswordFreeHome);

class RenderingDelegate : public RecordingDelegate {
  public:
    std::shared_ptr<velmora::VncHeadlessRendererHost> host =
        std::make_shared<velmora::VncHeadlessRendererHost>();
    std::shared_ptr<velmora::VncQuartzTiledLayerRenderer> renderer =
        velmora::VncQuartzTiledLayerRenderer::create(host);
    std::shared_ptr<velmora::VncRenderingDelegate> vncRenderingDelegate() override {
        return renderer;
    }
};

struct PeerRun {
    RenderingDelegate delegate;
    std::shared_ptr<TVOConnectionManager> manager =
        TVOConnectionManager::create(&delegate, std::make_shared<LoopbackFactory>());

    ~PeerRun() {
        // Close and let both connections finish before the next test.
        if (manager->closeConnection() != 11) waitFor("closed", 30s);
        if (auto ssh = manager->sshClient())
            tevalo::test::mainQueue()->runUntil(
                [&] { return ssh->state() == kSSHClientStateClosed; }, 30s);
        manager->setDelegate(nullptr);
        manager.reset();
        tevalo::test::mainQueue()->runFor(100ms);
    }
    bool waitFor(const std::string& prefix, std::chrono::milliseconds timeout = 60s) {
        return tevalo::test::mainQueue()->runUntil([&] { return delegate.has(prefix); }, timeout);
    }
};

std::shared_ptr<TVOScreen> screen(Dictionary settings) {
    Dictionary all = TVOScreen::defaultSettings();
    all["name"] = "Loopback";
    all["hostname"] = "127.0.0.1";
    all["serverType"] = 3;
    for (auto& [key, value] : settings) all[key] = value;
    return TVOScreen::initWithDictionary(all);
}

std::string L(const std::string& key) {
    return TVOLocalizedString(key);
}

// Direct road against Xvnc --------------------------------------------------------------------

TEST(ConnectionPeer, XvncWithVncPasswordRunsToCompletion) {
    XvncPeer xvnc("VncAuth", kVncPassword);
    ASSERT_EQ(xvnc.problem(), "");
    PeerRun run;
    auto s = screen({{"port", xvnc.port()}, {"authType", 2}, {"username", ""}});
    s->setPassword(kVncPassword);
    ASSERT_TRUE(run.manager->initiateConnection(s));
    ASSERT_TRUE(run.waitFor("completed")) << run.delegate.transcript();
    std::vector<std::string> progress;
    for (const auto& line : run.delegate.lines)
        if (line.rfind("progress", 0) == 0) progress.push_back(line);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), "progress 2/9");
    EXPECT_EQ(progress.back(), "progress 9/9");
    EXPECT_TRUE(run.delegate.has("progress 7/9"));
    EXPECT_TRUE(run.manager->isConnected());
    EXPECT_FALSE(run.manager->isConnectionSecure());
    EXPECT_FALSE(run.delegate.has("error"));
    EXPECT_EQ(run.manager->closeConnection(), 0);
    ASSERT_TRUE(run.waitFor("closed"));
    EXPECT_EQ(run.delegate.first("closed"), "closed local");
    s->setPassword(std::nullopt);
}

TEST(ConnectionPeer, XvncWithAWrongPasswordReportsError9) {
    XvncPeer xvnc("VncAuth", kVncPassword);
    ASSERT_EQ(xvnc.problem(), "");
    PeerRun run;
    auto s = screen({{"port", xvnc.port()}, {"authType", 2}});
    s->setPassword("wrongpw1");
    ASSERT_TRUE(run.manager->initiateConnection(s));
    ASSERT_TRUE(run.waitFor("error")) << run.delegate.transcript();
    EXPECT_EQ(run.delegate.first("error").rfind("error 9 " + L("VNC_ERROR") + " | ", 0), 0u)
        << run.delegate.first("error");
    EXPECT_FALSE(run.delegate.has("completed"));
    s->setPassword(std::nullopt);
}

TEST(ConnectionPeer, SilentListenerIsReportedNotHung) {
    testsupport::SilentListener listener;
    ASSERT_NE(listener.port(), 0);
    PeerRun run;
    const auto started = Clock::now();
    ASSERT_TRUE(
        run.manager->initiateConnection(screen({{"port", listener.port()}, {"authType", 3}})));
    ASSERT_TRUE(run.waitFor("error", 30s)) << run.delegate.transcript();
    EXPECT_LE(Clock::now() - started, 16s);
    EXPECT_EQ(run.delegate.first("error").substr(0, 8), "error 7 ") << run.delegate.transcript();
}

TEST(ConnectionPeer, StalledConnectEndsWithTheTimeOut) {
    // A listener whose queue is full drops further connection requests: the connect
    // never completes.
    testsupport::SilentListener listener(0);
    ASSERT_NE(listener.port(), 0);
    listener.fillQueue(3);
    PeerRun run;
    run.manager->setTimeout(5.0);
    const auto started = Clock::now();
    ASSERT_TRUE(
        run.manager->initiateConnection(screen({{"port", listener.port()}, {"authType", 3}})));
    ASSERT_TRUE(run.waitFor("error", 30s)) << run.delegate.transcript();
    const auto elapsed = Clock::now() - started;
    EXPECT_GE(elapsed, 4900ms);
    EXPECT_LE(elapsed, 6500ms);
    EXPECT_EQ(run.delegate.first("error"),
              "error 15 " + L("VNC_ERROR") + " | " + L("VNC_ERROR_TIMEOUT"));
}

// The scripted Apple server ---------------------------------------------------------------

Bytes selectionInfo(std::string_view user) {
    Bytes info = zeros(76);
    std::copy(user.begin(), user.end(), info.begin() + 12);
    return info;
}

TEST(ConnectionPeer, AppleUserLoginWithSessionSelection) {
    ScriptedServer server;
    auto exchange = std::make_shared<AppleDhExchange>();
    server.version("RFB 003.889\n").expectVersion("RFB 003.889\n").securityTypes({30});
    server.expectBytes({30});
    appleDh(server, {2, appleDhPrime(128), {}}, exchange);
    appleDhResult(server, exchange, "ann", kApplePassword);
    server.expectBytes({0xC1})
        .appleServerInit(1024, 768, 6, 0, 0, "Mac")
        .sendBytes(selectionInfo("carol"));
    // Share the logged-in session: the request's flag word is 0.
    server.expectLength(74, [](const Bytes& m) -> std::string {
        if (m[0] != 0 || m[1] != 72 || m[2] != 0 || m[3] != 1) return "not a selection request";
        return m[8] == 0 && m[9] == 0 ? "" : "not a request to share";
    });
    server.sendBytes(cat({{0x00, 0x50, 0x00, 0x01}, zeros(14), zeros(64)}));
    server.expectMessage(2).expectMessage(0).mark("set-up").silence(2s);
    server.start();

    PeerRun run;
    run.delegate.takesSessionQuestions = true;
    run.delegate.shareAnswer = true;
    auto s =
        screen({{"port", server.port()}, {"serverType", 1}, {"authType", 1}, {"username", "ann"}});
    s->setPassword(kApplePassword);
    ASSERT_TRUE(run.manager->initiateConnection(s));
    ASSERT_TRUE(run.waitFor("shared carol")) << run.delegate.transcript();
    EXPECT_TRUE(run.delegate.has("share? carol Loopback"));
    EXPECT_TRUE(server.waitMark("set-up", 30s)) << server.failure();
    EXPECT_EQ(server.failure(), "");
    EXPECT_EQ(exchange->username(), "ann");
    EXPECT_EQ(exchange->password(), kApplePassword);
    EXPECT_FALSE(run.delegate.has("error"));
    s->setPassword(std::nullopt);
}

TEST(ConnectionPeer, GuestRequestToAnAppleServerWithoutType32) {
    ScriptedServer server;
    server.version("RFB 003.889\n").expectVersion("RFB 003.889\n").securityTypes({30});
    server.expectClosed(30s);
    server.start();
    PeerRun run;
    ASSERT_TRUE(run.manager->initiateConnection(
        screen({{"port", server.port()}, {"serverType", 1}, {"authType", 1}}), true));
    ASSERT_TRUE(run.waitFor("error")) << run.delegate.transcript();
    EXPECT_EQ(
        run.delegate.first("error"), "error 13 " + L("Screen Sharing Error") + " | " + [] {
            std::string f = L("%@ does not accept Screen Sharing requests.");
            return f.replace(f.find("%@"), 2, "Loopback");
        }());
    ASSERT_TRUE(server.waitFinished(30s));
    EXPECT_EQ(server.failure(), "");
    // Nothing after the version: no security type was chosen, no credentials sent.
    EXPECT_EQ(server.received().size(), 12u);
}

TEST(ConnectionPeer, GuestRequestDeclinedByTheAppleServer) {
    ScriptedServer server;
    auto exchange = std::make_shared<AppleDhExchange>();
    server.version("RFB 003.889\n").expectVersion("RFB 003.889\n").securityTypes({30, 32});
    server.expectBytes({32});
    appleDh(server, {2, appleDhPrime(128), {}}, exchange);
    server.securityResult(1, "declined").expectClosed(30s);
    server.start();
    PeerRun run;
    ASSERT_TRUE(run.manager->initiateConnection(
        screen({{"port", server.port()}, {"serverType", 1}, {"authType", 1}, {"username", "ann"}}),
        true));
    ASSERT_TRUE(run.waitFor("error")) << run.delegate.transcript();
    std::string declined = L("SCREEN_SHARING_REQUEST_DENIED");
    declined.replace(declined.find("%@"), 2, "Loopback");
    EXPECT_EQ(run.delegate.first("error"),
              "error 14 " + L("VNC_ERROR") + " | " +
                  TVOConnectionManager::formattedErrorMessage(declined, 8));
    ASSERT_TRUE(server.waitFinished(30s));
    EXPECT_EQ(exchange->username(), "");
    EXPECT_EQ(exchange->password(), "");
}

// The SSH road ------------------------------------------------------------------------------

struct SshCase {
    std::string name;
    std::string key;  // "", "k1", "k2", "k3"
    bool storePassword = true;
    std::vector<PromptAnswer> answers;
    std::string expectedPrompt;
};

class ConnectionPeerSsh : public ::testing::TestWithParam<SshCase> {
  protected:
    void SetUp() override { std::filesystem::remove(SSHKnownHostsPath()); }
};

std::shared_ptr<TVOScreen> tunnelScreen(const SshdPeer& sshd, const XvncPeer& xvnc) {
    return screen({{"wantsSSHTunnel", true},
                   {"sshHost", "127.0.0.1"},
                   {"sshPort", sshd.port()},
                   {"sshUsername", sshd.user()},
                   {"port", xvnc.port()},
                   {"authType", 3}});
}

TEST_P(ConnectionPeerSsh, TunnelCarriesTheSession) {
    const SshCase& c = GetParam();
    SshdPeer sshd(kSshPassword);
    ASSERT_EQ(sshd.problem(), "");
    XvncPeer xvnc("None");
    ASSERT_EQ(xvnc.problem(), "");
    PeerRun run;
    for (const auto& answer : c.answers) run.delegate.answers.push_back(answer);
    auto s = tunnelScreen(sshd, xvnc);
    if (!c.key.empty()) s->setSshKey(sshd.privateKey(c.key));
    if (c.storePassword)
        s->setSshPassword(c.key.empty() ? std::string(kSshPassword)
                                        : std::string(SshdPeer::kKeyPassphrase));
    ASSERT_TRUE(run.manager->initiateConnection(s));
    ASSERT_TRUE(run.waitFor("completed")) << run.delegate.transcript() << sshd.log();
    EXPECT_TRUE(run.manager->isConnectionSecure());
    EXPECT_FALSE(run.delegate.has("error"));
    if (c.expectedPrompt.empty())
        EXPECT_FALSE(run.delegate.has("prompt"));
    else
        EXPECT_EQ(run.delegate.first("prompt"), c.expectedPrompt);
    EXPECT_TRUE(sshd.log().find(c.key.empty() ? "Accepted password" : "Accepted publickey") !=
                std::string::npos)
        << sshd.log();
    // The host was new: its key is recorded now.
    std::ifstream known(SSHKnownHostsPath());
    std::stringstream text;
    text << known.rdbuf();
    EXPECT_NE(text.str().find("[127.0.0.1]:" + std::to_string(sshd.port())), std::string::npos);

    EXPECT_EQ(run.manager->closeConnection(), 0);
    ASSERT_TRUE(run.waitFor("closed"));
    EXPECT_EQ(run.delegate.first("closed"), "closed local") << run.delegate.transcript();
    s->setSshKey(std::nullopt);
    s->setSshPassword(std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Credentials, ConnectionPeerSsh,
    ::testing::Values(SshCase{"Password", "", true, {}, ""},
                      SshCase{"PlainKey", "k1", false, {}, ""},
                      SshCase{"PassPhraseKey", "k2", true, {}, ""},
                      SshCase{"PemKeyPassPhraseAsked",
                              "k3",
                              false,
                              {{std::nullopt, SshdPeer::kKeyPassphrase, false}},
                              "prompt 2 -P " + TVOLocalizedString("SSH_KEY_AUTH_PWD")}),
    [](const auto& info) { return info.param.name; });

TEST(ConnectionPeer, WrongSshPasswordReportsError3) {
    std::filesystem::remove(SSHKnownHostsPath());
    SshdPeer sshd(kSshPassword);
    ASSERT_EQ(sshd.problem(), "");
    XvncPeer xvnc("None");
    ASSERT_EQ(xvnc.problem(), "");
    PeerRun run;
    auto s = tunnelScreen(sshd, xvnc);
    s->setSshPassword("not-the-password");
    ASSERT_TRUE(run.manager->initiateConnection(s));
    ASSERT_TRUE(run.waitFor("error")) << run.delegate.transcript();
    EXPECT_EQ(run.delegate.first("error").substr(0, 8), "error 3 ") << run.delegate.transcript();
    ASSERT_TRUE(run.waitFor("closed"));
    EXPECT_EQ(run.delegate.first("closed"), "closed local");
    s->setSshPassword(std::nullopt);
}

TEST(ConnectionPeer, ClosedSshPortReportsError1) {
    PeerRun run;
    auto s = screen({{"wantsSSHTunnel", true},
                     {"sshHost", "127.0.0.1"},
                     {"sshPort", freeLoopbackPort()},
                     {"sshUsername", "nobody"}});
    ASSERT_TRUE(run.manager->initiateConnection(s));
    ASSERT_TRUE(run.waitFor("error")) << run.delegate.transcript();
    EXPECT_EQ(run.delegate.first("error").substr(0, 8), "error 1 ") << run.delegate.transcript();
    EXPECT_FALSE(run.manager->isConnectionSecure());
}

TEST(ConnectionPeer, ChangedHostKeyFailsBeforeAnyCredential) {
    SshdPeer sshd(kSshPassword, "LogLevel VERBOSE\n");
    ASSERT_EQ(sshd.problem(), "");
    // What we recorded for this address is another server's key.
    std::filesystem::create_directories(std::filesystem::path(SSHKnownHostsPath()).parent_path());
    {
        std::ofstream known(SSHKnownHostsPath(), std::ios::trunc);
        known << "[127.0.0.1]:" << sshd.port() << " " << sshd.otherHostPublicKey();
    }
    PeerRun run;
    auto s = screen({{"wantsSSHTunnel", true},
                     {"sshHost", "127.0.0.1"},
                     {"sshPort", sshd.port()},
                     {"sshUsername", sshd.user()},
                     {"authType", 3}});
    s->setSshPassword(kSshPassword);
    ASSERT_TRUE(run.manager->initiateConnection(s));
    ASSERT_TRUE(run.waitFor("error")) << run.delegate.transcript();
    const std::string error = run.delegate.first("error");
    EXPECT_EQ(error.substr(0, 8), "error 2 ") << error;
    EXPECT_NE(error.find("127.0.0.1:" + std::to_string(sshd.port())), std::string::npos) << error;
    EXPECT_NE(error.find("(Error: 7)"), std::string::npos) << error;
    EXPECT_FALSE(run.delegate.has("prompt"));
    ASSERT_TRUE(sshd.waitForLog("Connection closed", 30s)) << sshd.log();
    const std::string log = sshd.log();
    EXPECT_EQ(log.find("password"), std::string::npos) << log;
    EXPECT_EQ(log.find(sshd.user()), std::string::npos) << log;
    s->setSshPassword(std::nullopt);
    std::filesystem::remove(SSHKnownHostsPath());
}

TEST(ConnectionPeer, KeyboardInteractiveOnlyServerTakesThePassword) {
    std::filesystem::remove(SSHKnownHostsPath());
    SshdPeer sshd(kSshPassword,
                  "UsePAM yes\nPasswordAuthentication no\nKbdInteractiveAuthentication yes\n");
    ASSERT_EQ(sshd.problem(), "");
    XvncPeer xvnc("None");
    ASSERT_EQ(xvnc.problem(), "");
    PeerRun run;
    auto s = tunnelScreen(sshd, xvnc);
    s->setSshPassword(kSshPassword);
    ASSERT_TRUE(run.manager->initiateConnection(s));
    ASSERT_TRUE(run.waitFor("completed")) << run.delegate.transcript() << sshd.log();
    EXPECT_NE(sshd.log().find("Accepted keyboard-interactive"), std::string::npos) << sshd.log();
    s->setSshPassword(std::nullopt);
}

TEST(ConnectionPeer, TunnelToAClosedVncPortIsAnSshError) {
    std::filesystem::remove(SSHKnownHostsPath());
    SshdPeer sshd(kSshPassword);
    ASSERT_EQ(sshd.problem(), "");
    PeerRun run;
    auto s = screen({{"wantsSSHTunnel", true},
                     {"sshHost", "127.0.0.1"},
                     {"sshPort", sshd.port()},
                     {"sshUsername", sshd.user()},
                     {"port", freeLoopbackPort()},
                     {"authType", 3}});
    s->setSshPassword(kSshPassword);
    ASSERT_TRUE(run.manager->initiateConnection(s));
    ASSERT_TRUE(run.waitFor("error")) << run.delegate.transcript();
    const std::string error = run.delegate.first("error");
    EXPECT_EQ(error.rfind("error 2 " + L("SSH_ERROR") + " | " + L("SSH_TUNNEL_FAILED"), 0), 0u)
        << error;
    EXPECT_NE(error.find("(Error: 8)"), std::string::npos) << error;
    ASSERT_TRUE(run.waitFor("closed"));
    s->setSshPassword(std::nullopt);
}

TEST(ConnectionPeer, SilentSshServerEndsWithTheTimeOut) {
    testsupport::SilentListener listener;
    ASSERT_NE(listener.port(), 0);
    PeerRun run;
    run.manager->setTimeout(5.0);
    const auto started = Clock::now();
    ASSERT_TRUE(run.manager->initiateConnection(screen({{"wantsSSHTunnel", true},
                                                        {"sshHost", "127.0.0.1"},
                                                        {"sshPort", listener.port()},
                                                        {"sshUsername", "nobody"}})));
    ASSERT_TRUE(run.waitFor("error", 30s)) << run.delegate.transcript();
    EXPECT_LE(Clock::now() - started, 6500ms);
    EXPECT_EQ(run.delegate.first("error"),
              "error 15 " + L("VNC_ERROR") + " | " + L("VNC_ERROR_TIMEOUT"));
}

TEST(ConnectionPeer, DroppingTheManagerEndsAnSshConnectionWaitingForALogin) {
    std::filesystem::remove(SSHKnownHostsPath());
    SshdPeer sshd(kSshPassword, "LogLevel VERBOSE\n");
    ASSERT_EQ(sshd.problem(), "");
    RenderingDelegate delegate;  // never answers the prompt
    auto manager = TVOConnectionManager::create(&delegate, std::make_shared<LoopbackFactory>());
    ASSERT_TRUE(manager->initiateConnection(
        screen({{"wantsSSHTunnel", true}, {"sshHost", "127.0.0.1"}, {"sshPort", sshd.port()}})));
    ASSERT_TRUE(tevalo::test::mainQueue()->runUntil([&] { return delegate.has("prompt"); }, 60s))
        << delegate.transcript();
    manager->setDelegate(nullptr);
    manager.reset();
    EXPECT_TRUE(sshd.waitForLog("Connection closed", 30s)) << sshd.log();
}

// tevalo-tool connect ------------------------------------------------------------------------

TEST(ConnectionPeer, ToolConnectsHeadlessAndAsksForThePassword) {
    XvncPeer xvnc("VncAuth", kVncPassword);
    ASSERT_EQ(xvnc.problem(), "");
    std::string output;
    const std::string url =
        "vnc://127.0.0.1:" + std::to_string(xvnc.port()) + "?serverType=3&authType=2";
    const int status = tevalo::test::runProcess({TEVALO_TOOL, "connect", url, "--seconds", "1"},
                                                std::string(kVncPassword) + "\n", &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("completed"), std::string::npos) << output;
    EXPECT_NE(output.find("secure no"), std::string::npos) << output;
    EXPECT_NE(output.find("closed local"), std::string::npos) << output;
    EXPECT_EQ(output.find(kVncPassword), std::string::npos) << output;

    const int refused =
        tevalo::test::runProcess({TEVALO_TOOL, "connect", "vnc://127.0.0.1:70000"}, "", &output);
    EXPECT_EQ(refused, 1) << output;
}

}  // namespace
