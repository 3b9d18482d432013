// What may take a window's input events before the window does (the session's remote
// screen view takes key events in control mode).
#pragma once

class QEvent;

class TVOWindowEventDelegate {
  public:
    virtual ~TVOWindowEventDelegate() = default;
    // Called on the GUI thread for each key, mouse and wheel event of the window, before
    // any widget of it sees the event; true consumes the event.
    virtual bool shouldHandleEvent(QEvent* event) = 0;
};
