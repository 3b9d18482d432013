/*
 * Limits how often a tile is displayed: a request runs at once or waits until 100 ms after the
 * last display, and requests made meanwhile fold into the waiting one.
 */
#include "velmora/render/VncScreenTileLayer.h"

#include "platform/dispatch/DispatchQueue.h"

namespace velmora {

VncScreenTileLayer::VncScreenTileLayer(std::function<void(VncScreenTileLayer&)> display)
    : display_(std::move(display)) {}

void VncScreenTileLayer::setNeedsDisplay() {
    if (setForDisplayLater_) return;
    const auto now = Clock::now();
    const auto due = lastUpdate_ + kMinimumInterval;
    if (now >= due) {
        displayNow();
        return;
    }
    setForDisplayLater_ = true;
    const uint64_t ticket = ++laterTicket_;
    std::weak_ptr<VncScreenTileLayer> weak = weak_from_this();
    later_.schedule(platform::DispatchQueue::main(), due - now, [weak, ticket] {
        auto tile = weak.lock();
        // The ticket turns away a delayed call that displayNow has overtaken, even when a newer
        // one is pending.
        if (!tile || !tile->setForDisplayLater_ || tile->laterTicket_ != ticket) return;
        tile->displayNow();
    });
}

void VncScreenTileLayer::displayNow() {
    setForDisplayLater_ = false;
    ++laterTicket_;
    // Set before the callback, so a setNeedsDisplay made inside it is scheduled instead of
    // recursing.
    lastUpdate_ = Clock::now();
    if (display_) display_(*this);
}

}  // namespace velmora
