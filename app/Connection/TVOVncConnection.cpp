// The real parts behind TVOVncConnection and TVOConnectionFactory.
#include "app/Connection/TVOVncConnection.h"

#include <unistd.h>

#include <QGuiApplication>
#include <QScreen>
#include <map>
#include <mutex>

#include "app/Cloud/TQTevaloConnectService.h"
#include "app/Models/TVOScreen.h"
#include "platform/dispatch/DispatchQueue.h"
#include "velmora/session/VncClient.h"
#include "velmora/session/VncClientDelegate.h"

namespace {

// Forwards the client's callbacks; the client holds it weakly, the connection strongly.
class ClientEvents final : public velmora::VncClientDelegate {
  public:
    std::weak_ptr<TVOVncConnectionEvents> events;

    void vncClientStateChangedFromState(velmora::VncClient&, uint64_t oldState,
                                        uint64_t newState) override {
        if (auto e = events.lock()) e->vncClientStateChanged(oldState, newState);
    }
    void vncClientErrorOccured(velmora::VncClient&, const platform::Error& error) override {
        if (auto e = events.lock()) e->vncClientErrorOccured(error);
    }
    void vncClientServerDisconnected(velmora::VncClient&,
                                     const std::shared_ptr<const velmora::VncImage>&) override {
        if (auto e = events.lock()) e->vncClientServerDisconnected();
    }
    void vncClientReceivedMacAddress(velmora::VncClient&,
                                     const velmora::WolMacAddress& address) override {
        if (auto e = events.lock()) e->vncClientReceivedMacAddress(address);
    }
    void vncClientFullScreenIsDrawn(velmora::VncClient&) override {
        if (auto e = events.lock()) e->vncClientFullScreenIsDrawn();
    }
    void vncClientDesktopResolutionChanged(velmora::VncClient& client, velmora::VncSize) override {
        // The delegate reports points; the manager's owner wants pixels.
        if (auto e = events.lock()) e->vncClientDesktopResolutionChanged(client.screenSize());
    }
    void vncClientClipboardReceived(velmora::VncClient&, const std::string& text) override {
        if (auto e = events.lock()) e->vncClientClipboardReceived(text);
    }
    void vncClientScreenSharingClipboardWillStartDownloadingSize(velmora::VncClient&,
                                                                 uint32_t size) override {
        if (auto e = events.lock())
            e->vncClientScreenSharingClipboardWillStartDownloadingSize(size);
    }
    void vncClientScreenSharingClipboardDownloadProgess(velmora::VncClient&, uint32_t received,
                                                        uint32_t total) override {
        if (auto e = events.lock())
            e->vncClientScreenSharingClipboardDownloadProgess(received, total);
    }
    void vncClientScreenSharingClipboardReceived(
        velmora::VncClient&, const velmora::VncPasteboardDictionary& pasteboard) override {
        if (auto e = events.lock()) e->vncClientScreenSharingClipboardReceived(pasteboard);
    }
    void vncClientScreenSharingClipboardAvailable(velmora::VncClient&) override {
        if (auto e = events.lock()) e->vncClientScreenSharingClipboardAvailable();
    }
};

class VncClientConnection final : public TVOVncConnection {
  public:
    VncClientConnection()
        : events_(std::make_shared<ClientEvents>()), client_(velmora::VncClient::create(events_)) {}
    ~VncClientConnection() override {
        std::lock_guard lock(observersMutex_);
        for (const auto& [token, libraryToken] : observerTokens_)
            client_->attachedDisplaysObservable().removeObserver(libraryToken);
        client_->setDelegate({});
    }

    void setEvents(std::weak_ptr<TVOVncConnectionEvents> events) override {
        events_->events = std::move(events);
    }
    std::shared_ptr<velmora::VncClient> client() const override { return client_; }

    int connectToHost(const std::string& host, uint16_t port,
                      std::span<const uint8_t> macAddress) override {
        return client_->connectToHost(host, port, macAddress);
    }
    int connectWithDescriptor(int fd) override {
        // The same descriptor serves both directions; the client closes each once.
        const int second = ::dup(fd);
        if (second < 0) return velmora::kVncErrorCodeStreamError;
        const int status = client_->connectWithInputStream(fd, second);
        if (status != 0) ::close(second);
        return status;
    }
    int close() override { return client_->close(); }
    uint64_t state() const override { return client_->state(); }
    bool serverIsMacintosh() const override { return client_->serverIsMacintosh(); }
    int64_t rfbMinorVersion() const override { return client_->rfbMinorVersion(); }
    std::vector<uint64_t> supportedAuthentications() const override {
        return client_->supportedAuthentications();
    }
    int authenticate(uint64_t type, const std::optional<std::string>& username,
                     const std::optional<std::string>& password) override {
        platform::Dictionary credentials;
        if (username) credentials[velmora::kVncCredentialsUsername] = *username;
        if (password) credentials[velmora::kVncCredentialsPassword] = *password;
        return client_->authenticate(type, credentials);
    }
    std::string sharedSessionUsername() const override { return client_->sharedSessionUsername(); }
    void requestToShareExistingUserSession(bool share) override {
        client_->requestToShareExistingUserSession(share, std::nullopt);
    }
    void setUseAppleAdaptiveEncoding(bool use) override {
        client_->setUseAppleAdaptiveEncoding(use);
    }
    void setUseAppleSessionSelection(bool use) override {
        client_->setUseAppleSessionSelection(use);
    }
    void setAutomaticPasteboardEnabled(bool enabled) override {
        client_->setAutomaticPasteboardEnabled(enabled);
    }
    void setTimeIntervalBetweenUpdates(double seconds) override {
        client_->setTimeIntervalBetweenUpdates(seconds);
    }
    void setColorMode(const std::string& mode) override { client_->setColorMode(mode); }
    void setDisabledCodecs(const std::set<int32_t>& codecs) override {
        client_->setDisabledCodecs(codecs);
    }
    void setRenderingDelegate(std::weak_ptr<velmora::VncRenderingDelegate> renderer) override {
        client_->setRenderingDelegate(std::move(renderer));
    }
    std::vector<velmora::VncDisplay> attachedDisplays() const override {
        return client_->attachedDisplays();
    }
    std::optional<velmora::VncDisplay> activeDisplay() const override {
        return client_->activeDisplay();
    }
    void setActiveDisplay(std::optional<velmora::VncDisplay> display) override {
        client_->setActiveDisplay(std::move(display));
    }
    velmora::VncRect frameForDisplay(
        const std::optional<velmora::VncDisplay>& display) const override {
        return client_->frameForDisplay(display);
    }
    velmora::VncSize clientScreenSizeInPoints() const override {
        return client_->clientScreenSizeInPoints();
    }
    uint64_t observeAttachedDisplays(std::function<void()> observer) override {
        // The list changes on the session queue; the owner hears of it on the main queue.
        auto shared = std::make_shared<std::function<void()>>(std::move(observer));
        const uint64_t libraryToken = client_->attachedDisplaysObservable().addObserver(
            [weak = std::weak_ptr<std::function<void()>>(shared)](const auto&, const auto&) {
                platform::DispatchQueue::main()->async([weak] {
                    if (auto call = weak.lock()) (*call)();
                });
            });
        std::lock_guard lock(observersMutex_);
        const uint64_t token = nextToken_++;
        observerTokens_[token] = libraryToken;
        observerCalls_[token] = shared;
        return token;
    }
    void removeAttachedDisplaysObserver(uint64_t token) override {
        std::lock_guard lock(observersMutex_);
        auto it = observerTokens_.find(token);
        if (it == observerTokens_.end()) return;
        client_->attachedDisplaysObservable().removeObserver(it->second);
        observerTokens_.erase(it);
        observerCalls_.erase(token);
    }
    double desktopScaling() const override { return client_->desktopScaling(); }
    void setDesktopScaling(double scaling) override { client_->setDesktopScaling(scaling); }
    velmora::VncSize screenSize() const override { return client_->screenSize(); }
    void pauseScreenUpdates() override { client_->pauseScreenUpdates(); }
    void resumeScreenUpdates() override { client_->resumeScreenUpdates(); }
    bool isReceivingScreenUpdates() const override { return client_->isReceivingScreenUpdates(); }
    int requestPasteboardContent() override { return client_->requestPasteboardContent(); }
    bool sendNSPasteboard(const velmora::VncLocalPasteboard& pasteboard) override {
        return client_->sendNSPasteboard(pasteboard);
    }

  private:
    std::shared_ptr<ClientEvents> events_;
    std::shared_ptr<velmora::VncClient> client_;
    std::mutex observersMutex_;
    uint64_t nextToken_ = 1;
    std::map<uint64_t, uint64_t> observerTokens_;
    std::map<uint64_t, std::shared_ptr<std::function<void()>>> observerCalls_;
};

class StandardFactory final : public TVOConnectionFactory {
  public:
    std::shared_ptr<TVOVncConnection> makeVncConnection() override {
        return TVOMakeVncClientConnection();
    }
    std::shared_ptr<SSHClient> makeSSHClient() override { return SSHClient::create(); }
    bool signedIn() override { return TQTevaloConnectService::sharedService()->signedIn(); }
    std::optional<std::string> cloudAccount() override {
        return TQTevaloConnectService::sharedService()->username();
    }
    std::optional<platform::Dictionary> remoteInfoForScreen(const TVOScreen& screen) override {
        return TQTevaloConnectService::sharedService()->remoteInfoForScreen(screen);
    }
    void fetchAvailableRemoteConnections(std::function<void()> completion) override {
        TQTevaloConnectService::sharedService()->fetchAvailableRemoteConnections(
            [completion](bool, const platform::Error&) {
                if (completion) completion();
            });
    }
    double mainScreenBackingScaleFactor() override {
        auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
        if (!application) return 1.0;
        QScreen* screen = QGuiApplication::primaryScreen();
        return screen ? screen->devicePixelRatio() : 1.0;
    }
};

}  // namespace

std::shared_ptr<TVOVncConnection> TVOMakeVncClientConnection() {
    return std::make_shared<VncClientConnection>();
}

std::shared_ptr<TVOConnectionFactory> TVOConnectionFactory::standard() {
    return std::make_shared<StandardFactory>();
}
