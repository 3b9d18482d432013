/*
 * Passes a click to the delegate before the base class handles it.
 */
#include "app/Settings/TVOWelcomeContainerView.h"

#include <QMouseEvent>

void TVOWelcomeContainerView::mousePressEvent(QMouseEvent* event) {
    if (delegate) delegate->moveForward(this);
    QWidget::mousePressEvent(event);
}
