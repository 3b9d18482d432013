// The main window class of the session windows: it offers its input events to an event
// delegate first, and closes on an Escape that nobody took.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QSizeF>

#include "app/Shell/TVOWindowEventDelegate.h"

class TVOWindow : public QMainWindow {
    Q_OBJECT

  public:
    explicit TVOWindow(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
    ~TVOWindow() override;

    // Not owned. The delegate must outlive the window or be cleared (set to nullptr) before
    // it goes; a QObject delegate is cleared for us when it is destroyed.
    void setEventDelegate(TVOWindowEventDelegate* delegate);
    TVOWindowEventDelegate* eventDelegate() const;

    // The frame's size minus the central widget's (title bar, menu bar, tool bars and status
    // bar), in single precision: what a content size needs added to become a window size.
    QSizeF nonContentSize() const;

  protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // Filters the native window's events, which arrive before any widget's.
    void watchNativeWindow();
    bool offerToDelegate(QEvent* event);

    TVOWindowEventDelegate* delegate_ = nullptr;
    QPointer<QObject> delegateObject_;  // set when the delegate is a QObject
    bool delegateIsObject_ = false;
};
