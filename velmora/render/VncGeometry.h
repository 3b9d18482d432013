// Geometry of the screen pipeline. Two families, kept apart on purpose:
// - VncPixel* are whole frame-buffer pixels in 64-bit integers, so that sums and products of
//   16- and 32-bit wire values never wrap;
// - VncPoint, VncSize and VncRect are points (pixels divided by pixels per point), in doubles,
//   as the view and the pointer use them.
// The y axis runs down in both, as in the frame buffer.
#pragma once

#include <algorithm>
#include <cstdint>

namespace velmora {

struct VncPixelPoint {
    int64_t x = 0;
    int64_t y = 0;
    friend bool operator==(const VncPixelPoint&, const VncPixelPoint&) = default;
};

struct VncPixelSize {
    int64_t width = 0;
    int64_t height = 0;
    bool isEmpty() const { return width <= 0 || height <= 0; }
    friend bool operator==(const VncPixelSize&, const VncPixelSize&) = default;
};

struct VncPixelRect {
    int64_t x = 0;
    int64_t y = 0;
    int64_t width = 0;
    int64_t height = 0;

    int64_t maxX() const { return x + width; }
    int64_t maxY() const { return y + height; }
    bool isEmpty() const { return width <= 0 || height <= 0; }
    VncPixelPoint origin() const { return {x, y}; }
    VncPixelSize size() const { return {width, height}; }

    // Whether `inner` lies wholly inside this rectangle. An empty `inner` counts as inside
    // when its origin does; negative sizes never do.
    bool contains(const VncPixelRect& inner) const {
        if (inner.width < 0 || inner.height < 0) return false;
        return inner.x >= x && inner.y >= y && inner.maxX() <= maxX() && inner.maxY() <= maxY();
    }
    bool containsPoint(int64_t px, int64_t py) const {
        return px >= x && py >= y && px < maxX() && py < maxY();
    }
    VncPixelRect intersection(const VncPixelRect& other) const {
        int64_t left = std::max(x, other.x);
        int64_t top = std::max(y, other.y);
        int64_t right = std::min(maxX(), other.maxX());
        int64_t bottom = std::min(maxY(), other.maxY());
        if (right <= left || bottom <= top) return {};
        return {left, top, right - left, bottom - top};
    }
    friend bool operator==(const VncPixelRect&, const VncPixelRect&) = default;
};

struct VncPoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const VncPoint&, const VncPoint&) = default;
};

struct VncSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const VncSize&, const VncSize&) = default;
};

struct VncRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const VncRect&, const VncRect&) = default;
};

}  // namespace velmora
