#include "app/Session/TVOConnectionWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QPropertyAnimation>
#include <QUrl>

#include "app/Session/TVOAuthenticationWindow.h"
#include "app/Session/TVOConnectionMenu.h"
#include "app/Session/TVOConnectionView.h"
#include "app/Session/TVODesktopNotifications.h"
#include "app/Session/TVOPlaceholderScreenshotView.h"
#include "app/Shell/TVOSleepWakeMonitor.h"
#include "ui_TVOConnectionWindow.h"
#include "velmora/view/VncScreenViewQuartz.h"

TVOConnectionWindow::TVOConnectionWindow(std::shared_ptr<TVOScreen> screenToRestore,
                                         bool availableLocally,
                                         TVOConnectionWindowController::Environment environment,
                                         QWidget* parent)
    : TVOWindow(parent), ui_(std::make_unique<Ui::TVOConnectionWindow>()) {
    TVOSleepWakeMonitor::shared();  // the controller logs the computer's sleep and wake
    ui_->setupUi(this);
    placeholder_ = ui_->placeholderScreenshot;
    setUpToolbar();
    authenticationWindow_ = new TVOAuthenticationWindow(this);
    controller_ = std::make_unique<TVOConnectionWindowController>(
        *this, std::move(screenToRestore), availableLocally, std::move(environment));
    controller_->windowDidLoad();
}

TVOConnectionWindow::~TVOConnectionWindow() {
    setEventDelegate(nullptr);
    controller_.reset();
    removeConnectionView();
}

void TVOConnectionWindow::setWindowTitle(const std::string& title) {
    QMainWindow::setWindowTitle(QString::fromStdString(title));
}

void TVOConnectionWindow::setWindowIdentifier(const std::string& identifier) {
    setObjectName(QString::fromStdString(identifier));
}

void TVOConnectionWindow::setSecureTitle(const std::optional<std::string>& url) {
    setWindowFilePath(url ? QString::fromStdString(*url) : QString());
    setWindowIcon(url ? QIcon::fromTheme(QStringLiteral("security-high")) : QIcon());
}

void TVOConnectionWindow::setPlaceholderScreenshot(const std::optional<QImage>& screenshot,
                                                   uint32_t osType) {
    placeholder_->setScreenshot(screenshot.value_or(QImage()), osType);
}

void TVOConnectionWindow::setPlaceholderStatus(const std::string& status) {
    placeholder_->setStatus(QString::fromStdString(status));
}

void TVOConnectionWindow::setPlaceholderProgress(double value, double max) {
    placeholder_->setProgressValue(value, max);
}

void TVOConnectionWindow::setPlaceholderAlpha(double alpha) {
    if (fade_) fade_->stop();
    placeholder_->setAlphaValue(alpha);
    placeholder_->setVisible(alpha > 0);
    placeholder_->raise();
}

void TVOConnectionWindow::fadeOutPlaceholder() {
    if (fade_) fade_->stop();
    auto* fade = new QPropertyAnimation(placeholder_, "alphaValue", this);
    fade->setDuration(1000);
    fade->setStartValue(placeholder_->alphaValue());
    fade->setEndValue(0.0);
    connect(fade, &QPropertyAnimation::finished, this, [this] {
        if (placeholder_->alphaValue() == 0.0) placeholder_->hide();
    });
    fade_ = fade;
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

std::shared_ptr<velmora::VncRenderingDelegate> TVOConnectionWindow::makeConnectionView(
    TVOConnectionManager& manager) {
    if (!connectionView_) {
        auto* view = new TVOConnectionView(ui_->contentView);
        view->setVncClient(manager.vncClient());
        // Below the placeholder, in the same cell: the placeholder covers it until it fades.
        ui_->contentLayout->addWidget(view, 0, 0);
        view->hide();
        placeholder_->raise();
        connectionView_ = view;
    }
    return connectionView_->screenView()->renderer();
}

void TVOConnectionWindow::removeConnectionView() {
    if (!connectionView_) return;
    setEventDelegate(nullptr);
    TVOConnectionView* view = connectionView_;
    connectionView_ = nullptr;
    view->cleanUp();
    view->hide();
    ui_->contentLayout->removeWidget(view);
    view->deleteLater();
}

void TVOConnectionWindow::showConnectionView(const std::shared_ptr<TVOScreen>& screen) {
    if (!connectionView_) return;
    connectionView_->setCurrentSessionScreen(screen);
    connectionView_->windowDidBecomeKey();
    connectionView_->show();
    connectionView_->setFocus();
    connectionView_->updateDocumentView();
}

void TVOConnectionWindow::enableUserInteractions(bool enable) {
    if (connectionView_) connectionView_->enableUserInteractions(enable);
}

bool TVOConnectionWindow::connectionViewInControlMode() const {
    return connectionView_ && connectionView_->inControlMode();
}

void TVOConnectionWindow::pauseConnectionView() {
    if (connectionView_) connectionView_->pause();
}

void TVOConnectionWindow::resumeConnectionView() {
    if (connectionView_) connectionView_->resume();
}

void TVOConnectionWindow::connectionViewDidBecomeKey() {
    if (connectionView_) connectionView_->windowDidBecomeKey();
}

void TVOConnectionWindow::connectionViewDidResignKey() {
    if (connectionView_) connectionView_->windowDidResignKey();
}

void TVOConnectionWindow::connectionViewWindowWillClose() {
    if (connectionView_) connectionView_->cleanUp();
}

void TVOConnectionWindow::updateDocumentView() {
    if (connectionView_) connectionView_->updateDocumentView();
}

std::optional<QImage> TVOConnectionWindow::connectionViewScreenImage() const {
    if (!connectionView_) return std::nullopt;
    QImage image = connectionView_->screenshot();
    if (image.isNull()) return std::nullopt;
    return image;
}

void TVOConnectionWindow::setConnectionViewTakesEvents(bool takes) {
    setEventDelegate(takes && connectionView_ ? this : nullptr);
}

bool TVOConnectionWindow::shouldHandleEvent(QEvent* event) {
    if (!connectionView_ || !connectionView_->isVisible()) return false;
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
    return connectionView_->shouldHandleEvent(event);
}

void TVOConnectionWindow::setConnectionMenuTrapping(bool trap) {
    if (auto* menu = dynamic_cast<TVOConnectionMenu*>(menuWidget()))
        menu->setTrapPerformKeyEquivalentEvents(trap);
}

bool TVOConnectionWindow::hasAttachedSheet() const {
    return openAlerts_ > 0 || credentialsSheetOpen_;
}

void TVOConnectionWindow::closeWindow() {
    if (closed_) return;
    forceClose_ = true;
    close();
}

void TVOConnectionWindow::showAndMakeKey() {
    show();
    raise();
    activateWindow();
}

void TVOConnectionWindow::showAlert(const TVOAlertSpec& alertSpec, const std::string& helpAnchor,
                                    std::function<void(int)> done) {
    TVOAlertSpec withHelp = alertSpec;
    withHelp.helpAnchor = QString::fromStdString(helpAnchor);
    ++openAlerts_;
    QPointer<TVOConnectionWindow> self(this);
    TVOPresenter::standard().alert(withHelp, this, [self, done](int code, bool) {
        if (self) --self->openAlerts_;
        done(code);
    });
}

void TVOConnectionWindow::showCredentialsSheet(
    const TVOCredentialsRequest& request, std::function<void(const TVOCredentialsAnswer&)> done) {
    TVOAuthenticationWindow* sheet = authenticationWindow_;
    sheet->reset();
    sheet->setRequiresUsername(request.requiresUsername);
    sheet->setRequiresPassword(request.requiresPassword);
    sheet->setDetailsString(QString::fromStdString(request.details));
    credentialsSheetOpen_ = true;
    QPointer<TVOConnectionWindow> self(this);
    TVOPresenter::standard().beginSheet(sheet, this, [self, sheet, done](int code) {
        if (self) self->credentialsSheetOpen_ = false;
        TVOCredentialsAnswer answer;
        answer.returnCode =
            code == TVOAuthenticationWindow::kContinueCode ? SheetCode::Ok : SheetCode::Cancel;
        answer.username = sheet->authUsername();
        answer.password = sheet->authPassword();
        answer.saveCredentials = sheet->shouldSaveCredentials();
        done(answer);
    });
}

void TVOConnectionWindow::deliverNotification(const std::string& title, const std::string& text) {
    TVODeliverDesktopNotification(title, text);
}

void TVOConnectionWindow::closeEvent(QCloseEvent* event) {
    if (closed_) return event->accept();
    if (!forceClose_ && !controller_->windowShouldClose()) {
        event->ignore();
        return;
    }
    closed_ = true;
    event->accept();
    controller_->windowWillClose();
}

void TVOConnectionWindow::changeEvent(QEvent* event) {
    TVOWindow::changeEvent(event);
    if (closed_) return;
    if (event->type() == QEvent::ActivationChange) {
        if (isActiveWindow())
            controller_->windowDidBecomeKey();
        else
            controller_->windowDidResignKey();
    } else if (event->type() == QEvent::WindowStateChange) {
        const bool minimized = isMinimized();
        if (minimized != wasMinimized_) {
            wasMinimized_ = minimized;
            minimized ? controller_->windowDidMiniaturize() : controller_->windowDidDeminiaturize();
        }
    }
}
