// The session window's remote screen view: a container that holds a TVOClipView, which
// holds the library's VncScreenViewQuartz (the remote screen). It lays the screen out at
// full size or fitted, pans a full-size screen by the pointer's place, and turns local
// mouse, wheel and key events into remote input while in control mode.
//
// Events of the screen widget come through the view's own event filter; a window that
// offers key events to a delegate first can call shouldHandleEvent() instead. Activation
// changes of the window decide when input is taken and when the hot keys are registered.
//
// GUI thread only. Hand screenView()->renderer() to the session as its rendering delegate,
// and call cleanUp() (or destroy the view) before the session goes.
#pragma once

#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <string>

#include "app/Session/TVOClipView.h"
#include "app/Session/TVOConnectionViewKeyboard.h"
#include "app/Session/TVOConnectionViewPointer.h"
#include "app/Session/TVOKeyEventTranslator.h"
#include "platform/values/Value.h"

class TVOScreen;
class TVORemoteInput;
class TVOHotKeyCenter;
class TVOXkbKeyboardLayout;
class QMouseEvent;
class QWheelEvent;
namespace platform {
class UserDefaults;
}
namespace velmora {
class VncClient;
class VncScreenViewQuartz;
}  // namespace velmora

class TVOConnectionView : public QWidget, public TVOClipViewDelegate {
    Q_OBJECT

  public:
    // Delay of the relayout after the last layout change.
    static constexpr int kRelayoutDelayMs = 100;
    static constexpr double kPauseOverlayOpacity = 0.2;

    // Makes its own screen widget unless given one (which it then owns).
    explicit TVOConnectionView(QWidget* parent = nullptr,
                               velmora::VncScreenViewQuartz* screenView = nullptr);
    ~TVOConnectionView() override;

    velmora::VncScreenViewQuartz* screenView() const { return screenView_; }
    TVOClipView* clipView() const { return clipView_; }
    TVOConnectionViewKeyboard& keyboard() { return keyboard_; }
    TVOConnectionViewPointer& pointer() { return pointer_; }

    // The session that receives the input.
    void setVncClient(std::shared_ptr<velmora::VncClient> client);
    void setRemoteInput(std::shared_ptr<TVORemoteInput> input);
    bool hasRemoteInput() const { return input_ != nullptr; }

    bool inControlMode() const { return inControlMode_; }
    void setInControlMode(bool inControlMode);
    bool scalingEnabled() const { return scalingEnabled_; }
    void setScalingEnabled(bool scalingEnabled);
    bool showLocalCursor() const { return showLocalCursor_; }
    void setShowLocalCursor(bool show) { showLocalCursor_ = show; }

    // The saved screen of the session: its server kind, its remote shortcuts and its last
    // keyboard locale.
    void setCurrentSessionScreen(std::shared_ptr<TVOScreen> screen);
    // The same without a saved screen (a bare session): server kind, "hotKeys" mapping and
    // the remote computer's last keyboard layout (empty when unknown).
    void setSessionKeyboard(bool serverIsMacintosh, const platform::Value& hotKeys,
                            const std::string& remoteKeyboardLocale);
    // Chooses the keyboard locale again from the local layout.
    void keyboardLocaleChanged();
    // The local keyboard layout's identifier ("xkb:de"); "xkb:us" without X11.
    std::string inputSourceIdentifier() const;

    // Where the hot keys are registered and their combinations read (tests give their own).
    void setHotKeyCenter(TVOHotKeyCenter* center);
    void setUserDefaults(platform::UserDefaults* defaults) { defaults_ = defaults; }

    void pause();
    void resume();
    // A copy of the remote screen at its own size; null before the first update.
    QImage screenshot() const;
    // The remote screen's size in points (the active display's when one is shown).
    QSizeF screenSizeInPoints() const;

    void updateDocumentView();
    void respondToDocumentViewChange();
    bool relayoutPending() const { return relayoutTimer_.isActive(); }
    QRectF croppedRect() const { return croppedRect_; }
    void enableUserInteractions(bool enable);
    void cancelMouseDown();

    void windowDidBecomeKey();
    void windowDidResignKey();
    void cleanUp();

    // The window's event delegate: key press and release events go to the remote computer.
    bool shouldHandleEvent(QEvent* event);

    // TVOClipViewDelegate
    void clipViewFrameChanged(TVOClipView& clipView) override;

  signals:
    // A relayout has run (tests count them).
    void documentViewRelaidOut();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    void applyUserInteractionRule();
    void updateHotKeyRegistration();
    void updateCroppedRect();
    void panDocumentViewIfNecessary(const QPointF& pointerInView);
    void applyLocalCursorRule(bool overScreen);
    bool handleMouseEvent(QObject* watched, QMouseEvent* event);
    bool handleWheelEvent(QWheelEvent* event);
    void mouseMoved(const QPointF& globalPosition, bool overScreen);

    velmora::VncScreenViewQuartz* screenView_ = nullptr;
    TVOClipView* clipView_ = nullptr;
    QWidget* pauseOverlay_ = nullptr;
    QTimer relayoutTimer_;
    std::shared_ptr<velmora::VncClient> client_;
    std::shared_ptr<TVORemoteInput> input_;
    std::shared_ptr<TVOScreen> screen_;
    std::unique_ptr<TVOXkbKeyboardLayout> layout_;
    TVOConnectionViewKeyboard keyboard_;
    TVOConnectionViewPointer pointer_;
    TVOKeyEventTranslator translator_;
    TVOHotKeyCenter* hotKeyCenter_;
    platform::UserDefaults* defaults_;
    std::string remoteKeyboardLocale_;
    QRectF croppedRect_;
    bool scalingEnabled_ = false;
    bool inControlMode_ = false;
    bool showLocalCursor_ = false;
    bool isKey_ = false;
    bool hotKeysRegistered_ = false;
    bool cleanedUp_ = false;
};
