#include "app/Session/TVOPlaceholderScreenshotView.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QProgressBar>
#include <algorithm>
#include <climits>
#include <cmath>

#include "app/Controls/BRVSpinningProgressIndicator.h"
#include "ui_TVOPlaceholderScreenshotView.h"

namespace {

constexpr int kProgressBottomMargin = 24;

// QProgressBar counts in ints.
int progressUnits(double value) {
    if (!std::isfinite(value)) return 0;
    return static_cast<int>(std::clamp(std::round(value), double(INT_MIN), double(INT_MAX)));
}

}  // namespace

TVOPlaceholderScreenshotView::TVOPlaceholderScreenshotView(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::TVOPlaceholderScreenshotView>()) {
    ui_->setupUi(this);
    spinner_ = new BRVSpinningProgressIndicator(this);
    spinner_->setObjectName(QStringLiteral("progressIndicatorLayer"));
    spinner_->resize(static_cast<int>(TVOPlaceholderScreenshotController::kSpinnerSide),
                     static_cast<int>(TVOPlaceholderScreenshotController::kSpinnerSide));
    spinner_->setColor(Qt::black);
    spinner_->setAttribute(Qt::WA_TransparentForMouseEvents);
    spinner_->raise();  // above the screenshot and the progress indicator
    spinner_->hide();
    ui_->statusText->hide();
    ui_->screenshotView->hide();
    layoutSubviews();
}

TVOPlaceholderScreenshotView::~TVOPlaceholderScreenshotView() = default;

QLabel* TVOPlaceholderScreenshotView::screenshotView() const {
    return ui_->screenshotView;
}
QProgressBar* TVOPlaceholderScreenshotView::progressIndicator() const {
    return ui_->progressIndicator;
}
QLabel* TVOPlaceholderScreenshotView::statusText() const {
    return ui_->statusText;
}

bool TVOPlaceholderScreenshotView::isInFullScreenMode() const {
    return window()->windowState().testFlag(Qt::WindowFullScreen);
}

void TVOPlaceholderScreenshotView::setScreenshot(const QImage& screenshot, uint32_t osType) {
    screenshot_ = screenshot.copy();
    controller_.setScreenshot(!screenshot_.isNull(), osType, isInFullScreenMode());
    updateScreenshotPixmap();
    applyState();
    update();
}

void TVOPlaceholderScreenshotView::setProgressValue(double value, double max) {
    controller_.setProgressValue(value, max, isInFullScreenMode());
    applyState();
}

void TVOPlaceholderScreenshotView::setStatus(const QString& status) {
    ui_->statusText->setText(status);
}

void TVOPlaceholderScreenshotView::setAlphaValue(double alpha) {
    alpha = std::clamp(alpha, 0.0, 1.0);
    if (alpha >= 1.0) {
        setGraphicsEffect(nullptr);  // deletes it: no offscreen copy at full opacity
        opacity_ = nullptr;
    } else {
        if (!opacity_) {
            opacity_ = new QGraphicsOpacityEffect(this);
            setGraphicsEffect(opacity_);
        }
        opacity_->setOpacity(alpha);
    }
    controller_.setAlphaValue(alpha);
    // A faded-out placeholder must not take the clicks meant for the screen under it.
    setAttribute(Qt::WA_TransparentForMouseEvents, alpha == 0.0);
    applyState();
}

void TVOPlaceholderScreenshotView::applyState() {
    const TVOPlaceholderScreenshotController::Progress& progress = controller_.progress();
    QProgressBar* bar = ui_->progressIndicator;
    if (progress.indeterminate && progress.animating) {
        bar->setRange(0, 0);  // the busy bar animates
    } else if (progress.indeterminate) {
        bar->setRange(0, 1);  // stopped: an empty bar
        bar->setValue(0);
    } else {
        bar->setRange(progressUnits(progress.minimum), progressUnits(progress.maximum));
        bar->setValue(progressUnits(progress.value));
    }
    bar->setHidden(progress.hidden);

    ui_->screenshotView->setHidden(controller_.screenshotHidden());
    ui_->statusText->setHidden(controller_.statusTextHidden());
    spinner_->setHidden(controller_.spinnerHidden());
    if (controller_.spinnerAnimating())
        spinner_->startAnimation();
    else
        spinner_->stopAnimation();
}

void TVOPlaceholderScreenshotView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutSubviews();
    updateScreenshotPixmap();
}

void TVOPlaceholderScreenshotView::layoutSubviews() {
    const QSizeF viewSize(size());
    ui_->screenshotView->setGeometry(rect());
    spinner_->move(TVOPlaceholderScreenshotController::spinnerPosition(viewSize).toPoint());
    const int statusTop =
        static_cast<int>(std::lround(TVOPlaceholderScreenshotController::statusTextTop(viewSize)));
    ui_->statusText->setGeometry(0, statusTop, width(), std::max(0, height() - statusTop));
    QProgressBar* bar = ui_->progressIndicator;
    const QSize barSize(std::min(bar->minimumWidth(), width()), bar->sizeHint().height());
    bar->setGeometry((width() - barSize.width()) / 2,
                     height() - barSize.height() - kProgressBottomMargin, barSize.width(),
                     barSize.height());
}

void TVOPlaceholderScreenshotView::updateScreenshotPixmap() {
    if (screenshot_.isNull()) {
        ui_->screenshotView->clear();
        return;
    }
    // Scaled in device pixels to stay sharp; unscaled, one image pixel is one point.
    QImage shown = screenshot_;
    if (controller_.screenshotScales() && !size().isEmpty()) {
        const qreal ratio = devicePixelRatioF();
        shown = screenshot_.scaled(size() * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        shown.setDevicePixelRatio(ratio);
    }
    ui_->screenshotView->setPixmap(QPixmap::fromImage(shown));
}

const QImage& TVOPlaceholderScreenshotView::defaultPicture() {
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    if (defaultPicture_.size() != pixels || defaultPictureType_ != controller_.osType() ||
        defaultPicture_.devicePixelRatio() != ratio) {
        defaultPicture_ = TVOPlaceholderScreenshotController::defaultScreenshotForOSType(
            controller_.osType(), pixels);
        defaultPicture_.setDevicePixelRatio(ratio);
        defaultPictureType_ = controller_.osType();
    }
    return defaultPicture_;
}

void TVOPlaceholderScreenshotView::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    if (!ui_->screenshotView->isHidden()) return;
    QPainter painter(this);
    painter.fillRect(event->rect(), palette().color(QPalette::Mid));
    // Made at the view's size, whatever part of it needs drawing now.
    const QImage& picture = defaultPicture();
    if (picture.isNull()) return;
    const QRectF target = TVOPlaceholderScreenshotController::fittedRect(
        picture.deviceIndependentSize(), QRectF(rect()));
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, picture);
}
