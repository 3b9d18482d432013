/*
 * Joins the remote screen widget to the keyboard and pointer handlers that talk to the remote
 * computer. Event filters on the screen and clip widgets catch local input, translate keys and map
 * positions to remote points, and hand both to the handlers, which share one input object. A
 * layout change resizes the screen widget, suspends pointer input and starts a short timer, whose
 * end centres the screen and restores input. Control mode, window activation and cleanup decide
 * who owns the hot keys. After cleanUp() the view no longer lays out or forwards anything.
 */
#include "app/Session/TVOConnectionView.h"

#include <QApplication>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <cmath>

#include "app/Models/TVOScreen.h"
#include "app/Session/TVOConnectionViewGeometry.h"
#include "app/Session/TVOHotKeyCenter.h"
#include "app/Session/TVOMacKeyCodes.h"
#include "app/Session/TVORemoteInput.h"
#include "app/Session/TVOXkbKeyboardLayout.h"
#include "logging/TLLog.h"
#include "platform/defaults/UserDefaults.h"
#include "velmora/session/VncClient.h"
#include "velmora/view/VncQtImage.h"
#include "velmora/view/VncScreenViewQuartz.h"

using velmora::VncScreenViewQuartz;

namespace {

// The pause overlay: black at an opacity, over the whole view, letting the mouse through.
class PauseOverlay : public QWidget {
  public:
    explicit PauseOverlay(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }
    double opacity() const { return opacity_; }
    void setOpacity(double opacity) {
        opacity_ = opacity;
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        // At zero nothing is painted, so resume() can leave the widget in place for the next
        // pause().
        if (opacity_ <= 0) return;
        QPainter(this).fillRect(rect(), QColor::fromRgbF(0, 0, 0, static_cast<float>(opacity_)));
    }

  private:
    double opacity_ = 0;
};

// Gives origin then size with six decimals each, as in {{0.000000, 0.000000}, {800.000000,
// 600.000000}}.
std::string rectText(const QRectF& rect) {
    return "{{" + std::to_string(rect.x()) + ", " + std::to_string(rect.y()) + "}, {" +
           std::to_string(rect.width()) + ", " + std::to_string(rect.height()) + "}}";
}

}  // namespace

TVOConnectionView::TVOConnectionView(QWidget* parent, VncScreenViewQuartz* screenView)
    : QWidget(parent),
      keyboard_([this](double seconds, std::function<void()> action) {
          // Seconds become whole milliseconds, so 0.25 waits 250. Passing this view as the context
          // drops a pending action when the view is destroyed.
          QTimer::singleShot(static_cast<int>(std::lround(seconds * 1000)), this,
                             std::move(action));
      }),
      hotKeyCenter_(&TVOHotKeyCenter::sharedCenter()),
      defaults_(&platform::UserDefaults::standard()) {
    // A screen view passed in becomes a child of the clip view below, just like one created here,
    // so Qt deletes it with this view.
    screenView_ = screenView ? screenView : new VncScreenViewQuartz;
    clipView_ = new TVOClipView(this);
    clipView_->setDelegate(this);
    // Plain setGeometry() rather than setFrame(), so the delegate is not called while this view is
    // still being built.
    clipView_->setGeometry(rect());
    clipView_->setDocumentView(screenView_);

    // Starting a running timer begins its wait again, so a burst of size changes ends in a single
    // respondToDocumentViewChange().
    relayoutTimer_.setSingleShot(true);
    relayoutTimer_.setInterval(kRelayoutDelayMs);
    connect(&relayoutTimer_, &QTimer::timeout, this,
            &TVOConnectionView::respondToDocumentViewChange);

    // Pointer motion without a button comes only with tracking on.
    setMouseTracking(true);
    clipView_->setMouseTracking(true);
    screenView_->setMouseTracking(true);
    screenView_->setFocusPolicy(Qt::StrongFocus);
    // Focus given to this view lands on the screen widget, the one whose key events the filter
    // below handles.
    setFocusProxy(screenView_);
    // The clip view already filters the screen widget for resizes. Qt runs the newest filter
    // first, so this one sees events before it and must return false for those the clip view
    // needs.
    screenView_->installEventFilter(this);
    clipView_->installEventFilter(this);

    layout_ = TVOXkbKeyboardLayout::create();
    if (layout_) layout_->onChange = [this] { keyboardLocaleChanged(); };
    // The translator gets a plain pointer owned by layout_, and it is null when no layout could be
    // created.
    translator_.setLayout(layout_.get());
    keyboard_.resetCurrentLocale({}, inputSourceIdentifier());
}

TVOConnectionView::~TVOConnectionView() {
    // Runs while the child widgets still exist, since Qt deletes them only in the base destructor;
    // an earlier explicit cleanUp() makes this one do nothing.
    cleanUp();
}

// Session and settings ------------------------------------------------------------------------

void TVOConnectionView::setVncClient(std::shared_ptr<velmora::VncClient> client) {
    client_ = client;
    // A null client yields a null input, which also turns pointer interactions off.
    setRemoteInput(client ? std::make_shared<TVOVncClientInput>(std::move(client)) : nullptr);
}

void TVOConnectionView::setRemoteInput(std::shared_ptr<TVORemoteInput> input) {
    input_ = std::move(input);
    keyboard_.setRemoteInput(input_);
    pointer_.setRemoteInput(input_);
    // Having an input is half of the interaction rule, so it is checked again whenever the input
    // is replaced.
    applyUserInteractionRule();
}

void TVOConnectionView::setInControlMode(bool inControlMode) {
    // Repeating the current mode must not reset modifier keys or touch the hot keys.
    if (inControlMode == inControlMode_) return;
    inControlMode_ = inControlMode;
    keyboard_.setInControlMode(inControlMode);
    pointer_.setInControlMode(inControlMode);
    // The handlers already know the new mode when interactions, modifiers and hot keys are brought
    // into line with it.
    applyUserInteractionRule();
    keyboard_.resetModifierKeys();
    updateHotKeyRegistration();
}

void TVOConnectionView::setScalingEnabled(bool scalingEnabled) {
    if (scalingEnabled == scalingEnabled_) return;
    scalingEnabled_ = scalingEnabled;
    updateDocumentView();
}

void TVOConnectionView::setCurrentSessionScreen(std::shared_ptr<TVOScreen> screen) {
    const bool changed = screen != screen_;
    screen_ = std::move(screen);
    // A null screen is stored but leaves the last keyboard settings in force; the same screen set
    // again does not reload them.
    if (!changed || !screen_) return;
    const platform::Value locale = screen_->remoteLastKeyboardLocale();
    // A saved locale that is not a string is passed on as an empty one.
    setSessionKeyboard(screen_->isMacintosh(), screen_->remoteHotKeysMapping(),
                       locale.isString() ? locale.asString() : std::string());
}

void TVOConnectionView::setSessionKeyboard(bool serverIsMacintosh, const platform::Value& hotKeys,
                                           const std::string& remoteKeyboardLocale) {
    keyboard_.setServerIsMacintosh(serverIsMacintosh);
    keyboard_.setRemoteHotKeysMapping(hotKeys);
    remoteKeyboardLocale_ = remoteKeyboardLocale;
    // The remote locale is kept in a member because keyboardLocaleChanged() needs it again each
    // time the local layout changes.
    keyboard_.resetCurrentLocale(remoteKeyboardLocale_, inputSourceIdentifier());
}

void TVOConnectionView::keyboardLocaleChanged() {
    keyboard_.resetCurrentLocale(remoteKeyboardLocale_, inputSourceIdentifier());
}

std::string TVOConnectionView::inputSourceIdentifier() const {
    // Without a layout object the local keyboard is reported as this fixed identifier.
    return layout_ ? layout_->identifier() : "xkb:us";
}

void TVOConnectionView::setHotKeyCenter(TVOHotKeyCenter* center) {
    // The keys must leave the old center before the pointer is replaced. Clearing the flag then
    // lets updateHotKeyRegistration() start afresh with the new center, which may be null.
    if (hotKeysRegistered_ && hotKeyCenter_) keyboard_.unregisterShortcuts(*hotKeyCenter_);
    hotKeysRegistered_ = false;
    hotKeyCenter_ = center;
    updateHotKeyRegistration();
}

// Pause and screenshot ------------------------------------------------------------------------

void TVOConnectionView::pause() {
    if (!pauseOverlay_) {
        pauseOverlay_ = new PauseOverlay(this);
        pauseOverlay_->setGeometry(rect());
        // A child added to a parent that is already visible stays hidden until it is shown.
        pauseOverlay_->show();
    }
    pauseOverlay_->raise();
    static_cast<PauseOverlay*>(pauseOverlay_)->setOpacity(kPauseOverlayOpacity);
}

void TVOConnectionView::resume() {
    if (pauseOverlay_) static_cast<PauseOverlay*>(pauseOverlay_)->setOpacity(0);
}

QImage TVOConnectionView::screenshot() const {
    auto image = screenView_->renderer()->screenImage();
    if (!image) return {};
    // The deep copy gives the result its own pixels, so it does not depend on `image`, which is
    // released on return.
    return velmora::VncQtImageFromImage(image).copy();
}

// Layout --------------------------------------------------------------------------------------

QSizeF TVOConnectionView::screenSizeInPoints() const {
    if (input_) {
        const velmora::VncSize size = input_->clientScreenSizeInPoints();
        // A size with a zero or negative side counts as unknown, and the renderer's framebuffer
        // size is used instead.
        if (size.width > 0 && size.height > 0) return {size.width, size.height};
    }
    const velmora::VncSize size = screenView_->renderer()->framebufferSizePt();
    return {size.width, size.height};
}

void TVOConnectionView::updateDocumentView() {
    if (cleanedUp_) return;
    const QRectF frame = TVOConnectionViewGeometry::documentFrame(
        screenSizeInPoints(), QRectF(QPointF(0, 0), QSizeF(clipView_->size())), scalingEnabled_);
    // Rounding up keeps a fractional frame whole: a width of 1023.2 becomes 1024. The resize also
    // reaches the clip view's filter, which centres the screen at once.
    screenView_->resize(static_cast<int>(std::ceil(frame.width())),
                        static_cast<int>(std::ceil(frame.height())));
    screenView_->setScaleImageToView(true);
    // Pointer input stays off while sizes are still changing; respondToDocumentViewChange()
    // applies the normal rule again when the timer ends.
    enableUserInteractions(false);
    relayoutTimer_.start();
}

void TVOConnectionView::respondToDocumentViewChange() {
    if (cleanedUp_) return;
    // With no input the log shows a zero size.
    const velmora::VncSize screenSize = input_ ? input_->screenSize() : velmora::VncSize{};
    TLLog(
        "UpdateDocumentView:\n\tScreenView.frame = %@\n\tScreenView.layer.frame = %@\n\t"
        "ScreenSize = %@",
        rectText(QRectF(screenView_->geometry())).c_str(),
        rectText(screenView_->imageRect()).c_str(),
        ("{" + std::to_string(screenSize.width) + ", " + std::to_string(screenSize.height) + "}")
            .c_str());
    // Centring moves the screen widget, so it has to come before the cropped rectangle is computed
    // from that widget's geometry.
    clipView_->centerDocument();
    updateCroppedRect();
    if (pauseOverlay_) pauseOverlay_->setGeometry(rect());
    // Ends the suspension begun in updateDocumentView(), but only if there is an input and control
    // mode is on.
    applyUserInteractionRule();
    keyboard_.resetModifierKeys();
    emit documentViewRelaidOut();
}

void TVOConnectionView::updateCroppedRect() {
    // The clip view fills this view from its top-left corner, so the screen widget's geometry can
    // be compared with this view's own rectangle without mapping. The result is kept for panning
    // until the next relayout.
    croppedRect_ = TVOConnectionViewGeometry::croppedRect(QRectF(screenView_->geometry()),
                                                          QRectF(QPointF(0, 0), QSizeF(size())));
}

void TVOConnectionView::clipViewFrameChanged(TVOClipView&) {
    updateDocumentView();
}

void TVOConnectionView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // setFrame() calls back through clipViewFrameChanged(), so the relayout starts here without a
    // direct call.
    clipView_->setFrame(rect());
    if (pauseOverlay_) pauseOverlay_->setGeometry(rect());
}

void TVOConnectionView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    updateDocumentView();
}

// User interactions ---------------------------------------------------------------------------

void TVOConnectionView::enableUserInteractions(bool enable) {
    if (enable == pointer_.userInteractionsEnabled()) return;
    pointer_.setUserInteractionsEnabled(enable);
}

void TVOConnectionView::applyUserInteractionRule() {
    // Both are needed: without an input there is nobody to send to, and without control mode the
    // user only watches.
    enableUserInteractions(input_ && inControlMode_);
}

void TVOConnectionView::cancelMouseDown() {
    pointer_.cancelMouseDown();
}

// Called after a change to the window's active state, control mode, the center or cleanup. The
// flag records that a registration was made, so losing one of the conditions unregisters it once
// and later calls do nothing.
void TVOConnectionView::updateHotKeyRegistration() {
    if (!hotKeyCenter_ || !defaults_) return;
    // Only the active session window in control mode owns the hot keys: an observing window
    // or one in the background must not take the keys from another.
    const bool wanted = isKey_ && inControlMode_ && !cleanedUp_;
    if (wanted) {
        keyboard_.registerShortcuts(*hotKeyCenter_, *defaults_);
        hotKeysRegistered_ = true;
    } else if (hotKeysRegistered_) {
        keyboard_.unregisterShortcuts(*hotKeyCenter_);
        hotKeysRegistered_ = false;
    }
}

void TVOConnectionView::windowDidBecomeKey() {
    isKey_ = true;
    // Refreshing comes first so that the identifier read by keyboardLocaleChanged() is the current
    // one.
    if (layout_) layout_->refresh();
    keyboardLocaleChanged();
    applyUserInteractionRule();
    updateHotKeyRegistration();
}

void TVOConnectionView::windowDidResignKey() {
    isKey_ = false;
    keyboard_.resetModifierKeys();
    // Once another window is active, the releases of keys still held go there, so they are let go
    // here instead of staying down on the remote computer.
    keyboard_.releasePressedKeys();
    translator_.reset();
    // Switched off directly, because the usual rule looks only at the input and control mode and
    // would leave it on.
    enableUserInteractions(false);
    updateHotKeyRegistration();
}

// Qt reports gaining and losing activation with the same event, so the window's present state
// tells which of the two happened.
void TVOConnectionView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::ActivationChange) return;
    if (isActiveWindow())
        windowDidBecomeKey();
    else
        windowDidResignKey();
}

void TVOConnectionView::cleanUp() {
    if (cleanedUp_) return;
    relayoutTimer_.stop();
    // Held keys are released while the keyboard still has its remote input, which is taken away
    // further down.
    keyboard_.resetModifierKeys();
    keyboard_.releasePressedKeys();
    // Set before the next call, so that the hot keys are no longer wanted and get unregistered.
    cleanedUp_ = true;
    updateHotKeyRegistration();
    // Covers the case where updateHotKeyRegistration() returned early for lack of defaults_ and
    // left the flag set.
    if (hotKeysRegistered_ && hotKeyCenter_) keyboard_.unregisterShortcuts(*hotKeyCenter_);
    hotKeysRegistered_ = false;
    // The callback captures this view, so it is dropped before the rest is taken apart.
    if (layout_) layout_->onChange = nullptr;
    screenView_->removeEventFilter(this);
    clipView_->removeEventFilter(this);
    enableUserInteractions(false);
    // The clip view keeps a plain pointer to its delegate and is destroyed after this class's own
    // part, so the pointer is cleared here.
    clipView_->setDelegate(nullptr);
    keyboard_.setRemoteInput(nullptr);
    pointer_.setRemoteInput(nullptr);
    input_.reset();
    client_.reset();
    screen_.reset();
}

// Events --------------------------------------------------------------------------------------

bool TVOConnectionView::shouldHandleEvent(QEvent* event) {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
    const auto translated = translator_.translate(*static_cast<QKeyEvent*>(event));
    // A key that cannot be translated is still swallowed in control mode, so it does not act
    // locally; otherwise it goes on to the widget.
    if (!translated) return inControlMode_;
    return keyboard_.shouldHandleEvent(*translated);
}

bool TVOConnectionView::eventFilter(QObject* watched, QEvent* event) {
    // For the two watched widgets, returning true ends the event here, and false lets it go on to
    // the other filter and the widget.
    if (watched != screenView_ && watched != clipView_) return QWidget::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::ShortcutOverride:
            // In control mode every key is the remote computer's, menu shortcuts included.
            if (watched == screenView_ && inControlMode_) {
                // Accepting the override makes Qt deliver the key as an ordinary key press, which
                // the next case then handles.
                event->accept();
                return true;
            }
            return false;
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            return watched == screenView_ && shouldHandleEvent(event);
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseMove:
            return handleMouseEvent(watched, static_cast<QMouseEvent*>(event));
        case QEvent::Wheel:
            return watched == screenView_ && handleWheelEvent(static_cast<QWheelEvent*>(event));
        case QEvent::LayoutRequest:
            // The screen widget's size hint changed: the remote screen has a new size.
            if (watched == clipView_) updateDocumentView();
            return false;
        default:
            return false;
    }
}

bool TVOConnectionView::handleMouseEvent(QObject* watched, QMouseEvent* event) {
    const bool overScreen = watched == screenView_;
    // Events come from two widgets with different origins, so the global position is the common
    // ground for both.
    const QPointF global = event->globalPosition();
    if (event->type() == QEvent::MouseMove) {
        const bool dragging = event->buttons() != Qt::NoButton;
        // A drag is the monitor's; a plain move is the tracking's.
        if (!dragging || pointer_.monitorAccepts(overScreen)) mouseMoved(global, overScreen);
        // Moves over the surround still update the pointer, but the event itself goes on to the
        // clip view.
        return overScreen;
    }
    if (!overScreen) return false;
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick)
        screenView_->setFocus(Qt::MouseFocusReason);
    // A refused click is consumed all the same, so the screen widget does not act on it; focus has
    // already been taken.
    if (!pointer_.monitorAccepts(true)) return true;
    TVOConnectionViewPointer::Button button;
    switch (event->button()) {
        case Qt::LeftButton:
            button = TVOConnectionViewPointer::Button::Left;
            break;
        case Qt::MiddleButton:
            button = TVOConnectionViewPointer::Button::Middle;
            break;
        case Qt::RightButton:
            button = TVOConnectionViewPointer::Button::Right;
            break;
        default:
            // Other buttons, such as back and forward, are swallowed without being sent.
            return true;
    }
    if (event->type() == QEvent::MouseButtonRelease)
        pointer_.mouseUp(button);
    else
        pointer_.mouseDown(button, false);
    // Passes the click's own position on after the button change, even if no move event came
    // before it.
    mouseMoved(global, true);
    return true;
}

bool TVOConnectionView::handleWheelEvent(QWheelEvent* event) {
    if (!pointer_.monitorAccepts(true)) return true;
    // Pixel deltas from precise devices, else the wheel's eighths of a degree; positive
    // scrolls up and left in both.
    const QPointF delta =
        !event->pixelDelta().isNull() ? QPointF(event->pixelDelta()) : QPointF(event->angleDelta());
    pointer_.scrollWheel(TVOConnectionViewPointer::scrollPhaseForQtPhase(event->phase()), delta.x(),
                         delta.y());
    return true;
}

void TVOConnectionView::mouseMoved(const QPointF& globalPosition, bool overScreen) {
    const QPointF local = screenView_->mapFromGlobal(globalPosition);
    // Taken before panning, because scrolling moves the screen widget and the same global position
    // would then map to another remote point.
    const velmora::VncPoint remote = screenView_->framebufferPointFromViewPoint(local);
    const QSizeF bounds = screenView_->boundsSize();
    pointer_.mouseMoved(remote, {bounds.width(), bounds.height()});
    panDocumentViewIfNecessary(mapFromGlobal(globalPosition));
    applyLocalCursorRule(overScreen);
}

void TVOConnectionView::panDocumentViewIfNecessary(const QPointF& pointerInView) {
    const auto point = TVOConnectionViewGeometry::panningPoint(
        scalingEnabled_, QRectF(QPointF(0, 0), QSizeF(size())), QRectF(screenView_->geometry()),
        croppedRect_, pointerInView);
    // No point means the screen stays where it is; otherwise the clip view limits the point to the
    // document's edges.
    if (point) clipView_->scrollToPoint(*point);
}

void TVOConnectionView::applyLocalCursorRule(bool overScreen) {
    // Over the remote screen the remote cursor is the widget's cursor; the local arrow
    // stands in for it only when asked for.
    if (!overScreen) return;
    // The shape is compared first so that the cursor is not set again on every move.
    if (showLocalCursor_) {
        if (screenView_->cursor().shape() != Qt::ArrowCursor)
            screenView_->setCursor(Qt::ArrowCursor);
    } else if (!screenView_->hasRemoteCursor() &&
               screenView_->cursor().shape() != Qt::BlankCursor) {
        screenView_->setCursor(Qt::BlankCursor);
    }
}

void TVOConnectionView::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    // Enter and leave concern the whole view: crossing between the surround and the screen widget,
    // both inside it, triggers neither.
    pointer_.mouseEntered();
}

void TVOConnectionView::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    pointer_.mouseExited();
}
