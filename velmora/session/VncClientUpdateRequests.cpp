// When the server sends what: the full-screen cycle after every new screen size, the
// regular incremental requests to plain RFB servers, Apple's automatic updates with their
// refresh timer, and pause and resume.
#include <chrono>
#include <cmath>

#include "platform/dispatch/MainDispatcher.h"
#include "velmora/session/VncClient.h"
#include "velmora/session/VncClientSupport.h"
#include "velmora/wire/VncProtocol.h"

namespace velmora {

namespace {

constexpr double kAutoUpdateRefreshInterval = 60.0;
constexpr uint32_t kAutoUpdateOn = 0;
constexpr uint32_t kAutoUpdateOff = 0xFFFFFFFF;

std::chrono::nanoseconds seconds(double s) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

// A request covers the whole screen; a screen wider than the field is asked for up to it.
uint16_t wireDimension(double pixels) {
    if (!(pixels > 0)) return 0;
    return pixels >= 65535 ? 65535 : static_cast<uint16_t>(pixels);
}

}  // namespace

// Properties ---------------------------------------------------------------------------------

double VncClient::timeIntervalBetweenUpdates() const {
    return timeIntervalBetweenUpdates_.load();
}

void VncClient::setTimeIntervalBetweenUpdates(double seconds) {
    PLATFORM_ASSERT(std::isfinite(seconds) && seconds > 0,
                    "VncClient: timeIntervalBetweenUpdates > 0");
    timeIntervalBetweenUpdates_ = seconds;
    sessionQueue_->async([self = shared_from_this()] {
        if (isAppleVariant(self->protocol()) && self->isReceivingScreenUpdates_ &&
            !self->isFullScreenUpdateRequired_)
            self->_sendAutoUpdateRequest(true);
    });
}

bool VncClient::isReceivingScreenUpdates() const {
    return isReceivingScreenUpdates_.load();
}

bool VncClient::gotFullScreen() const {
    return gotFullScreen_.load();
}

// Pause and resume ---------------------------------------------------------------------------

void VncClient::pauseScreenUpdates() {
    isReceivingScreenUpdates_ = false;
    // A plain RFB server's chain ends at its next step.
    if (!isAppleVariant(protocol()) || !isConnected(state())) return;
    sessionQueue_->async([self = shared_from_this()] {
        platform::DispatchQueue::main()->syncUnlessCancelled(
            [&self] { self->invalidateAutoUpdateRefreshTimer(); }, self->closing_);
        self->_sendAutoUpdateRequest(false);
    });
}

void VncClient::resumeScreenUpdates() {
    isReceivingScreenUpdates_ = true;
    if (!isConnected(state())) return;
    sessionQueue_->async([self = shared_from_this()] {
        if (!self->isFullScreenUpdateRequired_) {
            self->_sendUpdateRequestAndDispatchNewRequest();
        } else if (!self->isFullScreenUpdateRequested_.exchange(true)) {
            self->_sendUpdateRequest(false);
        }
    });
}

// Every new screen size (and, for Apple servers, every size report) asks for one whole
// screen again: a non-incremental request one interval later, then incremental ones until
// a rectangle covers the last pixel.
void VncClient::rearmFullScreenCycle() {
    isFullScreenUpdateRequired_ = true;
    isFullScreenUpdateRequested_ = false;
    // The regular loop does not run during the cycle; the cycle's end starts it again.
    ++updateChainGeneration_;
    if (!isReceivingScreenUpdates_) return;
    pauseScreenUpdates();
    delayedCalls_.schedule(platform::DispatchQueue::main(), seconds(timeIntervalBetweenUpdates()),
                           [weak = weak_from_this()] {
                               if (auto self = weak.lock()) self->resumeScreenUpdates();
                           });
}

// Requests -----------------------------------------------------------------------------------

void VncClient::_sendUpdateRequest(bool incremental) {
    const VncSize size = screenSize();
    VncMessageBuilder message;
    message.u8(kVncClientMessageFramebufferUpdateRequest).u8(incremental ? 1 : 0);
    message.u16(0).u16(0).u16(wireDimension(size.width)).u16(wireDimension(size.height));
    writeMessage(message.data());
}

// One chain of incremental requests is live at a time: each start ends the one before.
// (Were every start a chain of its own, a pause and a resume within one interval would
// leave the old chain running beside the new one and double the rate each time.)
void VncClient::_sendUpdateRequestAndDispatchNewRequest() {
    if (!isAppleVariant(protocol())) {
        continueUpdateRequestChain(++updateChainGeneration_);
        return;
    }
    _sendAutoUpdateRequest(isReceivingScreenUpdates_);
    platform::DispatchQueue::main()->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->autoUpdateRefreshTimer_) return;
        auto timer = platform::DispatchTimer::create(platform::DispatchQueue::main(), [weak] {
            if (auto client = weak.lock()) client->_resendAutoUpdateRequest();
        });
        timer->scheduleRepeating(seconds(kAutoUpdateRefreshInterval));
        timer->resume();
        self->autoUpdateRefreshTimer_ = std::move(timer);
    });
}

void VncClient::continueUpdateRequestChain(uint64_t chain) {
    if (chain != updateChainGeneration_ || !isReceivingScreenUpdates_) return;
    _sendUpdateRequest(true);
    delayedCalls_.schedule(sessionQueue_, seconds(timeIntervalBetweenUpdates()),
                           [weak = weak_from_this(), chain] {
                               auto self = weak.lock();
                               if (self && self->state() == kVncStateConnected)
                                   self->continueUpdateRequestChain(chain);
                           });
}

// Apple automatic updates --------------------------------------------------------------------

void VncClient::_sendAutoUpdateRequest(bool on) {
    if (on == automaticUpdatesRequested_) return;
    automaticUpdatesRequested_ = on;
    const VncSize size = screenSize();
    VncMessageBuilder message;
    message.u8(kVncClientMessageAppleAutoUpdate).u8(0).u16(1);
    message.u32(on ? kAutoUpdateOn : kAutoUpdateOff).u16(0).u16(0);
    message.u16(wireDimension(size.width)).u16(wireDimension(size.height));
    writeMessage(message.data());
}

// Main queue: the refresh timer's tick.
void VncClient::_resendAutoUpdateRequest() {
    if (!isConnected(state())) {
        invalidateAutoUpdateRefreshTimer();
        return;
    }
    sessionQueue_->async([self = shared_from_this()] { self->_sendAutoUpdateRequest(true); });
}

// Main queue.
void VncClient::invalidateAutoUpdateRefreshTimer() {
    if (!autoUpdateRefreshTimer_) return;
    autoUpdateRefreshTimer_->cancel();
    autoUpdateRefreshTimer_.reset();
}

}  // namespace velmora
