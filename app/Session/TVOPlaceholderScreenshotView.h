// Covers a session window while its session connects: the screen's last screenshot, or a
// drawn picture of the remote operating system, with a progress indicator; in full screen
// a large spinner and a status line instead. The session window fades it out (the
// alphaValue property animates) once the first full screen has arrived.
//
// The rules live in TVOPlaceholderScreenshotController; this class applies them.
// Main thread only.
#pragma once

#include <QImage>
#include <QWidget>
#include <cstdint>
#include <memory>

#include "app/Session/TVOPlaceholderScreenshotController.h"

class QGraphicsOpacityEffect;
class QLabel;
class QProgressBar;
class BRVSpinningProgressIndicator;

namespace Ui {
class TVOPlaceholderScreenshotView;
}

class TVOPlaceholderScreenshotView : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double alphaValue READ alphaValue WRITE setAlphaValue)

  public:
    explicit TVOPlaceholderScreenshotView(QWidget* parent = nullptr);
    ~TVOPlaceholderScreenshotView() override;

    // Outlets.
    QLabel* screenshotView() const;
    QProgressBar* progressIndicator() const;
    QLabel* statusText() const;
    BRVSpinningProgressIndicator* spinningProgressIndicator() const { return spinner_; }

    bool isInFullScreenMode() const;

    // A new connection attempt: a null image shows the default picture for `osType`.
    void setScreenshot(const QImage& screenshot, uint32_t osType);
    // Either value -1 makes the progress indeterminate.
    void setProgressValue(double value, double max);
    // Shown as it is, never read as markup.
    void setStatus(const QString& status);
    void setAlphaValue(double alpha);
    double alphaValue() const { return controller_.alphaValue(); }

    const TVOPlaceholderScreenshotController& controller() const { return controller_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void applyState();
    void layoutSubviews();
    void updateScreenshotPixmap();
    const QImage& defaultPicture();

    std::unique_ptr<Ui::TVOPlaceholderScreenshotView> ui_;
    TVOPlaceholderScreenshotController controller_;
    BRVSpinningProgressIndicator* spinner_ = nullptr;
    QGraphicsOpacityEffect* opacity_ = nullptr;
    QImage screenshot_;
    QImage defaultPicture_;  // for defaultPictureType_ at the view's size
    uint32_t defaultPictureType_ = 0;
};
