// Target and action, as the controls' interface files wire them: an action is the name of
// an invokable method (a slot or Q_INVOKABLE) that takes the sender, or nothing.
#pragma once

#include <QByteArray>

class QObject;

// Whether `target` has an invokable method named `action` with no argument or one pointer.
bool TVORespondsToAction(const QObject* target, const QByteArray& action);
// Calls `action` on `target` with `sender` when it responds; false when it does not.
bool TVOSendAction(const QByteArray& action, QObject* target, QObject* sender);
// Calls `action` on the first that responds of: the active window's focus widget and its
// parents, the active window, the application. False when none does.
bool TVOSendActionToFirstResponder(const QByteArray& action, QObject* sender);
