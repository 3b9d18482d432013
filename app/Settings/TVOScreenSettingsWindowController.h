// The logic of the screen settings sheet, without widgets: the edited copy of a screen,
// its pending passwords and SSH key, the form's validation, the sheet's heights, and the
// SSH tab's secure-connection test. The sheet's widgets (TVOScreenSettingsWindow) show
// this state and forward the user's edits here.
//
// Main thread only. The controller is the delegate of its test manager and clears that
// delegate before it drops a manager, so a dropped controller is never called back.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/Connection/TVOConnectionManagerDelegate.h"
#include "app/Models/TVOScreen.h"
#include "app/Shell/TVOScheduler.h"

class TVOConnectionManager;

class TVOScreenSettingsWindowController : public TVOConnectionManagerDelegate {
  public:
    // Which badge a validation message stands beside.
    enum class Field { None, Name, Address, Username };
    struct Validation {
        Field field = Field::None;
        std::string messageKey;  // empty when the form is valid
        bool valid() const { return field == Field::None; }
    };

    // What the controller needs from the rest of the application; every member has a
    // default that reaches the process-wide services.
    struct Services {
        // Cloud entries ("tevaloConnectInfo" of the account's computers), in list order.
        std::function<std::vector<platform::Dictionary>()> tevaloConnectInfos;
        std::function<bool(const TVOScreen&)> screenIsAvailableLocally;
        // The cloud entry of a screen, when it is a computer of the account.
        std::function<std::optional<platform::Dictionary>(const TVOScreen&)> remoteInfoForScreen;
        std::function<std::shared_ptr<TVOConnectionManager>(TVOConnectionManagerDelegate*)>
            makeConnectionManager;
        TVOScheduler* scheduler = nullptr;  // nullptr: TVOScheduler::standard()
    };
    static Services standardServices();

    // Heights of the sheet's content (without the title bar).
    static constexpr double kSecurityTabHeight = 360.0;
    static constexpr double kVncPasswordHeight = 344.0;
    static constexpr double kMacUserHeight = 380.0;
    static constexpr double kCloudComputerShortening = 72.0;
    static constexpr double kAuthenticationRowHeight = 36.0;
    static constexpr double kTestTimeoutSeconds = 5.0;
    static constexpr TVOScheduler::Duration kTestStartDelay{500};

    explicit TVOScreenSettingsWindowController(const TVOScreen& screen,
                                               Services services = standardServices());
    ~TVOScreenSettingsWindowController() override;
    TVOScreenSettingsWindowController(const TVOScreenSettingsWindowController&) = delete;
    TVOScreenSettingsWindowController& operator=(const TVOScreenSettingsWindowController&) = delete;

    const std::shared_ptr<TVOScreen>& screen() const { return screen_; }
    bool isNewScreen() const { return newScreen_; }
    bool canEditComputerInfo() const { return canEditComputerInfo_; }

    // Settings of the copy, as the form's fields read and write them.
    std::string text(const std::string& key) const;
    void setText(const std::string& key, const std::string& value);
    int64_t integer(const std::string& key) const;
    // Writes an integer or boolean setting and applies the rules that depend on it
    // ("serverType", "authType", "wantsSSHTunnel").
    void setInteger(const std::string& key, int64_t value);

    // Pending credentials; written to the keyring only by save().
    const std::string& tmpPassword() const { return tmpPassword_; }
    void setTmpPassword(std::string value) { tmpPassword_ = std::move(value); }
    const std::string& tmpSSHPassword() const { return tmpSSHPassword_; }
    void setTmpSSHPassword(std::string value) { tmpSSHPassword_ = std::move(value); }
    const std::string& tmpSSHKey() const { return tmpSSHKey_; }

    // The authentication choices of the current server type: {"name", "value"} entries.
    platform::Array authenticationChoices() const;
    bool showsUsername() const;
    bool showsPassword() const;
    bool sshFieldsEnabled() const { return integer("wantsSSHTunnel") != 0; }

    // The sheet's content height for the selected tab ("Settings", "Security" or another
    // identifier for the first tab); `current` is kept where the rules keep the height.
    double contentHeight(const std::string& tabIdentifier, double current) const;
    // The bottom spacing below the authentication rows, from the interface file's value.
    double bottomAuthenticationSpacing(double remembered) const;

    // The first failing rule of the connection form, in order.
    static Validation validate(const std::string& name, const std::string& address,
                               const std::string& username, const std::string& tmpPassword,
                               int64_t authType);
    Validation validate() const;
    // Writes the pending passwords and key into the keyring items of the copy; false (and
    // nothing written) when the form is not valid.
    bool save(Validation* failure = nullptr);

    // The SSH key: the password field's state follows the pending key.
    enum class PasswordFieldState { AskIfRequired, NotRequired, RequiredForKey };
    PasswordFieldState sshPasswordFieldState() const;
    // Empties the pending SSH password when it does not open the pending key.
    void refreshSSHPasswordForKey();
    // Reads a private key file; false (pending key unchanged) when the file is not a key we
    // know; true also when an unreadable or empty file leaves the key unchanged.
    bool importSSHKeyFile(const std::string& path);
    void removeSSHKey();
    void setTmpSSHKey(std::string key);
    // 0 when the file does not hold a private key that the SSH layer reads, else its kind.
    static int privateKeyFileType(const std::string& path);

    // The secure-connection test.
    void prepareSecureConnectionTest();
    bool conductingConnectionTest() const { return manager_ != nullptr; }
    bool canConductConnectionTest() const { return canConductConnectionTest_; }
    bool connectionTestFailed() const { return connectionTestFailed_; }
    // Localised status line, empty when idle.
    const std::string& secureConnectionTestStatus() const { return status_; }
    const std::shared_ptr<TVOScreen>& secureConnectionTestScreen() const { return testScreen_; }
    // The help anchor and informative message key of the last failure.
    const std::string& connectionTestHelpAnchor() const { return helpAnchor_; }
    const std::string& connectionTestFailureMessageKey() const { return failureMessageKey_; }
    // The failure explanation's answer (1000 OK, 1001 cancel, 1002 more information);
    // `showHelp` gets the anchor for 1002.
    void connectionErrorInformationAnswered(
        int returnCode, const std::function<void(const std::string&)>& showHelp);
    // Called whenever the test's visible state changed.
    std::function<void()> onTestStateChanged;

    // TVOConnectionManagerDelegate.
    bool isScreenAvailableLocally(const std::shared_ptr<TVOScreen>& screen) override;
    void updateStatusMessageForSshState(uint64_t state,
                                        const std::shared_ptr<TVOScreen>& screen) override;
    void authenticationRequestedWithMessage(const std::string& message,
                                            TVOAuthenticationPromptType type, bool askUsername,
                                            bool askPassword,
                                            AuthenticationCompletion completion) override;
    void showConnectionErrorWithTitle(const std::string& title, const std::string& message,
                                      const std::shared_ptr<TVOScreen>& screen,
                                      TVOConnectionError connectionError) override;
    void connectionClosed(TVOConnectionManager& manager, const std::shared_ptr<TVOScreen>& screen,
                          bool disconnectedByRemoteComputer) override;

  private:
    void findTevaloConnectEntry();
    void fixAuthTypeForServerType();
    void applySSHCopyRule();
    void startSecureConnectionTest();
    void finishSecureConnectionTest(bool success);
    void dropManager();
    void showTestFailure();
    void testStateChanged();
    TVOScheduler& scheduler() const;

    Services services_;
    std::shared_ptr<TVOScreen> screen_;
    bool newScreen_ = false;
    bool canEditComputerInfo_ = true;
    std::string tmpPassword_;
    std::string tmpSSHPassword_;
    std::string tmpSSHKey_;

    std::shared_ptr<TVOConnectionManager> manager_;
    std::shared_ptr<TVOScreen> testScreen_;
    TVOScheduledTask pendingStart_;
    bool canConductConnectionTest_ = false;
    bool connectionTestFailed_ = false;
    std::string status_;
    std::string helpAnchor_;
    std::string failureMessageKey_;
};
