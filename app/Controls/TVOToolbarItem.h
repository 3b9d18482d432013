// Toolbar items whose view is a control (a button, a pop-up button, a segmented control).
// The control's target and action are set on the item: activating the control sends the
// action to the target, and validate() enables item and control as the target's
// validateToolbarItem() says.
#pragma once

#include <QByteArray>
#include <QPointer>
#include <QWidgetAction>

class QAbstractButton;
class QMenu;

// What a target implements to decide whether a toolbar item is enabled.
class TVOToolbarItemValidation {
  public:
    virtual ~TVOToolbarItemValidation() = default;
    virtual bool validateToolbarItem(QAction* item) = 0;
};

class TVOToolbarItem : public QWidgetAction {
    Q_OBJECT

  public:
    explicit TVOToolbarItem(QObject* parent = nullptr);

    // The item's view; the item takes ownership. Buttons send their action when clicked,
    // pop-up buttons when a menu entry is chosen, segmented controls on a segment click.
    void setView(QWidget* view);
    QWidget* view() const { return defaultWidget(); }
    // Not owned; a destroyed target reads as none.
    void setTarget(QObject* target) { target_ = target; }
    QObject* target() const { return target_; }
    void setAction(const QByteArray& action) { action_ = action; }
    QByteArray action() const { return action_; }

    // Enables or disables item and control (see the .cpp); what the toolbar calls when it
    // revalidates its items.
    void validate();
    // The view when it is a button, else nullptr.
    QAbstractButton* button() const;

    // Whether `widget` is a control: something a user operates (buttons, pop-ups, segmented
    // controls, sliders, fields).
    static bool isControl(const QWidget* widget);

  protected:
    // The state when the target has no validateToolbarItem().
    virtual bool stateWithoutValidator() const { return true; }

  private:
    void sendAction();

    QPointer<QObject> target_;
    QByteArray action_;
};

class TVOPopUpToolbarItem : public TVOToolbarItem {
    Q_OBJECT

  public:
    using TVOToolbarItem::TVOToolbarItem;
    // The menu of the view when it is a button with a menu; else nullptr / nothing.
    QMenu* menu() const;
    void setMenu(QMenu* menu);

  protected:
    bool stateWithoutValidator() const override { return false; }
};

class TVOSegmentedToolbarItem : public TVOToolbarItem {
    Q_OBJECT

  public:
    using TVOToolbarItem::TVOToolbarItem;
};
