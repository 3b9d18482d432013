// The state of the connecting placeholder, without widgets: which of its parts show, how
// its progress reads, where its spinner sits, and the default picture it draws when there
// is no screenshot. TVOPlaceholderScreenshotView applies it to its widgets.
//
// Each operation is told whether the window is in full screen at that moment: in full
// screen the placeholder shows a large spinner and a status text instead of the small
// progress indicator, and the screenshot at its own size.
#pragma once

#include <QImage>
#include <QRectF>
#include <QSizeF>
#include <cstdint>

class TVOPlaceholderScreenshotController {
  public:
    // The large spinner's side, in points.
    static constexpr double kSpinnerSide = 240.0;
    // Between the spinner's bottom and the status text's top.
    static constexpr double kStatusTextGap = 30.0;

    struct Progress {
        bool indeterminate = true;
        double minimum = 0.0;
        double maximum = 0.0;
        double value = 0.0;
        bool animating = false;
        bool hidden = false;
    };

    // A new connection attempt: the screenshot (or none) and the screen's "serverType".
    void setScreenshot(bool hasScreenshot, uint32_t osType, bool inFullScreen);
    // (-1, -1), or either of them -1, makes the progress indeterminate.
    void setProgressValue(double value, double max, bool inFullScreen);
    // Exactly 0 stops every animation and hides the spinner and the status text.
    void setAlphaValue(double alpha);

    uint32_t osType() const { return osType_; }
    bool screenshotHidden() const { return !hasScreenshot_; }
    // Outside full screen the screenshot is scaled proportionally to fit, in full screen it
    // keeps its size.
    bool screenshotScales() const { return screenshotScales_; }
    const Progress& progress() const { return progress_; }
    bool spinnerHidden() const { return spinnerHidden_; }
    bool spinnerAnimating() const { return spinnerAnimating_; }
    bool statusTextHidden() const { return statusTextHidden_; }
    double alphaValue() const { return alpha_; }

    // Layout: the spinner's top-left corner centres it in the view; the status text's top
    // lies kStatusTextGap under the spinner.
    static QPointF spinnerPosition(const QSizeF& viewSize);
    static double statusTextTop(const QSizeF& viewSize);

    // The largest rectangle of the picture's aspect ratio that fits `bounds`, centred and
    // integral. Empty pictures and bounds give an empty rectangle.
    static QRectF fittedRect(const QSizeF& pictureSize, const QRectF& bounds);

    // A blue gradient of `size` with the operating system's image ("default-osx" for 1,
    // "default-linux" for 3, "default-windows" for 4) in a centred square of 0.6 of the
    // height; other types get the gradient alone. An empty size gives a null image.
    static QImage defaultScreenshotForOSType(uint32_t osType, const QSize& size);

  private:
    void showFullScreenParts(bool inFullScreen);

    bool hasScreenshot_ = false;
    bool screenshotScales_ = true;
    uint32_t osType_ = 0;
    Progress progress_;
    bool spinnerHidden_ = true;
    bool spinnerAnimating_ = false;
    bool statusTextHidden_ = true;
    double alpha_ = 1.0;
};
