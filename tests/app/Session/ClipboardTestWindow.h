// A session window that records what the clipboard relay asks of it: typed keys,
// notifications, the sharing picker and the progress of a received pasteboard. Its remote
// screen view is only a renderer, when the test gives one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/app/Session/RecordingWindowView.h"
#include "velmora/render/VncRenderingDelegate.h"

namespace cliptest {

struct Notification {
    std::string title;
    std::string text;
};

class ClipboardWindow : public sessiontest::RecordingWindowView {
  public:
    bool pickerAvailable = false;
    std::vector<std::string> typed;
    std::vector<Notification> notifications;
    std::vector<std::vector<TVOSharedItem>> pickers;
    std::function<void()> pickerCopy;
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    int progressHidden = 0;
    int modifierResets = 0;
    int toolbarValidations = 0;

    void validateToolbar() override { ++toolbarValidations; }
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
