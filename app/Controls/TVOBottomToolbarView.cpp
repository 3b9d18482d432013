/*
 * Fills the widget with a vertical gradient, lighter at the top, and draws the hairline over it.
 */
#include "app/Controls/TVOBottomToolbarView.h"

#include <QLinearGradient>
#include <QPainter>

TVOBottomToolbarView::TVOBottomToolbarView(QWidget* parent) : QWidget(parent) {}

void TVOBottomToolbarView::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    QPainter painter(this);
    const QRectF bounds = rect();
    QLinearGradient gradient(bounds.topLeft(), bounds.bottomLeft());
    gradient.setColorAt(0, QColor::fromRgbF(0.918f, 0.918f, 0.918f));
    gradient.setColorAt(1, QColor::fromRgbF(0.788f, 0.788f, 0.788f));
    painter.fillRect(bounds, gradient);
    // The hairline on the top edge, one point wide.
    painter.setPen(QPen(QColor(180, 180, 180), 1.0));
    // At y = 0.5 a pen one wide covers exactly 0 to 1, the top row, instead of straddling the
    // edge.
    painter.drawLine(QPointF(0, 0.5), QPointF(bounds.width(), 0.5));
}
