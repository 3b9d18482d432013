// A button that shows its alternate image while the mouse is over it.
#pragma once

#include <QIcon>
#include <QPushButton>

class BVMouseoverButton : public QPushButton {
    Q_OBJECT

  public:
    using QPushButton::QPushButton;
    QIcon alternateImage() const { return alternateImage_; }
    void setAlternateImage(const QIcon& image) { alternateImage_ = image; }

  protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    QIcon alternateImage_;
    QIcon oldImage_;
};
