// An image that acts on a click: a mouse-down sends its action to its target (the first
// responder when it has none) and goes no further.
#pragma once

#include <QByteArray>
#include <QLabel>
#include <QPointer>

class NSClickableImageView : public QLabel {
    Q_OBJECT

  public:
    using QLabel::QLabel;
    void setTarget(QObject* target) { target_ = target; }
    void setAction(const QByteArray& action) { action_ = action; }

  protected:
    void mousePressEvent(QMouseEvent* event) override;

  private:
    QPointer<QObject> target_;
    QByteArray action_;
};
