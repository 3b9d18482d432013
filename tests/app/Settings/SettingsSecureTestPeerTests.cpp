// The SSH tab against OpenSSH's sshd on loopback: the secure-connection test succeeds
// without typed credentials, fails on a closed port within its 5 s with the help anchor,
// and closes its manager either way; key import sets the password field's state.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "app/Connection/TVOConnectionManager.h"
#include "app/Settings/TVOScreenSettingsWindowController.h"
#include "app/Shell/TVOVirtualScheduler.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/Connection/SshdPeer.h"

using namespace std::chrono_literals;
using connectiontest::SshdPeer;
using Controller = TVOScreenSettingsWindowController;

namespace {

// Gets a port number that nothing listens on: bind to port 0 makes the kernel pick a free port,
// getsockname reads the choice back, and the socket is closed without ever having listened. The
// number is not reserved after the return, so a caller should use it soon.
uint16_t closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // getsockname reads this as the size of the buffer and then overwrites it, so it must be set
    // before the call.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port is stored in network byte order. Port 40000 is 0x9C40; read without ntohs on a
    // little-endian machine it would come out as 0x409C, which is 16540.
    return ntohs(address.sin_port);
}

class SecureConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Runs what is still waiting on the main queue first, so that leftover work does not run
        // after the home folder has changed.
        tevalo::test::mainQueue()->runPending();
        tevalo::test::useHomeFolder(folder_.path());
    }
    // Starts from the standard services and replaces what the tests must control. The lambdas and
    // the scheduler pointer refer to this fixture, so a controller must not outlive it; the tests
    // keep theirs as locals of the test body.
    Controller::Services services(bool local) {
        Controller::Services s = Controller::standardServices();
        s.tevaloConnectInfos = [] { return std::vector<platform::Dictionary>(); };
        s.screenIsAvailableLocally = [local](const TVOScreen&) { return local; };
        s.remoteInfoForScreen = [](const TVOScreen&) {
            return std::optional<platform::Dictionary>();
        };
        // Records each manager through a weak pointer. A shared one would keep the managers alive
        // and hide whether the controller lets them go.
        s.makeConnectionManager = [this](TVOConnectionManagerDelegate* delegate) {
            auto manager = TVOConnectionManager::create(delegate);
            managers_.push_back(manager);
            return manager;
        };
        // With the virtual clock the delayed start happens only when a test advances clock_, not
        // as real time passes.
        s.scheduler = &clock_;
        return s;
    }
    std::shared_ptr<TVOScreen> screenFor(uint16_t sshPort, const std::string& user = "ann") {
        auto screen = TVOScreen::newScreen();
        screen->settings()["name"] = "Peer";
        screen->settings()["hostname"] = "127.0.0.1";
        screen->settings()["serverType"] = kTVOServerTypeLinux;
        screen->settings()["authType"] = kTVOAuthTypeVnc;
        screen->settings()["sshPort"] = sshPort;
        screen->settings()["sshUsername"] = user;
        return screen;
    }
    // Runs the test to its end; the seconds it took after the delayed start.
    double runTest(Controller& controller) {
        // Turning the tunnel on is what starts the test. The flag and the status text change at
        // once, before the start delay has passed.
        controller.setInteger("wantsSSHTunnel", 1);
        EXPECT_TRUE(controller.conductingConnectionTest());
        EXPECT_EQ(controller.secureConnectionTestStatus(), "Starting the secure connection test…");
        clock_.advance(Controller::kTestStartDelay);
        // Real time, taken after the virtual delay, so the result covers the connection attempt
        // alone.
        const auto start = std::chrono::steady_clock::now();
        // The 60 s only stop a hang from blocking the run. The controller's own time limit is
        // checked by the caller from the returned seconds.
        EXPECT_TRUE(tevalo::test::mainQueue()->runUntil(
            [&] { return !controller.conductingConnectionTest(); }, 60s));
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // Every manager the test made was closed and let go.
    void expectManagersReleased() {
        // The outcome of this wait is not checked here; the loop below decides. It ends early once
        // each manager is gone or has no SSH client left.
        tevalo::test::mainQueue()->runUntil(
            [&] {
                for (auto& weak : managers_)
                    if (auto manager = weak.lock(); manager && manager->sshClient()) return false;
                return true;
            },
            10s);
        // A manager may still exist at this point, as long as it is not connected.
        for (auto& weak : managers_) {
            auto manager = weak.lock();
            EXPECT_TRUE(!manager || !manager->isConnected());
        }
    }

    tevalo::test::TemporaryFolder folder_;
    TVOVirtualScheduler clock_;
    std::vector<std::weak_ptr<TVOConnectionManager>> managers_;
};

}  // namespace

TEST_F(SecureConnectionTest, SucceedsWhenTheServerAsksForCredentials) {
    SshdPeer sshd("pw-7731");
    ASSERT_TRUE(sshd.problem().empty()) << sshd.problem();
    Controller controller(*screenFor(sshd.port(), sshd.user()), services(true));
    runTest(controller);
    EXPECT_FALSE(controller.connectionTestFailed());
    EXPECT_EQ(controller.secureConnectionTestStatus(), "");
    // The test screen carried no credentials of the user.
    ASSERT_TRUE(controller.secureConnectionTestScreen());
    // The screen under test does have a user name, sshd.user(), so an empty one here shows that it
    // was not carried over.
    EXPECT_EQ(controller.secureConnectionTestScreen()->settings().at("sshUsername").stringValue(),
              "");
    EXPECT_NE(controller.secureConnectionTestScreen()->uniqueIdentifier(),
              controller.screen()->uniqueIdentifier());
    expectManagersReleased();
}

TEST_F(SecureConnectionTest, AClosedPortFailsWithinTheTimeoutWithItsHelpAnchor) {
    struct Case {
        bool local;
        int64_t serverType;
        const char* anchor;
    };
    // The server type is the same in both rows, so the anchor depends on local alone: a screen
    // available locally gets the linux section, another one the tq section.
    const Case cases[] = {{true, kTVOServerTypeLinux, "using-a-secure-connection#linux"},
                          {false, kTVOServerTypeLinux, "using-a-secure-connection#tq"}};
    for (const auto& c : cases) {
        auto screen = screenFor(closedPort());
        screen->settings()["serverType"] = c.serverType;
        Controller controller(*screen, services(c.local));
        const double seconds = runTest(controller);
        // The half second is slack for scheduling and for running the queue: a limit of 5 s passes
        // up to 5.5 s.
        EXPECT_LE(seconds, Controller::kTestTimeoutSeconds + 0.5);
        EXPECT_TRUE(controller.connectionTestFailed());
        EXPECT_EQ(controller.secureConnectionTestStatus(), "The secure connection test failed.");
        EXPECT_EQ(controller.connectionTestHelpAnchor(), c.anchor);
        // managers_ keeps growing over the cases, so the second pass checks the first case's
        // managers again.
        expectManagersReleased();
    }
}

TEST_F(SecureConnectionTest, ANewTestClosesThePreviousManager) {
    SshdPeer sshd("pw-7731");
    ASSERT_TRUE(sshd.problem().empty()) << sshd.problem();
    Controller controller(*screenFor(sshd.port()), services(true));
    controller.setInteger("wantsSSHTunnel", 1);
    clock_.advance(Controller::kTestStartDelay);
    // Asks for a second test while the first is still under way, as the main queue has not been
    // run since the start.
    controller.prepareSecureConnectionTest();
    // The second manager already exists although its start delay has not passed. The check also
    // guards front() below against an empty vector.
    ASSERT_EQ(managers_.size(), 2u);
    auto first = managers_.front().lock();
    // Either the first manager is gone or it has lost its delegate, so that a late callback from
    // it cannot reach the controller and be taken for the second test's result.
    EXPECT_TRUE(!first || first->delegate() == nullptr);
    // Gives up the reference from lock(), which would otherwise keep the old manager alive until
    // the end of the test.
    first.reset();
    clock_.advance(Controller::kTestStartDelay);
    ASSERT_TRUE(tevalo::test::mainQueue()->runUntil(
        [&] { return !controller.conductingConnectionTest(); }, 60s));
    EXPECT_FALSE(controller.connectionTestFailed());
    expectManagersReleased();
}

TEST_F(SecureConnectionTest, ImportedKeysSetThePasswordField) {
    SshdPeer sshd("pw-7731");
    ASSERT_TRUE(sshd.problem().empty()) << sshd.problem();
    Controller controller(*screenFor(sshd.port()), services(true));
    using State = Controller::PasswordFieldState;
    EXPECT_EQ(controller.sshPasswordFieldState(), State::AskIfRequired);

    const std::string plain = folder_.path() / "k1";
    const std::string locked = folder_.path() / "k2";
    const std::string notAKey = folder_.path() / "k1.pub";
    tevalo::test::writeText(plain, sshd.privateKey("k1"));
    tevalo::test::writeText(locked, sshd.privateKey("k2"));
    tevalo::test::writeText(notAKey, "ssh-ed25519 AAAA comment\n");

    // Set before the import so that the clearing can be seen: a key without a pass phrase needs no
    // password, and the typed one is dropped.
    controller.setTmpSSHPassword("typed");
    ASSERT_TRUE(controller.importSSHKeyFile(plain));
    EXPECT_EQ(controller.sshPasswordFieldState(), State::NotRequired);
    EXPECT_EQ(controller.tmpSSHPassword(), "");
    controller.removeSSHKey();
    EXPECT_EQ(controller.sshPasswordFieldState(), State::AskIfRequired);

    controller.setTmpSSHPassword("wrong");
    // The import succeeds even with the wrong pass phrase. The key is taken, and the field's state
    // tells that its phrase is still needed.
    ASSERT_TRUE(controller.importSSHKeyFile(locked));
    EXPECT_EQ(controller.sshPasswordFieldState(), State::RequiredForKey);
    EXPECT_EQ(controller.tmpSSHPassword(), "");  // a wrong pass phrase is cleared
    // Back to no key, so that the next import of the same file is judged afresh with the right
    // phrase, which is then kept.
    controller.removeSSHKey();
    controller.setTmpSSHPassword(SshdPeer::kKeyPassphrase);
    ASSERT_TRUE(controller.importSSHKeyFile(locked));
    EXPECT_EQ(controller.tmpSSHPassword(), SshdPeer::kKeyPassphrase);

    // Not a private key: refused, the pending key unchanged.
    const std::string pending = controller.tmpSSHKey();
    EXPECT_FALSE(controller.importSSHKeyFile(notAKey));
    EXPECT_EQ(controller.tmpSSHKey(), pending);
    // Type 0 means that the file holds no private key; the plain key gives some other value.
    EXPECT_EQ(Controller::privateKeyFileType(notAKey), 0);
    EXPECT_NE(Controller::privateKeyFileType(plain), 0);
}
