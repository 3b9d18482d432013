// The window of one remote session, loaded from "TVOConnectionWindow.ui": the connecting
// placeholder over the remote screen view, the credentials sheet, and the window events
// its controller needs. It owns its controller; the logic lives there.
//
// Main thread only.
#pragma once

#include <QPointer>
#include <functional>
#include <memory>

#include "app/Controls/TVOToolbarItem.h"
#include "app/Session/TVOConnectionMenu.h"
#include "app/Session/TVOConnectionView.h"
#include "app/Session/TVOConnectionWindowController.h"
#include "app/Session/TVOConnectionWindowView.h"
#include "app/Shell/TVOWindow.h"

class QMenu;
class QPropertyAnimation;
class TVOAuthenticationWindow;
class TVOToolbar;
class TVOPasteboardProgressWindow;
class TVOPlaceholderScreenshotView;

namespace Ui {
class TVOConnectionWindow;
}

class TVOConnectionWindow : public TVOWindow,
                            public TVOConnectionWindowView,
                            public TVOWindowEventDelegate,
                            public TVOToolbarItemValidation,
                            public TVOKeyDownResponder {
    Q_OBJECT

  public:
    // Makes the session menu a window installs when it becomes key; by default the standard
    // one (buildSessionMenu). The application may put its own in place.
    using ConnectionMenuFactory = std::function<TVOConnectionMenu*(TVOConnectionWindow&)>;
    static void setConnectionMenuFactory(ConnectionMenuFactory factory);
    // The standard session menu: Connection, View, Shortcuts and Window, each item with its
    // tag, validated by the controller each time its menu opens.
    TVOConnectionMenu* buildSessionMenu();
    // A shortcut as a Mac key code and modifier flags, as a key sequence; empty when the key
    // has no Qt counterpart.
    static QKeySequence keySequenceForShortcut(int keyCode, uint64_t modifierFlags);

    explicit TVOConnectionWindow(std::shared_ptr<TVOScreen> screenToRestore = nullptr,
                                 bool availableLocally = false,
                                 TVOConnectionWindowController::Environment environment = {},
                                 QWidget* parent = nullptr);
    ~TVOConnectionWindow() override;

    TVOConnectionWindowController& controller() { return *controller_; }
    TVOPlaceholderScreenshotView* placeholderScreenshot() const { return placeholder_; }
    TVOAuthenticationWindow* authenticationWindow() const { return authenticationWindow_; }
    TVOConnectionView* connectionView() const { return connectionView_; }
    TVOToolbar* toolbar() const;
    // Toolbar items by identifier ("scaling", "cursor", "control", "screenshot",
    // "disconnect", "displays", "clipboard").
    TVOToolbarItem* toolbarItem(const QString& identifier) const;
    // The session menu's item with `tag` in the menu bar, or nullptr.
    QAction* menuItemWithTag(int tag) const;

    using QMainWindow::setWindowTitle;

    // TVOConnectionWindowView.
    void setWindowTitle(const std::string& title) override;
    void setWindowIdentifier(const std::string& identifier) override;
    void setSecureTitle(const std::optional<std::string>& url) override;
    void setPlaceholderScreenshot(const std::optional<QImage>& screenshot,
                                  uint32_t osType) override;
    void setPlaceholderStatus(const std::string& status) override;
    void setPlaceholderProgress(double value, double max) override;
    void setPlaceholderAlpha(double alpha) override;
    void fadeOutPlaceholder() override;
    std::shared_ptr<velmora::VncRenderingDelegate> makeConnectionView(
        TVOConnectionManager& manager) override;
    bool hasConnectionView() const override { return connectionView_ != nullptr; }
    void removeConnectionView() override;
    void showConnectionView(const std::shared_ptr<TVOScreen>& screen) override;
    void enableUserInteractions(bool enable) override;
    bool connectionViewInControlMode() const override;
    void pauseConnectionView() override;
    void resumeConnectionView() override;
    void connectionViewDidBecomeKey() override;
    void connectionViewDidResignKey() override;
    void connectionViewWindowWillClose() override;
    void updateDocumentView() override;
    std::optional<QImage> connectionViewScreenImage() const override;
    void setConnectionViewTakesEvents(bool takes) override;
    void setConnectionMenuTrapping(bool trap) override;
    bool hasAttachedSheet() const override;
    void closeWindow() override;
    void showAndMakeKey() override;
    bool isMiniaturized() const override { return isMinimized(); }
    void showAlert(const TVOAlertSpec& alertSpec, const std::string& helpAnchor,
                   std::function<void(int)> done) override;
    void showCredentialsSheet(const TVOCredentialsRequest& request,
                              std::function<void(const TVOCredentialsAnswer&)> done) override;
    void deliverNotification(const std::string& title, const std::string& text) override;
    void installConnectionMenu() override;
    void setToolbarItemLook(TVOToolbarItemKind item, const TVOToolbarItemLook& look) override;
    void validateToolbar() override;
    bool isToolbarVisible() const override;
    bool connectionViewScalingEnabled() const override;
    void setConnectionViewScalingEnabled(bool enabled) override;
    void setConnectionViewInControlMode(bool inControlMode) override;
    bool connectionViewShowsLocalCursor() const override;
    void setConnectionViewShowsLocalCursor(bool show) override;
    void setDisplaysMenu(const std::optional<std::vector<TVODisplayMenuItem>>& menu) override;
    void setContentAspectRatio(const std::optional<QSizeF>& ratio) override;
    void setContentMaxSize(const QSizeF& size) override;
    QRectF windowFrame() const override;
    void setWindowFrame(const QRectF& frame) override;
    QRectF screenAvailableGeometry() const override;
    QSizeF screenViewFrameSize() const override;
    QSizeF nonContentSize() const override;
    std::string currentWindowTitle() const override { return windowTitle().toStdString(); }
    bool isInFullScreenMode() const override { return isFullScreen(); }
    void setFullScreen(bool fullScreen) override;
    void showScreenshotSharingPicker(const QImage& image) override;
    void runSavePanel(const std::string& suggestedName,
                      std::function<void(const std::optional<std::string>&)> done) override;
    bool isLibraryWindowVisible() const override;
    void openURL(const std::string& url) override;
    void resetModifierKeys() override;
    void performKeySequence(const platform::Array& sequence) override;
    void sendShortcut(const platform::Array& sequence, int identifier) override;
    void performShortcutCtrlAltDel() override;
    void performShortcutLogOut() override;
    void sendBackslash() override;
    void performScreenEdgeGestureAtCorner(unsigned corner) override;
    void sendKey(const std::string& key) override;
    void setShortcutKeyEquivalent(int tag, int keyCode, uint64_t modifierFlags) override;

    // TVOToolbarItemValidation.
    bool validateToolbarItem(QAction* item) override;
    // TVOKeyDownResponder: key presses the session menu traps go to the remote screen.
    void keyDown(QKeyEvent* event) override;

    // Toolbar and menu actions.
    Q_INVOKABLE void toggleScaling() { controller_->toggleScaling(); }
    Q_INVOKABLE void toggleCursorMode() { controller_->toggleCursorMode(); }
    Q_INVOKABLE void toggleControlMode() { controller_->toggleControlMode(); }
    Q_INVOKABLE void takeScreenshot() { controller_->takeScreenshot(); }
    Q_INVOKABLE void toolbarDisconnect() { controller_->toolbarDisconnect(); }
    Q_INVOKABLE void displays() {}
    Q_INVOKABLE void clipboardAction() {}
    Q_INVOKABLE void sendPasteboard() { controller_->sendPasteboard(); }
    Q_INVOKABLE void receivePasteboard() { controller_->receivePasteboard(); }
    // Clipboard (TVOConnectionWindowClipboard.cpp).
    void deliverPasteboardNotification(const std::string& title, const std::string& text,
                                       const std::optional<QImage>& image) override;
    void showClipboardSharingPicker(const std::vector<TVOSharedItem>& items,
                                    std::function<void()> copyToClipboard) override;
    void showPasteboardProgress(uint64_t received, uint64_t total) override;
    void hidePasteboardProgress() override;
    TVOPasteboardProgressWindow* pasteboardProgressWindow() const;
    bool canOfferSharingPicker() const override;
    // The toolbar's clipboard item: while it shows in the key window, received content waits
    // in a picker below it (with sharing off).
    void setClipboardToolbarItem(QWidget* item) { clipboardToolbarItem_ = item; }

    // TVOWindowEventDelegate: key events the remote screen takes are consumed here, so the
    // view's own filter never sends them a second time.
    bool shouldHandleEvent(QEvent* event) override;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void setUpToolbar();
    void validateMenu(QMenu* menu);
    void fillDisplaysMenu(QMenu* menu, const std::vector<TVODisplayMenuItem>& items);
    // `measure`: take what the window adds around the picture from its present layout.
    void applyMaximumSize(bool measure);

    std::unique_ptr<Ui::TVOConnectionWindow> ui_;
    TVOPlaceholderScreenshotView* placeholder_ = nullptr;
    TVOAuthenticationWindow* authenticationWindow_ = nullptr;
    QPointer<TVOConnectionView> connectionView_;
    QPointer<QPropertyAnimation> fade_;
    QPointer<TVOPasteboardProgressWindow> pasteboardProgress_;
    QPointer<QWidget> clipboardToolbarItem_;
    bool pasteboardProgressDismissed_ = false;  // the user cancelled the sheet of this transfer
    std::unique_ptr<TVOConnectionWindowController> controller_;
    int openAlerts_ = 0;
    bool credentialsSheetOpen_ = false;
    bool forceClose_ = false;
    bool closed_ = false;
    bool wasMinimized_ = false;
    QMenu* displaysMenu_ = nullptr;
    QMenu* clipboardMenu_ = nullptr;
    QMenu* shortcutsMenu_ = nullptr;
    std::optional<QSizeF> contentAspectRatio_;
    std::optional<QSizeF> contentMaxSize_;
    bool toolbarVisibleBeforeFullScreen_ = true;
    QRect geometryBeforeFullScreen_;
    QSize chromeAround_;
};
