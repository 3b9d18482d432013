// A page of the welcome guide: a click anywhere on it moves the guide on.
#pragma once

#include <QWidget>

class TVOWelcomeContainerViewDelegate {
  public:
    virtual ~TVOWelcomeContainerViewDelegate() = default;
    virtual void moveForward(QObject* sender) = 0;
};

class TVOWelcomeContainerView : public QWidget {
    Q_OBJECT

  public:
    explicit TVOWelcomeContainerView(QWidget* parent = nullptr) : QWidget(parent) {}
    // Not owned; the owner clears it before it goes.
    TVOWelcomeContainerViewDelegate* delegate = nullptr;

  protected:
    void mousePressEvent(QMouseEvent* event) override;
};
