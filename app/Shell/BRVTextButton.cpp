/*
 * Turns a mouse-up into a queued call, so the handler has returned before the target acts.
 */
#include "app/Shell/BRVTextButton.h"

#include <QMouseEvent>

#include "app/Controls/TVOActions.h"

void BRVTextButton::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (!TVORespondsToAction(target_, action_)) return;
    // Button or target may be gone when the call runs.
    QPointer<BRVTextButton> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self && self->target_) TVOSendAction(self->action_, self->target_, self.data());
        },
        Qt::QueuedConnection);
}
