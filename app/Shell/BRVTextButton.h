// A text label that acts like a button: a mouse-up sends its action to its target, queued
// on the GUI thread, and does nothing else.
#pragma once

#include <QByteArray>
#include <QLabel>
#include <QPointer>

class BRVTextButton : public QLabel {
    Q_OBJECT

  public:
    using QLabel::QLabel;
    void setTarget(QObject* target) { target_ = target; }
    void setAction(const QByteArray& action) { action_ = action; }

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    QPointer<QObject> target_;
    QByteArray action_;
};
