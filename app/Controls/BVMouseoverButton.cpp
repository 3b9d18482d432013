/*
 * Saves the current icon on entry, shows the alternate, and restores it on leaving.
 */
#include "app/Controls/BVMouseoverButton.h"

void BVMouseoverButton::enterEvent(QEnterEvent* event) {
    QPushButton::enterEvent(event);
    oldImage_ = icon();
    setIcon(alternateImage_);
}

void BVMouseoverButton::leaveEvent(QEvent* event) {
    QPushButton::leaveEvent(event);
    setIcon(oldImage_);
}
