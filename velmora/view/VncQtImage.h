// The library's images as QImages. VncImage's formats are Qt's own (RGB32, ARGB32,
// ARGB32_Premultiplied), so the QImage shares the pixels instead of copying them, and
// keeps the VncImage alive as long as it (or a copy of it) lives.
#pragma once

#include <QImage>
#include <memory>

#include "velmora/render/VncImage.h"

namespace velmora {

QImage::Format VncQtImageFormat(VncImage::Format format);

// A read-only QImage over `image`'s pixels; a null QImage for a null image.
QImage VncQtImageFromImage(const std::shared_ptr<const VncImage>& image);

}  // namespace velmora
