#include "app/Controls/BRVPageControl.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

#include "app/Controls/TVOActions.h"

namespace {

constexpr double kDotDiameter = 7.0;
constexpr int kColumnWidth = 16;

}  // namespace

BRVPageControl::BRVPageControl(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void BRVPageControl::setNumberOfPages(int pages) {
    pages_ = std::max(pages, 0);
    selected_ = std::clamp(selected_, 0, std::max(pages_ - 1, 0));
    updateGeometry();
    update();
}

void BRVPageControl::setSelectedIndex(int index) {
    if (index < 0 || index >= pages_ || index == selected_) return;
    selected_ = index;
    update();
    emit selectedIndexChanged(index);
}

int BRVPageControl::cellIndexForPoint(const QPointF& point) const {
    if (pages_ <= 0) return kNotFound;
    const double column = static_cast<double>(width()) / pages_;
    for (int i = 0; i < pages_; ++i)
        if (point.x() >= i * column && point.x() <= (i + 1) * column) return i;
    return kNotFound;
}

void BRVPageControl::mousePressEvent(QMouseEvent* event) {
    event->accept();
    const int clicked = cellIndexForPoint(event->position());
    if (clicked == kNotFound) return;
    if (clicked < selected_)
        setSelectedIndex(selected_ - 1);
    else if (clicked > selected_)
        setSelectedIndex(selected_ + 1);
}

void BRVPageControl::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (!TVORespondsToAction(target_, action_)) return;
    QPointer<BRVPageControl> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self && self->target_) TVOSendAction(self->action_, self->target_, self.data());
        },
        Qt::QueuedConnection);
}

QSize BRVPageControl::sizeHint() const {
    return {std::max(pages_, 1) * kColumnWidth, kColumnWidth};
}

void BRVPageControl::paintEvent(QPaintEvent*) {
    if (pages_ <= 0) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const double column = static_cast<double>(width()) / pages_;
    const QColor on = palette().color(QPalette::WindowText);
    QColor off = on;
    off.setAlphaF(0.3f);
    for (int i = 0; i < pages_; ++i) {
        const QPointF centre((i + 0.5) * column, height() / 2.0);
        painter.setBrush(i == selected_ ? on : off);
        painter.drawEllipse(centre, kDotDiameter / 2, kDotDiameter / 2);
    }
}
