// Apple's displays: the display-information rectangles 1101 and 1105, the list of displays
// and the shown one, the server's desktop scaling and the pixels per point they imply.
#include <algorithm>
#include <cmath>

#include "velmora/session/VncClient.h"
#include "velmora/session/VncClientSupport.h"
#include "velmora/wire/VncLog.h"
#include "velmora/wire/VncProtocol.h"
#include "velmora/wire/VncReader.h"

namespace velmora {

namespace {

// A desktop has a handful of displays; entries beyond this many are read past.
constexpr size_t kMaxDisplays = 64;
constexpr uint32_t kAllDisplays = 0xFFFFFFFF;
// Scales and pixels per point outside this range (or not finite) are taken for 1.0.
constexpr double kSmallestScale = 1.0 / 1024;
constexpr double kLargestScale = 1024;

double saneScale(double value) {
    return std::isfinite(value) && value >= kSmallestScale && value <= kLargestScale ? value : 1.0;
}

}  // namespace

// Properties ---------------------------------------------------------------------------------

std::vector<VncDisplay> VncClient::attachedDisplays() const {
    return attachedDisplays_.get();
}

platform::Observable<std::vector<VncDisplay>>& VncClient::attachedDisplaysObservable() {
    return attachedDisplays_;
}

std::optional<VncDisplay> VncClient::activeDisplay() const {
    return activeDisplay_.get();
}

void VncClient::setActiveDisplay(std::optional<VncDisplay> display) {
    activeDisplay_.set(std::move(display));
}

platform::Observable<std::optional<VncDisplay>>& VncClient::activeDisplayObservable() {
    return activeDisplay_;
}

bool VncClient::receivedFullDisplayLayoutInformation() const {
    return receivedFullDisplayLayoutInformation_.load();
}

double VncClient::cursorScaling() const {
    std::lock_guard lock(propertiesMutex_);
    return cursorScaling_;
}

void VncClient::setCursorScaling(double scaling) {
    std::lock_guard lock(propertiesMutex_);
    cursorScaling_ = scaling;
}

VncRect VncClient::frameForDisplay(const std::optional<VncDisplay>& display) const {
    if (!display) return {};
    const double perPoint = pixelsPerPt();
    const VncRect b = display->absoluteBounds();
    return {b.x / perPoint, b.y / perPoint, b.width / perPoint, b.height / perPoint};
}

// Choosing a display -------------------------------------------------------------------------

// Called from the constructor: every change of the shown display, by the host or by a new
// display list, runs the reaction on the changing thread.
void VncClient::observeDisplayProperties() {
    activeDisplay_.addObserver([this](const std::optional<VncDisplay>& oldDisplay,
                                      const std::optional<VncDisplay>& newDisplay) {
        activeDisplayChanged(oldDisplay, newDisplay);
    });
}

void VncClient::activeDisplayChanged(const std::optional<VncDisplay>& oldDisplay,
                                     const std::optional<VncDisplay>& newDisplay) {
    uint32_t selected;
    if (newDisplay) {
        const auto displays = attachedDisplays();
        if (std::find(displays.begin(), displays.end(), *newDisplay) == displays.end()) return;
        if (oldDisplay && oldDisplay->displayId() == newDisplay->displayId()) return;
        selected = newDisplay->displayId();
    } else {
        if (!oldDisplay) return;
        selected = kAllDisplays;
    }
    auto self = weak_from_this().lock();
    if (!self) return;
    sessionQueue_->async([self, selected] {
        if (!isConnected(self->state())) return;
        self->_sendSelectDisplayMessage(selected);
        self->_updateCursorScaling();
    });
}

// The shown display survives a new list only as a display with the same identifier.
std::optional<VncDisplay> VncClient::repointActiveDisplay(const std::vector<VncDisplay>& displays) {
    const auto current = activeDisplay_.get();
    if (!current) return std::nullopt;
    for (const auto& display : displays) {
        if (display.displayId() == current->displayId()) {
            activeDisplay_.set(display);
            return display;
        }
    }
    activeDisplay_.set(std::nullopt);
    return std::nullopt;
}

bool VncClient::_sendSelectDisplayMessage(uint32_t displayId) {
    VncMessageBuilder message;
    message.u8(kVncClientMessageAppleSelectDisplay).u8(displayId == kAllDisplays ? 1 : 0);
    message.u16(0).u32(displayId);
    return writeMessage(message.data());
}

// Display information ------------------------------------------------------------------------

// 1101: a 10-byte header and 28 bytes a display.
int VncClient::_handleAppleDisplayInfo(VncReader& reader) {
    numberOfPixelsInLargestDisplay_ = 0;
    uint8_t head[VncAppleDesktopInfo::kWireSize];
    if (!reader.readBlocking(sizeof head, head)) return kVncErrorCodeCouldNotReadFromSocket;
    const VncAppleDesktopInfo desktop = VncAppleDesktopInfoBigToHost(head);
    std::vector<VncDisplay> displays;
    uint64_t largest = 0;
    for (uint32_t i = 0; i < desktop.display_count; ++i) {
        uint8_t entry[VncAppleDisplayInfo::kWireSize];
        if (!reader.readBlocking(sizeof entry, entry)) return kVncErrorCodeCouldNotReadFromSocket;
        if (displays.size() == kMaxDisplays) continue;
        const VncAppleDisplayInfo info = VncAppleDisplayInfoBigToHost(entry);
        // Negative sizes count as empty.
        const uint64_t pixels = uint64_t(std::max<int16_t>(info.px_width, 0)) *
                                uint64_t(std::max<int16_t>(info.px_height, 0));
        largest = std::max(largest, pixels);
        displays.emplace_back(info);
    }
    numberOfPixelsInLargestDisplay_ = largest;
    receivedFullDisplayLayoutInformation_ = false;
    attachedDisplays_.set(displays);
    repointActiveDisplay(displays);
    setScreenSize({double(desktop.width), double(desktop.height)});
    return kVncErrorCodeNoError;
}

// 1105: a length, then a 20-byte header and 56 bytes a display, as far as the length goes.
int VncClient::_handleAppleDisplayInfo2(VncReader& reader) {
    uint8_t lengthBytes[2];
    if (!reader.readBlocking(sizeof lengthBytes, lengthBytes))
        return kVncErrorCodeCouldNotReadFromSocket;
    const uint16_t length = vncReadU16(lengthBytes);
    auto block = reader.readBlocking(length);
    if (!block) return kVncErrorCodeCouldNotReadFromSocket;
    if (length < VncAppleDesktopInfo2::kWireSize) {
        VncLog(4, "VncClient: display information of %u bytes ignored", length);
        return kVncErrorCodeNoError;
    }
    const uint8_t* bytes = block->data();
    const VncAppleDesktopInfo2 desktop =
        VncAppleDesktopInfo2BigToHost(std::span<const uint8_t, 20>(bytes, 20));
    const size_t present =
        (length - VncAppleDesktopInfo2::kWireSize) / VncAppleDisplayInfo2::kWireSize;
    const size_t count = std::min({size_t(desktop.display_count), present, kMaxDisplays});

    std::vector<VncDisplay> displays;
    double largestPixelsPerPoint = 1.0;
    double smallestScale = 1.0;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* at =
            bytes + VncAppleDesktopInfo2::kWireSize + i * VncAppleDisplayInfo2::kWireSize;
        VncAppleDisplayInfo2 info =
            VncAppleDisplayInfo2BigToHost(std::span<const uint8_t, 56>(at, 56));
        info.px_per_pt = saneScale(info.px_per_pt);
        info.viewer_scale = saneScale(info.viewer_scale);
        largestPixelsPerPoint = std::max(largestPixelsPerPoint, info.px_per_pt * info.viewer_scale);
        smallestScale = std::min(smallestScale, info.viewer_scale);
        displays.emplace_back(info);
    }
    attachedDisplays_.set(displays);
    double candidate = largestPixelsPerPoint;
    if (auto active = repointActiveDisplay(displays))
        candidate = active->pixelsPerPoint() * active->currentViewScale();
    receivedFullDisplayLayoutInformation_ = true;
    attachedDisplays_.set(displays);
    {
        // Stored directly: the server told us, so no scaling message goes back.
        std::lock_guard lock(propertiesMutex_);
        desktopScaling_ = smallestScale;
        pixelsPerPtChanged_ = candidate != pixelsPerPt_;
        pixelsPerPt_ = candidate;
    }
    setScreenSize({double(desktop.width), double(desktop.height)});
    return kVncErrorCodeNoError;
}

}  // namespace velmora
