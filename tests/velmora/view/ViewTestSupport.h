// Helpers for the screen view's tests: decode buffers drawn into the view's own renderer,
// waits that keep the Qt loop (and so the main queue) running, and pixel comparisons.
#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>
#include <QTest>
#include <cstdint>
#include <cstring>
#include <string>

#include "velmora/codecs/VncPixelFormat.h"
#include "velmora/render/VncQuartzTiledLayerRenderer.h"
#include "velmora/view/VncScreenViewQuartz.h"

namespace velmora::testing {

// Draws a 32-bit decode buffer filled by `fill(x, y)` at `rect`, as the session does.
template <typename Fill>
void blit(VncQuartzTiledLayerRenderer& renderer, const VncPixelRect& rect, Fill fill) {
    vnc_rect_buffer_descriptor buffer;
    ASSERT_TRUE(renderer.allocateBuffer(buffer, kVncPixelOutputFormatRGB8888, rect.width,
                                        rect.height, nullptr));
    for (int64_t y = 0; y < rect.height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(buffer.data + y * buffer.bytes_per_row);
        for (int64_t x = 0; x < rect.width; ++x) row[x] = fill(x, y);
    }
    renderer.renderAndReleaseBuffer(buffer, rect);
}

// A pattern with every channel varying and a fourth byte that the screen must ignore.
inline uint32_t patternPixel(int64_t x, int64_t y, uint32_t seed = 0) {
    uint32_t h = static_cast<uint32_t>(x) * 0x9E3779B1u ^ static_cast<uint32_t>(y) * 0x85EBCA77u;
    h ^= seed * 0xC2B2AE3Du;
    h ^= h >> 15;
    return (h & 0x00FFFFFFu) | 0x5A000000u;
}

// Pixels whose colour differs (the fourth byte does not count).
inline int64_t differingPixels(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return -1;
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    int64_t differing = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const uint32_t*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const uint32_t*>(y.constScanLine(row));
        for (int column = 0; column < x.width(); ++column)
            if ((p[column] ^ q[column]) & 0x00FFFFFFu) ++differing;
    }
    return differing;
}

// The renderer's frame buffer as a QImage.
inline QImage framebufferImage(VncQuartzTiledLayerRenderer& renderer) {
    auto image = renderer.screenImage();
    if (!image) return {};
    return QImage(image->bits(), image->width(), image->height(), image->bytesPerLine(),
                  QImage::Format_RGB32)
        .copy();
}

// What the widget shows, in device pixels.
inline QImage grabbed(QWidget& widget) {
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Runs the Qt loop until the widget shows the frame buffer exactly; answers the number of
// differing pixels at the end.
inline int64_t waitUntilShowsFramebuffer(VncScreenViewQuartz& view, int timeoutMs = 5000) {
    QImage expected = framebufferImage(*view.renderer());
    (void)QTest::qWaitFor([&] { return differingPixels(grabbed(view), expected) == 0; }, timeoutMs);
    return differingPixels(grabbed(view), expected);
}

}  // namespace velmora::testing
