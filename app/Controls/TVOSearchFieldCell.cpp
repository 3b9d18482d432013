/*
 * Paints a rounded background and outline beneath a frameless line edit. The constructor makes the
 * line edit's own base transparent, so that the shape painted first in paintEvent() stays visible
 * under the text and icons. The geometry comes from two static functions that depend only on the
 * frame.
 */
#include "app/Controls/TVOSearchFieldCell.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <algorithm>

TVOSearchFieldCell::TVOSearchFieldCell(QWidget* parent) : QLineEdit(parent) {
    setFrame(false);
    setClearButtonEnabled(true);
    const QIcon search =
        QIcon::fromTheme("edit-find", style()->standardIcon(QStyle::SP_FileDialogContentsView));
    addAction(search, QLineEdit::LeadingPosition);
    // The rounded ends need room beside the text.
    setTextMargins(4, 0, 4, 0);
    // The base is painted here, rounded; the line edit draws only its text and icons.
    QPalette transparentBase = palette();
    transparentBase.setColor(QPalette::Base, Qt::transparent);
    setPalette(transparentBase);
}

QColor TVOSearchFieldCell::backgroundColor() const {
    if (backgroundColor_.isValid()) return backgroundColor_;
    // Asks the application's palette, as the constructor made this widget's own base colour
    // transparent.
    return QApplication::palette(this).color(QPalette::Base);
}

void TVOSearchFieldCell::setBackgroundColor(const QColor& color) {
    backgroundColor_ = color;
    update();
}

QRectF TVOSearchFieldCell::interiorRect(const QRectF& frame) {
    return frame.adjusted(1, 1, -1, -1);
}

double TVOSearchFieldCell::cornerRadius(const QRectF& frame) {
    const QRectF inner = interiorRect(frame);
    // A frame of 200 x 24 has an inset of 198 x 22 and so a radius of 11; a frame less than 2 high
    // would go negative and gives 0.
    return std::max(0.0, std::min(inner.width(), inner.height()) / 2);
}

void TVOSearchFieldCell::paintEvent(QPaintEvent* event) {
    {
        // The block ends this painter before QLineEdit::paintEvent() opens its own on the same
        // widget.
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF frame = rect();
        const QRectF inner = interiorRect(frame);
        const double radius = cornerRadius(frame);
        QPainterPath outline;
        outline.addRoundedRect(inner, radius, radius);
        painter.fillPath(outline, backgroundColor());
        // A hairline on the pixel grid, just inside the rounded rectangle.
        painter.setPen(QPen(QColor(Qt::lightGray), 1.0));
        painter.drawRoundedRect(inner.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
    }
    QLineEdit::paintEvent(event);
}
