#include "app/Controls/TVOToolbarItem.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include "app/Controls/TVOActions.h"
#include "app/Controls/TVOSegmentedControl.h"

TVOToolbarItem::TVOToolbarItem(QObject* parent) : QWidgetAction(parent) {}

bool TVOToolbarItem::isControl(const QWidget* widget) {
    return qobject_cast<const QAbstractButton*>(widget) || qobject_cast<const QComboBox*>(widget) ||
           qobject_cast<const TVOSegmentedControl*>(widget) ||
           qobject_cast<const QAbstractSlider*>(widget) ||
           qobject_cast<const QAbstractSpinBox*>(widget) || qobject_cast<const QLineEdit*>(widget);
}

void TVOToolbarItem::setView(QWidget* view) {
    setDefaultWidget(view);
    if (auto* button = qobject_cast<QAbstractButton*>(view)) {
        // A button that only opens its menu acts through the menu's entries.
        connect(button, &QAbstractButton::clicked, this, &TVOToolbarItem::sendAction);
    } else if (auto* popUp = qobject_cast<QComboBox*>(view)) {
        connect(popUp, &QComboBox::activated, this, &TVOToolbarItem::sendAction);
    } else if (auto* segmented = qobject_cast<TVOSegmentedControl*>(view)) {
        connect(segmented, &TVOSegmentedControl::segmentClicked, this, &TVOToolbarItem::sendAction);
    }
}

void TVOToolbarItem::sendAction() {
    if (target_)
        TVOSendAction(action_, target_, defaultWidget());
    else
        TVOSendActionToFirstResponder(action_, defaultWidget());
}

QAbstractButton* TVOToolbarItem::button() const {
    return qobject_cast<QAbstractButton*>(defaultWidget());
}

void TVOToolbarItem::validate() {
    QWidget* control = defaultWidget();
    if (!isControl(control)) return;
    // No target (the first responder's business) or one that cannot act: leave the state.
    if (!TVORespondsToAction(target_, action_)) return;
    auto* validator = dynamic_cast<TVOToolbarItemValidation*>(target_.data());
    const bool enabled = validator ? validator->validateToolbarItem(this) : stateWithoutValidator();
    setEnabled(enabled);
    control->setEnabled(enabled);
}

QMenu* TVOPopUpToolbarItem::menu() const {
    if (auto* push = qobject_cast<QPushButton*>(defaultWidget())) return push->menu();
    if (auto* tool = qobject_cast<QToolButton*>(defaultWidget())) return tool->menu();
    return nullptr;
}

void TVOPopUpToolbarItem::setMenu(QMenu* menu) {
    if (auto* push = qobject_cast<QPushButton*>(defaultWidget())) {
        push->setMenu(menu);
    } else if (auto* tool = qobject_cast<QToolButton*>(defaultWidget())) {
        tool->setMenu(menu);
        tool->setPopupMode(QToolButton::InstantPopup);
    }
}
