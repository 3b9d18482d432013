// The first complete frame, resolution and display changes, server-side scaling, pause and
// resume, and the order in which a session is closed and the manager torn down.
#include <cmath>
#include <sstream>

#include "app/Connection/TVOConnectionManager.h"
#include "app/Models/TVOScreen.h"
#include "logging/TLLog.h"
#include "platform/defaults/UserDefaults.h"
#include "velmora/session/VncError.h"

namespace {

std::string sizeText(velmora::VncSize size) {
    std::ostringstream text;
    text << "{" << size.width << ", " << size.height << "}";
    return text.str();
}

std::string rectText(velmora::VncRect rect) {
    std::ostringstream text;
    text << "{{" << rect.x << ", " << rect.y << "}, {" << rect.width << ", " << rect.height << "}}";
    return text.str();
}

}  // namespace

void TVOConnectionManager::vncClientFullScreenIsDrawn() {
    if (!vncClient_) return;
    if (screen_) screen_->setConnected(true);
    vncClient_->setTimeIntervalBetweenUpdates(kConnectedUpdateInterval);
    if (delegate_) {
        delegate_->connectionProgressedTo(9, 9);
        delegate_->connectionCompleted(screen_);
    }
    const std::optional<velmora::VncDisplay> active = vncClient_->activeDisplay();
    TLLog(
        "FullScreenIsDrawn:\n\tScreenSize: %@\n\tDesktopScaling: %f\n\tCurrentActiveDisplay ID: "
        "%ld",
        sizeText(vncClient_->screenSize()).c_str(), vncClient_->desktopScaling(),
        static_cast<long>(active ? active->displayId() : 0));
    logAttachedDisplays();
}

void TVOConnectionManager::logAttachedDisplays() {
    if (!vncClient_) return;
    for (const velmora::VncDisplay& display : vncClient_->attachedDisplays())
        TLLog("\nAttached display: ID: %ld, RelativeBounds: %@, Resolution: %@, PixelsPerPoint: %f",
              static_cast<long>(display.displayId()), rectText(display.relativeBounds()).c_str(),
              sizeText(display.resolution()).c_str(), display.pixelsPerPoint());
}

void TVOConnectionManager::vncClientDesktopResolutionChanged(velmora::VncSize size) {
    TLLog("DesktopResolutionChanged: NewDesktopSize = %@", sizeText(size).c_str());
    if (delegate_) delegate_->desktopResolutionChanged(size, screen_);
}

void TVOConnectionManager::attachedDisplaysChanged() {
    if (!vncClient_) return;
    // The scaling below runs after the delegate has heard of the change.
    const auto keepAlive = weak_from_this().lock();
    const std::vector<velmora::VncDisplay> displays = vncClient_->attachedDisplays();
    const std::optional<velmora::VncDisplay> active = vncClient_->activeDisplay();
    if (delegate_) {
        if (active)
            TLLog("DisplaysConfigurationChanged: CurrentActiveDisplay ID: %ld",
                  static_cast<long>(active->displayId()));
        logAttachedDisplays();
        delegate_->displaysConfigurationChanged(displays, active, screen_);
    }
    const int64_t mode = platform::UserDefaults::standard().integer(kScaleDownModeKey);
    const bool oneDisplay = displays.size() == 1;
    double factor = 1.0;
    switch (mode) {
        case 0:
            if (factory_->mainScreenBackingScaleFactor() < 2.0 && oneDisplay &&
                displays.front().pixelsPerPoint() == 2.0)
                factor = 0.5;
            break;
        case 1:
            if (connectionIsRemote_ && oneDisplay) factor = 0.5;
            break;
        case 2:
            if (oneDisplay) factor = 0.5;
            break;
        default:
            break;
    }
    if (factor != vncClient_->desktopScaling()) vncClient_->setDesktopScaling(factor);
}

// Close ------------------------------------------------------------------------------------

int64_t TVOConnectionManager::closeConnection() {
    return closeAllConnections();
}

int64_t TVOConnectionManager::closeAllConnections() {
    // The delegate may let go of the manager when it hears of the close; the SSH close after it
    // still needs the manager.
    const auto keepAlive = weak_from_this().lock();
    closingLocally_ = true;
    const int64_t status = closeVncConnection();
    if (status == velmora::kVncErrorCodeAlreadyClosed) closeSshConnection();
    return status;
}

int64_t TVOConnectionManager::closeVncConnection() {
    // The delegate may let go of the manager when it hears of the close.
    const auto keepAlive = weak_from_this().lock();
    closingLocally_ = true;
    if (!vncClient_) return velmora::kVncErrorCodeAlreadyClosed;
    const int64_t status = vncClient_->close();
    if (status != velmora::kVncErrorCodeAlreadyClosed) return status;
    if (screen_) screen_->setConnected(false);
    TLLog("Vnc Connection disc by remote: NO - kVncErrorCodeAlreadyClosed");
    if (delegate_) delegate_->connectionClosed(*this, screen_, false);
    dropVncClient();
    return velmora::kVncErrorCodeAlreadyClosed;
}

bool TVOConnectionManager::closeSshConnection() {
    if (!sshClient_) return true;
    sshClient_->close();
    return false;
}

void TVOConnectionManager::stopObservingDisplays() {
    if (!observingAttachedDisplays_) return;
    if (vncClient_) vncClient_->removeAttachedDisplaysObserver(displaysObserverToken_);
    observingAttachedDisplays_ = false;
    displaysObserverToken_ = 0;
}

void TVOConnectionManager::dropVncClient() {
    stopObservingDisplays();
    if (vncClient_) {
        vncClient_->setEvents({});
        vncClient_->setRenderingDelegate({});
    }
    vncClient_.reset();
}

void TVOConnectionManager::pause() {
    if (vncClient_ && vncClient_->isReceivingScreenUpdates()) vncClient_->pauseScreenUpdates();
}

void TVOConnectionManager::resume() {
    if (vncClient_) vncClient_->resumeScreenUpdates();
}

TVOConnectionManager::~TVOConnectionManager() {
    if (sshClient_) {
        sshClient_->setDelegate({});
        // No SSH connection outlives its manager, logged in or waiting for a login.
        sshClient_->close();
        sshClient_.reset();
    }
    if (vncClient_) {
        // Nor a session.
        vncClient_->close();
    }
    dropVncClient();
    if (screen_) screen_->setConnected(false);
    screen_.reset();
}
