/*
 * Styles a label as a link and turns a mouse press into opening its URL and sending its action.
 * Setters, hover events and enabled changes all lead to updateAttributedString(), which derives
 * font, colours and cursor afresh from the current state. The setters pass false, so a change made
 * under the mouse drops the underline until the mouse enters again.
 */
#include "app/Controls/BVLinkLabel.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMouseEvent>

#include "app/Controls/TVOActions.h"

BVLinkLabel::BVLinkLabel(QWidget* parent) : BVLinkLabel(QString(), parent) {}

BVLinkLabel::BVLinkLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setCursor(Qt::PointingHandCursor);
    setTextFormat(Qt::PlainText);
    updateAttributedString(false);
}

QColor BVLinkLabel::color() const {
    return color_.isValid() ? color_ : QApplication::palette(this).color(QPalette::Link);
}

void BVLinkLabel::setURL(const QUrl& url) {
    url_ = url;
    setToolTip(url.toString());
    updateAttributedString(false);
}

void BVLinkLabel::setUrlString(const QString& url) {
    setURL(QUrl(url));
}

// An invalid colour brings back the palette's link colour.
void BVLinkLabel::setColor(const QColor& color) {
    color_ = color;
    updateAttributedString(false);
}

void BVLinkLabel::setEnabled(bool enabled) {
    QLabel::setEnabled(enabled);
    updateAttributedString(false);
}

void BVLinkLabel::setStringValue(const QString& text) {
    setText(text);
    updateAttributedString(false);
}

void BVLinkLabel::updateAttributedString(bool hovered) {
    hovered_ = hovered && isEnabled();
    QFont linkFont = QApplication::font(this);
    linkFont.setPointSizeF(font().pointSizeF());
    linkFont.setUnderline(hovered_);
    setFont(linkFont);
    QPalette colours = palette();
    // The disabled colour is read from the application's palette, because this label's own
    // WindowText entries are overwritten just below.
    const QColor text =
        isEnabled() ? color()
                    : QApplication::palette(this).color(QPalette::Disabled, QPalette::WindowText);
    colours.setColor(QPalette::Active, QPalette::WindowText, text);
    colours.setColor(QPalette::Inactive, QPalette::WindowText, text);
    colours.setColor(QPalette::Disabled, QPalette::WindowText, text);
    setPalette(colours);
    setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void BVLinkLabel::enterEvent(QEnterEvent* event) {
    QLabel::enterEvent(event);
    if (isEnabled()) updateAttributedString(true);
}

void BVLinkLabel::leaveEvent(QEvent* event) {
    QLabel::leaveEvent(event);
    if (isEnabled()) updateAttributedString(false);
}

void BVLinkLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // Catches enabled changes that bypass setEnabled() above, such as a parent being disabled. The
    // font and palette changes made by the update arrive here too, and the type test keeps them
    // from starting another round.
    if (event->type() == QEvent::EnabledChange) updateAttributedString(false);
}

void BVLinkLabel::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (!isEnabled()) return;
    if (url_.isValid() && !url_.isEmpty()) QDesktopServices::openUrl(url_);
    if (action_.isEmpty()) return;
    // The first responder is tried only if the target is gone or does not respond.
    if (TVOSendAction(action_, target_, this)) return;
    TVOSendActionToFirstResponder(action_, this);
}
