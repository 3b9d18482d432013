#include "app/Session/TVOPlaceholderScreenshotController.h"

#include <cmath>
#include <string>

#include "app/Models/TVODefaultScreenshot.h"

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
    return TVODefaultScreenshot(osType, size);
}
