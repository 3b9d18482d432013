// The picture shown for a screen without a screenshot: a blue gradient with the server
// kind's image ("default-osx", "default-linux", "default-windows") in the centred square of
// 0.6 of the height; other kinds get the gradient alone. Null when `size` is empty.
#pragma once

#include <QImage>
#include <QSize>
#include <cstdint>

QImage TVODefaultScreenshot(int64_t serverType, const QSize& size);
