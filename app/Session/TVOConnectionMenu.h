// The session windows' main menu. While it traps key equivalents (a session window is key),
// every key press goes to the key window's controller through keyDown() instead of firing
// a menu item: the remote computer gets Ctrl+Q, not the local menu. Key releases and
// modifier keys alone are never trapped, nor keys meant for an open menu or another window
// (a sheet over the session, say).
//
// Main thread only.
#pragma once

#include <QMenuBar>
#include <functional>

class QKeyEvent;

// A window controller that takes trapped key presses.
class TVOKeyDownResponder {
  public:
    virtual ~TVOKeyDownResponder() = default;
    virtual void keyDown(QKeyEvent* event) = 0;
};

class TVOConnectionMenu : public QMenuBar {
  public:
    explicit TVOConnectionMenu(QWidget* parent = nullptr);
    ~TVOConnectionMenu() override;

    void setTrapPerformKeyEquivalentEvents(bool trap);
    bool trapPerformKeyEquivalentEvents() const { return trap_; }

    // A key press while trapping goes to the controller of `keyWindow` (the window the key
    // was typed in; the active window when null) and answers true; anything else answers
    // false and the menu handles it as usual.
    bool performKeyEquivalent(QKeyEvent* event, QWidget* keyWindow = nullptr);

    // How a window's controller is found; by default the window itself, when it is a
    // TVOKeyDownResponder.
    void setKeyWindowControllerLookup(std::function<TVOKeyDownResponder*(QWidget*)> lookup);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    TVOKeyDownResponder* trappingResponder(const QKeyEvent& event, QWidget* keyWindow) const;

    bool trap_ = false;
    std::function<TVOKeyDownResponder*(QWidget*)> keyWindowController_;
};
