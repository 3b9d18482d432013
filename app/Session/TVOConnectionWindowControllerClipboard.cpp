// The session window's clipboard relay: the local clipboard goes to an Apple server as a
// pasteboard, or is typed on other servers; received content goes to the local clipboard or
// waits in the sharing picker, with a notification either way.
#include <deque>

#include "app/Localization/TVOLocalizedString.h"
#include "app/Models/TVOScreen.h"
#include "app/Session/TVOConnectionWindowController.h"
#include "platform/defaults/UserDefaults.h"

namespace {

// One key or character per code point, in order; "\r\n" and a lone "\r" are one Return.
// Bytes that are not UTF-8 are left out.
std::vector<std::string> keysOfText(const std::string& text) {
    std::vector<std::string> keys;
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead == '\r') {
            keys.emplace_back("\n");
            i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            continue;
        }
        size_t length = lead < 0x80           ? 1
                        : (lead >> 5) == 0x6  ? 2
                        : (lead >> 4) == 0xE  ? 3
                        : (lead >> 3) == 0x1E ? 4
                                              : 0;
        bool valid = length > 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (!valid) {
            ++i;
            continue;
        }
        keys.push_back(text.substr(i, length));
        i += length;
    }
    return keys;
}

}  // namespace

struct TVOConnectionWindowController::ClipboardState {
    struct Key {
        std::string key;
        // On the last key of a text: the text, for the sent notification.
        std::optional<std::string> completesText;
    };
    std::unique_ptr<TVOPasteboardContentManager> manager;
    std::string pcPasteboardBuffer;
    TVOPasteboardContent receivedPasteboardContent;
    // Work handed to the main run loop, run in order after the current call returns.
    std::deque<std::function<void()>> mainQueueWork;
    TVOScheduledTask mainQueueTask;
    std::deque<Key> keysToType;
    TVOScheduledTask typingTask;
};

TVOConnectionWindowController::ClipboardState& TVOConnectionWindowController::clipboard() const {
    if (!clipboard_) clipboard_ = std::make_shared<ClipboardState>();
    return *clipboard_;
}

void TVOConnectionWindowController::setUpClipboard() {
    ClipboardState& state = clipboard();
    if (state.manager || closed_) return;
    auto pasteboard = environment_.pasteboard ? environment_.pasteboard : TVOPasteboard::general();
    state.manager =
        std::make_unique<TVOPasteboardContentManager>(std::move(pasteboard), scheduler());
    state.manager->setDelegate(this);
    state.manager->setAutomaticPasteboardEnabled(
        platform::UserDefaults::standard().boolean(kUseSharedClipboardMacKey));
}

void TVOConnectionWindowController::tearDownClipboard() {
    if (!clipboard_) return;
    // A repeating poll would otherwise keep running for a window that is gone.
    if (clipboard_->manager) clipboard_->manager->stop();
    clipboard_->typingTask.cancel();
    clipboard_->keysToType.clear();
    clipboard_->mainQueueTask.cancel();
    clipboard_->mainQueueWork.clear();
    view_.hidePasteboardProgress();
}

TVOPasteboardContentManager* TVOConnectionWindowController::pasteboardContentManager() const {
    return clipboard().manager.get();
}

const std::string& TVOConnectionWindowController::pcPasteboardBuffer() const {
    return clipboard().pcPasteboardBuffer;
}

size_t TVOConnectionWindowController::pendingTypedKeys() const {
    return clipboard().keysToType.size();
}

void TVOConnectionWindowController::runOnMainQueue(std::function<void()> work) {
    ClipboardState& state = clipboard();
    if (closed_) return;
    state.mainQueueWork.push_back(std::move(work));
    if (state.mainQueueTask.isScheduled()) return;
    state.mainQueueTask = scheduler().after(Duration::zero(), [this] {
        ClipboardState& s = clipboard();
        s.mainQueueTask.cancel();
        auto work = std::move(s.mainQueueWork);
        s.mainQueueWork.clear();
        for (auto& item : work) item();
    });
}

// Sending --------------------------------------------------------------------------------------

void TVOConnectionWindowController::sendPasteboard() {
    sendLocalPasteboard();
}

void TVOConnectionWindowController::localPasteboardContentHasChanged() {
    sendLocalPasteboard();
}

void TVOConnectionWindowController::sendLocalPasteboard() {
    ClipboardState& state = clipboard();
    if (!state.manager || !isConnected()) return;
    TVOPasteboard& pasteboard = *state.manager->pasteboard();
    // An Apple server takes the pasteboard itself; the manager then reports it sent.
    if (manager_->sendPasteboard(pasteboard)) {
        state.manager->registerLocalPasteboardChecksum();
        return;
    }
    // Other servers get the text typed, and only while the user controls the remote screen.
    if (!view_.connectionViewInControlMode()) return;
    const std::string text = pasteboard.string();
    if (text.empty()) return;
    typeClipboardText(text);
    state.manager->registerLocalPasteboardChecksum();
}

void TVOConnectionWindowController::typeClipboardText(const std::string& text) {
    ClipboardState& state = clipboard();
    auto keys = keysOfText(text);
    if (keys.empty()) return;
    for (auto& key : keys) state.keysToType.push_back({std::move(key), std::nullopt});
    state.keysToType.back().completesText = text;
    if (!state.typingTask.isScheduled())
        state.typingTask = scheduler().every(kTypingPace, [this] { typeNextKeys(); });
}

void TVOConnectionWindowController::typeNextKeys() {
    ClipboardState& state = clipboard();
    // A session that ended, or a view taken out of control mode, gets nothing more.
    if (!isConnected() || !view_.connectionViewInControlMode()) state.keysToType.clear();
    for (size_t sent = 0; sent < kTypingKeysPerStep && !state.keysToType.empty(); ++sent) {
        ClipboardState::Key key = std::move(state.keysToType.front());
        state.keysToType.pop_front();
        view_.sendKey(key.key);
        if (key.completesText) showPasteboardSentNotification(key.completesText);
    }
    if (state.keysToType.empty()) state.typingTask.cancel();
}

void TVOConnectionWindowController::showPasteboardSentNotification(
    const std::optional<std::string>& typedText) {
    ClipboardState& state = clipboard();
    if (!state.manager) return;
    const TVOPasteboard& pasteboard = *state.manager->pasteboard();
    const std::string text = typedText ? *typedText : pasteboard.string();
    view_.deliverPasteboardNotification(TVOLocalizedString("NOTIF_PASTEBOARD_SENT"),
                                        text.empty() ? std::string() : "\u201C" + text + "\u201D",
                                        pasteboard.image());
}

void TVOConnectionWindowController::connectionManagerLocalPasteboardSent() {
    runOnMainQueue([this] { showPasteboardSentNotification(); });
}

// Receiving ------------------------------------------------------------------------------------

void TVOConnectionWindowController::receivePasteboard() {
    ClipboardState& state = clipboard();
    if (!manager_) return;
    auto current = screen();
    if (current && current->isMacintosh()) {
        manager_->requestPasteboardContent();
        return;
    }
    if (!state.pcPasteboardBuffer.empty())
        manageReceivedPasteboardContent(TVOPasteboardContent(state.pcPasteboardBuffer));
}

void TVOConnectionWindowController::showPasteboardReceiveFailure() {
    view_.deliverPasteboardNotification(TVOLocalizedString("CLIPBOARD_TRANSFER_FAILED"),
                                        TVOLocalizedString("NOTIF_PASTEBOARD_RECV_FAILED"),
                                        std::nullopt);
}

bool TVOConnectionWindowController::manageReceivedPasteboardContent(
    const TVOPasteboardContent& content) {
    ClipboardState& state = clipboard();
    if (!state.manager) return false;
    TVOPasteboardContentManager& bridge = *state.manager;
    const std::string text = bridge.textFromReceivedPasteboardContent(content, true).value_or("");
    view_.resetModifierKeys();
    if (bridge.isReceivedPasteboardContentIdenticalToLocalContent(content)) return false;
    if (view_.canOfferSharingPicker() && !useSharedPasteboard_) {
        auto items = bridge.sharedItemsFromPasteboardContent(content);
        if (items.empty()) {
            showPasteboardReceiveFailure();
            return false;
        }
        state.receivedPasteboardContent = content;
        shareMode_ = 1;
        view_.showClipboardSharingPicker(items, [this] {
            sharingServicePickerDidChoose();
            copyReceivedPasteboardContent();
        });
        return true;
    }
    if (!bridge.copyReceivedContentToPasteboard(content)) {
        showPasteboardReceiveFailure();
        return false;
    }
    view_.deliverPasteboardNotification(TVOLocalizedString("NOTIF_PASTEBOARD_RECEIVED"), text,
                                        bridge.pasteboard()->image());
    return true;
}

bool TVOConnectionWindowController::copyReceivedPasteboardContent() {
    ClipboardState& state = clipboard();
    return state.manager &&
           state.manager->copyReceivedContentToPasteboard(state.receivedPasteboardContent);
}

bool TVOConnectionWindowController::copyImageToPasteboard(const QImage& image) {
    ClipboardState& state = clipboard();
    if (image.isNull()) return false;
    if (state.manager) return state.manager->copyReceivedContentToPasteboard(image);
    auto pasteboard = environment_.pasteboard ? environment_.pasteboard : TVOPasteboard::general();
    return pasteboard->writeImage(image);
}

void TVOConnectionWindowController::connectionManagerWillStartReceivingPasteboardFromMacWithSize(
    uint64_t size) {
    view_.showPasteboardProgress(0, size);
}

void TVOConnectionWindowController::connectionManagerMacPasteboardDownloadProgess(
    uint64_t received, uint64_t totalSize) {
    view_.showPasteboardProgress(received, totalSize);
}

void TVOConnectionWindowController::connectionManagerDidReceiveMacPasteboardContent(
    const velmora::VncPasteboardDictionary& content) {
    view_.hidePasteboardProgress();
    runOnMainQueue([this, content] { manageReceivedPasteboardContent(content); });
}

void TVOConnectionWindowController::connectionManagerFailedToReceivePasteboardContent() {
    view_.hidePasteboardProgress();
    runOnMainQueue([this] { showPasteboardReceiveFailure(); });
}

void TVOConnectionWindowController::connectionManagerReceivedPasteboardFromPC(
    const std::string& text) {
    clipboard().pcPasteboardBuffer = text;
    if (useSharedPasteboard_) manageReceivedPasteboardContent(TVOPasteboardContent(text));
}
