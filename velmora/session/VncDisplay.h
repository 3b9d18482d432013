// One display of the remote desktop as an Apple server describes it (display information
// 1101 or 1105): an immutable value that the application may keep. A 1101 entry gives only
// an identifier and a size in pixels; a 1105 entry adds bounds in points and pixels, the
// pixels per point and the scale at which the server shows it.
#pragma once

#include <cstdint>
#include <string>

#include "velmora/render/VncGeometry.h"
#include "velmora/session/VncAppleDisplayInfo.h"

namespace velmora {

class VncDisplay {
  public:
    explicit VncDisplay(const VncAppleDisplayInfo& info);
    explicit VncDisplay(const VncAppleDisplayInfo2& info);

    uint32_t displayId() const { return displayId_; }
    // 1101: the size in pixels; 1105: the size of relativeBounds.
    VncSize resolution() const { return resolution_; }
    // In points (1105 only; zero for 1101). A display left of the main one has a negative x.
    VncRect relativeBounds() const { return relativeBounds_; }
    // In pixels (1105 only; zero for 1101).
    VncRect absoluteBounds() const { return absoluteBounds_; }
    double pixelsPerPoint() const { return pixelsPerPoint_; }
    double currentViewScale() const { return currentViewScale_; }
    // The entry it was made from; the other record is all zero.
    const VncAppleDisplayInfo& underlyingDisplayInfo() const { return info_; }
    const VncAppleDisplayInfo2& underlyingDisplayInfo2() const { return info2_; }
    // The display whose point bounds start at the origin carries the menu bar.
    bool hasMenuBar() const;
    // "<VncDisplay> id:<id> bounds:{{x, y}, {w, h}}".
    std::string description() const;

    friend bool operator==(const VncDisplay& a, const VncDisplay& b);

  private:
    uint32_t displayId_ = 0;
    VncSize resolution_;
    VncRect relativeBounds_;
    VncRect absoluteBounds_;
    double pixelsPerPoint_ = 1.0;
    double currentViewScale_ = 1.0;
    VncAppleDisplayInfo info_;
    VncAppleDisplayInfo2 info2_;
};

}  // namespace velmora
