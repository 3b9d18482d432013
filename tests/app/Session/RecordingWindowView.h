// A session window for tests of its controller: what no test looks at does nothing, and
// the alerts and credentials sheets it is asked to show are recorded with the callbacks
// that answer them. The remote screen view is a flag, handed out as the test's renderer
// (none unless the test gives one). Each test's window derives from it and records the
// rest of what it checks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/Session/TVOConnectionWindowView.h"

namespace sessiontest {

class RecordingWindowView : public TVOConnectionWindowView {
  public:
    struct ShownAlert {
        TVOAlertSpec alertSpec;
        std::string helpAnchor;
        std::function<void(int)> done;
    };
    using CredentialsSheet =
        std::pair<TVOCredentialsRequest, std::function<void(const TVOCredentialsAnswer&)>>;

    std::vector<ShownAlert> alerts;
    std::vector<CredentialsSheet> credentialSheets;
    std::shared_ptr<velmora::VncRenderingDelegate> renderer;
    bool connectionView = false;
    bool controlMode = true;

    // "message: information" of each alert, for failure messages.
    std::string alertTexts() const {
        std::string out;
        for (const ShownAlert& alert : alerts)
            out += (out.empty() ? "" : "; ") +
                   (alert.alertSpec.messageText + ": " + alert.alertSpec.informativeText)
                       .toStdString();
        return out;
    }

    void setWindowTitle(const std::string&) override {}
    void setWindowIdentifier(const std::string&) override {}
    void setSecureTitle(const std::optional<std::string>&) override {}
    void setPlaceholderScreenshot(const std::optional<QImage>&, uint32_t) override {}
    void setPlaceholderStatus(const std::string&) override {}
    void setPlaceholderProgress(double, double) override {}
    void setPlaceholderAlpha(double) override {}
    void fadeOutPlaceholder() override {}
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
    void showAlert(const TVOAlertSpec& alertSpec, const std::string& helpAnchor,
                   std::function<void(int)> done) override {
        alerts.push_back({alertSpec, helpAnchor, std::move(done)});
    }
    void showCredentialsSheet(const TVOCredentialsRequest& request,
                              std::function<void(const TVOCredentialsAnswer&)> done) override {
        credentialSheets.emplace_back(request, std::move(done));
    }
    void deliverNotification(const std::string&, const std::string&) override {}
};

}  // namespace sessiontest
