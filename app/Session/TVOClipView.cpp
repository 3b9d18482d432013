/*
 * Keeps one scroll origin for the document and moves the document widget to its negative. A change
 * in the size or place of the area, or in the size of the document, leads to centerDocument(),
 * which passes its result through scrollToPoint(), so centring and panning obey the same limit.
 * Painting fills the surround and draws the halo around wherever the document then sits.
 */
#include "app/Session/TVOClipView.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "app/Session/TVOClipViewGeometry.h"

TVOClipView::TVOClipView(QWidget* parent) : QWidget(parent) {
    // Qt then skips erasing the background, so paintEvent() must fill the whole exposed area
    // itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TVOClipView::setDocumentView(QWidget* document) {
    if (document_) document_->removeEventFilter(this);
    document_ = document;
    if (!document_) return;
    document_->setParent(this);
    document_->installEventFilter(this);
    placeDocument();
    // setParent() hides a widget, so it has to be shown again.
    document_->show();
    centerDocument();
}

void TVOClipView::setBackgroundColor(const QColor& color) {
    background_ = color;
    update();
}

void TVOClipView::setFrame(const QRect& frame) {
    setGeometry(frame);
    // The delegate may resize the document here, so centring comes last and uses its new size.
    if (delegate_) delegate_->clipViewFrameChanged(*this);
    centerDocument();
}

QRectF TVOClipView::documentFrame() const {
    if (!document_) return {};
    return QRectF(QPointF(0, 0), QSizeF(document_->size()));
}

void TVOClipView::scrollToPoint(const QPointF& point) {
    origin_ = TVOClipViewGeometry::constrainScrollPoint(documentFrame(), bounds(), point);
    placeDocument();
}

void TVOClipView::centerDocument() {
    if (!document_) return;
    if (auto origin = TVOClipViewGeometry::centeredOrigin(documentFrame(), bounds()))
        scrollToPoint(*origin);
}

bool TVOClipView::copiesOnScroll() const {
    return TVOClipViewGeometry::copiesOnScroll(documentFrame(), bounds());
}

void TVOClipView::placeDocument() {
    if (!document_) return;
    // An origin of -100 puts the widget at 100.
    const QPoint position(static_cast<int>(std::lround(-origin_.x())),
                          static_cast<int>(std::lround(-origin_.y())));
    if (document_->pos() != position) document_->move(position);
    update();
}

void TVOClipView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    centerDocument();
}

void TVOClipView::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    centerDocument();
}

bool TVOClipView::eventFilter(QObject* watched, QEvent* event) {
    // The document's own frame changed.
    if (watched == document_ && event->type() == QEvent::Resize) centerDocument();
    return QWidget::eventFilter(watched, event);
}

void TVOClipView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.fillRect(event->rect(), background_);
    if (!document_) return;
    // A soft halo: the document's frame grown in steps, each a little fainter, blending
    // to nothing at the blur radius.
    const QRectF frame = QRectF(document_->geometry());
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    constexpr int kSteps = 10;
    // The largest rectangle comes first and the later ones overlap it, so darkness builds up
    // towards the document: step 10 reaches 30 out with alpha about 0.002, step 1 reaches 3 with
    // about 0.21.
    for (int step = kSteps; step >= 1; --step) {
        const double grow = kShadowBlurRadius * step / kSteps;
        const double fade = 1.0 - static_cast<double>(step) / (kSteps + 1);
        painter.setBrush(QColor::fromRgbF(0, 0, 0, kShadowAlpha * fade * fade / 3.0));
        painter.drawRoundedRect(frame.adjusted(-grow, -grow, grow, grow), grow, grow);
    }
    painter.setBrush(Qt::black);
    painter.drawRect(frame);
}
