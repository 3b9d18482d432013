// What the session window's controller asks of its window: the title, the placeholder, the
// remote screen view, sheets and notifications. TVOConnectionWindow implements it with
// widgets; controller tests implement it with a recorder.
//
// Main thread only.
#pragma once

#include <QImage>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/Session/TVOPasteboardContentManager.h"
#include "app/Shell/TVOPresenter.h"

namespace velmora {
class VncRenderingDelegate;
}
class TVOConnectionManager;
class TVOScreen;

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

    // Clipboard. The defaults suit a window without a remote screen or toolbar.
    virtual void deliverPasteboardNotification(const std::string& title, const std::string& text,
                                               const std::optional<QImage>& image) {
        (void)image;
        deliverNotification(title, text);
    }
    // Types one key or character on the remote screen ("\n" is Return, "\t" Tab).
    virtual void typeRemoteKey(const std::string& key) { (void)key; }
    virtual void resetModifierKeys() {}
    // Received content may wait in the sharing picker: the toolbar shows the clipboard item
    // and the window is key.
    virtual bool canOfferSharingPicker() const { return false; }
    // `copyToClipboard` is the picker's own service.
    virtual void showSharingPicker(const std::vector<TVOSharedItem>& items,
                                   std::function<void()> copyToClipboard) {
        (void)items, (void)copyToClipboard;
    }
    // A pasteboard coming from the server: bytes so far of `total`; hidden when it ends.
    virtual void showPasteboardProgress(uint64_t received, uint64_t total) {
        (void)received, (void)total;
    }
    virtual void hidePasteboardProgress() {}
};
