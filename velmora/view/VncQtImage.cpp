/*
 * Presents a library image as a QImage over the same pixel memory, with a counted reference that
 * lasts as long as Qt needs the pixels.
 */
#include "velmora/view/VncQtImage.h"

namespace velmora {

QImage::Format VncQtImageFormat(VncImage::Format format) {
    switch (format) {
        case VncImage::Format::RGB32:
            return QImage::Format_RGB32;
        case VncImage::Format::ARGB32:
            return QImage::Format_ARGB32;
        case VncImage::Format::ARGB32Premultiplied:
            return QImage::Format_ARGB32_Premultiplied;
    }
    // Reached only for a value outside the enumeration.
    return QImage::Format_Invalid;
}

QImage VncQtImageFromImage(const std::shared_ptr<const VncImage>& image) {
    if (!image) return {};
    // The QImage's clean-up drops this reference; the const bits keep Qt from writing.
    auto* keeper = new std::shared_ptr<const VncImage>(image);
    // Qt hands its clean-up function a bare pointer, so the shared pointer itself lives on the
    // heap until the last QImage copy goes.
    return QImage(
        image->bits(), static_cast<int>(image->width()), static_cast<int>(image->height()),
        static_cast<qsizetype>(image->bytesPerLine()), VncQtImageFormat(image->format()),
        [](void* info) { delete static_cast<std::shared_ptr<const VncImage>*>(info); }, keeper);
}

}  // namespace velmora
