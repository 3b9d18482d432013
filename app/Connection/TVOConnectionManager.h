// The application-side engine of one session: given a screen, it connects directly or
// through an SSH tunnel, sets up the VncClient, answers its authentication request from the
// screen's settings, the keyring and prompts, relays the session's callbacks to its
// delegates, turns failures into titled messages, applies desktop scaling and closes the
// session in order.
//
// The implementation is split by concern: TVOConnectionManager.cpp (the road, the session
// set-up, state changes, time-out, clipboard), TVOConnectionManagerSSH.cpp (the SSH tunnel
// road), TVOConnectionManagerAuthentication.cpp (the security type and credentials),
// TVOConnectionManagerErrors.cpp (error messages), TVOConnectionManagerDisplays.cpp
// (displays, scaling, close).
//
// Main thread only. Create with create(); the owner keeps the manager for the attempt and
// may clear the delegate at any time (the manager then reports nothing). Dropping the
// manager closes its SSH connection and session. No password ever reaches a log line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/Connection/SSHClient.h"
#include "app/Connection/TVOConnectionManagerDelegate.h"
#include "app/Connection/TVOVncConnection.h"

class TVOConnectionManager final : public TVOVncConnectionEvents,
                                   public SSHClientDelegate,
                                   public std::enable_shared_from_this<TVOConnectionManager> {
  public:
    // User-defaults keys read here.
    static constexpr char kAdaptiveQualityModeKey[] = "adaptiveQualityMode";
    static constexpr char kScaleDownModeKey[] = "scaleDownMode";
    static constexpr char kUseSharedClipboardMacKey[] = "useSharedClipboardMac";
    static constexpr char kTrackpadModeEnabledKey[] = "trackpadModeEnabled";
    static constexpr char kPromptForSessionSharingMacKey[] = "promptForSessionSharingMac";

    static constexpr double kInitialUpdateInterval = 0.05;
    static constexpr double kConnectedUpdateInterval = 0.025;
    // Seconds a server may stay silent after accepting the connection, as long as the
    // library's own read time-out.
    static constexpr double kHandshakeSilenceLimit = 10.0;

    // The delegate (and the pasteboard delegate) are not owned: the owner clears them before
    // it goes away. Throws std::invalid_argument for a null delegate.
    static std::shared_ptr<TVOConnectionManager> create(
        TVOConnectionManagerDelegate* delegate,
        std::shared_ptr<TVOConnectionFactory> factory = TVOConnectionFactory::standard());
    ~TVOConnectionManager() override;
    TVOConnectionManager(const TVOConnectionManager&) = delete;
    TVOConnectionManager& operator=(const TVOConnectionManager&) = delete;

    TVOConnectionManagerDelegate* delegate() const { return delegate_; }
    void setDelegate(TVOConnectionManagerDelegate* delegate) { delegate_ = delegate; }
    TVOConnectionManagerPasteboardDelegate* pasteboardDelegate() const {
        return pasteboardDelegate_;
    }
    void setPasteboardDelegate(TVOConnectionManagerPasteboardDelegate* delegate) {
        pasteboardDelegate_ = delegate;
    }

    // The road. False when the first connect call failed and nothing runs. Throws
    // std::invalid_argument when no delegate is set.
    bool initiateConnection(const std::shared_ptr<TVOScreen>& screen, bool connectAsGuest = false);
    // The road after a refresh of the cloud computer list; `completion` gets its answer
    // (false when the manager is gone by then).
    void initiateConnection(const std::shared_ptr<TVOScreen>& screen, bool connectAsGuest,
                            std::function<void(bool)> completion);

    // 0 when the close is under way (reported later through connectionClosed), 11 when the
    // session had already ended (cleaned up at once).
    int64_t closeConnection();
    bool isConnected() const;
    // An SSH tunnel carries the session.
    bool isConnectionSecure() const;
    void pause();
    void resume();
    void requestPasteboardContent();
    bool sendPasteboard(const velmora::VncLocalPasteboard& pasteboard);

    // "%@ (Error: %ld)".
    static std::string formattedErrorMessage(const std::string& message, int64_t errorCode);

    // Seconds before an unfinished attempt is abandoned; 0 for never. Read when the road
    // starts.
    double timeout() const { return timeout_; }
    void setTimeout(double seconds) { timeout_ = seconds; }

    const std::shared_ptr<TVOScreen>& screen() const { return screen_; }
    const std::shared_ptr<TVOVncConnection>& vncConnection() const { return vncClient_; }
    std::shared_ptr<velmora::VncClient> vncClient() const;
    const std::shared_ptr<SSHClient>& sshClient() const { return sshClient_; }
    bool connectionIsRemote() const { return connectionIsRemote_; }
    bool observingAttachedDisplays() const { return observingAttachedDisplays_; }
    bool connectAsMacGuest() const { return connectAsMacGuest_; }

    // TVOVncConnectionEvents.
    void vncClientStateChanged(uint64_t oldState, uint64_t newState) override;
    void vncClientErrorOccured(const platform::Error& error) override;
    void vncClientServerDisconnected() override;
    void vncClientReceivedMacAddress(const velmora::WolMacAddress& address) override;
    void vncClientFullScreenIsDrawn() override;
    void vncClientDesktopResolutionChanged(velmora::VncSize size) override;
    void vncClientClipboardReceived(const std::string& text) override;
    void vncClientScreenSharingClipboardWillStartDownloadingSize(uint64_t size) override;
    void vncClientScreenSharingClipboardDownloadProgess(uint64_t received, uint64_t total) override;
    void vncClientScreenSharingClipboardReceived(
        const velmora::VncPasteboardDictionary& pasteboard) override;
    void vncClientScreenSharingClipboardAvailable() override;

    // SSHClientDelegate.
    void sshClientChangedFromState(SSHClient& client, uint64_t oldState,
                                   uint64_t newState) override;
    void sshClientAuthenticationResult(SSHClient& client, bool success,
                                       const SSHCredential& credential) override;
    void sshClientTunnelClosed(SSHClient& client, const SSHTunnel& tunnel,
                               const std::optional<platform::Error>& reason) override;
    void sshClientTunnelConnectionClosed(SSHClient& client, const SSHTunnel& tunnel,
                                         const std::optional<platform::Error>& reason) override;
    void sshClientReceivedMacAddress(SSHClient& client, const velmora::WolMacAddress& mac) override;

    // Parts the tests reach directly.
    void authenticateForVNCSession();
    int64_t authenticate(uint64_t type, const std::optional<std::string>& username,
                         const std::optional<std::string>& password);
    void handleSSHError(const platform::Error& error);
    int64_t closeAllConnections();
    int64_t closeVncConnection();
    bool closeSshConnection();
    // The "scaleDownMode" rule, run on every change of the attached displays.
    void attachedDisplaysChanged();
    // A port setting in 1-65535, else nothing.
    static std::optional<uint16_t> validPort(int64_t value);
    // The settings text of the log lines, with every password masked.
    static std::string maskedSettingsDescription(const platform::Dictionary& settings);

  private:
    TVOConnectionManager(TVOConnectionManagerDelegate* delegate,
                         std::shared_ptr<TVOConnectionFactory> factory);

    void checkDelegate() const;
    bool isURLScreen() const;
    bool isScreenAvailableLocally();
    void logConnectionStart();
    void scheduleTimeoutCheck();
    void scheduleHandshakeCheck();
    void timeoutCheck();

    // Direct road.
    bool startVNCSession(const std::shared_ptr<TVOScreen>& screen);
    bool startVNCSession(const std::string& host, int64_t port);
    void setupVNCSession();

    // SSH road.
    bool startSSHSession(const std::shared_ptr<TVOScreen>& screen);
    void authenticateForSSHSession();
    void authenticateForSSHSessionWithKey(const std::string& key);
    void startSecureVncSession();
    void tunnelReady(int fd, const std::optional<platform::Error>& error);

    // Authentication prompts.
    void promptForVNCCredentials(uint64_t rfbType, const std::optional<std::string>& username,
                                 const std::optional<std::string>& password, bool askUsername,
                                 bool askPassword);

    // Errors.
    void reportError(const std::string& title, const std::string& message,
                     TVOConnectionError connectionError);
    void vncSessionEnded(uint64_t state);
    void sessionLostWhileLive();

    // Displays and close.
    void stopObservingDisplays();
    void dropVncClient();
    void logAttachedDisplays();

    TVOConnectionManagerDelegate* delegate_ = nullptr;
    TVOConnectionManagerPasteboardDelegate* pasteboardDelegate_ = nullptr;
    std::shared_ptr<TVOConnectionFactory> factory_;
    std::shared_ptr<TVOScreen> screen_;
    std::shared_ptr<TVOVncConnection> vncClient_;
    std::shared_ptr<SSHClient> sshClient_;
    double timeout_ = 0;
    bool observingAttachedDisplays_ = false;
    uint64_t displaysObserverToken_ = 0;
    std::optional<std::string> usernameFromSSHSession_;
    std::optional<std::string> passwordFromSSHSession_;
    std::optional<std::string> passwordFromSSHKey_;
    bool connectionIsRemote_ = false;
    bool waitingForSessionSharingAuthorization_ = false;
    bool connectAsMacGuest_ = false;
    // The session reached state 7 at least once.
    bool vncSessionWasLive_ = false;
    // The end was asked for here, not by a server: the SSH close that follows is no remote
    // disconnection.
    bool closingLocally_ = false;
    // A failure report already went out for this attempt's SSH connection.
    bool sshFailureReported_ = false;
    // Each road gets a new number; late answers of an earlier one are ignored.
    uint64_t attempt_ = 0;
};
