/*
 * Looks up methods by name in Qt's meta-object and calls them directly, before the send returns.
 * One lookup serves both the check and the send, and the first-responder search repeats the send
 * on one candidate after another until a call succeeds.
 */
#include "app/Controls/TVOActions.h"

#include <QApplication>
#include <QMetaMethod>
#include <QWidget>

namespace {

int actionMethodIndex(const QObject* target, const QByteArray& action) {
    if (!target || action.isEmpty()) return -1;
    const QMetaObject* meta = target->metaObject();
    // Runs from the highest index down, so methods of the most derived class are found before
    // those of its bases.
    for (int i = meta->methodCount() - 1; i >= 0; --i) {
        const QMetaMethod method = meta->method(i);
        if (method.name() != action) continue;
        if (method.methodType() != QMetaMethod::Slot && method.methodType() != QMetaMethod::Method)
            continue;
        if (method.parameterCount() == 0) return i;
        if (method.parameterCount() == 1 && method.parameterTypes().front().endsWith('*')) return i;
    }
    return -1;
}

}  // namespace

bool TVORespondsToAction(const QObject* target, const QByteArray& action) {
    return actionMethodIndex(target, action) >= 0;
}

bool TVOSendAction(const QByteArray& action, QObject* target, QObject* sender) {
    const int index = actionMethodIndex(target, action);
    if (index < 0) return false;
    const QMetaMethod method = target->metaObject()->method(index);
    if (method.parameterCount() == 0) return method.invoke(target, Qt::DirectConnection);
    // Any pointer parameter gets the sender; the action's own type is the caller's promise.
    const QByteArray type = method.parameterTypes().front();
    // The argument carries the method's own type name, so the call's type check passes whatever
    // class the sender has.
    return method.invoke(target, Qt::DirectConnection, QGenericArgument(type.constData(), &sender));
}

bool TVOSendActionToFirstResponder(const QByteArray& action, QObject* sender) {
    QWidget* window = QApplication::activeWindow();
    for (QWidget* w = window ? window->focusWidget() : nullptr; w; w = w->parentWidget())
        if (TVOSendAction(action, w, sender)) return true;
    // Needed when the window has no focus widget, since the loop above then tries nothing.
    if (window && TVOSendAction(action, window, sender)) return true;
    return TVOSendAction(action, qApp, sender);
}
