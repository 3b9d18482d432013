#include "app/Session/TVOPlaceholderScreenshotController.h"

#include <QLinearGradient>
#include <QPainter>
#include <cmath>
#include <map>
#include <string>

#include "app/Models/TVOScreenTypes.h"
#include "logging/TLLog.h"
#include "platform/files/StandardPaths.h"

namespace {

const char* imageNameForOSType(uint32_t osType) {
    switch (osType) {
        case kTVOServerTypeMacintosh:
            return "default-osx";
        case kTVOServerTypeLinux:
            return "default-linux";
        case kTVOServerTypeWindows:
            return "default-windows";
        default:
            return nullptr;
    }
}

// The bundled artwork, read once (main thread only).
const QImage& namedImage(const char* name) {
    static std::map<std::string, QImage> images;
    auto it = images.find(name);
    if (it == images.end()) {
        const std::string path = platform::resourceDirectory() + "/" + name + ".png";
        QImage image(QString::fromStdString(path));
        if (image.isNull()) TLLog("Cannot load the image %@", path.c_str());
        it = images.emplace(name, std::move(image)).first;
    }
    return it->second;
}

}  // namespace

void TVOPlaceholderScreenshotController::setScreenshot(bool hasScreenshot, uint32_t osType,
                                                       bool inFullScreen) {
    hasScreenshot_ = hasScreenshot;
    screenshotScales_ = !inFullScreen;
    osType_ = osType;
    progress_.indeterminate = true;
    progress_.hidden = inFullScreen;
    progress_.animating = true;
    showFullScreenParts(inFullScreen);
}

void TVOPlaceholderScreenshotController::setProgressValue(double value, double max,
                                                          bool inFullScreen) {
    if (value != -1 && max != -1) {
        if (progress_.indeterminate) {
            progress_.indeterminate = false;
            progress_.minimum = 1.0;
            progress_.maximum = max;
        }
        progress_.value = value;
    } else {
        progress_.indeterminate = true;
        progress_.animating = true;
    }
    showFullScreenParts(inFullScreen);
}

void TVOPlaceholderScreenshotController::setAlphaValue(double alpha) {
    alpha_ = alpha;
    if (alpha != 0.0) return;
    progress_.animating = false;
    spinnerAnimating_ = false;
    spinnerHidden_ = true;
    statusTextHidden_ = true;
}

void TVOPlaceholderScreenshotController::showFullScreenParts(bool inFullScreen) {
    spinnerHidden_ = !inFullScreen;
    statusTextHidden_ = !inFullScreen;
    // A hidden spinner has nothing to show: its timer need not run.
    spinnerAnimating_ = !spinnerHidden_;
}

QPointF TVOPlaceholderScreenshotController::spinnerPosition(const QSizeF& viewSize) {
    return {(viewSize.width() - kSpinnerSide) * 0.5, (viewSize.height() - kSpinnerSide) * 0.5};
}

double TVOPlaceholderScreenshotController::statusTextTop(const QSizeF& viewSize) {
    return spinnerPosition(viewSize).y() + kSpinnerSide + kStatusTextGap;
}

QRectF TVOPlaceholderScreenshotController::fittedRect(const QSizeF& pictureSize,
                                                      const QRectF& bounds) {
    if (pictureSize.isEmpty() || bounds.isEmpty()) return {};
    const float pictureRatio = static_cast<float>(pictureSize.width() / pictureSize.height());
    const float boundsRatio = static_cast<float>(bounds.width() / bounds.height());
    QRectF fitted;
    if (pictureRatio > boundsRatio) {
        const double height = bounds.width() * pictureSize.height() / pictureSize.width();
        fitted = QRectF(bounds.x(), bounds.y() + (bounds.height() - height) * 0.5, bounds.width(),
                        height);
    } else {
        const double width = bounds.height() * pictureSize.width() / pictureSize.height();
        fitted =
            QRectF(bounds.x() + (bounds.width() - width) * 0.5, bounds.y(), width, bounds.height());
    }
    // Integral: the smallest whole-pixel rectangle that holds it.
    const double left = std::floor(fitted.left());
    const double top = std::floor(fitted.top());
    return QRectF(left, top, std::ceil(fitted.right()) - left, std::ceil(fitted.bottom()) - top);
}

QImage TVOPlaceholderScreenshotController::defaultScreenshotForOSType(uint32_t osType,
                                                                      const QSize& size) {
    if (size.isEmpty()) return {};
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // -90 degrees: from the top edge down to the bottom edge.
    QLinearGradient gradient(0, 0, 0, size.height());
    gradient.setColorAt(0, QColor::fromRgbF(0.302f, 0.757f, 1.0f, 1.0f));
    gradient.setColorAt(1, QColor::fromRgbF(0.255f, 0.682f, 0.988f, 1.0f));
    painter.fillRect(QRectF(QPointF(0, 0), QSizeF(size)), gradient);
    if (const char* name = imageNameForOSType(osType)) {
        const QImage& artwork = namedImage(name);
        if (!artwork.isNull()) {
            const double side = 0.6 * size.height();
            const QRectF square((size.width() - side) * 0.5, (size.height() - side) * 0.5, side,
                                side);
            QRectF target(QPointF(0, 0),
                          QSizeF(artwork.size()).scaled(square.size(), Qt::KeepAspectRatio));
            target.moveCenter(square.center());
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(target, artwork);
        }
    }
    return image;
}
