// Image helpers of the windows: proportional scaling into a fixed size, and tinting.
#pragma once

#include <QColor>
#include <QImage>
#include <QSize>
#include <optional>

// A new image of exactly `size` with `image` drawn into it, scaled to fit and centred
// (transparent around it); a null image when `image` is null or `size` is empty.
QImage imageByScalingProportionallyToSize(const QImage& image, const QSize& size);
// A copy of `image` filled with `color` where it is opaque, so the colour takes its shape;
// without a colour, an untinted copy.
QImage imageTintedWithColor(const QImage& image, const std::optional<QColor>& color);
