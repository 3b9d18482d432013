// A session window that records what the clipboard relay asks of it: typed keys,
// notifications, the sharing picker and the progress of a received pasteboard. Its remote
// screen view is only a renderer, when the test gives one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/Session/TVOConnectionWindowView.h"
#include "velmora/render/VncRenderingDelegate.h"

namespace cliptest {

struct Notification {
    std::string title;
    std::string text;
};

class ClipboardWindow : public TVOConnectionWindowView {
  public:
    bool controlMode = true;
    bool pickerAvailable = false;
    std::vector<std::string> typed;
    std::vector<Notification> notifications;
    std::vector<std::vector<TVOSharedItem>> pickers;
    std::function<void()> pickerCopy;
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    int progressHidden = 0;
    int modifierResets = 0;
    bool connectionView = false;

    void setWindowTitle(const std::string&) override {}
    void setWindowIdentifier(const std::string&) override {}
    void setSecureTitle(const std::optional<std::string>&) override {}
    void setPlaceholderScreenshot(const std::optional<QImage>&, uint32_t) override {}
    void setPlaceholderStatus(const std::string&) override {}
    void setPlaceholderProgress(double, double) override {}
    void setPlaceholderAlpha(double) override {}
    void fadeOutPlaceholder() override {}
    std::shared_ptr<velmora::VncRenderingDelegate> renderer;
    std::shared_ptr<velmora::VncRenderingDelegate> makeConnectionView(
        TVOConnectionManager&) override {
        connectionView = true;
        return renderer;
    }
    bool hasConnectionView() const override { return connectionView; }
    void removeConnectionView() override { connectionView = false; }
    void showConnectionView(const std::shared_ptr<TVOScreen>&) override {}
    void enableUserInteractions(bool) override {}
    bool connectionViewInControlMode() const override { return controlMode; }
    void setConnectionViewInControlMode(bool inControlMode) override {
        controlMode = inControlMode;
    }
    int toolbarValidations = 0;
    void validateToolbar() override { ++toolbarValidations; }
    void pauseConnectionView() override {}
    void resumeConnectionView() override {}
    void connectionViewDidBecomeKey() override {}
    void connectionViewDidResignKey() override {}
    void connectionViewWindowWillClose() override {}
    void updateDocumentView() override {}
    std::optional<QImage> connectionViewScreenImage() const override { return std::nullopt; }
    void setConnectionViewTakesEvents(bool) override {}
    void setConnectionMenuTrapping(bool) override {}
    bool hasAttachedSheet() const override { return false; }
    void closeWindow() override {}
    void showAndMakeKey() override {}
    bool isMiniaturized() const override { return false; }
    std::vector<std::string> alerts;
    void showAlert(const TVOAlertSpec& alert, const std::string&,
                   std::function<void(int)>) override {
        alerts.push_back((alert.messageText + ": " + alert.informativeText).toStdString());
    }
    void showCredentialsSheet(const TVOCredentialsRequest&,
                              std::function<void(const TVOCredentialsAnswer&)>) override {}
    void deliverNotification(const std::string&, const std::string&) override {}

    void deliverPasteboardNotification(const std::string& title, const std::string& text,
                                       const std::optional<QImage>&) override {
        notifications.push_back({title, text});
    }
    void sendKey(const std::string& key) override { typed.push_back(key); }
    void resetModifierKeys() override { ++modifierResets; }
    bool canOfferSharingPicker() const override { return pickerAvailable; }
    void showClipboardSharingPicker(const std::vector<TVOSharedItem>& items,
                                    std::function<void()> copy) override {
        pickers.push_back(items);
        pickerCopy = std::move(copy);
    }
    void showPasteboardProgress(uint64_t received, uint64_t total) override {
        progress.emplace_back(received, total);
    }
    void hidePasteboardProgress() override { ++progressHidden; }
};

}  // namespace cliptest
