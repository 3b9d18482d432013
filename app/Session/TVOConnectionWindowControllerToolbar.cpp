// The toolbar and its three modes (scale to fit, control or observe, local cursor), the
// session menu's validation, the window's size, zoom and full screen, and the screenshot.
#include <QDateTime>
#include <QLocale>
#include <QSaveFile>
#include <algorithm>

#include "app/Cloud/TQTevaloConnectService.h"
#include "app/Connection/TVOConnectionSettings.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Models/TVOScreen.h"
#include "app/Session/TVOConnectionWindowController.h"
#include "platform/defaults/UserDefaults.h"

using namespace tvo_connection;

// Toolbar --------------------------------------------------------------------------------------

void TVOConnectionWindowController::initToolbarSettings() {
    const platform::Value stored = platform::UserDefaults::standard().object(kScalingEnabledKey);
    view_.setConnectionViewScalingEnabled(stored.isNull() ? true : stored.boolValue());
    const auto current = screen();
    view_.setConnectionViewInControlMode(
        !(current && settingsBool(*current, "startInObserveMode")));
    view_.setConnectionViewShowsLocalCursor(current && settingsBool(*current, "showLocalCursor"));
    updateToolbar();
}

void TVOConnectionWindowController::updateToolbar() {
    const bool control = view_.connectionViewInControlMode();
    const int controlState = control ? 0 : 1;
    view_.setToolbarItemLook(
        TVOToolbarItemKind::Control,
        {controlState, TVOLocalizedString(controlState == 1 ? "CONTROL" : "OBSERVE"),
         TVOLocalizedString(control ? "SET_OBSERVE_MODE" : "SET_CONTROL_MODE")});

    const bool scaling = view_.connectionViewScalingEnabled();
    view_.setToolbarItemLook(
        TVOToolbarItemKind::Scaling,
        {scaling ? 1 : 0,
         {},
         TVOLocalizedString(scaling ? "TURN_SCALING_OFF" : "TURN_SCALING_ON")});

    const bool cursorShown = view_.connectionViewShowsLocalCursor();
    const int cursorState = cursorShown ? 0 : 1;
    view_.setToolbarItemLook(
        TVOToolbarItemKind::Cursor,
        {cursorState, TVOLocalizedString(cursorState == 1 ? "SHOW" : "HIDE"),
         TVOLocalizedString(cursorShown ? "HIDE_LOCAL_CURSOR" : "SHOW_LOCAL_CURSOR")});

    saveToolbarSettings();
    view_.validateToolbar();
}

void TVOConnectionWindowController::saveToolbarSettings() {
    if (!isConnected()) return;
    platform::UserDefaults& defaults = platform::UserDefaults::standard();
    defaults.setObject(kScalingEnabledKey, view_.connectionViewScalingEnabled());
    defaults.setObject(kInControlModeKey, view_.connectionViewInControlMode());
}

bool TVOConnectionWindowController::validateToolbarItem(const std::string& identifier) const {
    if (!isConnected()) return identifier == "disconnect";
    if (identifier == "displays") return attachedDisplays().size() > 1;
    return true;
}

void TVOConnectionWindowController::toggleControlMode() {
    view_.setConnectionViewInControlMode(!view_.connectionViewInControlMode());
    updateToolbar();
}

void TVOConnectionWindowController::toggleCursorMode() {
    view_.setConnectionViewShowsLocalCursor(!view_.connectionViewShowsLocalCursor());
    updateToolbar();
}

void TVOConnectionWindowController::toggleScaling() {
    const bool scaling = !view_.connectionViewScalingEnabled();
    view_.setConnectionViewScalingEnabled(scaling);
    updateToolbar();
    if (scaling) {
        const velmora::VncSize size = screenSize();
        view_.setContentAspectRatio(QSizeF(size.width, size.height));
        resizeWindowToFitContent(true);
    } else {
        view_.setContentAspectRatio(std::nullopt);
    }
}

void TVOConnectionWindowController::showLibraryWindow() {
    if (environment_.showLibraryWindow) environment_.showLibraryWindow();
}

void TVOConnectionWindowController::createTevaloConnectAccount() {
    const auto factory = environment_.connectionFactory ? environment_.connectionFactory
                                                        : TVOConnectionFactory::standard();
    view_.openURL(TQTevaloConnectService::accountSiteURL() +
                  (factory->signedIn() ? "/en/manage.html" : "/en/create.html"));
}

// Menus ----------------------------------------------------------------------------------------

TVOMenuItemValidation TVOConnectionWindowController::validateMenuItem(int tag) {
    TVOMenuItemValidation answer;
    switch (tag) {
        case kShowLibraryTag:
        case kShowLibraryWindowTag: {
            const bool visible = view_.isLibraryWindowVisible();
            answer.hidden = visible;
            answer.enabled = !visible;
            return answer;
        }
        case kScalingTag:
            answer.title = TVOLocalizedString(
                view_.connectionViewScalingEnabled() ? "TURN_SCALING_OFF" : "TURN_SCALING_ON");
            break;
        case kControlModeTag:
            answer.title =
                TVOLocalizedString(view_.connectionViewInControlMode() ? "SWITCH_TO_OBSERVE_MODE"
                                                                       : "SWITCH_TO_CONTROL_MODE");
            break;
        case kLocalCursorTag:
            answer.title = TVOLocalizedString(
                view_.connectionViewShowsLocalCursor() ? "HIDE_LOCAL_CURSOR" : "SHOW_LOCAL_CURSOR");
            break;
        case kSendPasteboardTag:
        case kReceivePasteboardTag:
            // Nothing to send to or ask of a session that is not there.
            answer.enabled = isConnected();
            return answer;
        case kDisplaysTag: {
            const auto displays = attachedDisplays();
            answer.hidden = displays.size() < 2;
            if (!answer.hidden) answer.submenu = menuForAttachedDisplays(displays, activeDisplay());
            answer.enabled = !answer.hidden;
            return answer;
        }
        default:
            return answer;
    }
    updateToolbar();
    return answer;
}

// Sizing ---------------------------------------------------------------------------------------

std::vector<velmora::VncDisplay> TVOConnectionWindowController::attachedDisplays() const {
    if (!manager_ || !manager_->vncConnection()) return {};
    return manager_->vncConnection()->attachedDisplays();
}

std::optional<velmora::VncDisplay> TVOConnectionWindowController::activeDisplay() const {
    if (!manager_ || !manager_->vncConnection()) return std::nullopt;
    return manager_->vncConnection()->activeDisplay();
}

velmora::VncSize TVOConnectionWindowController::screenSize() const {
    if (!manager_ || !manager_->vncConnection()) return {};
    return manager_->vncConnection()->screenSize();
}

void TVOConnectionWindowController::updateWindowSize() {
    if (!manager_ || !manager_->vncConnection()) return;
    const auto& connection = *manager_->vncConnection();
    QSizeF size;
    if (const auto active = connection.activeDisplay()) {
        const velmora::VncRect frame = connection.frameForDisplay(active);
        size = QSizeF(frame.width, frame.height);
    } else {
        const velmora::VncSize points = connection.clientScreenSizeInPoints();
        size = QSizeF(points.width, points.height);
    }
    if (view_.connectionViewScalingEnabled()) {
        view_.setContentAspectRatio(size);
        resizeWindowToFitContent(false);
    } else {
        view_.setContentAspectRatio(std::nullopt);
    }
    view_.setContentMaxSize(size);
}

QRectF TVOConnectionWindowController::keepFrameOnScreen(QRectF frame, const QRectF& available) {
    if (available.isEmpty()) return frame;
    // Left edge first, then the right; a frame wider than the screen keeps its right edge.
    double x = std::max(frame.x(), available.left());
    if (x + frame.width() > available.x() + available.width())
        x = available.x() + available.width() - frame.width();
    // Bottom edge first, then the top: the title bar always stays reachable.
    double y = frame.y();
    if (y + frame.height() > available.y() + available.height())
        y = available.y() + available.height() - frame.height();
    y = std::max(y, available.top());
    frame.moveTo(x, y);
    return frame;
}

void TVOConnectionWindowController::resizeWindowToFitContent(bool keepOnScreen) {
    if (view_.isInFullScreenMode()) return;
    const QSizeF content = view_.screenViewFrameSize();
    if (content.isEmpty()) return;
    const QRectF current = view_.windowFrame();
    const QSizeF around = view_.nonContentSize();
    QRectF frame(current.topLeft(),
                 QSizeF(content.width() + around.width(), content.height() + around.height()));
    if (keepOnScreen) frame = keepFrameOnScreen(frame, view_.screenAvailableGeometry());
    view_.setWindowFrame(frame);
}

QRectF TVOConnectionWindowController::windowWillUseStandardFrame(const QRectF& defaultFrame) const {
    QSizeF size = defaultFrame.size();
    if (isConnected() && !view_.connectionViewScalingEnabled()) {
        const velmora::VncSize remote = screenSize();
        const QSizeF around = view_.nonContentSize();
        // The content never larger than the remote screen, the frame never larger than the
        // screen the window is on.
        size.setWidth(std::min(remote.width + around.width(), defaultFrame.width()));
        size.setHeight(std::min(remote.height + around.height(), defaultFrame.height()));
    }
    return keepFrameOnScreen(QRectF(view_.windowFrame().topLeft(), size),
                             view_.screenAvailableGeometry());
}

void TVOConnectionWindowController::zoom() {
    if (view_.isInFullScreenMode()) return;
    view_.setWindowFrame(windowWillUseStandardFrame(view_.screenAvailableGeometry()));
}

void TVOConnectionWindowController::toggleFullScreen() {
    view_.setFullScreen(!view_.isInFullScreenMode());
}

// Screenshot -----------------------------------------------------------------------------------

void TVOConnectionWindowController::takeScreenshot() {
    view_.resetModifierKeys();
    shareMode_ = view_.isToolbarVisible() ? 2 : 0;
    const std::optional<QImage> image = view_.connectionViewScreenImage();
    if (!image || image->isNull()) {
        shareMode_ = 0;
        return;
    }
    if (shareMode_ == 2) {
        view_.showScreenshotSharingPicker(*image);
        return;
    }
    saveImageToDisk(*image);
}

std::string TVOConnectionWindowController::screenshotFileName(const std::string& windowTitle,
                                                              const std::string& formattedDate) {
    std::string name =
        format(TVOLocalizedString("SCREENSHOT_FILENAME_FORMAT"), {windowTitle, formattedDate});
    // A remote computer's name may hold a "/": it must not turn into a folder.
    std::string safe;
    for (char c : name) {
        if (c == '\0') continue;
        safe += c == '/' ? '-' : c;
    }
    const auto first = safe.find_first_not_of(" .");
    safe = first == std::string::npos ? std::string() : safe.substr(first);
    if (safe.empty()) safe = "Screenshot";
    if (safe.size() < 4 || safe.compare(safe.size() - 4, 4, ".png") != 0) safe += ".png";
    return safe;
}

std::optional<std::string> TVOConnectionWindowController::writePngFile(const QImage& image,
                                                                       const std::string& path) {
    QSaveFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::WriteOnly)) return file.errorString().toStdString();
    if (!image.save(&file, "PNG")) {
        file.cancelWriting();
        return file.errorString().isEmpty() ? std::string("PNG") : file.errorString().toStdString();
    }
    if (!file.commit()) return file.errorString().toStdString();
    return std::nullopt;
}

void TVOConnectionWindowController::saveImageToDisk(const QImage& image) {
    if (image.isNull()) return;
    const QString date = QLocale::system().toString(QDateTime::currentDateTime(),
                                                    TVOLocalizedQString("SCREENSHOT_DATE_FORMAT"));
    const std::string name = screenshotFileName(view_.currentWindowTitle(), date.toStdString());
    std::weak_ptr<bool> alive = alive_;
    view_.runSavePanel(name, [this, alive, image](const std::optional<std::string>& path) {
        if (!path || !alive.lock() || !*alive.lock()) return;
        const std::optional<std::string> failure = writePngFile(image, *path);
        if (!failure) return;
        TVOAlertSpec alertSpec;
        alertSpec.style = TVOAlertSpec::Style::Warning;
        alertSpec.messageText = TVOLocalizedQString("SCREENSHOT_NOT_SAVED");
        alertSpec.informativeText =
            TVOLocalizedQString("SCREENSHOT_NOT_SAVED_FORMAT", {*path, *failure});
        alertSpec.buttons = {TVOLocalizedQString("STR_OK")};
        view_.showAlert(alertSpec, {}, [](int) {});
    });
}
