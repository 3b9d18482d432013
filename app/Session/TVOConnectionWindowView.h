// What the session window's controller asks of its window: the title, the placeholder, the
// remote screen view, sheets and notifications. TVOConnectionWindow implements it with
// widgets; controller tests implement it with a recorder.
//
// Main thread only.
#pragma once

#include <QImage>
#include <QRectF>
#include <QSizeF>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Session/TVOPasteboardContentManager.h"
#include "app/Shell/TVOPresenter.h"
#include "platform/values/Value.h"

namespace velmora {
class VncRenderingDelegate;
}
class TVOConnectionManager;
class TVOScreen;

// The session window's toolbar items the controller sets and validates.
enum class TVOToolbarItemKind {
    Scaling,
    Cursor,
    Control,
    Screenshot,
    Disconnect,
    Displays,
    Clipboard
};
struct TVOToolbarItemLook {
    int state = 0;
    std::string label;  // empty: the item keeps its label
    std::string toolTip;
};

// One entry of the displays menu. `displayId` is the display's identifier when the item
// was made, so that a choice from an older menu can be recognised as out of date.
struct TVODisplayMenuItem {
    std::string title;
    int tag = 0;  // -2 the pop-up's title item, -1 all displays, else the display's index
    uint32_t displayId = 0;
    bool checked = false;
    QImage icon;
};

// What the credentials sheet asks for, and what the user gave.
struct TVOCredentialsRequest {
    std::string details;
    bool requiresUsername = false;
    bool requiresPassword = false;
};
struct TVOCredentialsAnswer {
    int returnCode = SheetCode::Cancel;
    std::string username;
    std::string password;
    bool saveCredentials = false;
};

class TVOConnectionWindowView {
  public:
    virtual ~TVOConnectionWindowView() = default;

    virtual void setWindowTitle(const std::string& title) = 0;
    // The frame-autosave name and the window's identifier.
    virtual void setWindowIdentifier(const std::string& identifier) = 0;
    // A secure session shows a lock next to the title; none clears it.
    virtual void setSecureTitle(const std::optional<std::string>& url) = 0;

    // Placeholder.
    virtual void setPlaceholderScreenshot(const std::optional<QImage>& screenshot,
                                          uint32_t osType) = 0;
    virtual void setPlaceholderStatus(const std::string& status) = 0;
    virtual void setPlaceholderProgress(double value, double max) = 0;
    virtual void setPlaceholderAlpha(double alpha) = 0;
    // Fades the placeholder out over one second.
    virtual void fadeOutPlaceholder() = 0;

    // Remote screen view. Made hidden, below the placeholder, on the first request; the
    // answer is its renderer.
    virtual std::shared_ptr<velmora::VncRenderingDelegate> makeConnectionView(
        TVOConnectionManager& manager) = 0;
    virtual bool hasConnectionView() const = 0;
    // Cleans the view up, removes it from the window and drops it.
    virtual void removeConnectionView() = 0;
    // Gives the view its screen, unhides it and lays out its document.
    virtual void showConnectionView(const std::shared_ptr<TVOScreen>& screen) = 0;
    virtual void enableUserInteractions(bool enable) = 0;
    virtual bool connectionViewInControlMode() const = 0;
    virtual void pauseConnectionView() = 0;
    virtual void resumeConnectionView() = 0;
    virtual void connectionViewDidBecomeKey() = 0;
    virtual void connectionViewDidResignKey() = 0;
    virtual void connectionViewWindowWillClose() = 0;
    virtual void updateDocumentView() = 0;
    // The remote screen as drawn so far; none without a view or a picture.
    virtual std::optional<QImage> connectionViewScreenImage() const = 0;
    // The view takes the window's key events (true) or nobody does (false).
    virtual void setConnectionViewTakesEvents(bool takes) = 0;
    // The connection menu traps key equivalents while the window is key.
    virtual void setConnectionMenuTrapping(bool trap) = 0;
    // Makes the session menu the window's main menu (the window became key).
    virtual void installConnectionMenu() {}

    // Window.
    virtual bool hasAttachedSheet() const = 0;
    // Closes without asking the controller whether it may.
    virtual void closeWindow() = 0;
    virtual void showAndMakeKey() = 0;
    virtual bool isMiniaturized() const = 0;

    // Sheets and notifications. `helpAnchor` names the help page of an error, or is empty.
    virtual void showAlert(const TVOAlertSpec& alertSpec, const std::string& helpAnchor,
                           std::function<void(int)> done) = 0;
    virtual void showCredentialsSheet(const TVOCredentialsRequest& request,
                                      std::function<void(const TVOCredentialsAnswer&)> done) = 0;
    virtual void deliverNotification(const std::string& title, const std::string& text) = 0;

    // Toolbar, modes, sizing, displays and the screenshot. Defaults do nothing, for windows
    // without these parts.
    virtual void setToolbarItemLook(TVOToolbarItemKind item, const TVOToolbarItemLook& look) {
        (void)item, (void)look;
    }
    // The toolbar asks the controller again which items are enabled.
    virtual void validateToolbar() {}
    virtual bool isToolbarVisible() const { return false; }
    virtual bool connectionViewScalingEnabled() const { return false; }
    virtual void setConnectionViewScalingEnabled(bool enabled) { (void)enabled; }
    virtual void setConnectionViewInControlMode(bool inControlMode) { (void)inControlMode; }
    virtual bool connectionViewShowsLocalCursor() const { return false; }
    virtual void setConnectionViewShowsLocalCursor(bool show) { (void)show; }
    // The displays pop-up's menu; none takes it away.
    virtual void setDisplaysMenu(const std::optional<std::vector<TVODisplayMenuItem>>& menu) {
        (void)menu;
    }
    // Sizing. A content aspect ratio of none lets the window take any size.
    virtual void setContentAspectRatio(const std::optional<QSizeF>& ratio) { (void)ratio; }
    virtual void setContentMaxSize(const QSizeF& size) { (void)size; }
    // The outer frame (decorations included) and the available part of the window's screen,
    // both in global coordinates.
    virtual QRectF windowFrame() const { return {}; }
    virtual void setWindowFrame(const QRectF& frame) { (void)frame; }
    virtual QRectF screenAvailableGeometry() const { return {}; }
    // The remote screen's frame inside the view, and what the outer frame adds around the
    // content (title bar, menu bar, toolbar, borders).
    virtual QSizeF screenViewFrameSize() const { return {}; }
    virtual QSizeF nonContentSize() const { return {}; }
    virtual std::string currentWindowTitle() const { return {}; }
    virtual bool isInFullScreenMode() const { return false; }
    virtual void setFullScreen(bool fullScreen) { (void)fullScreen; }
    // The screenshot: the share menu below the toolbar item, and the save panel (answers the
    // chosen path, or none when cancelled).
    virtual void showScreenshotSharingPicker(const QImage& image) { (void)image; }
    virtual void runSavePanel(const std::string& suggestedName,
                              std::function<void(const std::optional<std::string>&)> done) {
        (void)suggestedName, (void)done;
    }
    // Whether the library window is on screen.
    virtual bool isLibraryWindowVisible() const { return false; }
    // Opens a web page in the browser.
    virtual void openURL(const std::string& url) { (void)url; }

    // Remote shortcuts through the connection view's keyboard; nothing without a view.
    virtual void resetModifierKeys() {}
    virtual void performKeySequence(const platform::Array& sequence) { (void)sequence; }
    virtual void sendShortcut(const platform::Array& sequence, int identifier) {
        (void)sequence, (void)identifier;
    }
    virtual void performShortcutCtrlAltDel() {}
    virtual void performShortcutLogOut() {}
    virtual void sendBackslash() {}
    virtual void performScreenEdgeGestureAtCorner(unsigned corner) { (void)corner; }
    virtual void sendKey(const std::string& key) { (void)key; }
    // The key equivalent of the shortcuts menu item with `tag`: a Mac key code and modifier
    // flags.
    virtual void setShortcutKeyEquivalent(int tag, int keyCode, uint64_t modifierFlags) {
        (void)tag, (void)keyCode, (void)modifierFlags;
    }

    // Clipboard. The defaults suit a window without a remote screen or toolbar.
    virtual void deliverPasteboardNotification(const std::string& title, const std::string& text,
                                               const std::optional<QImage>& image) {
        (void)image;
        deliverNotification(title, text);
    }
    // Received content may wait in the sharing picker: the toolbar shows the clipboard item
    // and the window is key.
    virtual bool canOfferSharingPicker() const { return false; }
    // `copyToClipboard` is the picker's own service.
    virtual void showClipboardSharingPicker(const std::vector<TVOSharedItem>& items,
                                            std::function<void()> copyToClipboard) {
        (void)items, (void)copyToClipboard;
    }
    // A pasteboard coming from the server: bytes so far of `total`; hidden when it ends.
    virtual void showPasteboardProgress(uint64_t received, uint64_t total) {
        (void)received, (void)total;
    }
    virtual void hidePasteboardProgress() {}
};
