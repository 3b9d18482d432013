/*
 * Sends an action on a press; a living target that does not respond gets no fallback.
 */
#include "app/Controls/NSClickableImageView.h"

#include <QMouseEvent>

#include "app/Controls/TVOActions.h"

void NSClickableImageView::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (action_.isEmpty()) return;
    if (target_)
        TVOSendAction(action_, target_, this);
    else
        TVOSendActionToFirstResponder(action_, this);
}
