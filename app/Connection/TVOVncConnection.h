// What the connection manager uses of a VncClient, and of the world around it, behind small
// interfaces: the real ones wrap the library's VncClient, the SSH client and the cloud
// service; tests put fakes in their place through TVOConnectionFactory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "app/Connection/SSHClient.h"
#include "platform/values/Error.h"
#include "platform/values/Value.h"
#include "velmora/clipboard/VncPasteboardDictionary.h"
#include "velmora/render/VncGeometry.h"
#include "velmora/session/VncDisplay.h"
#include "velmora/wol/Wol.h"

namespace velmora {
class VncClient;
class VncLocalPasteboard;
class VncRenderingDelegate;
}  // namespace velmora
class TVOScreen;

// The callbacks of a session, as VncClientDelegate delivers them (main thread).
class TVOVncConnectionEvents {
  public:
    virtual ~TVOVncConnectionEvents() = default;
    virtual void vncClientStateChanged(uint64_t oldState, uint64_t newState) = 0;
    virtual void vncClientErrorOccured(const platform::Error& error) = 0;
    virtual void vncClientServerDisconnected() = 0;
    virtual void vncClientReceivedMacAddress(const velmora::WolMacAddress& address) = 0;
    virtual void vncClientFullScreenIsDrawn() = 0;
    virtual void vncClientDesktopResolutionChanged(velmora::VncSize size) = 0;
    virtual void vncClientClipboardReceived(const std::string& text) = 0;
    virtual void vncClientScreenSharingClipboardWillStartDownloadingSize(uint64_t size) = 0;
    virtual void vncClientScreenSharingClipboardDownloadProgess(uint64_t received,
                                                                uint64_t total) = 0;
    virtual void vncClientScreenSharingClipboardReceived(
        const velmora::VncPasteboardDictionary& pasteboard) = 0;
    virtual void vncClientScreenSharingClipboardAvailable() = 0;
};

class TVOVncConnection {
  public:
    virtual ~TVOVncConnection() = default;

    // Held weakly.
    virtual void setEvents(std::weak_ptr<TVOVncConnectionEvents> events) = 0;
    // The library's session, for the window's view and input; null in fakes.
    virtual std::shared_ptr<velmora::VncClient> client() const = 0;

    virtual int connectToHost(const std::string& host, uint16_t port,
                              std::span<const uint8_t> macAddress) = 0;
    // Owns `fd` from here, unless it answers non-zero.
    virtual int connectWithDescriptor(int fd) = 0;
    virtual int close() = 0;
    virtual uint64_t state() const = 0;

    virtual bool serverIsMacintosh() const = 0;
    virtual int64_t rfbMinorVersion() const = 0;
    virtual std::vector<uint64_t> supportedAuthentications() const = 0;
    virtual int authenticate(uint64_t type, const std::optional<std::string>& username,
                             const std::optional<std::string>& password) = 0;
    virtual std::string sharedSessionUsername() const = 0;
    virtual void requestToShareExistingUserSession(bool share) = 0;

    virtual void setUseAppleAdaptiveEncoding(bool use) = 0;
    virtual void setUseAppleSessionSelection(bool use) = 0;
    virtual void setAutomaticPasteboardEnabled(bool enabled) = 0;
    virtual void setTimeIntervalBetweenUpdates(double seconds) = 0;
    virtual void setColorMode(const std::string& mode) = 0;
    virtual void setDisabledCodecs(const std::set<int32_t>& codecs) = 0;
    virtual void setRenderingDelegate(std::weak_ptr<velmora::VncRenderingDelegate> renderer) = 0;

    virtual std::vector<velmora::VncDisplay> attachedDisplays() const = 0;
    virtual std::optional<velmora::VncDisplay> activeDisplay() const = 0;
    // One of attachedDisplays() is shown, or all of them (none); the server hears of it.
    virtual void setActiveDisplay(std::optional<velmora::VncDisplay> display) = 0;
    // The display's part of the picture in points; zero for none.
    virtual velmora::VncRect frameForDisplay(
        const std::optional<velmora::VncDisplay>& display) const = 0;
    virtual velmora::VncSize clientScreenSizeInPoints() const = 0;
    // `observer` runs on the main thread after each change of the attached displays.
    virtual uint64_t observeAttachedDisplays(std::function<void()> observer) = 0;
    virtual void removeAttachedDisplaysObserver(uint64_t token) = 0;
    virtual double desktopScaling() const = 0;
    virtual void setDesktopScaling(double scaling) = 0;
    virtual velmora::VncSize screenSize() const = 0;

    virtual void pauseScreenUpdates() = 0;
    virtual void resumeScreenUpdates() = 0;
    virtual bool isReceivingScreenUpdates() const = 0;
    virtual int requestPasteboardContent() = 0;
    virtual bool sendNSPasteboard(const velmora::VncLocalPasteboard& pasteboard) = 0;
};

// Where the manager gets its sessions, SSH clients and facts about its surroundings.
class TVOConnectionFactory {
  public:
    virtual ~TVOConnectionFactory() = default;
    virtual std::shared_ptr<TVOVncConnection> makeVncConnection() = 0;
    virtual std::shared_ptr<SSHClient> makeSSHClient() = 0;

    // Tevalo Connect.
    virtual bool signedIn() = 0;
    virtual std::optional<std::string> cloudAccount() = 0;
    virtual std::optional<platform::Dictionary> remoteInfoForScreen(const TVOScreen& screen) = 0;
    // `completion` runs once, on the main queue, whatever the outcome.
    virtual void fetchAvailableRemoteConnections(std::function<void()> completion) = 0;

    // The main local display's backing scale factor (2.0 on a high-density display).
    virtual double mainScreenBackingScaleFactor() = 0;

    // The real library session, SSH client and cloud service.
    static std::shared_ptr<TVOConnectionFactory> standard();
};

// A session over the library's VncClient.
std::shared_ptr<TVOVncConnection> TVOMakeVncClientConnection();
