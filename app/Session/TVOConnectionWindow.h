// The window of one remote session, loaded from "TVOConnectionWindow.ui": the connecting
// placeholder over the remote screen view, the credentials sheet, and the window events
// its controller needs. It owns its controller; the logic lives there.
//
// Main thread only.
#pragma once

#include <QPointer>
#include <memory>

#include "app/Session/TVOConnectionView.h"
#include "app/Session/TVOConnectionWindowController.h"
#include "app/Session/TVOConnectionWindowView.h"
#include "app/Shell/TVOWindow.h"

class QPropertyAnimation;
class TVOAuthenticationWindow;
class TVOPasteboardProgressWindow;
class TVOPlaceholderScreenshotView;

namespace Ui {
class TVOConnectionWindow;
}

class TVOConnectionWindow : public TVOWindow,
                            public TVOConnectionWindowView,
                            public TVOWindowEventDelegate {
    Q_OBJECT

  public:
    explicit TVOConnectionWindow(std::shared_ptr<TVOScreen> screenToRestore = nullptr,
                                 bool availableLocally = false,
                                 TVOConnectionWindowController::Environment environment = {},
                                 QWidget* parent = nullptr);
    ~TVOConnectionWindow() override;

    TVOConnectionWindowController& controller() { return *controller_; }
    TVOPlaceholderScreenshotView* placeholderScreenshot() const { return placeholder_; }
    TVOAuthenticationWindow* authenticationWindow() const { return authenticationWindow_; }
    TVOConnectionView* connectionView() const { return connectionView_; }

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
    // Clipboard (TVOConnectionWindowClipboard.cpp).
    void deliverPasteboardNotification(const std::string& title, const std::string& text,
                                       const std::optional<QImage>& image) override;
    void typeRemoteKey(const std::string& key) override;
    void resetModifierKeys() override;
    void showSharingPicker(const std::vector<TVOSharedItem>& items,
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
};
