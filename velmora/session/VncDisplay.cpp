/*
 * Turns either of two server display records into one display value with an id, a resolution and,
 * for the second record type, bounds in points and pixels. The menu bar test and the description
 * read only the point bounds and id, while equality also weighs parts of the raw records kept by
 * the constructors.
 */
#include "velmora/session/VncDisplay.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace velmora {

namespace {

std::string rectText(const VncRect& r) {
    char text[128];
    snprintf(text, sizeof text, "{{%g, %g}, {%g, %g}}", r.x, r.y, r.width, r.height);
    return text;
}

}  // namespace

VncDisplay::VncDisplay(const VncAppleDisplayInfo& info)
    : displayId_(info.display_id),
      // A negative size from the server counts as none.
      resolution_{static_cast<double>(std::max<int16_t>(info.px_width, 0)),
                  static_cast<double>(std::max<int16_t>(info.px_height, 0))},
      info_(info) {}

// Edges become origin plus size: left 100 and right 1380 give x 100 and width 1280. Resolution
// here is the size in points, whereas the other constructor takes it from pixels.
VncDisplay::VncDisplay(const VncAppleDisplayInfo2& info)
    : displayId_(info.display_id),
      relativeBounds_{static_cast<double>(info.pt_left), static_cast<double>(info.pt_top),
                      static_cast<double>(info.pt_right) - info.pt_left,
                      static_cast<double>(info.pt_bottom) - info.pt_top},
      absoluteBounds_{static_cast<double>(info.px_left), static_cast<double>(info.px_top),
                      static_cast<double>(info.px_right) - info.px_left,
                      static_cast<double>(info.px_bottom) - info.px_top},
      pixelsPerPoint_(info.px_per_pt),
      currentViewScale_(info.viewer_scale),
      info2_(info) {
    resolution_ = {relativeBounds_.width, relativeBounds_.height};
}

// True only for a display whose origin is (0, 0), so {0, 0, 1440, 900} passes and {1440, 0, 1440,
// 900} does not. An all-zero rectangle is rejected first, since its origin would match too.
bool VncDisplay::hasMenuBar() const {
    const VncRect& r = relativeBounds_;
    const bool zero = r.x == 0 && r.y == 0 && r.width == 0 && r.height == 0;
    return !zero && r.x == 0 && r.y == 0;
}

std::string VncDisplay::description() const {
    return "<VncDisplay> id:" + std::to_string(displayId_) + " bounds:" + rectText(relativeBounds_);
}

// Other raw fields are not compared, so first-type records with px_width -5 and 0 can still be
// equal, both clamped to 0.
bool operator==(const VncDisplay& a, const VncDisplay& b) {
    return a.displayId_ == b.displayId_ && a.resolution_ == b.resolution_ &&
           a.relativeBounds_ == b.relativeBounds_ && a.absoluteBounds_ == b.absoluteBounds_ &&
           a.pixelsPerPoint_ == b.pixelsPerPoint_ && a.currentViewScale_ == b.currentViewScale_ &&
           std::memcmp(a.info_.current_format, b.info_.current_format,
                       sizeof a.info_.current_format) == 0 &&
           a.info_.flags == b.info_.flags && a.info2_.flags == b.info2_.flags &&
           a.info2_.current_format == b.info2_.current_format;
}

}  // namespace velmora
