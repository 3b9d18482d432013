// What a connection manager tells its owner (the session window, or the settings sheet's
// connection test), and the numbers that travel with it. Every method is optional: the
// defaults do nothing, and the manager calls them only while a delegate is set. All calls
// come on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/values/Value.h"
#include "velmora/clipboard/VncPasteboardDictionary.h"
#include "velmora/render/VncGeometry.h"
#include "velmora/session/VncDisplay.h"

namespace velmora {
class VncRenderingDelegate;
}
class TVOScreen;
class TVOConnectionManager;

// Which server a credential prompt is for.
using TVOAuthenticationPromptType = int32_t;
inline constexpr TVOAuthenticationPromptType kTVOAuthenticationPromptVnc = 1;
inline constexpr TVOAuthenticationPromptType kTVOAuthenticationPromptSsh = 2;

// What kind of failure a report is; the window picks its help and buttons by it.
using TVOConnectionError = int32_t;
inline constexpr TVOConnectionError kTVOConnectionErrorSSHRefused = 1;
inline constexpr TVOConnectionError kTVOConnectionErrorSSHNotSupported = 2;
inline constexpr TVOConnectionError kTVOConnectionErrorSSHAuthentication = 3;
inline constexpr TVOConnectionError kTVOConnectionErrorSSHClosed = 4;
inline constexpr TVOConnectionError kTVOConnectionErrorSSHServerClosed = 5;
inline constexpr TVOConnectionError kTVOConnectionErrorSSHUnknown = 6;
inline constexpr TVOConnectionError kTVOConnectionErrorVNCUnavailable = 7;
inline constexpr TVOConnectionError kTVOConnectionErrorVNCAuthNotSupported = 8;
inline constexpr TVOConnectionError kTVOConnectionErrorVNCAuthentication = 9;
inline constexpr TVOConnectionError kTVOConnectionErrorVNCPermission = 10;
inline constexpr TVOConnectionError kTVOConnectionErrorVNCRefused = 11;
inline constexpr TVOConnectionError kTVOConnectionErrorVNCUnknown = 12;
inline constexpr TVOConnectionError kTVOConnectionErrorScreenSharingNotAccepted = 13;
inline constexpr TVOConnectionError kTVOConnectionErrorScreenSharingDenied = 14;
inline constexpr TVOConnectionError kTVOConnectionErrorTimeout = 15;

class TVOConnectionManagerDelegate {
  public:
    // (user name, password, cancelled); either text may be missing.
    using AuthenticationCompletion = std::function<void(const std::optional<std::string>&,
                                                        const std::optional<std::string>&, bool)>;
    // (share the logged-in session, cancelled).
    using SessionSharingCompletion = std::function<void(bool, bool)>;

    virtual ~TVOConnectionManagerDelegate() = default;

    // The renderer the new session draws into.
    virtual std::shared_ptr<velmora::VncRenderingDelegate> vncRenderingDelegate() {
        return nullptr;
    }
    virtual bool isScreenAvailableLocally(const std::shared_ptr<TVOScreen>& screen) {
        (void)screen;
        return false;
    }
    virtual void connectionCompleted(const std::shared_ptr<TVOScreen>& screen) { (void)screen; }
    virtual void connectionClosed(TVOConnectionManager& manager,
                                  const std::shared_ptr<TVOScreen>& screen,
                                  bool disconnectedByRemoteComputer) {
        (void)manager, (void)screen, (void)disconnectedByRemoteComputer;
    }
    // In frame-buffer pixels.
    virtual void desktopResolutionChanged(velmora::VncSize size,
                                          const std::shared_ptr<TVOScreen>& screen) {
        (void)size, (void)screen;
    }
    virtual void showConnectionErrorWithTitle(const std::string& title, const std::string& message,
                                              const std::shared_ptr<TVOScreen>& screen,
                                              TVOConnectionError connectionError) {
        (void)title, (void)message, (void)screen, (void)connectionError;
    }
    virtual void updateStatusMessageForVncState(uint64_t state,
                                                const std::shared_ptr<TVOScreen>& screen) {
        (void)state, (void)screen;
    }
    virtual void updateStatusMessageForSshState(uint64_t state,
                                                const std::shared_ptr<TVOScreen>& screen) {
        (void)state, (void)screen;
    }
    // Call `completion` once, on the main thread. Without an answer the attempt waits.
    virtual void authenticationRequestedWithMessage(const std::string& message,
                                                    TVOAuthenticationPromptType type,
                                                    bool askUsername, bool askPassword,
                                                    AuthenticationCompletion completion) {
        (void)message, (void)type, (void)askUsername, (void)askPassword, (void)completion;
    }
    virtual void displaysConfigurationChanged(const std::vector<velmora::VncDisplay>& displays,
                                              const std::optional<velmora::VncDisplay>& active,
                                              const std::shared_ptr<TVOScreen>& screen) {
        (void)displays, (void)active, (void)screen;
    }
    // An Apple server offers the session of `username`. A delegate that does not ask
    // answers at once: a session of our own.
    virtual void sessionSharingRequested(const std::string& username, const std::string& hostname,
                                         SessionSharingCompletion completion) {
        (void)username, (void)hostname;
        completion(false, false);
    }
    virtual void sessionSharingAuthorized(const std::string& username) { (void)username; }
    virtual void connectionProgressedTo(int64_t step, int64_t total) { (void)step, (void)total; }
};

class TVOConnectionManagerPasteboardDelegate {
  public:
    virtual ~TVOConnectionManagerPasteboardDelegate() = default;
    virtual void connectionManagerWillRequestPasteboard() {}
    virtual void connectionManagerWillStartReceivingPasteboardFromMacWithSize(uint64_t size) {
        (void)size;
    }
    virtual void connectionManagerMacPasteboardDownloadProgess(uint64_t received,
                                                               uint64_t totalSize) {
        (void)received, (void)totalSize;
    }
    virtual void connectionManagerDidReceiveMacPasteboardContent(
        const velmora::VncPasteboardDictionary& content) {
        (void)content;
    }
    virtual void connectionManagerFailedToReceivePasteboardContent() {}
    virtual void connectionManagerSendingLocalPasteboard() {}
    virtual void connectionManagerLocalPasteboardSent() {}
    virtual void connectionManagerFailedToSendLocalPasteboard() {}
    virtual void connectionManagerReceivedPasteboardFromPC(const std::string& text) { (void)text; }
};
