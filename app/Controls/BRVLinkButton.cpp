#include "app/Controls/BRVLinkButton.h"

BRVLinkButton::BRVLinkButton(QWidget* parent) : BRVLinkButton(QString(), parent) {}

BRVLinkButton::BRVLinkButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
}
