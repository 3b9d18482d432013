// The local side of clipboard sharing in one session window: polls the general pasteboard
// once a second and tells its delegate when the local clipboard changed, keeps the MD5 of
// the content last exchanged so that content coming back from the remote computer is known
// as an echo, and turns received content (cut text, a typed pasteboard dictionary or a
// picture) into local pasteboard items and shareable items.
//
// Main thread only. The poll runs from construction until stop() or destruction.
#pragma once

#include <QImage>
#include <QUrl>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/Session/TVOPasteboard.h"
#include "app/Shell/TVOScheduler.h"
#include "velmora/clipboard/VncPasteboardDictionary.h"

// Clipboard content received from the remote computer: cut text, Apple's typed pasteboard
// dictionary, or a picture; monostate for anything else.
using TVOPasteboardContent =
    std::variant<std::monostate, std::string, velmora::VncPasteboardDictionary, QImage>;
// What the sharing picker offers: text, a URL or a picture.
using TVOSharedItem = std::variant<std::string, QUrl, QImage>;

class TVOPasteboardContentManagerDelegate {
  public:
    virtual ~TVOPasteboardContentManagerDelegate() = default;
    virtual void localPasteboardContentHasChanged() = 0;
};

class TVOPasteboardContentManager {
  public:
    static constexpr TVOScheduler::Duration kCheckInterval{1000};
    static constexpr char kPatternsFileName[] = "pasteboardPatterns.plist";

    struct Pattern {
        std::vector<std::string> types;
        std::string preferredType;
    };

    // Loads the patterns from `patternsPath` (none: the resource folder's file) and starts
    // the poll on `scheduler`, which must outlive the manager.
    TVOPasteboardContentManager(std::shared_ptr<TVOPasteboard> pasteboard, TVOScheduler& scheduler,
                                std::optional<std::string> patternsPath = std::nullopt);
    ~TVOPasteboardContentManager();
    TVOPasteboardContentManager(const TVOPasteboardContentManager&) = delete;
    TVOPasteboardContentManager& operator=(const TVOPasteboardContentManager&) = delete;

    // The patterns of a "pasteboardPatterns.plist"; entries of the wrong shape are left out,
    // and a missing or unreadable file gives none.
    static std::vector<Pattern> loadPatterns(const std::string& path);
    // 32 upper-case hexadecimal digits.
    static std::string md5StringFromData(std::span<const uint8_t> data);

    // Ends the poll for good (the window closes).
    void stop();
    bool polling() const { return pollTask_.isScheduled(); }

    // One poll; true when it reported a change.
    bool checkForPasteboardChanges();
    // Records the checksum of the pasteboard's current content under its preferred type.
    void registerLocalPasteboardChecksum();
    bool isReceivedPasteboardContentIdenticalToLocalContent(
        const TVOPasteboardContent& content) const;

    std::string preferredTypeForContent(const velmora::VncPasteboardDictionary& content) const;
    std::string preferredTypeFromPasteboard(const std::vector<std::string>& types) const;

    // The text of the content; with `formatted`, a non-empty text between typographic
    // quotes.
    std::optional<std::string> textFromReceivedPasteboardContent(
        const TVOPasteboardContent& content, bool formatted) const;
    std::vector<TVOSharedItem> sharedItemsFromPasteboardContent(
        const TVOPasteboardContent& content) const;
    static std::optional<QImage> imageFromSharedItems(const std::vector<TVOSharedItem>& items);
    // Writes the content to the general pasteboard; on success takes the new change count
    // and registers the content's checksum, so neither the poll nor the echo test sees it
    // as a local change.
    bool copyReceivedContentToPasteboard(const TVOPasteboardContent& content);

    // A URL the text spells: absolute, with a scheme and nothing that needs escaping.
    static std::optional<QUrl> urlFromString(const std::string& text);

    bool automaticPasteboardEnabled() const { return automaticPasteboardEnabled_; }
    void setAutomaticPasteboardEnabled(bool enabled) { automaticPasteboardEnabled_ = enabled; }
    TVOPasteboardContentManagerDelegate* delegate() const { return delegate_; }
    void setDelegate(TVOPasteboardContentManagerDelegate* delegate) { delegate_ = delegate; }
    const std::vector<Pattern>& pasteboardPatterns() const { return pasteboardPatterns_; }
    void setPasteboardPatterns(std::vector<Pattern> patterns) {
        pasteboardPatterns_ = std::move(patterns);
    }
    const std::string& lastPasteboardChecksum() const { return lastPasteboardChecksum_; }
    const std::string& lastPasteboardType() const { return lastPasteboardType_; }
    int64_t pasteboardChangeCount() const { return pasteboardChangeCount_; }
    const std::shared_ptr<TVOPasteboard>& pasteboard() const { return pasteboard_; }

  private:
    std::shared_ptr<TVOPasteboard> pasteboard_;
    bool automaticPasteboardEnabled_ = false;
    TVOPasteboardContentManagerDelegate* delegate_ = nullptr;
    std::vector<Pattern> pasteboardPatterns_;
    std::string lastPasteboardChecksum_;
    std::string lastPasteboardType_;
    int64_t pasteboardChangeCount_ = 0;
    TVOScheduledTask pollTask_;
};
