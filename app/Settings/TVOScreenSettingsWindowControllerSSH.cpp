// The SSH tab's secure-connection test: a throw-away copy of the screen goes through a
// connection manager of its own; the attempt succeeds as soon as the SSH server asks for
// credentials.
#include "app/Connection/TVOConnectionManager.h"
#include "app/Connection/TVOConnectionSettings.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Settings/TVOScreenSettingsWindowController.h"
#include "logging/TLLog.h"
#include "platform/dispatch/DispatchQueue.h"

namespace {
constexpr uint64_t kSSHStateFailed = 8;
constexpr uint64_t kSSHStateAuthenticating = 3;
}  // namespace

void TVOScreenSettingsWindowController::prepareSecureConnectionTest() {
    connectionTestFailed_ = false;
    canConductConnectionTest_ = !text("hostname").empty() || !text("sshHost").empty();
    pendingStart_.cancel();
    if (!sshFieldsEnabled() || !canConductConnectionTest_) {
        // A test of settings that no longer ask for one must not run on.
        dropManager();
        status_.clear();
        testStateChanged();
        return;
    }
    dropManager();

    testScreen_ = screen_->duplicatedScreen();
    auto& settings = testScreen_->settings();
    const std::string sshHost = text("sshHost");
    settings["sshHost"] = platform::Value(sshHost.empty() ? text("hostname") : sshHost);
    const int64_t sshPort = integer("sshPort");
    settings["sshPort"] = platform::Value(sshPort < 1 ? int64_t{22} : sshPort);
    settings["wantsSSHTunnel"] = platform::Value(true);
    settings["enableSSHWhenLocal"] = platform::Value(true);
    settings["sshUsername"] = platform::Value("");
    settings["username"] = platform::Value("");

    manager_ = services_.makeConnectionManager ? services_.makeConnectionManager(this) : nullptr;
    if (!manager_) return;
    manager_->setTimeout(kTestTimeoutSeconds);
    status_ = TVOLocalizedString("STR_STARTING_SEC_CONNECTION_TEST");
    testStateChanged();
    pendingStart_ = scheduler().after(kTestStartDelay, [this] { startSecureConnectionTest(); });
}

void TVOScreenSettingsWindowController::startSecureConnectionTest() {
    if (!manager_ || !sshFieldsEnabled()) return;
    auto manager = manager_;
    bool started = false;
    try {
        started = manager->initiateConnection(testScreen_, false);
    } catch (const std::exception& error) {
        TLLog("Secure connection test could not start: %s", error.what());
    }
    if (!started && manager_ == manager)
        showConnectionErrorWithTitle(TVOLocalizedString("SSH_ERROR"), {}, testScreen_,
                                     kTVOConnectionErrorScreenSharingNotAccepted);
}

// Every way out closes the manager, so no tunnel or socket outlives the test.
void TVOScreenSettingsWindowController::dropManager() {
    if (!manager_) return;
    auto manager = std::move(manager_);
    manager_.reset();
    manager->setDelegate(nullptr);
    manager->closeConnection();
    // The manager may be the caller of the delegate method we run in: let it go on the next
    // turn of the main queue, not under its own feet.
    platform::DispatchQueue::main()->async([manager] {});
}

void TVOScreenSettingsWindowController::finishSecureConnectionTest(bool success) {
    dropManager();
    connectionTestFailed_ = !success;
    status_.clear();
    if (!success) showTestFailure();
    testStateChanged();
}

void TVOScreenSettingsWindowController::showTestFailure() {
    connectionTestFailed_ = true;
    const auto& test = testScreen_ ? *testScreen_ : *screen_;
    const auto& settings = test.settings();
    bool local = services_.screenIsAvailableLocally && services_.screenIsAvailableLocally(*screen_);
    if (!local && services_.remoteInfoForScreen) {
        if (auto info = services_.remoteInfoForScreen(*screen_)) {
            auto it = info->find("wantsSSHTunnel");
            local = it != info->end() && it->second.boolValue();
        }
    }
    const std::string hostname = tvo_connection::settingsString(settings, "hostname");
    const std::string sshHost = tvo_connection::settingsString(settings, "sshHost");
    const int64_t sshPort = tvo_connection::settingsInteger(settings, "sshPort");
    const bool defaultRoad =
        (sshHost.empty() || sshHost == hostname) && (sshPort == 22 || sshPort == 0);
    if (!local) {
        helpAnchor_ = "using-a-secure-connection#tq";
        failureMessageKey_ = "STR_SSH_CONNECTION_FAILED_MESSAGE_TQ_REMOTE_LOGIN_OFF";
    } else {
        switch (tvo_connection::settingsInteger(settings, "serverType")) {
            case kTVOServerTypeMacintosh:
                helpAnchor_ = "using-a-secure-connection#mac";
                failureMessageKey_ = "STR_SSH_CONNECTION_FAILED_MESSAGE_MAC";
                break;
            case kTVOServerTypeLinux:
                helpAnchor_ = "using-a-secure-connection#linux";
                failureMessageKey_ = "STR_SSH_CONNECTION_FAILED_MESSAGE_LINUX";
                break;
            case kTVOServerTypeWindows:
                helpAnchor_ = "using-a-secure-connection#win";
                failureMessageKey_ = "STR_SSH_CONNECTION_FAILED_MESSAGE_WINDOWS";
                break;
            default:
                helpAnchor_ = "using-a-secure-connection";
                failureMessageKey_ =
                    defaultRoad ? "" : "STR_SSH_CONNECTION_FAILED_MESSAGE_ADVANCED";
        }
    }
    status_ = TVOLocalizedString("STR_SSH_CONNECTION_TEST_FAILED");
}

void TVOScreenSettingsWindowController::testStateChanged() {
    if (onTestStateChanged) onTestStateChanged();
}

void TVOScreenSettingsWindowController::connectionErrorInformationAnswered(
    int returnCode, const std::function<void(const std::string&)>& showHelp) {
    if (returnCode == 1000) return;
    if (returnCode == 1002) {
        if (showHelp) showHelp(helpAnchor_);
        return;
    }
    screen_->settings()["wantsSSHTunnel"] = platform::Value(false);
    status_.clear();
    pendingStart_.cancel();
    dropManager();
    testStateChanged();
}

bool TVOScreenSettingsWindowController::isScreenAvailableLocally(
    const std::shared_ptr<TVOScreen>& screen) {
    return screen && services_.screenIsAvailableLocally &&
           services_.screenIsAvailableLocally(*screen);
}

void TVOScreenSettingsWindowController::updateStatusMessageForSshState(
    uint64_t state, const std::shared_ptr<TVOScreen>&) {
    if (state < kSSHStateAuthenticating) {
        status_ = TVOLocalizedString("STR_TESTING_CONNECTION");
        testStateChanged();
        return;
    }
    finishSecureConnectionTest(state != kSSHStateFailed);
}

void TVOScreenSettingsWindowController::authenticationRequestedWithMessage(
    const std::string&, TVOAuthenticationPromptType type, bool, bool, AuthenticationCompletion) {
    finishSecureConnectionTest(type == kTVOAuthenticationPromptSsh);
}

void TVOScreenSettingsWindowController::showConnectionErrorWithTitle(
    const std::string&, const std::string&, const std::shared_ptr<TVOScreen>&, TVOConnectionError) {
    dropManager();
    showTestFailure();
    testStateChanged();
}

void TVOScreenSettingsWindowController::connectionClosed(TVOConnectionManager&,
                                                         const std::shared_ptr<TVOScreen>&, bool) {
    dropManager();
    testStateChanged();
}
